// The supervisor's tests capture the log with the tests' one log capture, at DEBUG unless told.
#pragma once

#include "log/capture.h"

namespace ks::supervisor::testing {

class LogCapture : public log::testing::LogCapture {
 public:
  explicit LogCapture(log::LogLevel level = log::kDebug) : log::testing::LogCapture(level) {}
};

}  // namespace ks::supervisor::testing
