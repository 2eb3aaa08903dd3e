// The agent-list intake of one poll against a fake agents service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/clock.h"
#include "core/fmt.h"
#include "core/strings.h"
#include "fakes.h"
#include "provider/api/api.h"
#include "supervisor/supervisor_impl.h"

namespace ks::supervisor {
namespace {

using fakes::ListOf;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr uint64_t kHost = 77;
constexpr uint32_t kNow = 1'700'000'000;

// Two entries for one agent name agree in checksum, version and path by default, so a test
// provokes one conflict by changing one field.
apiclient::Agent Entry(std::string name, uint64_t host, std::string version = "1.0.0", bool running = true,
                       std::string sum = "0123456789abcdef0123456789abcdef") {
  apiclient::Agent a;
  a.Agent = std::move(name);
  a.TargetHost = host;
  a.Version = std::move(version);
  a.Checksum = std::move(sum);
  a.CDNPath = "bin/" + a.Agent;
  a.Running = running;
  return a;
}

// With lastSeen at the clock's start, this entry raises no clock warning while the clock stands
// still, so tests of other matters get a log without one.
apiclient::Agent Own(std::string version = "1.7.919", uint32_t lastSeen = kNow) {
  apiclient::Agent a = Entry("ks-steward", kHost, std::move(version));
  a.LastSeen = lastSeen;
  return a;
}

// Drives one supervisor without starting it: Read queues an answer and runs a single poll, and the
// tests then look at the returned config, the captured log, the recorded holds and the hook order.
class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    // This variable lives outside the supervisor and would carry a value from one test into the
    // next; at 0 the next accepted poll counts as the first.
    lastLastSeen = 0;
    opts_.HostID = kHost;
    opts_.OsAgents = {"ks-aggregator", "ks-os-metrics"};
    opts_.OtherAgents = {"ks-mysql-query"};
    opts_.Checksum = "md5";
    opts_.Config = cfg_;
    opts_.Services = std::make_shared<fakes::FakeServices>();
    opts_.BeforeList = [this] { hooks_.push_back("before"); };
    opts_.AfterList = [this] { hooks_.push_back("after"); };
    sup_ = std::make_shared<supervisor>(opts_);
  }

  // The poll gets this answer even after earlier reads: FakeAgents repeats its last answer, but
  // Push discards one already given. An empty result means the poll was dropped; a value may still
  // be partial.
  std::optional<apiConfig> Read(provider::api::AgentListAnswer answer) {
    agents_.Push(std::move(answer));
    return sup_->readAPIConfig();
  }

