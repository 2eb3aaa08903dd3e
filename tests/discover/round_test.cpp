// The discovery round with fake drivers and a fake registrar: the slot rule, the guard around a
// driver's failure of any kind, the switch, and the interface listing once per process.
#include "discover/service/round.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture.h"
#include "core/panic.h"
#include "sys/net/interfaces.h"

namespace ks::discover {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Slots as a counter that RegisterHost uses up; the handles are not looked at.
class CountingRegistrar : public Registrar {
 public:
  explicit CountingRegistrar(int64_t slots) : slots(slots) {}
  int64_t MaxAvailableSlots() override {
    ++asked;
    return slots;
  }
  uint64_t OsHostID() override { return 7; }
  std::string OsHostName() override { return "web1"; }
  core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host& host) override {
    reported.push_back(host.UUID);
    if (slots > 0) --slots;
    return {nullptr, core::Error::New("not kept")};
  }
  int64_t slots;
  int asked = 0;
  std::vector<std::string> reported;
};

// Reports its hosts, then fails as told.
class FakeDriver : public Driver {
 public:
  FakeDriver(std::vector<std::string> hosts, std::function<void()> fail = {})
      : hosts_(std::move(hosts)), fail_(std::move(fail)) {}
  void Discover() override {
    ++runs;
    for (const auto& h : hosts_) registrar->RegisterHost(Host{h, "web1", "fake", "", {}, false});
    if (fail_) fail_();
  }
  std::shared_ptr<DriverRegistrar> registrar;
  int runs = 0;

 private:
  std::vector<std::string> hosts_;
  std::function<void()> fail_;
};

struct Round {
  // Entries run in name order (the registry's map); nothing in the round depends on it.
  void Add(const std::string& name, std::shared_ptr<FakeDriver> d, bool hidden = false) {
    d->registrar = registry.RegisterDriver(name, d, {"ks-" + name}, {}, hidden);
    drivers[name] = d;
  }
  void Run(int64_t slots) {
    registrar = std::make_shared<CountingRegistrar>(slots);
    registry.SetRegistrar(registrar);
    Discover(registry);
  }
  Registry registry;
  std::map<std::string, std::shared_ptr<FakeDriver>> drivers;
  std::shared_ptr<CountingRegistrar> registrar;
  core::Hook<core::Result<std::vector<sys::net::Interface>>()>::Override ifaces{
      sys::net::Interfaces, [] {
        return core::Result<std::vector<sys::net::Interface>>{
            {{"lo", sys::net::kFlagUp | sys::net::kFlagLoopback, {"127.0.0.1/8", "::1/128"}}}, {}};
      }};
};

TEST(Round, SlotsStopFurtherDrivers) {
  struct Case {
    int64_t slots;
    int aRuns, bRuns, cRuns;
    bool aborted;
  } cases[] = {
      {-1, 1, 1, 1, false},  // no limit: every enabled driver runs
      {0, 0, 0, 0, true},    // no slot at the start: none runs
      {2, 1, 0, 0, true},    // a's two hosts use up both slots: b and c do not run
      {3, 1, 1, 0, true},    // b's host takes the last one
  };
  for (const auto& tc : cases) {
    testing::LogCapture logs;
    log::SetLevel(log::kDebug);
    Round r;
    r.Add("a", std::make_shared<FakeDriver>(std::vector<std::string>{"h1", "h2"}));
    r.Add("b", std::make_shared<FakeDriver>(std::vector<std::string>{"h3"}));
    r.Add("c", std::make_shared<FakeDriver>(std::vector<std::string>{"h4"}));
    r.Run(tc.slots);
    EXPECT_EQ(r.drivers["a"]->runs, tc.aRuns) << tc.slots;
    EXPECT_EQ(r.drivers["b"]->runs, tc.bRuns) << tc.slots;
    EXPECT_EQ(r.drivers["c"]->runs, tc.cRuns) << tc.slots;
    const std::string text = logs.text();
    EXPECT_EQ(text.find("no extra slots; aborting discovery") != std::string::npos, tc.aborted) << text;
    EXPECT_THAT(text, HasSubstr("triggering host discovery round"));
    EXPECT_THAT(text, HasSubstr("host discovery round finished"));
  }
}

