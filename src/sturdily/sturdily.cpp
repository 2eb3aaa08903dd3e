/*
 * Calls the function in a loop, turning anything it throws into a sample of a smoothed panic rate.
 * A normal return ends the loop; a rate that stays too high ends it with a panic of its own.
 * Otherwise the panic is reported if asked for, and the next call follows the retry delay.
 */
#include "sturdily/sturdily.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "core/clock.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "core/textline.h"
#include "ewma/ewma.h"

namespace ks::sturdily {

void WriteReport(const std::string& text) {
  std::string entry;
  core::AppendLines(entry, core::LocalDateTime(core::Now()) + text);
  std::fwrite(entry.data(), 1, entry.size(), stderr);
}

int Run(const std::function<void()>& f, const RunOptions* opts) {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = std::chrono::seconds(1);
  // Without options the Logger stays empty, which is harmless because PrintStack is then false.
  if (opts != nullptr) {
    o = *opts;
    if (o.RateLimit == 0) o.RateLimit = 1;
    if (o.Timeout == core::Duration::zero()) o.Timeout = std::chrono::seconds(1);
    if (!o.Logger) o.Logger = WriteReport;
  }

  std::unique_ptr<ewma::MovingAverage> average = ewma::NewMovingAverage(core::Seconds(o.Timeout));
  core::SteadyTime last = core::Steady();
  int panics = 0;
  bool below = true, within = true;
  core::SteadyTime since{};
  core::Time since_wall{};

  for (;;) {
    std::exception_ptr caught;
    try {
      f();
      return panics;
    } catch (...) {
      caught = std::current_exception();
    }

    ++panics;
    core::SteadyTime now = core::Steady();
    double elapsed = core::Seconds(now - last);
    // Zero elapsed time would divide by zero, so such a panic is counted but leaves the average
    // alone.
    if (elapsed > 0) {
      // Panics 0.25 s apart add a sample of 4 per second.
      average->Add(1 / elapsed);
      if (average->Value() > o.RateLimit) {
        // Only the crossing starts the clock; dropping back to the limit re-arms it.
        if (below) {
          since = now;
          since_wall = core::Now();
        }
        within = now < since + o.Timeout;
        below = false;
      } else {
        below = true;
      }
    }
    // Taken before the sleep, so RetryDelay lowers the measured rate.
    last = now;
    if (!below && !within) {
      core::ThrowPanic(core::Sprintf("giving up after %d errors at %.2f/sec since %s", panics, average->Value(),
                                     core::FormatRFC3339Nano(since_wall)));
    }
    if (o.PrintStack && o.Logger) {
      std::string report;
      core::AppendLine(report, "[sturdily] " + core::PanicText(caught));  // the value on one line
      o.Logger(report + core::PanicStack(caught));
    }
    if (o.RetryDelay > core::Duration::zero()) core::Sleep(o.RetryDelay);
  }
}

}  // namespace ks::sturdily
