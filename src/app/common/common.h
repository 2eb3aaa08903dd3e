// Process-wide utilities of the agent programs: the main thread's panic catcher, the FATAL line
// it writes, and the fixed query id of an unknown prepared statement.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace ks::app::common {

// The text id (ident::IDFromString) of "unknown prepared statement": the query id that query
// capture gives an execution whose prepared statement it does not know.
extern const uint64_t UnknownPreparedStatementID;

// The exit status of a process whose guarded thread panicked.
inline constexpr int kPanicStatus = 125;

// Writes "[FATAL] pid[<pid>] <message>" to the OutputLogger while CurrentLevel is at least FATAL,
// then each line of `lines` (a text of the program's own, such as a stack) as a FATAL line of its
// own; nothing at DISABLED. The pid is written at every level. `loc` is the position the lines
// report when the log shows positions. Does not end the process.
void logFatal(const std::string& message, std::string_view lines = {},
              const std::source_location& loc = std::source_location::current());

// Runs fn. When fn ends in a panic (any exception), writes the FATAL line "PANIC: <value>" and a
// FATAL line for each line of its stack, and ends the process with status 125; a watchdog ends it with 125 after 5 seconds should the
// line's write block. Ending the process through core::Exit or a fatal log line inside fn is no
// panic and bypasses this entirely.
void CatchPanic(const std::function<void()>& fn);

// The part of CatchPanic that follows a caught panic `e`: for callers that hold the exception
// already (a catch block of their own).
[[noreturn]] void DieOfCaughtPanic(std::exception_ptr e,
                                   const std::source_location& loc = std::source_location::current());

}  // namespace ks::app::common
