// The profiling service: the option's forms, and the uploads of real profiles to the simulated
// API at every tick of its ticker (a fake inner ticker that the test ticks).
#include "service/prof/prof.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api-client/sim_api.h"
#include "api-client/engine.h"
#include "core/ts/ts.h"
#include "prof/pprof_reader.h"
#include "prof/prof.h"
#include "provider/api/api.h"

namespace ks::service::prof {
namespace {

using namespace std::chrono_literals;
using apiclient::testing::SimAPI;

struct Cfg : Config {
  std::string AppName() const override { return "ks-steward"; }
};

TEST(NewFromSpec, RefusesMalformedValues) {
  const struct {
    std::string spec, err;
  } cases[] = {
      {"cpu", "option 'cpu' isn't type/duration"},
      {"cpu/30s/1m", "option 'cpu/30s/1m' isn't type/duration"},
      {"/", "bad type in '/'"},
      {"mem/30s", "bad type in 'mem/30s'"},
      {"CPU/30s", "bad type in 'CPU/30s'"},
      {"cpu/", "bad duration in 'cpu/': time: invalid duration \"\""},
      {"cpu/30", "bad duration in 'cpu/30': time: missing unit in duration \"30\""},
      {"heap/1d", "bad duration in 'heap/1d': time: unknown unit \"d\" in duration \"1d\""},
      {"cpu/0s", "bad duration in 'cpu/0s': duration must be greater than zero"},
      {"heap/-1m", "bad duration in 'heap/-1m': duration must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto [svc, err] = NewFromSpec(1, std::make_shared<Cfg>(), c.spec);
    EXPECT_EQ(err.message(), c.err) << c.spec;
    EXPECT_EQ(svc, nullptr) << c.spec;
  }
  for (const char* ok : {"cpu/30s", "heap/1m30s", "cpu/1ns"}) {
    auto [svc, err] = NewFromSpec(1, std::make_shared<Cfg>(), ok);
    EXPECT_FALSE(err) << ok << ": " << err.message();
    EXPECT_NE(svc, nullptr) << ok;
  }
}

// The ticker that the service makes, ticked by the test.
class FakeTickers {
 public:
  FakeTickers()
      : o_(ts::newTickerHook, [this](core::Duration d) {
          auto f = std::make_unique<Fake>();
          f->ch = inner_;
          period_ = d;
          made_++;
          return f;
        }) {}
  void WaitMade(int n) {
    for (int i = 0; i < 2000 && made_.load() < n; i++) std::this_thread::sleep_for(5ms);
    ASSERT_GE(made_.load(), n);
  }
  void Tick() { inner_.Send(core::Now()); }
  core::Duration period() const { return period_; }

 private:
  struct Fake : timeutil::Ticker {
    core::Chan<core::Time> ch;
    const core::Chan<core::Time>& C() const override { return ch; }
    void Stop() override {}
  };
  core::Chan<core::Time> inner_{1};
  std::atomic<int> made_{0};
  core::Duration period_{0};
  core::Hook<std::unique_ptr<timeutil::Ticker>(core::Duration)>::Override o_;
};

class Uploads : public ::testing::Test {
 protected:
  Uploads() { provider::api::InitClient(sim_.base(), "test-token"); }
  ~Uploads() override { apiclient::APIBaseURL.clear(); }

  // The profile that request i carried: its body is one JSON string, the profile in base64.
  ks::prof::testing::ReadProfile Profile(size_t i) {
    auto reqs = sim_.Requests();
    if (i >= reqs.size()) return {};
    std::string b64 = reqs[i].inflated;
    if (b64.size() < 2 || b64.front() != '"' || b64.back() != '"') return {};
    b64 = b64.substr(1, b64.size() - 2);
    std::string raw(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return {};
    size_t pad = 0;
    while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') pad++;
    raw.resize(static_cast<size_t>(n) - pad);
    return ks::prof::testing::Read(raw);
  }

  SimAPI sim_{false};
  FakeTickers tickers_;
};

TEST_F(Uploads, HeapProfileEveryTickAtTheFineRate) {
  const int64_t before = ks::prof::HeapSampleRate();
  auto [svc, err] = NewFromSpec(42, std::make_shared<Cfg>(), "heap/1m");
  ASSERT_FALSE(err);
  svc->Init();
  svc->Start();
  tickers_.WaitMade(1);
  EXPECT_EQ(tickers_.period(), 1min);
  EXPECT_EQ(ks::prof::HeapSampleRate(), 4096);

  for (size_t i = 1; i <= 2; i++) {
    tickers_.Tick();
    ASSERT_TRUE(sim_.Wait(i));
    auto req = sim_.Requests()[i - 1];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/hosts/42/agents/ks-steward/profiles/heap");
    auto p = Profile(i - 1);
    ASSERT_TRUE(p.ok) << req.inflated.substr(0, 100);
    EXPECT_EQ(p.periodType, "space");
    EXPECT_EQ(p.period, 4096);
    EXPECT_EQ(p.Index("inuse_space"), 3);
  }
  // After an upload the rate is set again for the next collection.
  for (int i = 0; i < 400 && ks::prof::HeapSampleRate() != 4096; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ks::prof::HeapSampleRate(), 4096);
  svc->Stop();
  EXPECT_EQ(ks::prof::HeapSampleRate(), before);
  EXPECT_EQ(sim_.Requests().size(), 2u);  // what was collected since the last tick is not sent
}

__attribute__((noinline)) void ServiceTestSpin() {
  const auto until = std::chrono::steady_clock::now() + 300ms;
  volatile double x = 1;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 100000; i++) x = x * 1.0000001 + 0.5;
  }
}

TEST_F(Uploads, CPUProfileOfTheIntervalAndAFailedUploadGoesOn) {
  sim_.Script("POST /hosts/7/agents/ks-steward/profiles/cpu", {.status = 500, .body = "{}"});
  auto [svc, err] = NewFromSpec(7, std::make_shared<Cfg>(), "cpu/30s");
  ASSERT_FALSE(err);
  svc->Start();
  tickers_.WaitMade(1);
  EXPECT_EQ(tickers_.period(), 30s);
  ServiceTestSpin();
  tickers_.Tick();
  ASSERT_TRUE(sim_.Wait(1));
  auto p = Profile(0);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.sampleTypes, (std::vector<std::string>{"samples", "cpu"}));
  EXPECT_GT(p.Sum("samples", "ServiceTestSpin"), 0);
  // The failed upload lost that profile; the next interval is collected and sent as usual.
  tickers_.Tick();
  ASSERT_TRUE(sim_.Wait(2));
  EXPECT_TRUE(Profile(1).ok);
  svc->Stop();
  // Stopped: the CPU profiler is free again.
  std::string out;
  EXPECT_FALSE(ks::prof::StartCPUProfile(&out));
  ks::prof::StopCPUProfile();
}

TEST_F(Uploads, ACPUProfileThatOthersRunIsLeftAlone) {
  std::string other;
  ASSERT_FALSE(ks::prof::StartCPUProfile(&other));
  auto [svc, err] = NewFromSpec(7, std::make_shared<Cfg>(), "cpu/30s");
  ASSERT_FALSE(err);
  svc->Start();  // warns "unable to start cpu profile: error starting CPU profile: ..." and goes on
  tickers_.WaitMade(1);
  tickers_.Tick();
  ASSERT_TRUE(sim_.Wait(1));
  EXPECT_EQ(sim_.Requests()[0].inflated, "\"\"");  // nothing was collected
  svc->Stop();
  // The other profile still runs, and completes in its own output.
  std::string again;
  EXPECT_FALSE(ks::prof::StartCPUProfile(&again).ok());
  ks::prof::StopCPUProfile();
  EXPECT_TRUE(ks::prof::testing::Read(other).ok);
}

}  // namespace
}  // namespace ks::service::prof