TEST(Round, DisabledDriverIsSkippedWithoutAskingForSlots) {
  testing::LogCapture logs;
  log::SetLevel(log::kDebug);
  Round r;
  r.Add("a", std::make_shared<FakeDriver>(std::vector<std::string>{"h1"}));
  r.Add("hid", std::make_shared<FakeDriver>(std::vector<std::string>{"h2"}), true);  // hidden: off
  r.Run(-1);
  EXPECT_EQ(r.drivers["hid"]->runs, 0);
  EXPECT_EQ(r.registrar->asked, 1);
  EXPECT_THAT(logs.text(), HasSubstr("starting discovery for a"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("starting discovery for hid")));
}

TEST(Round, FailureOfAnyKindIsContainedPerDriver) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::string text;
  } cases[] = {
      {"panics", [] { core::ThrowPanic("index out of range"); }, "index out of range"},
      {"throws", [] { throw std::runtime_error("bad reply"); }, "bad reply"},
      {"throwsint", [] { throw 42; }, "unknown exception"},
  };
  // One capture for all cases: the process's standard error File is made once, at first use.
  std::string want;
  ::testing::internal::CaptureStderr();
  for (const auto& tc : cases) {
    testing::LogCapture logs;
    Round r;
    r.Add("a" + tc.name, std::make_shared<FakeDriver>(std::vector<std::string>{"h1"}, tc.fail));
    r.Add("b", std::make_shared<FakeDriver>(std::vector<std::string>{"h2"}));
    r.Run(-1);
    want += "panic for a" + tc.name + " driver:\n" + tc.text + "\n";
    EXPECT_THAT(logs.text(), HasSubstr("discovery failed for a" + tc.name));
    // The next driver still ran, and the failing driver's host stays reported.
    EXPECT_EQ(r.drivers["b"]->runs, 1);
    EXPECT_EQ(r.registrar->reported, (std::vector<std::string>{"h1", "h2"}));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), want);
}

TEST(Round, InterfacesLoggedInFirstRoundOnlyWarningsEveryRound) {
  internal::ResetNetworkInfoOnce();
  {
    testing::LogCapture logs;
    Round r;
    r.Run(-1);
    EXPECT_THAT(logs.text(),
                HasSubstr("] network interfaces: <Iface: lo Flags: up|loopback Addrs: [127.0.0.1/8 ::1/128]>"));
  }
  testing::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    Round r;
    core::Hook<core::Result<std::vector<sys::net::Interface>>()>::Override none{
        sys::net::Interfaces,
        [] { return core::Result<std::vector<sys::net::Interface>>{{}, core::Error::New("no netlink")}; }};
    r.Run(-1);
  }
  const std::string text = logs.text();
  EXPECT_THAT(text, Not(HasSubstr("] network interfaces:")));
  const std::string warn = "cannot list network interfaces: no netlink";
  ASSERT_NE(text.find(warn), std::string::npos);
  EXPECT_NE(text.find(warn, text.find(warn) + 1), std::string::npos) << text;
}

TEST(Interfaces, FlagsAndLoopbackOfThisHost) {
  EXPECT_EQ(sys::net::FlagsString(0), "0");
  EXPECT_EQ(sys::net::FlagsString(sys::net::kFlagUp | sys::net::kFlagBroadcast | sys::net::kFlagMulticast),
            "up|broadcast|multicast");
  auto [ifaces, err] = sys::net::platform::Interfaces();
  ASSERT_FALSE(err) << err.message();
  bool loopback = false;
  for (const auto& i : ifaces) {
    if (!(i.Flags & sys::net::kFlagLoopback)) continue;
    for (const auto& a : i.Addrs) loopback = loopback || a == "127.0.0.1/8";
  }
  EXPECT_TRUE(loopback);
  const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(sys::net::AddrText(v6, 16, 64), "2001:db8::1/64");
  const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_EQ(sys::net::AddrText(mapped, 16, 8), "10.0.0.1/8");
}

}  // namespace
}  // namespace ks::discover
