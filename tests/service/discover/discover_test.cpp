// The discovery service against the simulated API: the batch body, known hosts and refusals, the
// registration's error paths, a round's failure outside the drivers, and the cadence with
// suspend and resume driven through the system provider's tick hooks.
#include "service/discover/discover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../../api-client/sim_api.h"
#include "../../discover/capture.h"
#include "../../discover/drivers/responder.h"
#include "discover/drivers/common/probe_conn.h"
#include "api-client/client.h"
#include "discover/service/round.h"
#include "discover/util/procname/finder.h"
#include "provider/api/api.h"
#include "provider/ps/process.h"
#include "provider/sys/sys.h"
#include "provider/sysapi/sysapi.h"
#include "sturdily/sturdily.h"
#include "sys/net/interfaces.h"
#include "sys/os.h"

namespace ks::service::discover {
namespace {

using namespace std::chrono_literals;
using apiclient::testing::Recorded;
using apiclient::testing::Scripted;
using apiclient::testing::SimAPI;
using ks::discover::Agent;
using ks::discover::DriverRegistrar;
using ks::discover::Host;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr uint64_t kOsHost = 0x1'0000'002A;  // low 32 bits 42

class Opts final : public Config {
 public:
  core::Duration HostDiscoveryInterval() const override { return 600s; }
  int64_t HostDiscoveryLimit() const override {
    if (throwOnLimit) throw std::runtime_error("limit unreadable");
    return limit;
  }
  const sturdily::RunOptions& SturdilyRunOpts() const override { return run_; }
  std::string Version() const override { return "2.4.1"; }
  std::atomic<int64_t> limit{-1};
  std::atomic<bool> throwOnLimit{false};