  core::FakeClock clock_{core::FromUnixNano(int64_t{kNow} * 1'000'000'000)};
  core::ScopedClock scoped_{clock_};
  fakes::LogCapture log_;
  fakes::FakeAgents agents_;
  provider::api::AgentsService* saved_ = std::exchange(provider::api::AgentsAPI, &agents_);
  std::shared_ptr<fakes::FakeConfig> cfg_ = std::make_shared<fakes::FakeConfig>();
  Options opts_;
  std::vector<std::string> hooks_;
  std::shared_ptr<supervisor> sup_;

  // Runs before the members are destroyed, so the global does not point at a dead agents_.
  ~Intake() override { provider::api::AgentsAPI = saved_; }
};

TEST_F(Intake, TakesInstancesReleasesRestartsAndCommands) {
  cfg_->binSet = "beta";
  // The version 1.02.003 is normalized to 1.2.3, so it does not conflict with the next entry, and
  // the one program spec holds the short form.
  apiclient::Agent a = Entry("ks-mysql-query", 5, "1.02.003");
  a.NeedsRestart = true;
  apiclient::Agent b = Entry("ks-mysql-query", 6, "1.2.3");
  b.CommandsPending = 2;
  apiclient::Agent own = Own();
  own.CommandsPending = 1;
  own.NeedsRestart = true;
  // The unknown agent is off, so it neither counts as an instance nor makes the poll partial; a
  // running one does, as DroppedPolls shows.
  auto got = Read(ListOf({a, b, own, Entry("ks-unknown", 9, "1.0.0", false)}, 30));
  ASSERT_TRUE(got);
  EXPECT_EQ(agents_.Args(), (std::vector<std::pair<uint64_t, std::string>>{{kHost, "beta"}}));
  EXPECT_EQ(hooks_, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(got->config.instances, (std::set<instanceID>{{"ks-mysql-query", 5}, {"ks-mysql-query", 6}}));
  EXPECT_EQ(got->config.programs.at("ks-mysql-query"),
            (program::Spec{"0123456789abcdef0123456789abcdef", "1.2.3", "bin/ks-mysql-query"}));
  EXPECT_EQ(got->restarts, (std::vector<instanceID>{{"ks-mysql-query", 5}}));
  EXPECT_EQ(got->commands, (std::vector<instanceID>{{"ks-mysql-query", 6}}));
  ASSERT_TRUE(got->config.super);
  EXPECT_EQ(got->config.super->Version, "1.7.919");
  EXPECT_TRUE(got->restartSuper && got->commandSuper && got->runningSuper && !got->partial);
  EXPECT_TRUE(log_.Has("received config with 2 instance(s) plus supervisor\n"));
  EXPECT_EQ(cfg_->holds, (std::vector<core::Duration>{30s}));
}

// In each case the whole list is given up, even entries that are good by themselves, because the
// own entry is unusable or doubled or, in the last case, missing while another entry was refused.
TEST_F(Intake, DroppedPolls) {
  apiclient::Agent otherHost = Own();
  otherHost.TargetHost = 78;
  apiclient::Agent noSum = Own();
  noSum.Checksum = "";
  struct Case {
    std::string name;
    std::vector<apiclient::Agent> list;
    std::string warning;
  } cases[] = {
      {"own entry for another host", {Entry("ks-os-metrics", kHost), otherHost}, "bad host 78 for ks-steward; running on 77"},
      {"own release 1.2", {Own("1.2")}, "error for ks-steward in config: invalid version string \"1.2\""},
      {"two own entries", {Own(), Own()}, "more than one ks-steward in config"},
      {"own entry without checksum", {noSum}, "empty checksum for ks-steward in config"},
      {"partial without own entry", {Entry("ks-os-metrics", kHost), Entry("ks-nope", 3)},
       "unknown agent in config: \"ks-nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lastLastSeen = 0;
    EXPECT_FALSE(Read(ListOf(c.list, 20)));
    EXPECT_TRUE(log_.Has("[WARN] pid[")) << log_.text();
    EXPECT_TRUE(log_.Has(c.warning + "\n")) << log_.text();
    EXPECT_EQ(cfg_->holds.back(), 20s);  // set before the list was looked at
  }
  EXPECT_FALSE(log_.Has("received config"));
}

TEST_F(Intake, RejectedEntriesMakeThePollPartial) {
  apiclient::Agent conflict = Entry("ks-mysql-query", 6);
  conflict.Checksum = "ffffffffffffffffffffffffffffffff";
  apiclient::Agent version = Entry("ks-mysql-query", 7, "1.0.1");
  apiclient::Agent path = Entry("ks-mysql-query", 8);
  path.CDNPath = "bin/other";
  // The first entry for host 5 is accepted and fixes the program's checksum, version and path. The
  // second repeats its name and host, and those for hosts 6, 7 and 8 differ in one of the three
  // fields, so four are refused.
  auto got = Read(ListOf({Entry("ks-mysql-query", 5), Entry("ks-mysql-query", 5), conflict, version, path, Own()}));
  ASSERT_TRUE(got);  // with the own entry: the own release still counts
  EXPECT_TRUE(got->partial);
  EXPECT_EQ(got->config.instances, (std::set<instanceID>{{"ks-mysql-query", 5}}));
  for (const char* w : {"more than one ks-mysql-query(5) in config", "checksum conflict for ks-mysql-query in config",
                        "version conflict for ks-mysql-query in config",
                        "server path conflict for ks-mysql-query in config"}) {
    EXPECT_TRUE(log_.Has(w)) << w;
  }
  EXPECT_FALSE(log_.Has("received config"));
}

// However many entries a list refuses, a poll says a few of them and counts the rest, and says
// them only when the refusals changed since the last poll: the log of a poll does not grow with
// the list.
TEST_F(Intake, RefusedEntriesAreSaidOnceUntilTheyChange) {
  std::vector<apiclient::Agent> unknown{Entry("ks-os-metrics", kHost)};
  for (int i = 0; i < 10'000; ++i) unknown.push_back(Entry(core::Sprintf("ks-unknown-%05d", i), 3));
  // Of 10,001 equal entries one is accepted and 10,000 are refused with the same text, so one line
  // is written and 9,999 are counted.
  std::vector<apiclient::Agent> doubled(10'001, Entry("ks-os-metrics", kHost));
  std::vector<apiclient::Agent> clean{Entry("ks-os-metrics", kHost)};
  struct Step {
    const char* name;
    const std::vector<apiclient::Agent>& list;
    std::vector<std::string> said;  // the refusal lines of the read, in order
  } steps[] = {
      {"10,000 unknown", unknown,
       {"unknown agent in config: \"ks-unknown-00000\"", "unknown agent in config: \"ks-unknown-00001\"",
        "unknown agent in config: \"ks-unknown-00002\"", "unknown agent in config: \"ks-unknown-00003\"",
        "unknown agent in config: \"ks-unknown-00004\"",
        "and 9995 more refused entries in the agent list (each refusal is said once until the refusals change)"}},
      {"the same again", unknown, {}},
      {"and again", unknown, {}},
      {"10,000 second entries", doubled,
       {"more than one ks-os-metrics(77) in config",
        "and 9999 more refused entries in the agent list (each refusal is said once until the refusals change)"}},
      {"the same again", doubled, {}},
      {"a clean list", clean, {}},
      {"the refusals back", doubled,
       {"more than one ks-os-metrics(77) in config",
        "and 9999 more refused entries in the agent list (each refusal is said once until the refusals change)"}},
  };
  // The order of the steps matters: a poll's refusals are compared with those of the poll before,
  // so a repeat is silent, and the clean list makes the same refusals be said again.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t from = log_.text().size();
    // The steps hold references, so comparing addresses tells the clean list from the others. With
    // no own entry, a partial poll is dropped while the clean one gives a value.
    const bool partial = &step.list != &clean;
    EXPECT_EQ(Read(ListOf(step.list)).has_value(), !partial);
    std::vector<std::string> said;
    for (const std::string& line : core::Split(log_.text().substr(from), "\n")) {
      if (line.find("[WARN]") == std::string::npos) continue;
      said.push_back(line.substr(line.find("] ", line.find("pid[")) + 2));
    }
    EXPECT_EQ(said, step.said);
    EXPECT_LT(log_.text().size() - from, 1000u);
  }
}

TEST_F(Intake, TextsOfTheListAreQuotedAndCutInLogLines) {
  // Printed raw, the break in this name would begin a log line with 2026, which the loop below
  // would catch, since captured lines begin with a bracket.
  const std::string forged = "ks-x\n2026/01/01 00:00:00 [INFO] pid[1] forged";
  // A raw break here would begin a line with a bracket and pass that loop, so the exact escaped
  // text is looked for at the end.
  apiclient::Agent badVersion = Entry("ks-mysql-query", 5, "1.0.0\n[INFO] forged");
  EXPECT_FALSE(Read(ListOf({Entry(forged, 3), Entry(std::string(100'000, 'n'), 4), badVersion})));
  for (const std::string& line : core::Split(log_.text(), "\n")) {
    if (line.empty()) continue;
    EXPECT_THAT(line, ::testing::StartsWith("[")) << "a line of its own: " << line;
    EXPECT_LT(line.size(), 400u);
  }
  EXPECT_TRUE(log_.Has("unknown agent in config: \"ks-x\\n2026/01/01 00:00:00 [INFO] pid[1] forged\"\n"));
  EXPECT_TRUE(log_.Has("unknown agent in config: \"" + std::string(200, 'n') + "\"\n"));
  EXPECT_TRUE(log_.Has("error for ks-mysql-query in config: invalid version string \"1.0.0\\n[INFO] forged\"\n"));
}

TEST_F(Intake, OwnEntryOffAndNoOwnEntry) {
  auto got = Read(ListOf({Entry("ks-os-metrics", kHost), Entry("ks-steward", kHost, "1.7.919", false)}));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->runningSuper);
  EXPECT_TRUE(log_.Has("received config with 1 instance(s) plus supervisor (off)\n"));
  // An empty list is a valid config with no instances, not a failure, and a negative expires
  // counts as no hold.
  got = Read(ListOf({}, -5));
  ASSERT_TRUE(got);
  EXPECT_TRUE(log_.Has("received config with 0 instance(s)\n"));
  EXPECT_EQ(cfg_->holds.back(), 0s);
}

TEST_F(Intake, ExpiresHoldsTheIntervalForAtMostAnHour) {
  const std::string warning = "holding the config poll interval for 1h0m0s only\n";
  // The limit is 3600 s inclusive: 3600 is kept without a warning, 3601 is cut and warned of. In a
  // 32-bit int, 2^31 and 2^32 - 1 would turn negative and lose the hold. The limit has to apply to
  // the seconds, since 10^13 s is 10^22 ns and int64_t ends near 9.2 * 10^18.
  struct Case {
    int64_t expires;
    core::Duration hold;
  } cases[] = {
      {0, 0s},
      {1, 1s},
      {3600, 3600s},
      {3601, 3600s},
      {(int64_t{1} << 31) - 1, 3600s},
      {int64_t{1} << 31, 3600s},
      {(int64_t{1} << 32) - 1, 3600s},
      {10'000'000'000'000, 3600s},  // 10^13 s: beyond what a nanosecond count holds
      {std::numeric_limits<int64_t>::max(), 3600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    const size_t before = log_.text().size();
    ASSERT_TRUE(Read(ListOf({Own()}, c.expires)));
    EXPECT_EQ(cfg_->holds.back(), c.hold);
    const std::string lines = log_.text().substr(before);
    if (c.expires > 3600) {
      EXPECT_THAT(lines, HasSubstr("[WARN] pid["));
      EXPECT_THAT(lines, HasSubstr(core::Sprintf("agent list expires in %d s; ", c.expires) + warning));
    } else {
      EXPECT_THAT(lines, Not(HasSubstr(warning)));
    }
  }
}

TEST_F(Intake, FailedAndUnauthorizedRequests) {
  provider::api::AgentListAnswer down;
  down.err = core::Error::New("connection refused");
  // Without an answer there is no expires, so no hold is set, while AfterList runs on failure too.
  EXPECT_FALSE(Read(down));
  EXPECT_TRUE(log_.Has("can't get agent list from the API: connection refused\n"));
  EXPECT_TRUE(cfg_->holds.empty());
  EXPECT_EQ(hooks_, (std::vector<std::string>{"before", "after"}));

  EXPECT_FALSE(Read(fakes::Deactivated()));
  EXPECT_TRUE(log_.Has("access unauthorized; stopping service\n"));
  EXPECT_FALSE(log_.Has("can't get agent list from the API: 401"));
  auto [flag, reason] = sup_->Wait();
  EXPECT_TRUE(flag);
  EXPECT_EQ(reason, "unauthorized");
}

TEST_F(Intake, ClockWarningsAtTheirBounds) {
  // The steps build on one another through lastLastSeen and the clock. The tolerance is 600 s:
  // +600 passes, +601 warns. After 1202 s, an unchanged +601 is 601 s old and looks delayed. Then
  // +500 is below the stored +601 and counts as reverted. Last, +602 has moved on but is 610 s
  // behind the clock at +1212, which gives the mixed warning.
  struct Step {
    int64_t advance;  // seconds the clock moves first
    uint32_t lastSeen;
    std::string warning;  // "" for none
  } steps[] = {
      {0, kNow - 5000, ""},  // the first accepted poll warns of nothing
      {0, kNow - 600, ""},
      {0, kNow + 600, ""},
      {0, kNow + 601, "Clock may be off: LastSeen=1700000601 > Now=1700000000 (10 min) Active=false "
                      "LastLastSeen=1700000600 LastSuccessTs=0 LastErrorTs=0\n"},
      {1202, kNow + 601, "Metrics ingest looks delayed: LastSeen=LastLastSeen=1700000601 < Now=1700001202 (10 min) "
                         "Active=false LastSuccessTs=0 LastErrorTs=0\n"},
      {0, kNow + 500, "LastSeen reverted to 1700000500 and LastLastSeen=1700000601 Now=1700001202 Active=false "
                      "LastSuccessTs=0 LastErrorTs=0\n"},
      // compared with the value before the reverted one, which stayed
      {10, kNow + 602, "Clock off, metrics ingest delayed or just recovered from network outage: LastSeen=1700000602 < "
                       "Now=1700001212 (10 min) Active=false LastLastSeen=1700000601 LastSuccessTs=0 LastErrorTs=0\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.lastSeen);
    clock_.Advance(std::chrono::seconds(s.advance));
    const size_t before = log_.text().size();
    ASSERT_TRUE(Read(ListOf({Own("1.7.919", s.lastSeen)})));
    const std::string lines = log_.text().substr(before);
    if (s.warning.empty()) {
      EXPECT_THAT(lines, Not(HasSubstr("[WARN]")));
    } else {
      EXPECT_THAT(lines, HasSubstr(s.warning));
    }
  }
  // A warning does not drop a poll, so the last step's value is stored, although it was warned of.
  EXPECT_EQ(lastLastSeen, kNow + 602);
}

}  // namespace
}  // namespace ks::supervisor
