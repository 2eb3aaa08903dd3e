// The event senders over a fake events service.
#include "app/event/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "../lifecycle/capture.h"
#include "core/clock.h"
#include "core/panic.h"
#include "provider/api/api.h"

namespace ks::app::event {
namespace {

using ::testing::HasSubstr;

// Records the posted events; fails every post while `fail` is set; with `gate` closed, a post
// waits until the test opens it.
class FakeEvents : public provider::api::EventsService {
 public:
  apiclient::Reply Create(apiclient::Event* e) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    posted_.push_back(*e);
    cv_.notify_all();
    if (fail_) return {nullptr, core::Error::New("Post \"https://api/v2/events\": connection refused")};
    return {};
  }
  void Close() { std::lock_guard<std::mutex> l(mu_); open_ = false; }
  void Open() { std::lock_guard<std::mutex> l(mu_); open_ = true; cv_.notify_all(); }
  void Fail() { std::lock_guard<std::mutex> l(mu_); fail_ = true; }
  void WaitEntered(int n) { std::unique_lock<std::mutex> l(mu_); cv_.wait(l, [&] { return entered_ >= n; }); }
  std::vector<apiclient::Event> WaitPosted(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return posted_.size() >= n; });
    return posted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true, fail_ = false;
  int entered_ = 0;
  std::vector<apiclient::Event> posted_;
};

class Events : public ::testing::Test {
 protected:
  void SetUp() override { provider::api::EventsAPI = &fake_; }
  void TearDown() override { provider::api::EventsAPI = nullptr; }
  FakeEvents fake_;
  testing::LogCapture log_;
};

TEST_F(Events, SendPostsAtOnceAndReturnsTheUuid) {
  std::string id = Send(42, "No Kernel Version", "warn", "Unable to retrieve kernel release");
  auto posted = fake_.WaitPosted(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].UUID, id);
  EXPECT_EQ(posted[0].Host, 42u);
  EXPECT_EQ(posted[0].Type, "No Kernel Version");
  EXPECT_EQ(posted[0].Level, "warn");
  EXPECT_EQ(posted[0].Message, "Unable to retrieve kernel release");
  // 32 lower-case hex digits (spelled out: GoogleTest's regular expressions on Windows have no {n}).
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST_F(Events, FailedSendIsLoggedAndReturnsEmpty) {
  fake_.Fail();
  EXPECT_EQ(Send(1, "Unsupported Kernel", "warn", "Unsupported kernel release 5.1"), "");
  EXPECT_THAT(log_.text(), HasSubstr("[WARN] pid[") );
  EXPECT_THAT(log_.text(), HasSubstr("failed to send 'Unsupported Kernel' event (Unsupported kernel release 5.1): "
                                     "Post \"https://api/v2/events\": connection refused\n"));
}

TEST_F(Events, BuiltInTheSameSecondSameStartDifferentUuids) {
  core::FakeClock clock(core::FromUnixNano(int64_t{1'700'000'000} * 1'000'000'000 + 250'000'000));
  core::ScopedClock scoped(clock);
  apiclient::Event a = buildEvent(7, "t", "info", "m");
  clock.Advance(std::chrono::milliseconds(500));
  apiclient::Event b = buildEvent(7, "t", "info", "m");
  EXPECT_EQ(a.Start, 1'700'000'000u);
  EXPECT_EQ(a.Start, b.Start);
  EXPECT_NE(a.UUID, b.UUID);
  EXPECT_EQ(a.Group, "");
  EXPECT_EQ(a.Category, "");
}

TEST_F(Events, FullQueueDropsTheNewEventAndKeepsTheOrderOfTheRest) {
  auto async = makeAsyncSender(10);
  fake_.Close();
  std::vector<std::string> ids;
  ids.push_back(async->Send(1, "restart", "warn", "event 1"));
  fake_.WaitEntered(1);  // the sender thread holds the first and waits on the API
  for (int i = 2; i <= 11; ++i) ids.push_back(async->Send(1, "restart", "warn", "event " + std::to_string(i)));
  EXPECT_EQ(async->Send(1, "restart", "warn", "event 12"), "");
  EXPECT_THAT(log_.text(), HasSubstr("failed to queue 'restart' event (event 12)\n"));
  fake_.Open();
  auto posted = fake_.WaitPosted(11);
  ASSERT_EQ(posted.size(), 11u);
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(posted[i].Message, "event " + std::to_string(i + 1));
    EXPECT_EQ(posted[i].UUID, ids[i]);
  }
}

TEST_F(Events, FailedAsyncPostIsLoggedAndNotRetried) {
  fake_.Fail();
  EXPECT_NE(SendFireAndForget(3, "restart loop", "warn", "too many restarts"), "");
  fake_.WaitPosted(1);
  // The line follows the post; wait for it without a fixed sleep.
  for (int i = 0; i < 2000 && log_.text().find("async-send") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(log_.text(), HasSubstr("failed to async-send 'restart loop' event (too many restarts): "
                                     "Post \"https://api/v2/events\": connection refused\n"));
  EXPECT_EQ(fake_.WaitPosted(1).size(), 1u);
}

}  // namespace
}  // namespace ks::app::event
