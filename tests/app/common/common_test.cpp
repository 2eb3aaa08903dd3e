// The panic catcher's FATAL line and exit status, run as death tests (each in a child process).
#include "app/common/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "core/panic.h"
#include "log/log.h"

namespace ks::app::common {
namespace {

using ::testing::ExitedWithCode;

// Standard error holding the FATAL line of a caught panic with `value`, then a FATAL line of its
// own for each frame of the stack (the death tests' own regular expressions differ between
// platforms, std::regex does not).
::testing::Matcher<const std::string&> PanicLine(const std::string& value) {
  return ::testing::Truly([value](const std::string& err) {
    const std::string head = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[FATAL\\] pid\\[\\d+\\] ";
    return std::regex_search(err, std::regex("(^|\n)" + head + "PANIC: " + value + "\n" + head + "    \\S"));
  });
}

TEST(CatchPanic, PanicBecomesOneFatalLineAndStatus125) {
  EXPECT_EXIT(CatchPanic([] { core::ThrowPanic("boom"); }), ExitedWithCode(125), PanicLine("boom"));
}

TEST(CatchPanic, AnyExceptionIsAPanic) {
  EXPECT_EXIT(CatchPanic([] { throw std::out_of_range("index 3"); }), ExitedWithCode(125), PanicLine("index 3"));
}

TEST(CatchPanic, DisabledLogWritesNothingAndStillEnds125) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        CatchPanic([] { core::ThrowPanic("quiet"); });
      },
      ExitedWithCode(125), ::testing::IsEmpty());
}

TEST(CatchPanic, PidIsWrittenBelowInfoToo) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::kFatal);
        CatchPanic([] { core::ThrowPanic("low"); });
      },
      ExitedWithCode(125), PanicLine("low"));
}

// A destination whose write never returns.
class StuckWriter : public log::Writer {
 public:
  core::Result<size_t> Write(std::string_view) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [] { return false; });
    return {0, {}};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(CatchPanic, WatchdogEndsTheProcessWhenTheLineBlocks) {
  EXPECT_EXIT(
      {
        static StuckWriter stuck;
        static log::LineLogger logger(&stuck, 0);
        log::OutputLogger.store(&logger);
        CatchPanic([] { core::ThrowPanic("stuck"); });
      },
      ExitedWithCode(125), "");
}

TEST(CatchPanic, NoPanicNoEffect) {
  int ran = 0;
  CatchPanic([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(UnknownPreparedStatementID, IsTheTextIdOfItsName) {
  // The first eight bytes of MD5("unknown prepared statement"), big-endian.
  EXPECT_EQ(UnknownPreparedStatementID, 5545971273642475606ull);
}

}  // namespace
}  // namespace ks::app::common