 private:
  sturdily::RunOptions run_;
};

// Runs the test's function with its registrar at every round.
class FakeDriver : public ks::discover::Driver {
 public:
  void Discover() override {
    ++runs;
    if (fn) fn(*registrar);
  }
  std::function<void(DriverRegistrar&)> fn;
  std::shared_ptr<DriverRegistrar> registrar;
  std::atomic<int> runs{0};
};

template <class P>
bool Eventually(P pred) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class Discovery : public ::testing::Test {
 protected:
  Discovery() {
    provider::api::InitClient(sim_.base(), "test-token");
    driver_->registrar = registry_.RegisterDriver("fakedb", driver_, {"ks-fakedb-metrics", "ks-fakedb-qan"}, {}, false);
    svc_ = internal::NewDiscoverWith(kOsHost, "web1", opts_, registry_);
  }
  ~Discovery() override {
    svc_->Stop();
    apiclient::APIBaseURL.clear();
  }

  uint64_t Seed(const Json& host) {
    apiclient::Host h;
    EXPECT_FALSE(apiclient::DecodeJSON(host.dump(), h));
    auto created = provider::api::HostsAPI->Create(&h);
    EXPECT_FALSE(created.err);
    return created.value.ID;
  }
  std::vector<Json> Events() {
    std::vector<Json> out;
    for (auto& r : sim_.Requests()) {
      if (r.method == "POST" && r.path == "/events") out.push_back(Json::parse(r.inflated));
    }
    return out;
  }
  std::vector<Recorded> Batches() {
    std::vector<Recorded> out;
    for (auto& r : sim_.Requests()) {
      if (r.method == "PUT" && r.path == "/hosts" && r.query == "multi=true") out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void record(std::string c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  SimAPI sim_{false};
  std::shared_ptr<Opts> opts_ = std::make_shared<Opts>();
  ks::discover::Registry registry_;
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  std::shared_ptr<DiscoverService> svc_;
  ks::discover::testing::LogCapture logs_;

  core::Hook<ts::Ts()>::Override now_{provider::sys::TsNow, [] { return ts::Ts{1700000000}; }};
  core::Hook<std::string(const std::string&, const std::string&, const std::string&)>::Override update_{
      provider::sys::UpdateCheckin, [this](const std::string& t, const std::string& s, const std::string& e) {
        record("task " + t + " " + s + " '" + e + "'");
        return s;
      }};
  core::Hook<core::Result<std::vector<sys::net::Interface>>()>::Override ifaces_{
      sys::net::Interfaces, [] { return core::Result<std::vector<sys::net::Interface>>{{{"lo", 5, {}}}, {}}; }};
};

TEST_F(Discovery, BatchBodyOfAnEmptyAndAFullRound) {
  svc_->Init();
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Batches()[0].inflated, R"({"data":[]})");
  EXPECT_THAT(logs_.text(), HasSubstr("registration successful for 0 host(s)"));
  EXPECT_EQ(Calls().back(), "task RegisterHosts OK ''");

  driver_->fn = [](DriverRegistrar& r) {
    auto [a, errA] = r.RegisterHost(Host{"uuid-a", "web1", "fakedb", "FakeDB on web1 listening on 127.0.0.1:1", {}, false});
    ASSERT_FALSE(errA);
    auto [b, errB] = r.RegisterHost(
        Host{"uuid-b", "db.example", "fakedb", "elsewhere", {{"query-capture", "on"}}, true});
    ASSERT_FALSE(errB);
    EXPECT_EQ(b->String(), "uuid-b");
    EXPECT_EQ(b->ID(), 0u);
    b->SetCredentials({{"user", "monitor"}});
    EXPECT_FALSE(b->SetupAgent(Agent{"ks-fakedb-metrics", {}}));
    EXPECT_FALSE(b->SetupAgent(Agent{"ks-fakedb-qan", {{"interval", "60"}}}));
  };
  svc_->Discover();
  ASSERT_EQ(Batches().size(), 2u);
  const std::string os = sys::platform::kOS, arch = sys::platform::Architecture();
  const std::string zeroAgent =
      R"("osHost":0,"targetHost":0,"version":"2.4.1","currentVersion":"","cdnPath":"","checksum":"",)"
      R"("autoUpgrade":false,"isSupervisor":false,"running":false,"enabled":false,"active":false,)"
      R"("needsRestart":false,"commandsPending":0,"status":"","lastSuccessTs":0,"lastErrorTs":0,)"
      R"("lastErrorDesc":"","lastErrorEvent":"","lastSeen":0)";
  const std::string want =
      R"({"data":[{"host":{"id":0,"uuid":"uuid-a","created":0,"updated":0,"deleted":0,"lastSeen":0,)"
      R"("parent":4294967338,"cluster":0,"name":"web1","bindings":null,"type":"fakedb",)"
      R"("description":"FakeDB on web1 listening on 127.0.0.1:1","status":0,"tags":null,"os":")" + os +
      R"(","arch":")" + arch + R"(","discovered":1700000000},"agents":[]},)"
      R"({"host":{"id":0,"uuid":"uuid-b","created":0,"updated":0,"deleted":0,"lastSeen":0,)"
      R"("parent":0,"cluster":0,"name":"db.example","bindings":null,"type":"fakedb",)"
      R"("description":"elsewhere","status":2,"tags":null,"os":")" + os + R"(","arch":")" + arch +
      R"(","options":{"query-capture":"on"},"credentials":{"user":"monitor"},"discovered":1700000000},)"
      R"("agents":[{"agent":"ks-fakedb-metrics",)" + zeroAgent + R"(},{"agent":"ks-fakedb-qan",)" + zeroAgent +
      R"(,"config":{"interval":"60"}}]}]})";
  EXPECT_EQ(Batches()[1].inflated, want);
  EXPECT_THAT(logs_.text(), HasSubstr("registration successful for 2 host(s)"));
  EXPECT_THAT(logs_.text(), HasSubstr("registered successfully with id"));
}

