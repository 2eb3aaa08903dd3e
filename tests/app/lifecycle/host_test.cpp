// Finding, correcting and registering the operating-system host against the simulated API, with
// the retry sleeps counted instead of slept.
#include "app/lifecycle/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../api-client/sim_api.h"
#include "api-client/client.h"
#include "capture.h"
#include "config/process.h"
#include "discover/service/registry.h"
#include "provider/api/api.h"

namespace ks::app {
namespace {

using apiclient::testing::Recorded;
using apiclient::testing::Scripted;
using apiclient::testing::SimAPI;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

// Parses args as if they were the process's command line with an empty environment. The program
// name goes in front before the hook's lambda copies args, so a caller passes only flags, and
// Read({}) gives the default options.
std::shared_ptr<config::AppOptions> Read(Args args) {
  static discover::Registry none;
  args.insert(args.begin(), "ks-steward");
  core::Hook<Args()>::Override a(::ks::config::argsFunc, [args] { return args; });
  core::Hook<Args()>::Override e(::ks::config::environFunc, [] { return Args{}; });
  auto [opts, err] = config::Options(none);
  EXPECT_FALSE(err) << err.message();
  return opts;
}

// One host identity, built on the first call and shared by all the tests. Seeded records, look-ups
// and expected request lines agree because they take the UUID from here.
const sys::OsHostInfo& HostInfo() {
  static const sys::OsHostInfo info =
      sys::internal::MakeOsHostInfo({"0f3c5e1a-9b7d-4c2e-8a6f-1d2b3c4d5e6f", {}}, "web1",
                                    [] { return core::Result<std::string>{"unused", {}}; })
          .value;
  return info;
}

// A record that carries the UUID the look-up asks for, so only os and arch decide whether a
// correction is due. With hostOS() and hostArch() passed in, there is nothing to correct.
Json OsHostRecord(const std::string& os, const std::string& arch) {
  return {{"uuid", HostInfo().GetUUID()}, {"name", "web1"}, {"type", "os"}, {"os", os}, {"arch", arch}};
}

// The question mark appears only when there is a query, so a plain request compares as "POST
// /hosts" and a look-up as "GET /hosts?uuid=...".
std::string Line(const Recorded& r) { return r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query); }

// Drives the retry loops without waiting: Sleep is replaced by OnSleep, which records the duration
// and lets the test change the API's scripted answers before the next attempt. A scripted answer
// stays in force until it is replaced, so a test that expects retries must set onSleep_, or the
// loop would get the same answer again and again.
class OsHost : public ::testing::Test {
 protected:
  OsHost() : sleeps_(Sleep, [this](core::Duration d) { OnSleep(d); }) {
    Restart();
    opts_ = Read({});
  }
  // APIBaseURL is not a member of the fixture, so without this it could still name this test's API
  // after that API is gone.
  ~OsHost() override { apiclient::APIBaseURL.clear(); }

  // A fresh simulated API and a client of it.
  void Restart() {
    // The client has to be set up again because the new API has its own base address, and seeded_
    // returns to 0 because its request list starts empty. The log text and the recorded sleeps are
    // kept.
    sim_ = std::make_unique<SimAPI>(false);
    provider::api::InitClient(sim_->base(), "test-token");
    seeded_ = 0;
  }
  // Seeds a host record through the API; Made() leaves out the requests this made.
  uint64_t Seed(const Json& host) {
    apiclient::Host h;
    EXPECT_FALSE(apiclient::DecodeJSON(host.dump(), h));
    auto created = provider::api::HostsAPI->Create(&h);
    EXPECT_FALSE(created.err);
    // Counts every request so far, not just the creation above, so anything sent before the last
    // Seed() is also left out of Made().
    seeded_ = sim_->Requests().size();
    return created.value.ID;
  }
  // With no seeding this is every request since Restart(); after Seed(), index 0 is the first
  // request made by the code under test.
  std::vector<Recorded> Made() {
    auto all = sim_->Requests();
    return std::vector<Recorded>(all.begin() + seeded_, all.end());
  }
  void OnSleep(core::Duration d) {
    // Recorded before the callback runs, so the callback gets 1 for the first sleep. It runs
    // between a failed attempt and the next one, so an answer scripted there is the one the next
    // attempt receives.
    slept_.push_back(d);
    if (onSleep_) onSleep_(slept_.size());
  }

