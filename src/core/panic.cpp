/*
 * Ends the process with a report when an exception escapes a thread, and starts threads so that it
 * gets that far. Spawn wraps the thread's function in a catch-all that hands the exception to
 * DieOfPanic; the terminate handler does the same for exceptions that escape elsewhere. DieOfPanic
 * builds the whole report from PanicText and PanicStack, writes it in one call and exits with
 * status 2.
 */
#include "core/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/exit.h"
#include "core/textline.h"

namespace ks::core {
namespace {

std::atomic<bool> threads_started{false};
std::atomic<bool> dying{false};

[[noreturn]] void OnTerminate() {
  std::exception_ptr e = std::current_exception();
  if (!e) {
    std::fputs("panic: terminate called without an active exception\n", stderr);
    Exit(2);
  }
  DieOfPanic(e);
}

}  // namespace

// The base class is initialised first, so it copies value before value_ takes it by move. The
// stack is taken here because unwinding has not begun yet.
Panic::Panic(std::string value) : std::runtime_error(value), value_(std::move(value)), stack_(CurrentStack()) {}

void ThrowPanic(std::string value) { throw Panic(std::move(value)); }

std::string PanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.value();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string PanicStack(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.stack();
  } catch (...) {
    // Such an exception carries no stack, so this one shows where it is reported, not where it was
    // thrown.
    return CurrentStack();
  }
}

void InstallPanicHandler() { std::set_terminate(OnTerminate); }

void DieOfPanic(std::exception_ptr e) {
  // A second thread panicking while the first reports waits for the first to end the process.
  if (dying.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The value may hold any text: one line, escaped and cut as a log line is; then the stack.
  std::string text;
  AppendLine(text, "panic: " + PanicText(e));
  text += '\n';
  AppendLines(text, PanicStack(e));
  std::fwrite(text.data(), 1, text.size(), stderr);
  Exit(2);
}

std::thread Spawn(std::function<void()> fn) {
  // Set before the thread is made, so it stays true even when the system refuses the thread.
  threads_started.store(true, std::memory_order_relaxed);
  return std::thread([fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
      DieOfPanic(std::current_exception());
    }
  });
}

Result<std::thread> TrySpawn(std::function<void()> fn) {
  try {
    return {Spawn(std::move(fn)), {}};
  } catch (const std::system_error& e) {
    std::string reason = e.code().message();
    // The lower-case form of this program's messages ("resource temporarily unavailable").
    if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z')) {
      reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    return {std::thread(), Error::New("cannot start a thread: " + reason)};
  }
}

Error TrySpawnDetached(std::function<void()> fn) {
  auto [t, err] = TrySpawn(std::move(fn));
  // A std::thread destroyed while still joinable would terminate the process.
  if (!err) t.detach();
  return err;
}

bool ThreadsStarted() { return threads_started.load(std::memory_order_relaxed); }

}  // namespace ks::core