TEST_F(Discovery, KnownHostsMismatchesAndDuplicates) {
  const uint64_t known = Seed({{"uuid", "uuid-k"}, {"parent", kOsHost}, {"type", "fakedb"},
                               {"options", {{"query-capture", "stored"}}}});
  Seed({{"uuid", "uuid-t"}, {"type", "pgsql"}});  // not a child: looked up by uuid
  std::vector<std::string> outcomes;
  driver_->fn = [&](DriverRegistrar& r) {
    auto [k, errK] = r.RegisterHost(Host{"uuid-k", "web1", "fakedb", "k", {{"query-capture", "reported"}}, false});
    outcomes.push_back(errK ? errK.message() : "ok");
    if (k) {
      EXPECT_EQ(k->ID(), known);
      EXPECT_EQ(k->String(), std::to_string(known));
      EXPECT_EQ(k->Options().value, (ks::discover::StringMap{{"query-capture", "stored"}}));
    }
    auto [t, errT] = r.RegisterHost(Host{"uuid-t", "web1", "fakedb", "t", {}, false});
    EXPECT_FALSE(t);
    EXPECT_TRUE(errT.Is(ks::discover::ErrTypeMismatch));
    outcomes.push_back(errT.message());
    // A second report of a known host: merged, with the API's options kept.
    auto [d, errD] = r.RegisterHost(Host{"uuid-k", "web1", "fakedb", "second report", {{"extra", "x"}}, false});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ID(), known);
    outcomes.push_back(errD.message());
  };
  svc_->Init();
  EXPECT_THAT(logs_.text(), HasSubstr("1 host(s) already registered"));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"already registered",
                                                "type mismatch for host uuid-t; known as pgsql, referenced as fakedb",
                                                "already registered"}));
  ASSERT_EQ(Batches().size(), 1u);
  Json body = Json::parse(Batches()[0].inflated);
  ASSERT_EQ(body["data"].size(), 1u);
  EXPECT_EQ(body["data"][0]["host"]["id"], 0);
  EXPECT_EQ(body["data"][0]["host"]["options"], Json({{"query-capture", "stored"}}));
  EXPECT_THAT(logs_.text(), HasSubstr(core::Sprintf("host uuid-k already known with id")));
}

// Drivers run in name order: a process driver may report a hand-listed host before the
// hand-listed hosts driver does. The second report is merged into the first: what the first
// lacks (credentials, options, agents and agent options) is added, nothing it has is replaced,
// and one DEBUG line says so.
TEST_F(Discovery, ASecondReportOfAHostIsMergedIntoTheFirst) {
  auto manual = std::make_shared<FakeDriver>();
  manual->registrar = registry_.RegisterDriver("manual", manual, {"ks-fakedb-metrics", "ks-fakedb-qan"}, {}, false);
  driver_->fn = [](DriverRegistrar& r) {  // "fakedb" runs before "manual"
    auto [h, err] = r.RegisterHost(Host{"uuid-m", "web1", "fakedb", "found", {{"query-capture", "sniff"}}, false});
    ASSERT_FALSE(err);
    h->SetupAgent(Agent{"ks-fakedb-metrics", {{"binding", "127.0.0.1:1"}}});
  };
  manual->fn = [](DriverRegistrar& r) {
    auto [h, err] = r.RegisterHost(
        Host{"uuid-m", "db.example", "fakedb", "listed", {{"query-capture", "poll"}, {"log-source", "local"}}, false});
    ASSERT_TRUE(h);
    EXPECT_TRUE(err.Is(ks::discover::ErrAlreadyRegistered));
    EXPECT_EQ(h->ID(), 0u);
    EXPECT_EQ(h->String(), "uuid-m");
    EXPECT_FALSE(h->SetCredentials({{"user", "monitor"}, {"password", "pw"}}));
    EXPECT_FALSE(h->SetupAgent(Agent{"ks-fakedb-metrics", {{"binding", "other"}, {"enable-perf-schema", "true"}}}));
    EXPECT_FALSE(h->SetupAgent(Agent{"ks-fakedb-qan", {}}));
    // Another type under the same uuid is a conflict, not a merge.
    auto [t, terr] = r.RegisterHost(Host{"uuid-m", "web1", "pgsql", "other kind", {}, false});
    EXPECT_FALSE(t);
    EXPECT_TRUE(terr.Is(ks::discover::ErrTypeMismatch)) << terr.message();
  };
  log::SetLevel(log::kDebug);
  svc_->Init();
  log::SetLevel(log::kInfo);
  ASSERT_EQ(Batches().size(), 1u);
  Json body = Json::parse(Batches()[0].inflated);
  ASSERT_EQ(body["data"].size(), 1u);
  const Json& host = body["data"][0]["host"];
  EXPECT_EQ(host["name"], "web1");
  EXPECT_EQ(host["description"], "found");
  EXPECT_EQ(host["options"], Json({{"query-capture", "sniff"}, {"log-source", "local"}}));
  EXPECT_EQ(host["credentials"], Json({{"user", "monitor"}, {"password", "pw"}}));
  const Json& agents = body["data"][0]["agents"];
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0]["agent"], "ks-fakedb-metrics");
  EXPECT_EQ(agents[0]["config"], Json({{"binding", "127.0.0.1:1"}, {"enable-perf-schema", "true"}}));
  EXPECT_EQ(agents[1]["agent"], "ks-fakedb-qan");
  const std::string text = logs_.text();
  const std::string merged = "host uuid-m reported again in this round (listed); merged into the first report";
  const size_t at = text.find(merged);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(merged, at + 1), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[DEBUG]", at), text.rfind('\n', at) + 1) << text;
  EXPECT_THAT(text, Not(HasSubstr("[WARN]")));
}

