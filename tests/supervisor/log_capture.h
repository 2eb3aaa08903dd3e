// Captures the log's lines for the life of the object: the OutputLogger writes into memory (no
// date, no time) at the given level; both are put back afterwards.
//
// The capturing logger is one for the process and is never destroyed (as the log's own loggers
// are not): a thread of the code under test may still be writing a line through it when the
// capture ends. Lines that arrive after the end are dropped.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace ks::supervisor::testing {

class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level = log::kDebug)
      : saved_(log::OutputLogger.load()), savedLevel_(log::CurrentLevel.load()) {
    sink().Attach(this);
    log::OutputLogger.store(&logger());
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::OutputLogger.store(saved_);
    log::SetLevel(savedLevel_);
    sink().Attach(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::lock_guard<std::mutex> lock(sink().mu);
    return text_;
  }
  bool Has(std::string_view part) { return text().find(part) != std::string::npos; }

 private:
  struct Sink final : log::Writer {
    std::mutex mu;
    LogCapture* target = nullptr;
    void Attach(LogCapture* c) {
      std::lock_guard<std::mutex> lock(mu);
      target = c;
    }
    core::Result<size_t> Write(std::string_view data) override {
      std::lock_guard<std::mutex> lock(mu);
      if (target != nullptr) target->text_.append(data);
      return {data.size(), {}};
    }
  };
  static Sink& sink() {
    static Sink* s = new Sink;
    return *s;
  }
  static log::LineLogger& logger() {
    static log::LineLogger* l = new log::LineLogger(&sink(), 0);
    return *l;
  }

  std::string text_;
  log::LineLogger* saved_;
  log::LogLevel savedLevel_;
};

}  // namespace ks::supervisor::testing
