// Captures the log's lines for the life of the object: the OutputLogger writes into memory (no
// date, no time) and the level is INFO; both are put back afterwards.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace ks::discover::testing {

class LogCapture : public log::Writer {
 public:
  LogCapture() : logger_(this, 0), saved_(log::OutputLogger.load()), savedLevel_(log::CurrentLevel.load()) {
    log::OutputLogger.store(&logger_);
    log::SetLevel(log::kInfo);
  }
  ~LogCapture() override {
    log::OutputLogger.store(saved_);
    log::SetLevel(savedLevel_);
  }
  core::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return {data.size(), {}};
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  log::LineLogger logger_;
  log::LineLogger* saved_;
  log::LogLevel savedLevel_;
};

}  // namespace ks::discover::testing