TEST_F(Discovery, RegistrationErrorPaths) {
  struct Case {
    std::string name;
    Scripted answer;
    std::vector<std::string> logged;
    std::string task;
    bool event;
  } cases[] = {
      {"server error", {503, {}, R"({"error":"busy"})"}, {"error in host registration:"},
       "task RegisterHosts Failed ''", false},
      {"refused", {400, {}, R"({"error":"bad"})"}, {"error in host registration:"},
       "task RegisterHosts Failed 'EVENT'", true},
      {"short answer", {200, {}, R"({"data":[{"host":{"id":9,"uuid":"uuid-a","type":"fakedb"}}],"results":[{"statusCode":200}]})"},
       {"registration of 2 host(s) returned 1 data and 1 result item(s)", "registration failed for 1 out of 2 host(s)"},
       "task RegisterHosts Failed 'EVENT'", true},
      {"record refused",
       {200, {}, R"({"data":[{"host":{"id":9,"uuid":"uuid-a","type":"fakedb"}},{"host":{}}],"results":[{"statusCode":200},{"statusCode":409}]})"},
       {"error registering host uuid-b: HTTP Status Code: 409", "registration failed for 1 out of 2 host(s)"},
       "task RegisterHosts Failed 'EVENT'", true},
      {"other host",
       {200, {}, R"({"data":[{"host":{"id":9,"uuid":"uuid-x","type":"fakedb"}},{"host":{"id":10,"uuid":"uuid-b","type":"fakedb"}}],"results":[{"statusCode":200},{"statusCode":200,"description":"ok"}]})"},
       {"attempt to register fakedb host uuid-a returned fakedb host uuid-x (index 0)",
        "registration failed for 1 out of 2 host(s)"},
       "task RegisterHosts Failed 'EVENT'", true},
  };
  driver_->fn = [](DriverRegistrar& r) {
    r.RegisterHost(Host{"uuid-a", "web1", "fakedb", "a", {}, false});
    r.RegisterHost(Host{"uuid-b", "web1", "fakedb", "b", {}, false});
  };
  svc_->Init();  // unscripted: both accepted by the simulated API
  for (const auto& tc : cases) {
    ks::discover::testing::LogCapture logs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.clear();
    }
    sim_.Script("PUT /hosts?multi=true", tc.answer);
    const size_t eventsBefore = Events().size();
    svc_->Discover();
    const std::vector<Json> events = Events();
    for (const auto& l : tc.logged) EXPECT_THAT(logs.text(), HasSubstr(l)) << tc.name;
    auto calls = Calls();
    ASSERT_FALSE(calls.empty()) << tc.name;
    ASSERT_EQ(events.size(), eventsBefore + (tc.event ? 1 : 0)) << tc.name;
    std::string task = tc.task;
    if (tc.event) {
      const Json& e = events.back();
      EXPECT_EQ(e["host"], kOsHost) << tc.name;
      EXPECT_EQ(e["type"], "Host Registration") << tc.name;
      EXPECT_EQ(e["level"], "warn") << tc.name;
      EXPECT_THAT(e["message"].get<std::string>(), HasSubstr(tc.name == "refused" ? "HTTP Status Code: 400" : "registration failed"))
          << tc.name;
      task.replace(task.find("EVENT"), 5, e["uuid"].get<std::string>());
    }
    EXPECT_EQ(calls.back(), task) << tc.name;
  }
}

TEST_F(Discovery, FailureOutsideTheDriversEndsOnlyTheRound) {
  svc_->Init();
  opts_->throwOnLimit = true;
  svc_->Discover();
  EXPECT_THAT(logs_.text(), HasSubstr("host discovery round failed: limit unreadable"));
  opts_->throwOnLimit = false;
  opts_->limit = 1;
  driver_->fn = [](DriverRegistrar& r) {
    EXPECT_EQ(r.MaxAvailableSlots(), 1);
    r.RegisterHost(Host{"uuid-a", "web1", "fakedb", "a", {}, false});
    EXPECT_EQ(r.MaxAvailableSlots(), 0);
  };
  svc_->Discover();
  // Init's round and this one sent a batch; the failed round sent none.
  EXPECT_EQ(Batches().size(), 2u);
  EXPECT_EQ(driver_->runs, 2);
}