  testing::LogCapture log_;
  std::unique_ptr<SimAPI> sim_;
  core::Hook<void(core::Duration)>::Override sleeps_;
  std::vector<core::Duration> slept_;
  std::function<void(size_t)> onSleep_;  // called with the count of sleeps so far
  std::shared_ptr<config::AppOptions> opts_;
  // How many requests at the front of the API's list Made() skips.
  size_t seeded_ = 0;
};

TEST_F(OsHost, FoundHostOfThisPlatformIsReturnedWithoutACorrection) {
  uint64_t id = Seed(OsHostRecord(hostOS(), hostArch()));
  auto [host, err] = lookupOsHost(*opts_, HostInfo());
  ASSERT_FALSE(err);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->ID, id);
  auto made = Made();
  // Exactly one request, the look-up itself, shows that no PUT followed for a record that already
  // matches.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(Line(made[0]), "GET /hosts?uuid=" + HostInfo().GetUUID());
  EXPECT_THAT(log_.text(), HasSubstr("looking for host with uuid " + HostInfo().GetUUID() + "\n"));
  EXPECT_THAT(log_.text(), HasSubstr("found host with id " + std::to_string(id) + "\n"));
  EXPECT_TRUE(slept_.empty());
}

// Each row gives the stored os and arch and the exact PUT body expected. A host stored with the
// right os but arch "x86" must get a body with arch alone, while "windows" with "arm" needs both
// members.
TEST_F(OsHost, OtherOsOrArchIsCorrectedWithOnlyTheChangedMembers) {
  struct Case {
    std::string os, arch;
    Json body;
  } cases[] = {
      {"Linux", hostArch(), {{"os", hostOS()}}},  // letter case counts
      {"", hostArch(), {{"os", hostOS()}}},
      {hostOS(), "x86", {{"arch", hostArch()}}},
      {"windows", "arm", {{"os", hostOS()}, {"arch", hostArch()}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.os + "/" + tc.arch);
    // All rows use the same UUID, so without a fresh API the second row's look-up would find two
    // hosts and go into the duplicate retry instead of the correction.
    Restart();
    uint64_t id = Seed(OsHostRecord(tc.os, tc.arch));
    auto [host, err] = lookupOsHost(*opts_, HostInfo());
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Os, tc.os);  // as the API sent it
    auto made = Made();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(Line(made[1]), "PUT /hosts/" + std::to_string(id));
    EXPECT_EQ(Json::parse(made[1].inflated), tc.body);
    // The row that differs only in arch changes no OS, so no such log line is expected for it.
    if (tc.os != hostOS()) {
      EXPECT_THAT(log_.text(), HasSubstr("updating OS from " + tc.os + " to " + hostOS() + "\n"));
    }
  }
}

// The look-up itself succeeds here, yet a failed PUT gives an error and no host. It is not
// retried: no onSleep_ is set, so a retry would keep meeting the scripted 500.
TEST_F(OsHost, FailedCorrectionIsAnError) {
  uint64_t id = Seed(OsHostRecord("windows", "amd64"));
  sim_->Script("PUT /hosts/" + std::to_string(id), Scripted{500, {}, R"({"error":"boom"})"});
  auto [host, err] = lookupOsHost(*opts_, HostInfo());
  EXPECT_FALSE(host);
  EXPECT_THAT(err.message(), ::testing::StartsWith("error updating properties for host " + std::to_string(id) + ": "));
}

TEST_F(OsHost, DuplicateHostsAreSearchedAgainEveryLookupRetryInterval) {
  opts_ = Read({"-lookup-retry-interval=3s"});
  Json two = {{"data", {OsHostRecord(hostOS(), hostArch()), OsHostRecord(hostOS(), hostArch())}}};
  sim_->Script("GET /hosts", Scripted{200, {}, two.dump()});
  // The first two look-ups find two hosts and each is followed by a 3 s sleep. The second sleep
  // empties the list, so the third look-up ends the loop: three requests, two sleeps.
  onSleep_ = [&](size_t n) {
    if (n == 2) sim_->Script("GET /hosts", Scripted{200, {}, R"({"data":[]})"});
  };
  auto [host, err] = lookupOsHost(*opts_, HostInfo());
  EXPECT_FALSE(err);
  EXPECT_FALSE(host);  // none: start-up registers
  EXPECT_EQ(slept_, (std::vector<core::Duration>{std::chrono::seconds(3), std::chrono::seconds(3)}));
  EXPECT_THAT(log_.text(), HasSubstr("[WARN] pid["));
  EXPECT_THAT(log_.text(), HasSubstr("host lookup by uuid found 2 hosts\n"));
  EXPECT_EQ(Made().size(), 3u);
}

