// The main thread's panic catcher and its FATAL line.
#include "app/common/common.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/exit.h"
#include "core/fmt.h"
#include "core/ident/ident.h"
#include "core/panic.h"
#include "log/log.h"
#include "log/os.h"

namespace ks::app::common {

const uint64_t UnknownPreparedStatementID = ident::IDFromString("unknown prepared statement");

void logFatal(const std::string& message, std::string_view lines, const std::source_location& loc) {
  if (log::CurrentLevel.load(std::memory_order_relaxed) < log::kFatal) return;
  log::OutputLogger.load()->OutputLines(core::Sprintf("[%s] pid[%d] ", "FATAL", log::os::Pid()), message, lines, loc);
}

void DieOfCaughtPanic(std::exception_ptr e, const std::source_location& loc) {
  // Whatever happens to the line below, the process ends within 5 seconds (when a thread can be
  // had to see to it).
  (void)core::TrySpawnDetached([] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    core::detail::EndProcess(kPanicStatus);
  });
  logFatal("PANIC: " + core::PanicText(e), core::PanicStack(e), loc);
  core::Exit(kPanicStatus);
}

void CatchPanic(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    DieOfCaughtPanic(std::current_exception());
  }
}

}  // namespace ks::app::common