class Cadence : public Discovery {
 protected:
  // Starts the service and lets the boundary pass: from then on each value sent to ticks_ is a round.
  void StartTicking() {
  svc_->Start();
  ASSERT_TRUE(Eventually([&] { return boundaries_ == 1; }));
  boundary_.Send(core::Time{});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return randomTicks_.size() == 1;
  }));
  }

  core::Chan<core::Time> boundary_{1};
  core::Chan<ts::Ts> ticks_{1};
  std::atomic<int> boundaries_{0};
  std::vector<std::pair<ts::Ts, std::vector<uint32_t>>> randomTicks_;
  core::Hook<core::Chan<core::Time>(core::Duration)>::Override toBoundary_{
      provider::sys::TimeToBoundary, [this](core::Duration d) {
        EXPECT_EQ(d, 600s);
        ++boundaries_;
        return boundary_;
      }};
  core::Hook<core::Chan<ts::Ts>(ts::Ts, std::vector<uint32_t>)>::Override random_{
      provider::sys::RandomTick, [this](ts::Ts interval, std::vector<uint32_t> salt) {
        std::lock_guard<std::mutex> lock(mu_);
        randomTicks_.emplace_back(interval, salt);
        return ticks_;
      }};
};

TEST_F(Cadence, TicksAfterTheBoundarySuspendHoldsThemAndTheTickerIsKept) {
  svc_->Init();
  EXPECT_EQ(driver_->runs, 1);
  ASSERT_NO_FATAL_FAILURE(StartTicking());
  EXPECT_EQ(randomTicks_[0], (std::pair<ts::Ts, std::vector<uint32_t>>{600, {42}}));
  ticks_.Send(1);
  ASSERT_TRUE(Eventually([&] { return driver_->runs == 2; }));

  svc_->Suspend();
  ticks_.Send(2);  // waits in the source while suspended
  EXPECT_EQ(driver_->runs, 2);
  svc_->Resume();
  ASSERT_TRUE(Eventually([&] { return driver_->runs == 3; }));

  svc_->Stop();
  EXPECT_EQ(Calls().back(), "task HostDiscovery Exited ''");
  svc_->Start();  // the kept ticker, no new boundary wait
  ticks_.Send(3);
  ASSERT_TRUE(Eventually([&] { return driver_->runs == 4; }));
  EXPECT_EQ(boundaries_, 1);
  EXPECT_EQ(randomTicks_.size(), 1u);
  auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "task HostDiscovery Started ''"), 2);
}

TEST_F(Cadence, StopDuringTheBoundaryWaitMakesNoTicker) {
  svc_->Start();
  ASSERT_TRUE(Eventually([&] { return boundaries_ == 1; }));
  svc_->Stop();
  svc_->Start();
  ASSERT_TRUE(Eventually([&] { return boundaries_ == 2; }));
  svc_->Stop();
  EXPECT_TRUE(randomTicks_.empty());
  EXPECT_EQ(driver_->runs, 0);
}

// A probe that only its time-out (60 s) or the round's cancel signal can end: the server is silent.
class SilentProbe {
 public:
  SilentProbe()
      : server_(false, [this](tethra::Conn& c) {
          ++accepted;
          ks::discover::testing::Responder::Hold(c);
        }) {}
  // What the probe's read ended with.
  core::Error Run() {
    using ks::discover::common::ProbeBudget;
    using ks::discover::common::ProbeConn;
    auto [conn, err] = ProbeConn::Dial("127.0.0.1:" + std::to_string(server_.port()), 60s, ProbeBudget(120s));
    if (err) return err;
    if (core::Error werr = conn->Request("PING\r\n", 60s)) return werr;
    char buf[16];
    return conn->Read(buf, sizeof buf).err;
  }
  std::atomic<int> accepted{0};

 private:
  ks::discover::testing::Responder server_;
};