// A 401 alone does not mean a deactivated account, so it is treated as a passing failure and tried
// again after the default 10 s. DeactivatedAccountEndsEachStepAtOnce covers the 401 that ends the
// step.
TEST_F(OsHost, UnauthorizedWithoutTheDeactivatedReasonIsRetried) {
  sim_->Script("GET /hosts", Scripted{401, {}, R"({"error":"unauthorized"})"});
  onSleep_ = [&](size_t) { sim_->Script("GET /hosts", Scripted{200, {}, R"({"data":[]})"}); };
  auto [host, err] = lookupOsHost(*opts_, HostInfo());
  EXPECT_FALSE(err);
  EXPECT_EQ(slept_, (std::vector<core::Duration>{std::chrono::seconds(10)}));
  EXPECT_THAT(log_.text(), HasSubstr("can't get host by uuid: "));
}

TEST_F(OsHost, NoHostRegistersThenPutsTheDefaultAgents) {
  auto [none, lookupErr] = lookupOsHost(*opts_, HostInfo());
  ASSERT_FALSE(lookupErr);
  ASSERT_FALSE(none);
  auto [host, err] = registerOsHost(*opts_, HostInfo());
  ASSERT_FALSE(err);
  ASSERT_FALSE(registerOsAgents(*opts_, host.ID));
  auto made = Made();
  // The three requests are the look-up that found nothing, the registration and the agents' PUT,
  // in that order; the indexes below rely on it.
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(Line(made[1]), "POST /hosts");
  Json sent = Json::parse(made[1].inflated);
  EXPECT_EQ(sent["uuid"], HostInfo().GetUUID());
  EXPECT_EQ(sent["name"], "web1");
  EXPECT_EQ(sent["type"], "os");
  EXPECT_EQ(sent["description"], "Server web1 version " + HostInfo().Version);
  EXPECT_EQ(sent["parent"], 0);
  EXPECT_EQ(sent["os"], hostOS());
  EXPECT_EQ(sent["arch"], hostArch());
  EXPECT_FALSE(sent.contains("options"));  // install id 0
  EXPECT_EQ(Line(made[2]), "PUT /hosts/" + std::to_string(host.ID) + "/agents");
  Json agents = Json::parse(made[2].inflated);
  ASSERT_EQ(agents.size(), 3u);
  // The agents must come in the order of osAgents, each with osHost 0 and the newly assigned id as
  // its target.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(agents[i]["agent"], osAgents[i]);
    EXPECT_EQ(agents[i]["osHost"], 0);
    EXPECT_EQ(agents[i]["targetHost"], host.ID);
    EXPECT_EQ(agents[i]["version"], config::kVersion);
  }
  EXPECT_THAT(log_.text(), HasSubstr("OS host not found; will register\n"));
  EXPECT_THAT(log_.text(), HasSubstr("registered OS host with id " + std::to_string(host.ID) + "\n"));
  EXPECT_THAT(log_.text(), HasSubstr("added default agents for OS host " + std::to_string(host.ID) + " (version " +
                                     config::kVersion + ")\n"));
  // No registration hold without an install id.
  EXPECT_EQ(opts_->ConfigPollInterval().InForce, opts_->ConfigPollInterval().Configured);
}

// The numeric flag travels as the string "7" inside options. Registration also puts the 5 s hold
// interval in force in place of the configured 60 s.
TEST_F(OsHost, InstallIdIsSentAndStartsTheRegistrationHold) {
  opts_ = Read({"-install-id=7", "-config-poll-interval=60s", "-config-poll-interval-hold=5s"});
  auto [host, err] = registerOsHost(*opts_, HostInfo());
  ASSERT_FALSE(err);
  Json sent = Json::parse(Made().back().inflated);
  EXPECT_EQ(sent["options"], (Json{{"install-id", "7"}}));
  EXPECT_EQ(opts_->ConfigPollInterval().InForce, std::chrono::seconds(5));
}

TEST_F(OsHost, FailedRegistrationIsRetriedEveryRegisterRetryInterval) {
  sim_->Script("POST /hosts", Scripted{403, {}, R"({"error":"forbidden"})"});
  // The 403 is followed by a 500 and then by a success, so both kinds of refusal are shown to be
  // retried at the default 60 s, and the id of the third answer is the one returned.
  onSleep_ = [&](size_t n) {
    if (n == 1) sim_->Script("POST /hosts", Scripted{500, {}, R"({"error":"later"})"});
    if (n == 2) sim_->Script("POST /hosts", Scripted{200, {}, R"({"id":99,"type":"os"})"});
  };
  auto [host, err] = registerOsHost(*opts_, HostInfo());
  ASSERT_FALSE(err);
  EXPECT_EQ(host.ID, 99u);
  EXPECT_EQ(slept_, (std::vector<core::Duration>{std::chrono::seconds(60), std::chrono::seconds(60)}));
  EXPECT_THAT(log_.text(), HasSubstr("unable to register OS (retrying in 1m0s): the API refused the registration "
                                     "(403 Forbidden)\n"));
  EXPECT_THAT(log_.text(), HasSubstr("unable to register OS (retrying in 1m0s): "));
}

