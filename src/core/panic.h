// Panics: the program's way of stopping on a fault that no caller handles.
//
// Panic(...) throws a Panic carrying the panic value's text and the stack of the throwing thread.
// A panic may be caught (the panic-restart runner and the main thread's panic catcher do), but one
// that leaves a thread's function ends the whole process: "panic: <text>", a blank line and the
// stack go to standard error, each line escaped and cut as a log line is (core/textline.h), and
// the process ends with status 2. Other exceptions that escape are
// treated the same way, with their what() as the text.
//
// Every thread of the program is started through Spawn or TrySpawn, which route an escaping
// exception there.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/error.h"

namespace ks::core {

class Panic : public std::runtime_error {
 public:
  explicit Panic(std::string value);
  // The panic value's text (what() returns the same).
  const std::string& value() const { return value_; }
  // The stack of the thread that panicked, taken when the Panic was made; one frame a line.
  const std::string& stack() const { return stack_; }

 private:
  std::string value_;
  std::string stack_;
};

// Throws a Panic with the text.
[[noreturn]] void ThrowPanic(std::string value);

// The text of the exception `e` as a panic value: a Panic's value, another exception's what(),
// or "unknown exception".
std::string PanicText(std::exception_ptr e);

// The stack of `e` when it is a Panic, else the current thread's stack.
std::string PanicStack(std::exception_ptr e);

// The current thread's stack, one frame a line, indented by four blanks (best effort: symbol
// names where available).
std::string CurrentStack();

// Installs the handler that turns an uncaught exception into the panic exit (std::set_terminate).
// Called once, first thing in main and in the test main.
void InstallPanicHandler();

// Writes "panic: <text>\n\n<stack>" to standard error and ends the process with status 2.
[[noreturn]] void DieOfPanic(std::exception_ptr e);

// Starts a thread running fn. An exception escaping fn ends the process as an uncaught panic.
// The caller joins or detaches the returned thread. A thread the system refuses (a limit on
// threads or processes, no memory for its stack) is a panic too: Spawn is for the threads that
// start-up starts before anything runs, where no later moment could start them. Every other
// thread goes through TrySpawn.
std::thread Spawn(std::function<void()> fn);

// As Spawn, but a thread the system refuses is the error "cannot start a thread: resource
// temporarily unavailable" (the system's reason) and fn is not run; the caller does without the
// thread for now and tries again at its next moment. No thread (not joinable) with the error.
Result<std::thread> TrySpawn(std::function<void()> fn);
// TrySpawn of a thread that is detached at once.
Error TrySpawnDetached(std::function<void()> fn);

// Whether any thread has been started through Spawn (hooks may be set only before that).
bool ThreadsStarted();

}  // namespace ks::core