// Suspend and Stop end a probe under way at once; a round that starts while suspended has its
// probes ended from the start; Suspend waits for a round that is not probing no longer than its
// bound.
TEST_F(Cadence, SuspendAndStopEndTheProbesOfARoundInProgress) {
  svc_->Init();
  ASSERT_NO_FATAL_FAILURE(StartTicking());

  SilentProbe probe;
  std::mutex errMu;
  std::vector<std::string> ended;
  driver_->fn = [&](DriverRegistrar&) {
    core::Error err = probe.Run();
    std::lock_guard<std::mutex> lock(errMu);
    ended.push_back(err.message());
  };
  auto endedCount = [&] {
    std::lock_guard<std::mutex> lock(errMu);
    return ended.size();
  };
  const auto start = std::chrono::steady_clock::now();
  ticks_.Send(1);
  ASSERT_TRUE(Eventually([&] { return probe.accepted == 1; }));
  svc_->Suspend();
  EXPECT_EQ(endedCount(), 1u);  // the round ended before Suspend returned
  // Held: a round run now dials nothing.
  svc_->Discover();
  EXPECT_EQ(endedCount(), 2u);
  EXPECT_EQ(probe.accepted, 1);
  svc_->Resume();

  ticks_.Send(2);
  ASSERT_TRUE(Eventually([&] { return probe.accepted == 2; }));
  svc_->Stop();
  ASSERT_EQ(endedCount(), 3u);
  for (const std::string& e : ended) EXPECT_THAT(e, HasSubstr("canceled"));
  // Neither the server (20 s) nor the probe's time-out (60 s) ended them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 19s);

  // A round busy elsewhere than in a probe: Suspend gives up waiting for it after its bound.
  core::Latch release;
  driver_->fn = [&](DriverRegistrar&) { release.Wait(); };
  svc_->Start();  // the kept ticker
  ticks_.Send(3);
  ASSERT_TRUE(Eventually([&] { return driver_->runs == 5; }));
  svc_->Suspend();
  EXPECT_FALSE(release.IsClosed());  // returned while the round still runs
  release.Close();
  svc_->Resume();
}

// Init's round (the services' start) ends at once with the cancel signal of the thread that
// runs it, and its probes share one budget: a probe that only a signal can end holds it up no
// longer than that, and what the drivers found is still registered.
class StartupRound : public Discovery {
 protected:
  StartupRound() {
    driver_->fn = [this](DriverRegistrar& r) {
      r.RegisterHost(Host{"uuid-a", "web1", "fakedb", "a", {}, false});
      for (int i = 0; i < 2; ++i) {
        core::Error err = probe_.Run();
        std::lock_guard<std::mutex> lock(mu_);
        ended_.push_back(err.message());
      }
    };
  }
  std::vector<std::string> Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  SilentProbe probe_;
  std::vector<std::string> ended_;
};

TEST_F(StartupRound, EndsAtOnceWithItsCallersCancelSignal) {
  const tethra::ContextPtr stop = tethra::Context::New();
  std::thread starting([&] {
    tethra::CancelScope scope(stop);
    svc_->Init();
  });
  ASSERT_TRUE(Eventually([&] { return probe_.accepted == 1; }));
  const auto start = std::chrono::steady_clock::now();
  stop->Cancel();
  starting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(Ended().size(), 2u);
  for (const std::string& e : Ended()) EXPECT_THAT(e, HasSubstr("canceled"));
  EXPECT_EQ(probe_.accepted, 1);  // the second probe dialled nothing
}

TEST_F(StartupRound, ItsProbesShareOneBudgetAndWhatWasFoundIsRegistered) {
  struct Budget {
    core::Duration saved = std::exchange(internal::startupRoundBudget, 300ms);
    ~Budget() { internal::startupRoundBudget = saved; }
  } budget;
  const auto start = std::chrono::steady_clock::now();
  svc_->Init();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(Ended().size(), 2u);
  for (const std::string& e : Ended()) EXPECT_THAT(e, HasSubstr("canceled"));
  EXPECT_EQ(probe_.accepted, 1);
  EXPECT_THAT(logs_.text(), HasSubstr("host discovery probes called off after 300ms; registering what was found"));
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0].inflated, HasSubstr("uuid-a"));
  // A later round has no budget of its own.
  driver_->fn = nullptr;
  svc_->Discover();
  EXPECT_EQ(Batches().size(), 2u);
}

