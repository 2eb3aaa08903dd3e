// The tests' log capture: for the life of the object the OutputLogger writes into memory (no date,
// no time) at the level given (INFO by default); the logger and the level before it are put back
// afterwards.
//
// The capturing logger is one for the process and is never destroyed (as the log's own loggers
// are not): a thread of the code under test may still be writing a line through it when the
// capture ends. Lines that arrive after the end go to the capture that was on before, if any, or
// nowhere.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace ks::log::testing {

class LogCapture {
 public:
  // kWithoutPids keeps each line without its "pid[N] " (written from INFO on).
  enum Pids { kWithPids, kWithoutPids };

  explicit LogCapture(LogLevel level = kInfo, Pids pids = kWithPids)
      : pids_(pids), saved_(OutputLogger.load()), savedLevel_(CurrentLevel.load()) {
    previous_ = sink().Attach(this);
    OutputLogger.store(&logger());
    SetLevel(level);
  }
  ~LogCapture() {
    OutputLogger.store(saved_);
    SetLevel(savedLevel_);
    sink().Attach(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::lock_guard<std::mutex> lock(sink().mu);
    return text_;
  }
  bool Has(std::string_view part) { return text().find(part) != std::string::npos; }
  // How many times part stands in the text.
  size_t Count(std::string_view part) {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(part); !part.empty() && at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }

 private:
  struct Sink final : Writer {
    std::mutex mu;
    LogCapture* target = nullptr;
    LogCapture* Attach(LogCapture* c) {
      std::lock_guard<std::mutex> lock(mu);
      LogCapture* before = target;
      target = c;
      return before;
    }
    core::Result<size_t> Write(std::string_view data) override {
      std::lock_guard<std::mutex> lock(mu);
      if (target != nullptr) target->Append(data);
      return {data.size(), {}};
    }
  };
  static Sink& sink() {
    static Sink* s = new Sink;
    return *s;
  }
  static LineLogger& logger() {
    static LineLogger* l = new LineLogger(&sink(), 0);
    return *l;
  }
  // Under the sink's lock.
  void Append(std::string_view line) {
    const size_t at = pids_ == kWithoutPids ? line.find("] pid[") : std::string_view::npos;
    const size_t end = at == std::string_view::npos ? at : line.find("] ", at + 6);
    if (end == std::string_view::npos) {
      text_.append(line);
    } else {
      text_.append(line.substr(0, at + 2)).append(line.substr(end + 2));
    }
  }

  const Pids pids_;
  std::string text_;
  LineLogger* saved_;
  LogLevel savedLevel_;
  LogCapture* previous_ = nullptr;
};

}  // namespace ks::log::testing