// A record without an id names no host: retried like any failed answer, never taken as host 0.
TEST_F(OsHost, AnAnswerWithoutAHostIdIsRetried) {
  opts_ = Read({"-lookup-retry-interval=3s", "-register-retry-interval=4s"});
  const Json found = OsHostRecord(hostOS(), hostArch());
  // The empty string stands for a record with no id member at all, "0" for one with an explicit id
  // of 0.
  for (const char* id : {"", "0"}) {
    SCOPED_TRACE(*id ? "id 0" : "no id");
    Json listed = found;
    if (*id) listed["id"] = 0;
    sim_->Script("GET /hosts", Scripted{200, {}, Json{{"data", {listed}}}.dump()});
    sim_->Script("POST /hosts", Scripted{200, {}, *id ? R"({"id":0,"type":"os"})" : "{}"});
    // One callback serves both steps: each sleep replaces both bad answers, so either loop ends on
    // its second attempt.
    onSleep_ = [&](size_t) {
      sim_->Script("GET /hosts", Scripted{200, {}, R"({"data":[]})"});
      sim_->Script("POST /hosts", Scripted{200, {}, R"({"id":12,"type":"os"})"});
    };
    // Both passes share slept_, and the check below expects just this pass's two sleeps.
    slept_.clear();
    auto [none, lookupErr] = lookupOsHost(*opts_, HostInfo());
    EXPECT_FALSE(lookupErr);
    EXPECT_FALSE(none);
    // The look-up's sleep has already replaced the POST answer with the good one, so the bad one
    // is scripted again to make registration fail once.
    sim_->Script("POST /hosts", Scripted{200, {}, *id ? R"({"id":0,"type":"os"})" : "{}"});
    auto [host, err] = registerOsHost(*opts_, HostInfo());
    ASSERT_FALSE(err);
    EXPECT_EQ(host.ID, 12u);
    EXPECT_EQ(slept_, (std::vector<core::Duration>{std::chrono::seconds(3), std::chrono::seconds(4)}));
    EXPECT_THAT(log_.text(), HasSubstr("can't get host by uuid: invalid API response: host without an id\n"));
    EXPECT_THAT(log_.text(),
                HasSubstr("unable to register OS (retrying in 4s): invalid API response: host without an id\n"));
    EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("found host with id 0")));
  }
}

// The PUT is scripted for host 5, so no host has to be seeded. One failure leads to one sleep, and
// the second attempt returns no error.
TEST_F(OsHost, FailedAgentsPutIsRetried) {
  sim_->Script("PUT /hosts/5/agents", Scripted{502, {}, ""});
  onSleep_ = [&](size_t) { sim_->Script("PUT /hosts/5/agents", Scripted{200, {}, "{}"}); };
  EXPECT_FALSE(registerOsAgents(*opts_, 5));
  EXPECT_EQ(slept_.size(), 1u);
  EXPECT_THAT(log_.text(), HasSubstr("couldn't add default agents for OS host 5 (retrying in 1m0s): "));
}

TEST_F(OsHost, DeactivatedAccountEndsEachStepAtOnce) {
  sim_->SetDeactivated(true);
  auto [found, lookupErr] = lookupOsHost(*opts_, HostInfo());
  EXPECT_TRUE(lookupErr.Is(errUnauthorized));
  EXPECT_EQ(lookupErr.message(), "unauthorized");
  EXPECT_FALSE(found);
  EXPECT_TRUE(registerOsHost(*opts_, HostInfo()).err.Is(errUnauthorized));
  EXPECT_TRUE(registerOsAgents(*opts_, 1).Is(errUnauthorized));
  // None of the three steps slept, so a deactivated account is reported on the first answer
  // instead of being retried.
  EXPECT_TRUE(slept_.empty());
  // Deactivated between the look-up and the correction of the host's properties.
  sim_->SetDeactivated(false);
  // The account is active again so that seeding and the look-up succeed. The os "other" forces a
  // correction, and only that PUT answers 401 with the deactivated reason, which must surface as
  // errUnauthorized.
  const uint64_t id = Seed(OsHostRecord("other", hostArch()));
  sim_->Script("PUT /hosts/" + std::to_string(id), Scripted{401, {{"X-KS-Status-Reason", "deactivated"}}, "{}"});
  EXPECT_TRUE(lookupOsHost(*opts_, HostInfo()).err.Is(errUnauthorized));
}

}  // namespace
}  // namespace ks::app