// Stand-in database servers (the tests' listener, under a name of this run's own) that each hold
// 16,000 open descriptors beside their listening socket, as busy servers do: the finder reads
// every descriptor to find the sockets.
class BusyServers {
 public:
  explicit BusyServers(int n) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_);
    fs::copy_file(KS_TEST_LISTENER_EXE, dir_ / name, fs::copy_options::overwrite_existing);
    for (int i = 0; i < n; ++i) {
      const std::string ready = (dir_ / ("ready-" + std::to_string(i))).string();
      const std::string exe = (dir_ / name).string();
      auto [p, err] = provider::ps::StartProcess(exe, {exe, ready, "fds=16000", "4"}, provider::ps::ProcAttr{});
      if (err) core::ThrowPanic("start: " + err.message());
      procs_.push_back(p);
      if (!Eventually([&] { return fs::exists(ready); })) core::ThrowPanic("stand-in server not ready");
    }
  }
  ~BusyServers() {
    for (auto& p : procs_) p->Kill(provider::ps::kSigKill);
    for (auto& p : procs_) p->Wait();
    std::filesystem::remove_all(dir_);
  }
  const std::string name = "busydb-" + std::to_string(::getpid());

 private:
  const std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("ks-busy-" + std::to_string(::getpid()));
  std::vector<std::shared_ptr<provider::ps::Process>> procs_;
};

// The driver's registrar, which counts the hosts reported and calls `first` after the first.
class AtFirstReport final : public DriverRegistrar {
 public:
  AtFirstReport(std::shared_ptr<DriverRegistrar> inner, std::function<void()> first)
      : inner_(std::move(inner)), first_(std::move(first)) {}
  std::string DriverName() const override { return inner_->DriverName(); }
  int64_t MaxAvailableSlots() override { return inner_->MaxAvailableSlots(); }
  uint64_t OsHostID() override { return inner_->OsHostID(); }
  std::string OsHostName() override { return inner_->OsHostName(); }
  core::Result<std::shared_ptr<ks::discover::HostHandle>> RegisterHost(const Host& host) override {
    auto r = inner_->RegisterHost(host);
    if (++reported == 1) first_();
    return r;
  }
  std::atomic<int> reported{0};

 private:
  const std::shared_ptr<DriverRegistrar> inner_;
  const std::function<void()> first_;
};

class BusyRound : public Discovery {
 protected:
  // The round's one driver: a finder over the servers, reporting through a registrar that calls
  // first after the first host.
  std::shared_ptr<AtFirstReport> Walk(std::function<void()> first) {
    auto registrar = std::make_shared<AtFirstReport>(driver_->registrar, std::move(first));
    finder_->SetRegistrar(registrar);
    driver_->fn = [this](DriverRegistrar&) {
      finder_->Discover([](int, const std::string&, const ks::discover::StringMap&) {
        return core::Result<std::vector<Agent>>{};
      }, {});
    };
    return registrar;
  }
  BusyServers servers_{4};
  std::shared_ptr<ks::discover::procname::Finder> finder_ = ks::discover::procname::NewFinder("BusyDB", {servers_.name});
};

// A stop while the first round's finder walks busy servers ends the walk at the next server: the
// round, and the services' start with it, end without reading the others.
TEST_F(BusyRound, AStopInTheFirstRoundEndsTheWalkAtTheNextServer) {
  const tethra::ContextPtr stop = tethra::Context::New();
  auto registrar = Walk([&] { stop->Cancel(); });
  log::SetLevel(log::kDebug);
  std::thread starting([&] {
    tethra::CancelScope scope(stop);
    svc_->Init();
  });
  starting.join();
  log::SetLevel(log::kInfo);
  EXPECT_EQ(registrar->reported, 1);
  EXPECT_THAT(logs_.text(), HasSubstr("looking for BusyDB servers called off"));
}

// A round held off its probes for the supervisor's agent-list request (Suspend) reads on: every
// server is reported.
TEST_F(BusyRound, AHeldRoundWalksOn) {
  svc_->Init();
  std::thread holding;
  auto registrar = Walk([&] {
    holding = std::thread([&] { svc_->Suspend(); });
    ASSERT_TRUE(Eventually([] { return ks::discover::RoundContext()->Done(); }));
  });
  svc_->Discover();
  holding.join();
  svc_->Resume();
  EXPECT_EQ(registrar->reported, 4);
}

}  // namespace
}  // namespace ks::service::discover
