/*
 * Exercises how a panic carries its text, how an uncaught exception ends the process, how exit
 * callbacks run and how a hook is replaced. The cases that end the process use EXPECT_EXIT, which
 * runs them in a child process, so the handler they install and the threads they start do not
 * reach the tests that follow. Status 2 marks a panic, while Exit passes on the status it is
 * given.
 */
#include "core/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/exit.h"
#include "core/hook.h"

namespace ks::core {
namespace {

TEST(Panic, CarriesValueAndStack) {
  try {
    ThrowPanic("application error: unknown checksum type");
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.value(), "application error: unknown checksum type");
    EXPECT_STREQ(p.what(), "application error: unknown checksum type");
    EXPECT_FALSE(p.stack().empty());
  }
}

// The int has no what() to read, so a fixed text stands in for it.
TEST(Panic, TextOfOtherExceptions) {
  EXPECT_EQ(PanicText(std::make_exception_ptr(std::out_of_range("index out of range"))), "index out of range");
  EXPECT_EQ(PanicText(std::make_exception_ptr(42)), "unknown exception");
}

TEST(PanicDeathTest, EscapingASpawnedThreadEndsTheProcessWithStatus2) {
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        Spawn([] { ThrowPanic("boom in thread"); }).join();
      },
      testing::ExitedWithCode(2), "panic: boom in thread\n\n");
}

// The line break and the escape byte inside the value come out as visible escapes, so a thrown
// text cannot start a log line of its own; the line breaks after it are real and lead into the
// stack.
TEST(PanicDeathTest, ThePanicValueIsOneLineEscapedTheStackLineByLine) {
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        Spawn([] { ThrowPanic("boom\n2026/01/01 00:00:00 [FATAL] forged\x1b[2J"); }).join();
      },
      testing::ExitedWithCode(2),
      testing::HasSubstr("panic: boom\\n2026/01/01 00:00:00 [FATAL] forged\\x1b[2J\n\n    "));
}

TEST(PanicDeathTest, TerminateWithAnExceptionEndsTheProcessWithStatus2) {
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        try {
          throw std::runtime_error("plain exception");
        } catch (...) {
          // Calling it inside the catch block keeps the exception current, which lets its text
          // appear in the output.
          std::terminate();  // what the runtime does for an exception no handler takes
        }
      },
      testing::ExitedWithCode(2), "panic: plain exception");
}

TEST(ExitDeathTest, RunsFlushersInReverseOrderThenEnds) {
  EXPECT_EXIT(
      {
        OnExit([] { std::fputs("first\n", stderr); });
        OnExit([] { std::fputs("second\n", stderr); });
        Exit(7);
      },
      testing::ExitedWithCode(7), "second\nfirst\n");
}

Hook<int(int)> twice([](int x) { return 2 * x; });

TEST(Hook, HoldsTheRealOperationAndOverrideRestoresIt) {
  EXPECT_EQ(twice(3), 6);
  {
    Hook<int(int)>::Override o(twice, [](int x) { return x + 1; });
    EXPECT_EQ(twice(3), 4);
  }
  EXPECT_EQ(twice(3), 6);
}

TEST(Hook, SetAfterThreadsStartedPanics) {
  // The thread has already ended when Set is called, so what counts is that one was ever started.
  // The refused Set leaves the old function in place.
  Spawn([] {}).join();
  Hook<int()> h([] { return 1; });
  EXPECT_THROW(h.Set([] { return 2; }), Panic);
  EXPECT_EQ(h(), 1);
}

}  // namespace
}  // namespace ks::core
