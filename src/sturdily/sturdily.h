// Runs a function again after it panics, until it returns normally; gives up, by panicking itself,
// when panics keep coming faster than a tolerated rate for longer than a time-out.
#pragma once

#include <functional>
#include <string>

#include "core/duration.h"

namespace ks::sturdily {

struct RunOptions {
  // Panics per second that are tolerated, as a moving average; 0 means 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit; 0 means one second. Also the average's age.
  core::Duration Timeout{0};
  // Wait after a caught panic before the next call; 0 or less: no wait.
  core::Duration RetryDelay{0};
  // Report each caught panic with its stack through Logger: "[sturdily] <value>" as one line
  // (escaped and cut as a log line is), then the stack's lines.
  bool PrintStack = false;
  // Writes one report. Absent: the default writer, which writes the text on standard error behind
  // the local date and time (not through the program's log), each of its lines escaped and cut as
  // a log line is.
  std::function<void(const std::string&)> Logger;
};

// Calls f until it returns normally and returns the number of panics caught (0 when the first call
// returned). f's exceptions of any kind count as panics. When the smoothed panic rate has been
// above RateLimit for Timeout or longer, it panics with "giving up after %d errors at %.2f/sec
// since %s"; that panic is not caught here. opts may be null (all defaults).
int Run(const std::function<void()>& f, const RunOptions* opts = nullptr);

// The default report writer.
void WriteReport(const std::string& text);

}  // namespace ks::sturdily
