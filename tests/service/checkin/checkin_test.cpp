// The check-in service against the system provider's hooks: the check-in at Init, the boundary
// wait, the randomised tick source and its reuse after a stop.
#include "service/checkin/checkin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/duration.h"
#include "log/log.h"
#include "provider/sys/sys.h"
#include "provider/sysapi/sysapi.h"
#include "sturdily/sturdily.h"
#include "tethra/context.h"

namespace ks::service::checkin {
namespace {

using namespace std::chrono_literals;

class Opts final : public Config {
 public:
  explicit Opts(core::Duration interval) : interval_(interval) {}
  std::string AppName() const override { return "ks-steward"; }
  core::Duration CheckinInterval() const override { return interval_; }
  const sturdily::RunOptions& SturdilyRunOpts() const override { return run_; }
  std::string Version() const override { return "1.7.919"; }

 private:
  core::Duration interval_;
  sturdily::RunOptions run_;
};

template <class P>
bool Eventually(P pred) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class Checkin : public ::testing::Test {
 protected:
  std::atomic<int> checkins_{0};
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<core::Duration> boundaries_;
  std::vector<std::pair<ts::Ts, std::vector<uint32_t>>> randomTicks_;
  core::Chan<core::Time> boundary_{1};
  core::Chan<ts::Ts> ticks_{1};

  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  core::Hook<void(uint64_t)>::Override send_{provider::sys::SendCheckin, [this](uint64_t host) {
                                               record("checkin " + std::to_string(host));
                                               ++checkins_;
                                             }};
  core::Hook<void(const std::string&, const std::string&, const std::string&)>::Override setup_{
      provider::sys::SetupCheckin,
      [this](const std::string& n, const std::string& v, const std::string& d) { record("setup " + n + " " + v + " " + d); }};
  core::Hook<std::string(const std::string&, const std::string&, const std::string&)>::Override update_{
      provider::sys::UpdateCheckin, [this](const std::string& t, const std::string& s, const std::string& e) {
        record("task " + t + " " + s + " '" + e + "'");
        return s;
      }};
  core::Hook<void(uint64_t, const std::string&, const std::string&)>::Override startup_{
      provider::sys::SendStartup, [this](uint64_t h, const std::string& n, const std::string& v) {
        record("startup " + std::to_string(h) + " " + n + " " + v);
      }};
  core::Hook<core::Chan<core::Time>(core::Duration)>::Override toBoundary_{
      provider::sys::TimeToBoundary, [this](core::Duration d) {
        std::lock_guard<std::mutex> lock(mu_);
        boundaries_.push_back(d);
        return boundary_;
      }};
  core::Hook<core::Chan<ts::Ts>(ts::Ts, std::vector<uint32_t>)>::Override randomTick_{
      provider::sys::RandomTick, [this](ts::Ts window, std::vector<uint32_t> salt) {
        std::lock_guard<std::mutex> lock(mu_);
        randomTicks_.emplace_back(window, salt);
        return ticks_;
      }};
};

TEST_F(Checkin, InitChecksInOnceThenOneCheckinPerTickAfterTheBoundary) {
  const uint64_t host = 0x1234'5678'9abc'def0;
  auto svc = NewCheckin(host, "deps", std::make_shared<Opts>(90500ms));
  svc->SendStartupEvent();
  svc->Init();
  EXPECT_EQ(calls_, (std::vector<std::string>{"setup ks-steward 1.7.919 deps", "startup " + std::to_string(host) +
                                                                                   " ks-steward 1.7.919",
                                              "task Started OK ''", "checkin " + std::to_string(host)}));
  svc->Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return !boundaries_.empty();
  }));
  EXPECT_EQ(boundaries_.front(), 90500ms);  // the boundary of the whole interval
  ticks_.Send(100);                         // not listened to before the boundary
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(checkins_.load(), 1);
  boundary_.Send(core::Now());
  ASSERT_TRUE(Eventually([&] { return checkins_.load() == 2; }));  // the tick that waited
  ticks_.Send(200);
  ASSERT_TRUE(Eventually([&] { return checkins_.load() == 3; }));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(randomTicks_.size(), 1u);
    EXPECT_EQ(randomTicks_[0].first, 90u);  // windows of whole seconds
    EXPECT_EQ(randomTicks_[0].second, (std::vector<uint32_t>{0x9abc'def0}));
  }

  svc->Stop();
  ticks_.Send(300);
  svc->Start();  // the same tick source, no second boundary wait
  ASSERT_TRUE(Eventually([&] { return checkins_.load() == 4; }));
  svc->Stop();
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(boundaries_.size(), 1u);
  EXPECT_EQ(randomTicks_.size(), 1u);
}

// A periodic check-in runs under the run's cancel signal: Stop calls off one in flight (here a
// check-in that would wait for ever for its answer) and starts no tick after it.
TEST_F(Checkin, StopCallsOffACheckinInFlightAndStartsNoTickAfterIt) {
  std::atomic<int> hung{0}, calledOff{0};
  core::Hook<void(uint64_t)>::Override send{provider::sys::SendCheckin, [&](uint64_t) {
    ++hung;
    tethra::ContextPtr ctx = tethra::CancelScope::Current();
    if (!ctx) return;  // not under a cancel signal: the test fails on calledOff below
    core::Latch done;
    const uint64_t id = ctx->OnCancel([done] { done.Close(); });
    done.Wait();
    ctx->Remove(id);
    ++calledOff;
  }};
  auto svc = NewCheckin(7, "", std::make_shared<Opts>(2s));
  svc->Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return !boundaries_.empty();
  }));
  boundary_.Send(core::Now());
  ticks_.Send(100);
  ASSERT_TRUE(Eventually([&] { return hung.load() == 1; }));
  ticks_.Send(200);  // waits in the source while the first one hangs
  svc->Stop();
  EXPECT_EQ(calledOff.load(), 1);
  EXPECT_EQ(hung.load(), 1);
  // After a new start the same source goes on, under a new signal (the waiting tick may have
  // been taken up by the stop, and then dropped).
  svc->Start();
  ticks_.TrySend(300);
  ASSERT_TRUE(Eventually([&] { return hung.load() == 2; }));
  svc->Stop();
  EXPECT_EQ(calledOff.load(), 2);
}

TEST_F(Checkin, StopDuringTheBoundaryWaitEndsWithoutPeriodicCheckins) {
  std::string lines;
  struct capture final : log::Writer {
    std::string* out;
    std::mutex mu;
    core::Result<size_t> Write(std::string_view d) override {
      std::lock_guard<std::mutex> lock(mu);
      out->append(d);
      return {d.size(), {}};
    }
  } writer;
  writer.out = &lines;
  log::LineLogger logger(&writer, 0);
  log::LineLogger* saved = log::OutputLogger.exchange(&logger);
  const log::LogLevel level = log::CurrentLevel.load();
  log::SetLevel(log::kDebug);

  auto svc = NewCheckin(7, "", std::make_shared<Opts>(500ms));
  svc->Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return !boundaries_.empty();
  }));
  svc->Stop();
  EXPECT_EQ(checkins_.load(), 0);
  EXPECT_TRUE(randomTicks_.empty());
  EXPECT_EQ(boundaries_.front(), 1s);  // below one second: one second

  log::OutputLogger.store(saved);
  log::SetLevel(level);
  EXPECT_NE(lines.find("checkin interval 500ms is below one second; checking in every 1s\n"), std::string::npos);
  EXPECT_NE(lines.find("checkin service stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace ks::service::checkin
