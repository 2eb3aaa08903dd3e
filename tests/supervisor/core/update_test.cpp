// The coordinated update of a poll and the reconciliation step, against scripted program records
// and instances: the barriers' verdicts, the reports made up for a program that leaves its
// controller without one, a stop served while a download runs, and checkConfig's changes to
// the maps, its kills and restarts, and the own-release check.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/hash.h"
#include "core/strings.h"
#include "fakes.h"
#include "provider/api/api.h"
#include "provider/file/support.h"
#include "supervisor/supervisor_impl.h"
#include "supervisor/update_controller.h"
#include "sys/limits.h"

namespace ks::supervisor {
namespace {

using fakes::Eventually;
using fakes::ListOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr uint64_t kHost = 77;
const std::string kOldSum = "00000000000000000000000000000000";
const std::string kNewSum = "11111111111111111111111111111111";
// md5 of nothing: what FakeProcess::Sum gives for the supervisor's own executable.
const std::string kRunningSum = "d41d8cd98f00b204e9800998ecf8427e";

// How a scripted program's SetRelease goes.
struct Script {
  core::Error download;      // the download's outcome
  core::Error install;       // the install's outcome
  bool silent = false;       // returns an error without calling its controller
  bool throws = false;       // throws before calling its controller
  bool upgradesOff = false;  // reports no update needed whatever the release (upgrades off)
  core::Latch downloading;   // raised when the download starts
  core::Latch proceed;       // the download ends when raised (raised from the start by default)
  core::Latch installing;    // raised when the install is let begin
  core::Latch written;       // the install ends when raised (raised from the start by default)
};

// A program record whose SetRelease follows its controller's protocol by a script.
class ScriptProgram final : public program::Program {
 public:
  ScriptProgram(std::string name, std::string filePath) : name_(std::move(name)), filePath_(std::move(filePath)) {
    script.proceed.Close();
    script.written.Close();
  }
  void AddSubscriber(std::shared_ptr<program::UpdateSubscriber> sub) override {
    std::lock_guard<std::mutex> lock(mu_);
    subs_.push_back(sub);
  }
  std::string CDNPath() override { return ""; }
  std::string FilePath() override { return filePath_; }
  void FixCDNPath(const std::string& p) override { fixed = p; }
  std::string Name() override { return name_; }
  void RemoveSubscriber(const std::shared_ptr<program::UpdateSubscriber>& sub) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(subs_, sub);
  }
  core::Result<std::shared_ptr<process::Process>> Run(const std::vector<std::string>&, std::shared_ptr<env::Environ>,
                                                      std::shared_ptr<provider::file::File>) override {
    return {nullptr, core::Error::New("not started in tests")};
  }
  core::Result<std::vector<std::shared_ptr<program::UpdateSubscriber>>> SetRelease(
      const std::string& version, const std::string& checksum, const std::string&,
      std::shared_ptr<program::UpdateController> ctrl) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      releases.push_back(version + "/" + checksum);
      releasedOn = std::this_thread::get_id();
    }
    if (script.throws) throw std::runtime_error("store broke");
    if (script.silent) return {{}, core::Error::New("gave up")};
    if (!ctrl) ctrl = std::make_shared<defaultCtrl>();
    if (checksum == sum || script.upgradesOff) {
      ctrl->UpdateRequired(false);
      return {};
    }
    ctrl->UpdateRequired(true);
    script.downloading.Close();
    script.proceed.Wait();
    if (!ctrl->Install(script.download)) {
      installAnswer = 0;
      return {{}, script.download ? script.download : core::Error::New("aborted")};  // as the store does
    }
    installAnswer = 1;
    script.installing.Close();
    script.written.Wait();
    if (!ctrl->Commit(script.install)) {
      rolledBack = true;
      return {{}, core::Error::New("rolled back")};
    }
    sum = checksum;
    std::lock_guard<std::mutex> lock(mu_);
    return {subs_, {}};
  }
  int SubscriberCount() override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(subs_.size());
  }
  std::string Sum() override { return sum; }

  Script script;
  std::string sum = kOldSum;
  std::string fixed;
  std::vector<std::string> releases;
  std::thread::id releasedOn;  // of the last SetRelease
  std::atomic<int> installAnswer{-1};  // -1 never asked, 0 no, 1 yes
  std::atomic<bool> rolledBack{false};

 private:
  struct defaultCtrl final : program::UpdateController {
    bool Commit(core::Error e) override { return !e; }
    bool Install(core::Error e) override { return !e; }
    void UpdateRequired(bool) override {}
  };
  std::string name_;
  std::string filePath_;
  std::mutex mu_;
  std::vector<std::shared_ptr<program::UpdateSubscriber>> subs_;
};

// An instance that records what it is told.
class FakeInstance final : public instance::Instance {
 public:
  FakeInstance(std::string name, uint64_t host) : name_(std::move(name)), host_(host) {}
  uint64_t HostID() const override { return host_; }
  bool Managed() override { return managed; }
  std::string Name() const override { return name_; }
  core::Result<int> Pid() override { return {pid.load(), {}}; }
  std::optional<process::DeathSignal> Kill() override {
    killed = true;
    process::DeathSignal d;
    d.Close();
    return d;
  }
  void CallOff() override { managed = false; }
  void Manage() override { managed = true; ++manages; }
  void Restart() override { ++restarts; }
  void Unmanage() override { managed = false; ++unmanages; }
  void ProgramUpdated() override { ++updates; }

  std::atomic<bool> managed{false}, killed{false};
  std::atomic<int> manages{0}, restarts{0}, unmanages{0}, updates{0};
  std::atomic<int> pid{1};

 private:
  std::string name_;
  uint64_t host_;
};

// A found agent process: its argument list, killed or not.
class FoundProcess final : public process::Process {
 public:
  FoundProcess(std::string path, std::vector<std::string> args, int pid) : path_(std::move(path)), pid_(pid) {
    args_ = {path_};
    args_.insert(args_.end(), args.begin(), args.end());
  }
  std::vector<std::string> Args() const override { return args_; }
  std::string BaseName() const override { return path_.substr(path_.find_last_of("/\\") + 1); }
  bool IsAlive() override { return !killed; }
  process::DeathSignal Kill() override {
    killed = true;
    death_.Close();
    return death_;
  }
  std::string Name() const override { return path_; }
  core::Result<bool> RunsFileHere() override { return {!elsewhere, {}}; }
  int Pid() const override { return pid_; }
  core::Result<std::vector<uint8_t>> Sum(core::Hasher& h) override { return {h.Digest(), {}}; }
  core::Result<std::shared_ptr<const process::ProcessState>> Wait() override { return {nullptr, core::Error::New("no")}; }
  core::Error OnEnd(std::function<void()>) override { return core::Error::New("not watched"); }
  std::atomic<bool> killed{false};
  // It runs another install's file at its path (a container's).
  bool elsewhere = false;

 private:
  std::string path_;
  std::vector<std::string> args_;
  int pid_;
  process::DeathSignal death_;
};

class Update : public ::testing::Test {
 public:
  void SetUp() override {
    cfg_ = std::make_shared<fakes::FakeConfig>();
    // A private install directory: a committed update is recorded there.
    cfg_->installDir = InstallDir();
    std::filesystem::create_directory(installDir_ / "bin");
    opts_.Config = cfg_;
    sup_ = std::make_shared<supervisor>(opts_);
  }
  void TearDown() override {
    // A poll's update controller stays with its supervisor until the loop drops it (after its
    // chain, or at the stop): a test that ran polls without the loop starts and stops it here, so
    // that the pair ends.
    if (!started_) StartIt();
    if (started_) {
      agents_.Release();
      sup_->Stop(false, "end of test");
      sup_->Wait();
    }
    EXPECT_TRUE(Eventually([&] { return agents_.Returned() == agents_.Calls(); }));
    // The ticker's thread may still be on its way out of the fake clock.
    std::this_thread::sleep_for(20ms);
    provider::api::AgentsAPI = savedAPI_;
  }
  // The fixture's install directory, ending in the platform's separator.
  std::string InstallDir() const {
    return installDir_ / "bin" + std::string(1, static_cast<char>(std::filesystem::path::preferred_separator));
  }
  void StartIt() {
    ASSERT_FALSE(sup_->Start());
    started_ = true;
  }
  // The WARN lines of the log that end with text.
  long Warned(const std::string& text) {
    const std::vector<std::string> lines = core::Split(log_.text(), "\n");
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return core::HasPrefix(l, "[WARN]") && core::HasSuffix(l, text); });
  }
  std::shared_ptr<ScriptProgram> Prg(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return programs_[name];
  }
  std::shared_ptr<FakeInstance> Inst(const std::string& name, uint64_t host) {
    std::lock_guard<std::mutex> lock(mu_);
    return instances_[{name, host}];
  }
  // Runs one update over the programs with desired specs, as the main loop would: the updated
  // instances that reached the completion step, or none when it did not run.
  std::optional<std::vector<instanceID>> RunUpdate(std::map<std::string, program::Spec> specs) {
    std::optional<std::vector<instanceID>> updated;
    updateControllerOpts o;
    o.super = sup_;
    o.start = [] {};
    o.complete = [&](const std::vector<instanceID>& u) { updated = u; };
    o.programs = std::move(specs);
    auto ctrl = std::make_shared<updateController>(std::move(o), sup_->programList().size());
    std::optional<TaskQueue> q = ctrl->retrieve();
    while (q) {
      std::optional<std::shared_ptr<configTask>> task = q->Recv();
      q = (*task)->Run();
    }
    return updated;
  }

  // One clock for every test of the fixture, never destroyed: a ticker's thread may still read
  // it for a moment after its supervisor has stopped.
  static core::FakeClock& SharedClock() {
    static core::FakeClock* clock = new core::FakeClock(core::FromUnixNano(1'700'000'000'000'000'000));
    return *clock;
  }
  core::FakeClock& clock_ = SharedClock();
  core::ScopedClock scoped_{clock_};
  fakes::LogCapture log_{log::kDebug};
  fakes::FakeAgents agents_;
  provider::api::AgentsService* savedAPI_ = std::exchange(provider::api::AgentsAPI, &agents_);
  std::shared_ptr<fakes::FakeServices> services_ = std::make_shared<fakes::FakeServices>();
  std::shared_ptr<fakes::FakeProcess> self_ = std::make_shared<fakes::FakeProcess>();
  core::Hook<core::Result<std::shared_ptr<process::Process>>(int, core::Duration)>::Override findSelf_{
      process::FindProcessFunc, [this](int, core::Duration) -> core::Result<std::shared_ptr<process::Process>> {
        return {self_, {}};
      }};
  std::vector<std::shared_ptr<FoundProcess>> found_;
  core::Hook<core::Error(provider::ps::MatchType, const std::vector<std::string>&, const process::ProcessVisit&)>::Override
      findByName_{process::FindProcsByNameFunc,
                  [this](provider::ps::MatchType kind, const std::vector<std::string>& names,
                         const process::ProcessVisit& visit) {
                    EXPECT_EQ(kind, 3);
                    searched_ = names;
                    for (const auto& p : found_) visit(p);
                    return core::Error();
                  }};
  std::vector<std::string> searched_;
  std::string ownPath_ = "/nonexistent/bin/ks-steward";
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ScriptProgram>> programs_;
  std::map<std::pair<std::string, uint64_t>, std::shared_ptr<FakeInstance>> instances_;
  core::Hook<std::shared_ptr<program::Program>(const std::string&, std::shared_ptr<const checksum::HashFactory>,
                                               std::shared_ptr<const program::Config>)>::Override newProgram_{
      program::NewProgram, [this](const std::string& name, std::shared_ptr<const checksum::HashFactory>,
                                  std::shared_ptr<const program::Config>) -> std::shared_ptr<program::Program> {
        std::lock_guard<std::mutex> lock(mu_);
        auto& p = programs_[name];
        if (!p) p = std::make_shared<ScriptProgram>(name, name == "ks-steward" ? ownPath_ : "/nonexistent/bin/" + name);
        return p;
      }};
  core::Hook<std::shared_ptr<instance::Instance>(const std::string&, uint64_t, std::shared_ptr<program::Program>,
                                                 std::shared_ptr<process::Process>,
                                                 std::shared_ptr<const instance::Config>, bool)>::Override newInstance_{
      instance::NewInstance,
      [this](const std::string& agent, uint64_t host, std::shared_ptr<program::Program>, std::shared_ptr<process::Process>,
             std::shared_ptr<const instance::Config>, bool) -> std::shared_ptr<instance::Instance> {
        std::lock_guard<std::mutex> lock(mu_);
        auto i = std::make_shared<FakeInstance>(agent, host);
        instances_[{agent, host}] = i;
        return i;
      }};
  std::vector<std::tuple<std::string, std::string, std::string>> restartCalls_;
  core::Error restartErr_ = core::Error::New("still here");
  std::vector<std::pair<uint64_t, std::string>> commands_;
  provider::file::testing::TempDir installDir_;
  std::shared_ptr<fakes::FakeConfig> cfg_;
  Options opts_{.HostID = kHost,
                .OsAgents = {"ks-aggregator", "ks-os-metrics"},
                .OtherAgents = {"ks-mysql-query"},
                .Checksum = "md5",
                .OnCommand = [this](uint64_t h, const std::string& a) { commands_.emplace_back(h, a); },
                .Restart = [this](const std::string& path, const std::string& sum, const std::string& version, bool,
                                  bool) {
                  restartCalls_.emplace_back(path, sum, version);
                  return restartErr_;
                },
                .Services = services_};
  std::shared_ptr<supervisor> sup_;
  bool started_ = false;
};

program::Spec New(const std::string& version = "2.0.0") { return {kNewSum, version, "bin/x"}; }
program::Spec Same() { return {kOldSum, "1.0.0", "bin/x"}; }

TEST_F(Update, BarriersGiveOneVerdictToEveryProgram) {
  struct Case {
    const char* name;
    std::function<void(Update&)> script;  // on programs a and b
    std::map<std::string, program::Spec> specs;
    bool installsAsked;                   // both asked at Install and answered yes
    bool committed;                       // both kept their new executables
    std::vector<instanceID> updated;
    std::vector<const char*> lines;
  };
  const std::vector<Case> cases{
      {"both at their release", [](Update&) {}, {{"a", Same()}, {"b", Same()}}, false, false, {}, {"all agents are up to date"}},
      {"a and b updated", [](Update&) {}, {{"a", New()}, {"b", New()}}, true, true,
       {{"a", 1}, {"a", 2}, {"b", 1}}, {"installing new agents"}},
      {"one download fails", [](Update& t) { t.Prg("b")->script.download = core::Error::New("bad signature for b"); },
       {{"a", New()}, {"b", New()}}, false, false, {}, {"bad signature for b", "aborting agents update"}},
      {"one install fails", [](Update& t) { t.Prg("a")->script.install = core::Error::New("disk full"); },
       {{"a", New()}, {"b", New()}}, true, false, {}, {"installing new agents", "disk full"}},
      {"one leaves without a report", [](Update& t) { t.Prg("b")->script.silent = true; },
       {{"a", New()}, {"b", New()}}, false, false, {}, {"program b gave no result", "aborting agents update"}},
      {"one throws", [](Update& t) { t.Prg("b")->script.throws = true; },
       {{"a", New()}, {"b", New()}}, false, false, {}, {"update of b failed", "aborting agents update"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      programs_.clear();
    }
    sup_ = std::make_shared<supervisor>(opts_);
    sup_->addInstance("a", 1, nullptr);
    sup_->addInstance("a", 2, nullptr);
    sup_->addInstance("b", 1, nullptr);
    sup_->addInstance("c", 1, nullptr);  // no desired release: left alone
    c.script(*this);
    std::optional<std::vector<instanceID>> updated = RunUpdate(c.specs);
    ASSERT_TRUE(updated);
    std::vector<instanceID> got = *updated;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.updated);
    for (const char* p : {"a", "b"}) {
      if (Prg(p)->script.silent || Prg(p)->script.throws) continue;
      if (c.specs.at(p).Sum == kOldSum) {
        EXPECT_EQ(Prg(p)->installAnswer.load(), -1) << p;
        continue;
      }
      EXPECT_EQ(Prg(p)->installAnswer.load(), c.installsAsked ? 1 : 0) << p;
      EXPECT_EQ(Prg(p)->sum, c.committed ? kNewSum : kOldSum) << p;
      EXPECT_EQ(Prg(p)->rolledBack.load(), c.installsAsked && !c.committed) << p;
    }
    EXPECT_TRUE(Prg("c")->releases.empty());
    for (const char* line : c.lines) EXPECT_TRUE(log_.Has(line)) << line;
  }
}

// A program whose download never ends holds the poll's chain up only so long: the update is
// given up (nothing installs, all or nothing holds) and the chain ends, with WARN lines naming
// what was waited for; the late program is answered no when it reports.
TEST_F(Update, AProgramThatNeverReportsHoldsTheChainUpOnlySoLong) {
  const core::Hook<core::Duration()>::Override chain{chainWait, [] { return 1s; }},
      phase{downloadPhaseWait, [] { return 1s; }};
  sup_->addInstance("a", 1, nullptr);
  sup_->addInstance("b", 1, nullptr);
  core::Latch stuck;
  Prg("b")->script.proceed = stuck;
  std::optional<std::vector<instanceID>> updated = RunUpdate({{"a", New()}, {"b", New()}});
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->empty());
  EXPECT_TRUE(log_.Has("update: gave up waiting for 1 of 2 programs to download their releases after 1s")) << log_.text();
  EXPECT_TRUE(log_.Has("aborting agents update"));
  EXPECT_TRUE(log_.Has("update: gave up waiting for the end of the update of b after 1s")) << log_.text();
  EXPECT_EQ(Prg("a")->installAnswer.load(), 0);
  EXPECT_EQ(Prg("a")->sum, kOldSum);
  stuck.Close();
  EXPECT_TRUE(Eventually([&] { return Prg("b")->installAnswer.load() == 0; }));
  EXPECT_EQ(Prg("b")->sum, kOldSum);
}

// A stop that comes while the programs install is served once each has rolled its install back:
// the stop leaves no program between two releases, its executable moved away.
TEST_F(Update, AStopWhileProgramsInstallWaitsForTheirRollback) {
  sup_->addInstance("a", 1, nullptr);
  sup_->addInstance("b", 1, nullptr);
  Prg("b")->script.written = core::Latch();
  std::thread stopper([&] {
    Prg("b")->script.installing.Wait();
    sup_->stopLatch().Close();
    std::this_thread::sleep_for(200ms);  // b is still writing its new executable
    Prg("b")->script.written.Close();
  });
  std::optional<std::vector<instanceID>> updated = RunUpdate({{"a", New()}, {"b", New()}});
  // As the update's end found them, before the stopper lets anything go on.
  const bool rolledBack[] = {Prg("a")->rolledBack.load(), Prg("b")->rolledBack.load()};
  stopper.join();
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->empty());
  EXPECT_TRUE(rolledBack[0] && rolledBack[1]) << log_.text();
  for (const char* p : {"a", "b"}) {
    EXPECT_EQ(Prg(p)->installAnswer.load(), 1) << p;
    EXPECT_EQ(Prg(p)->sum, kOldSum) << p;
  }
}

// A program already at its release is compared on the download phase's thread; only a program
// with a new release gets a thread of its own.
TEST_F(Update, ProgramsAtTheirReleaseTakeNoThreadOfTheirOwn) {
  for (const char* p : {"a", "b", "c"}) sup_->addInstance(p, 1, nullptr);
  std::optional<std::vector<instanceID>> updated = RunUpdate({{"a", Same()}, {"b", Same()}, {"c", New()}});
  ASSERT_TRUE(updated);
  EXPECT_THAT(*updated, ElementsAre(instanceID{"c", 1}));
  EXPECT_EQ(Prg("a")->releasedOn, Prg("b")->releasedOn);
  EXPECT_NE(Prg("a")->releasedOn, Prg("c")->releasedOn);
  EXPECT_NE(Prg("a")->releasedOn, std::this_thread::get_id());
  EXPECT_EQ(Prg("a")->releases, std::vector<std::string>{"1.0.0/" + kOldSum});
}

// "All agents are up to date" only when every program is at its listed release: with upgrades
// off a program reports no update although it is not.
TEST_F(Update, UpToDateOnlyWhenEveryProgramIsAtItsListedRelease) {
  sup_->addInstance("a", 1, nullptr);
  sup_->addInstance("b", 1, nullptr);
  Prg("b")->script.upgradesOff = true;
  ASSERT_TRUE(RunUpdate({{"a", Same()}, {"b", New()}}));
  EXPECT_FALSE(log_.Has("all agents are up to date")) << log_.text();
  EXPECT_TRUE(log_.Has("upgrades are off: not at the listed release: b")) << log_.text();
  ASSERT_TRUE(RunUpdate({{"a", Same()}, {"b", Same()}}));
  EXPECT_TRUE(log_.Has("all agents are up to date"));
}

TEST_F(Update, NoProgramAtAllCompletesAtOnce) {
  std::optional<std::vector<instanceID>> updated = RunUpdate({});
  ASSERT_TRUE(updated);
  EXPECT_THAT(*updated, IsEmpty());
  EXPECT_TRUE(log_.Has("all agents are up to date"));
}

// checkConfig removes, kills and creates instances, kills the agent processes no instance owns,
// and after the update manages all, restarts the pending ones that the update did not restart,
// and runs the pending commands.
TEST_F(Update, ReconcilesInstancesProcessesRestartsAndCommands) {
  StartIt();
  sup_->addInstance("ks-os-metrics", kHost, nullptr);
  sup_->addInstance("ks-mysql-query", 5, nullptr);
  sup_->addInstance("ks-mysql-query", 6, nullptr);
  const std::string dir = cfg_->installDir;
  found_ = {std::make_shared<FoundProcess>(dir + "ks-mysql-query.exe", std::vector<std::string>{"--host-id=9"}, 101),
            std::make_shared<FoundProcess>(dir + "ks-mysql-query.exe", std::vector<std::string>{"--host-id=5"}, 102),
            std::make_shared<FoundProcess>(dir + "ks-aggregator.exe", std::vector<std::string>{"--debug"}, 103),
            std::make_shared<FoundProcess>(dir + "ks-aggregator.exe", std::vector<std::string>{"--host-id=x"}, 104),
            std::make_shared<FoundProcess>(dir + "ks-aggregator.exe", std::vector<std::string>{"--host-id=5"}, 105)};

  apiConfig want;
  want.runningSuper = true;
  want.config.instances = {{"ks-mysql-query", 5}, {"ks-aggregator", kHost}};
  want.config.programs = {{"ks-mysql-query", New()}, {"ks-aggregator", Same()}};
  want.restarts = {{"ks-mysql-query", 5}, {"ks-aggregator", kHost}};
  want.commands = {{"ks-mysql-query", 5}};

  std::optional<TaskQueue> q = sup_->checkConfig(want);
  while (q) q = (*q->Recv())->Run();

  EXPECT_THAT(searched_, UnorderedElementsAre(dir + "ks-aggregator.exe", dir + "ks-os-metrics.exe", dir + "ks-mysql-query.exe",
                                              dir + "ks-aggregator.exe.bak", dir + "ks-os-metrics.exe.bak",
                                              dir + "ks-mysql-query.exe.bak"));
  EXPECT_TRUE(found_[0]->killed);   // no instance for host 9
  EXPECT_FALSE(found_[1]->killed);  // owned by ks-mysql-query(5)
  EXPECT_FALSE(found_[2]->killed);  // no host id
  EXPECT_FALSE(found_[3]->killed);  // not a number
  EXPECT_TRUE(found_[4]->killed);   // host 5 is another agent's
  EXPECT_TRUE(log_.Has("unable to adopt pid 101 (ks-mysql-query.exe) at " + dir + "ks-mysql-query.exe; terminating"));

  EXPECT_TRUE(Inst("ks-os-metrics", kHost)->killed);
  EXPECT_TRUE(Inst("ks-mysql-query", 6)->killed);
  EXPECT_EQ(sup_->GetInstance(kHost, "ks-os-metrics").err.message(), "unknown instance");
  EXPECT_TRUE(log_.Has("removing instance ks-mysql-query(6)"));
  EXPECT_TRUE(log_.Has("creating new instance ks-aggregator(77)"));
  EXPECT_EQ(Prg("ks-mysql-query")->SubscriberCount(), 1);

  std::shared_ptr<FakeInstance> kept = Inst("ks-mysql-query", 5), made = Inst("ks-aggregator", kHost);
  EXPECT_TRUE(kept->managed);
  EXPECT_TRUE(made->managed);
  EXPECT_EQ(kept->updates.load(), 0);  // the script's program does not tell; the store does
  EXPECT_EQ(kept->restarts.load(), 0);  // restarted by the update already
  EXPECT_EQ(made->restarts.load(), 0);  // new: no extra restart
  EXPECT_THAT(commands_, ElementsAre(std::pair<uint64_t, std::string>{5, "ks-mysql-query"}));

  // Next poll: nothing changes, the pending restart of an existing instance applies.
  want.config.programs = {{"ks-mysql-query", {kNewSum, "2.0.0", "bin/x"}}, {"ks-aggregator", Same()}};
  want.restarts = {{"ks-aggregator", kHost}};
  want.commands.clear();
  found_.clear();
  q = sup_->checkConfig(want);
  while (q) q = (*q->Recv())->Run();
  EXPECT_EQ(made->restarts.load(), 1);
  EXPECT_TRUE(log_.Has("all agents are up to date"));
}

// A new instance whose installed release the list names runs while the update is under way; one
// whose installed release the list does not name waits for the listed one, and runs the installed
// one, said so, once its download has failed; one with nothing installed waits for the end.
TEST_F(Update, NewInstancesRunAListedInstalledReleaseAtOnceAndAnUnlistedOneOnceTheListedCannotBeHad) {
  for (const char* name : {"ks-os-metrics", "ks-aggregator", "ks-mysql-query"}) {
    programs_[name] = std::make_shared<ScriptProgram>(name, std::string("/nonexistent/bin/") + name);
    programs_[name]->script.proceed = core::Latch();
  }
  std::shared_ptr<ScriptProgram> listed = programs_["ks-os-metrics"], unlisted = programs_["ks-aggregator"],
                                 none = programs_["ks-mysql-query"];
  unlisted->script.download = core::Error::New("error downloading ks-aggregator: got status 503");
  none->sum = "";
  StartIt();
  apiConfig want;
  want.runningSuper = true;
  want.config.instances = {{"ks-os-metrics", kHost}, {"ks-aggregator", kHost}, {"ks-mysql-query", kHost}};
  want.config.programs = {{"ks-os-metrics", Same()}, {"ks-aggregator", New("1.0.1")}, {"ks-mysql-query", New()}};
  std::optional<TaskQueue> q = sup_->checkConfig(want);
  ASSERT_TRUE(Eventually([&] { return unlisted->script.downloading.IsClosed() && none->script.downloading.IsClosed(); }));
  EXPECT_TRUE(Inst("ks-os-metrics", kHost)->managed);
  EXPECT_FALSE(Inst("ks-aggregator", kHost)->managed);
  EXPECT_FALSE(Inst("ks-mysql-query", kHost)->managed);
  unlisted->script.proceed.Close();
  EXPECT_TRUE(Eventually([&] { return Inst("ks-aggregator", kHost)->managed.load(); }));
  EXPECT_TRUE(log_.Has("running installed ks-aggregator " + kOldSum +
                       " while 1.0.1 cannot be downloaded: error downloading ks-aggregator: got status 503"));
  EXPECT_FALSE(Inst("ks-mysql-query", kHost)->managed);
  none->script.proceed.Close();
  while (q) q = (*q->Recv())->Run();
  EXPECT_TRUE(log_.Has("aborting agents update"));
  EXPECT_TRUE(Inst("ks-mysql-query", kHost)->managed);
  EXPECT_EQ(unlisted->sum, kOldSum);
  EXPECT_EQ(log_.Count("running installed"), 1u);
}

// Without its record on the disk an update installs nothing: every program is told no before any
// backup, each is said to have failed, and the update is held back as a failed install is.
TEST_F(Update, AnUpdateThatCannotBeRecordedInstallsNothingAndIsHeldBack) {
  cfg_->installDir = "/nonexistent/bin/";
  // Not started: the clock moves the hold on, and no poll of the loop runs beside these.
  apiConfig want;
  want.runningSuper = true;
  want.config.instances = {{"ks-os-metrics", kHost}};
  want.config.programs = {{"ks-os-metrics", New()}};
  auto poll = [&] {
    std::optional<TaskQueue> q = sup_->checkConfig(want);
    while (q) q = (*q->Recv())->Run();
  };
  const std::string failed = "unable to write the update record /nonexistent/bin/update.record for ks-os-metrics 2.0.0: ";
  poll();
  EXPECT_EQ(Prg("ks-os-metrics")->installAnswer.load(), 0);
  EXPECT_EQ(log_.Count(failed), 1u) << log_.text();
  EXPECT_TRUE(log_.Has("the update could not be recorded 1 time(s); not installed again for 10s"));
  clock_.Advance(9s);
  poll();
  EXPECT_EQ(log_.Count(failed), 1u) << "held back";
  clock_.Advance(1s);
  poll();
  EXPECT_EQ(log_.Count(failed), 2u);
  EXPECT_TRUE(log_.Has("the update could not be recorded 2 time(s); not installed again for 20s"));
  EXPECT_EQ(Prg("ks-os-metrics")->sum, kOldSum);
}

// An interrupted update that the start could not roll back (a's backup cannot be put back) is
// never written over: an update that does not bring every program of it to its release waits,
// said once; one that does takes it over (its record names both) and, committed, finishes it: the
// backup it kept goes.
TEST_F(Update, AnInterruptedUpdateThatIsKeptIsTakenOverNeverWrittenOver) {
  namespace fs = std::filesystem;
  const fs::path dir = cfg_->installDir;
  const auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  };
  put("a.exe", "a2");
  put("a.exe.bak", "a1");
  put("b.exe", "b1");
  const std::string a2 = core::Md5Hex("a2"), b2 = core::Md5Hex("b2");
  ASSERT_FALSE(program::WriteUpdateRecord(cfg_->installDir, {false, {{"a", a2}, {"b", b2}}}));
  {
    const auto rename = provider::file::RenameFile.get();
    core::Hook<core::Error(const std::string&, const std::string&)>::Override busy{
        provider::file::RenameFile, [&](const std::string& from, const std::string& to) -> core::Error {
          if (fs::path(to).filename() == "a.exe") return core::Error::New("rename: device or resource busy");
          return rename(from, to);
        }};
    program::FinishInterruptedUpdate(*cfg_, checksum::md5Hash(), {"a", "b"});
  }
  ASSERT_TRUE(program::KeptInterruptedUpdate(cfg_->installDir));
  for (const char* name : {"a", "b"}) programs_[name] = std::make_shared<ScriptProgram>(name, (dir / name).string());
  Prg("a")->sum = a2;
  apiConfig want;
  want.runningSuper = true;
  want.config.instances = {{"a", kHost}, {"b", kHost}};
  auto poll = [&] {
    std::optional<TaskQueue> q = sup_->checkConfig(want);
    while (q) q = (*q->Recv())->Run();
  };
  const std::string waits = "the update waits for the interrupted update to be finished: it does not bring b to its release";
  want.config.programs = {{"a", {a2, "2.0.0", "a/2"}}, {"b", New()}};
  poll();
  poll();
  EXPECT_EQ(Warned(waits), 1) << "said once: " << log_.text();
  EXPECT_EQ(log_.Count(waits), 2u);
  EXPECT_EQ(Prg("b")->installAnswer.load(), 0);
  EXPECT_EQ(program::ReadUpdateRecord(cfg_->installDir).value, (program::UpdateRecord{false, {{"a", a2}, {"b", b2}}}));

  want.config.programs = {{"a", {a2, "2.0.0", "a/2"}}, {"b", {b2, "2.0.0", "b/2"}}};
  Prg("b")->script.written = core::Latch();
  std::thread chain(poll);  // the install step waits for b's install
  const bool installing = Eventually([&] { return Prg("b")->script.installing.IsClosed(); });
  EXPECT_TRUE(installing) << log_.text();
  EXPECT_EQ(program::ReadUpdateRecord(cfg_->installDir).value, (program::UpdateRecord{false, {{"a", a2}, {"b", b2}}}))
      << "the kept update's programs first, at its releases";
  Prg("b")->script.written.Close();
  chain.join();
  EXPECT_EQ(Prg("b")->sum, b2);
  EXPECT_FALSE(program::KeptInterruptedUpdate(cfg_->installDir));
  EXPECT_FALSE(fs::exists(dir / "a.exe.bak"));
  EXPECT_FALSE(fs::exists(program::UpdateRecordPath(cfg_->installDir)));
}

// An interrupted update whose rollback could be done in none of its programs leaves every one at
// its release, which runs as it is and which the next start rolls back: no later update replaces
// the backups or the record that start needs (it waits, said once).
TEST_F(Update, AnInterruptedUpdateLeftToTheNextStartIsNotReplaced) {
  namespace fs = std::filesystem;
  const fs::path dir = cfg_->installDir;
  for (const auto& [name, bytes] : {std::pair{"a.exe", "a2"}, {"a.exe.bak", "a1"}, {"b.exe", "b2"}, {"b.exe.bak", "b1"}}) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  const std::string a2 = core::Md5Hex("a2"), b2 = core::Md5Hex("b2");
  const program::UpdateRecord record{false, {{"a", a2}, {"b", b2}}};
  ASSERT_FALSE(program::WriteUpdateRecord(cfg_->installDir, record));
  {
    core::Hook<core::Error(const std::string&, const std::string&)>::Override busy{
        provider::file::RenameFile,
        [](const std::string&, const std::string&) { return core::Error::New("rename: device or resource busy"); }};
    program::FinishInterruptedUpdate(*cfg_, checksum::md5Hash(), {"a", "b"});
  }
  ASSERT_TRUE(program::KeptInterruptedUpdate(cfg_->installDir));
  for (const char* name : {"a", "b"}) programs_[name] = std::make_shared<ScriptProgram>(name, (dir / name).string());
  Prg("a")->sum = a2;
  Prg("b")->sum = b2;
  apiConfig want;
  want.runningSuper = true;
  want.config.instances = {{"a", kHost}, {"b", kHost}};
  want.config.programs = {{"a", New()}, {"b", {b2, "2.0.0", "b/2"}}};
  for (int i = 0; i < 2; ++i) {
    std::optional<TaskQueue> q = sup_->checkConfig(want);
    while (q) q = (*q->Recv())->Run();
  }
  const std::string waits = "the update waits for the next start, which rolls the interrupted update back: it does not "
                            "bring a to its release";
  EXPECT_EQ(Warned(waits), 1) << "said once: " << log_.text();
  EXPECT_EQ(log_.Count(waits), 2u);
  EXPECT_EQ(Prg("a")->installAnswer.load(), 0);
  EXPECT_EQ(program::ReadUpdateRecord(cfg_->installDir).value, record);
  EXPECT_TRUE(fs::exists(dir / "a.exe.bak"));
  EXPECT_TRUE(fs::exists(dir / "b.exe.bak"));
}

// An unlisted installed release whose listed one is still downloading at the bound runs then,
// said so; a listed release that arrives in time is the one started (one start, no line).
TEST_F(Update, AnUnlistedInstalledReleaseWaitsForTheListedOneOnlyUpToTheBound) {
  const core::Hook<core::Duration()>::Override held{heldStartWait, [] { return 300ms; }};
  for (const char* name : {"ks-os-metrics", "ks-aggregator"}) {
    programs_[name] = std::make_shared<ScriptProgram>(name, std::string("/nonexistent/bin/") + name);
    programs_[name]->script.proceed = core::Latch();
  }
  std::shared_ptr<ScriptProgram> slow = programs_["ks-os-metrics"], quick = programs_["ks-aggregator"];
  StartIt();
  apiConfig want;
  want.runningSuper = true;
  want.config.instances = {{"ks-os-metrics", kHost}, {"ks-aggregator", kHost}};
  want.config.programs = {{"ks-os-metrics", New("1.0.1")}, {"ks-aggregator", New("1.0.1")}};
  std::optional<TaskQueue> q = sup_->checkConfig(want);
  quick->script.proceed.Close();
  ASSERT_TRUE(Eventually([&] { return Inst("ks-os-metrics", kHost)->managed.load(); }));
  EXPECT_TRUE(log_.Has("running installed ks-os-metrics " + kOldSum +
                       " while 1.0.1 cannot be installed: its download has not finished after 300ms"));
  EXPECT_TRUE(Inst("ks-aggregator", kHost)->managed) << "one bound for all held instances";
  slow->script.proceed.Close();
  while (q) q = (*q->Recv())->Run();
  EXPECT_EQ(slow->sum, kNewSum);
}

// After an update an agent may still run its program's backup (the image's name then ends in
// ".exe.bak"), and an instance's process may run anything: neither is taken for an unmanaged
// agent. The agent is named by the path it was found by.
TEST_F(Update, TheInstancesOwnProcessesAreNotUnmanaged) {
  StartIt();
  sup_->addInstance("ks-mysql-query", 5, nullptr);
  sup_->addInstance("ks-os-metrics", kHost, nullptr);
  Inst("ks-os-metrics", kHost)->pid = 202;
  const std::string dir = cfg_->installDir;
  found_ = {std::make_shared<FoundProcess>(dir + "ks-mysql-query.exe.bak", std::vector<std::string>{"--host-id=5"}, 201),
            std::make_shared<FoundProcess>(dir + "ks-aggregator.exe", std::vector<std::string>{"--host-id=77"}, 202),
            std::make_shared<FoundProcess>(dir + "ks-mysql-query.exe.bak", std::vector<std::string>{"--host-id=6"}, 203)};
  apiConfig want;
  want.runningSuper = true;
  want.config.instances = {{"ks-mysql-query", 5}, {"ks-os-metrics", kHost}};
  std::optional<TaskQueue> q = sup_->checkConfig(want);
  while (q) q = (*q->Recv())->Run();
  EXPECT_FALSE(found_[0]->killed);  // ks-mysql-query(5) on its backup
  EXPECT_FALSE(found_[1]->killed);  // ks-os-metrics(77)'s process
  EXPECT_TRUE(found_[2]->killed);   // no instance for host 6
  EXPECT_TRUE(log_.Has("unable to adopt pid 203 (ks-mysql-query.exe.bak) at " + dir + "ks-mysql-query.exe.bak; terminating"));
  EXPECT_FALSE(log_.Has("unable to adopt pid 201"));
  EXPECT_FALSE(log_.Has("unable to adopt pid 202"));
}

// An agent process that runs another install's file at the install path (a container's) is no
// unmanaged agent of this one: left alone, told once while it runs, and told again when a process
// of that pid shows up again after a poll without it. This install's beside it is still ended.
TEST_F(Update, AnotherInstallsAgentAtTheSamePathIsLeftAloneAndToldOnce) {
  StartIt();
  const std::string dir = "/nonexistent/bin/";
  const auto other = std::make_shared<FoundProcess>(dir + "ks-os-metrics.exe", std::vector<std::string>{"--host-id=9"}, 301);
  other->elsewhere = true;
  const std::string told = "pid 301 (ks-os-metrics.exe) runs another file at " + dir + "ks-os-metrics.exe, not this install's; left alone";
  apiConfig want;
  want.runningSuper = true;
  want.config.instances = {{"ks-os-metrics", kHost}};
  for (bool present : {true, true, false, true}) {
    auto own = std::make_shared<FoundProcess>(dir + "ks-os-metrics.exe", std::vector<std::string>{"--host-id=9"}, 302);
    found_ = {own};
    if (present) found_.push_back(other);
    std::optional<TaskQueue> q = sup_->checkConfig(want);
    while (q) q = (*q->Recv())->Run();
    EXPECT_TRUE(own->killed);
  }
  EXPECT_FALSE(other->killed);
  EXPECT_EQ(log_.Count(told), 2u) << log_.text();
  EXPECT_FALSE(log_.Has("unable to adopt pid 301"));
  EXPECT_EQ(log_.Count("unable to adopt pid 302 (ks-os-metrics.exe) at " + dir + "ks-os-metrics.exe; terminating"), 4u);
}

// The running image cannot change while it runs: it is hashed at the first own-release check
// only.
TEST_F(Update, TheRunningImageIsHashedOnce) {
  StartIt();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sup_->checkSuperConfig({kRunningSum, "1.7.919", "ks-steward/self"}, false));
  EXPECT_EQ(self_->sums.load(), 1);
}

TEST_F(Update, EmptyOrPartialListsLeaveTheInstancesAlone) {
  StartIt();
  sup_->addInstance("ks-os-metrics", kHost, nullptr);
  apiConfig empty;
  EXPECT_FALSE(sup_->checkConfig(empty));
  EXPECT_TRUE(log_.Has("empty config received"));
  EXPECT_THAT(commands_, ElementsAre(std::pair<uint64_t, std::string>{kHost, "ks-steward"}));

  apiConfig partial;
  partial.partial = true;
  partial.runningSuper = true;
  EXPECT_FALSE(sup_->checkConfig(partial));
  EXPECT_TRUE(log_.Has("skipping other agents due to config errors"));
  EXPECT_FALSE(Inst("ks-os-metrics", kHost)->killed);
}

// The own release: an update and a restart through the hook; a hook that returns puts the
// previous executable back and ends the chain.
TEST_F(Update, SelfUpdateRestartsThroughTheHookAndRevertsWhenItReturns) {
  StartIt();
  sup_->addInstance("ks-os-metrics", kHost, nullptr);
  apiConfig want;
  want.runningSuper = true;
  want.config.super = program::Spec{kNewSum, "1.8.0", "bin/ks-steward"};
  want.config.instances = {{"ks-os-metrics", kHost}};
  EXPECT_FALSE(sup_->checkConfig(want));
  EXPECT_THAT(restartCalls_, ElementsAre(std::make_tuple(ownPath_, kNewSum, std::string("1.8.0"))));
  EXPECT_TRUE(log_.Has("supervisor restart required: hash(" + kRunningSum + "[1.7.919] -> " + kNewSum + "[1.8.0])"));
  EXPECT_THAT(Prg("ks-steward")->releases, ElementsAre("1.8.0/" + kNewSum, "1.7.919/" + kRunningSum));
  EXPECT_TRUE(log_.Has("restart failed: still here"));
  EXPECT_TRUE(log_.Has("aborting config check"));
  std::shared_ptr<FakeInstance> i = Inst("ks-os-metrics", kHost);
  EXPECT_EQ(i->unmanages.load(), 1);
  EXPECT_EQ(i->manages.load(), 1);
  EXPECT_THAT(services_->Phases(), ElementsAre("Init", "Start", "Stop", "Start"));

  // At its release, a restart asked by the list names "api" alone and the poll goes on.
  restartCalls_.clear();
  want.config.super = program::Spec{kRunningSum, "1.7.919", "bin/ks-steward"};
  want.restartSuper = true;
  std::optional<TaskQueue> q = sup_->checkConfig(want);
  EXPECT_TRUE(log_.Has("supervisor restart required: api\n"));
  EXPECT_EQ(restartCalls_.size(), 1u);
  ASSERT_TRUE(q);
  while (q) q = (*q->Recv())->Run();
}

// More agents than the open-file limit allows to run: one clear error line per number of agents.
TEST_F(Update, AgentsBeyondTheOpenFileLimitAreReportedOnce) {
  core::Hook<sys::OpenFileLimit()>::Override limit(sys::GetOpenFileLimit, [] { return sys::OpenFileLimit{140, 140}; });
  StartIt();
  const std::string line = "agent instances need about ";
  for (int agents : {4, 5, 5, 6, 4, 5}) {
    apiConfig want;
    want.runningSuper = true;
    for (int i = 0; i < agents; ++i) want.config.instances.insert({"ks-os-metrics", kHost + i});
    std::optional<TaskQueue> q = sup_->checkConfig(want);
    while (q) q = (*q->Recv())->Run();
  }
  const std::string text = log_.text();
  EXPECT_THAT(text, HasSubstr("[ERROR] pid["));
  EXPECT_THAT(text, HasSubstr("5 agent instances need about 143 open files, more than this process's limit of 140: "
                              "not all of them can run\n"));
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 3u) << text;  // 5, 6, and 5 again after 4 fitted
}

// A failed download of the own release leaves the supervisor as it is, and the poll goes on: an
// instance no longer listed is still removed. A release held back after a failed verification
// is not warned of again at every poll.
TEST_F(Update, AFailedOwnDownloadDoesNotStopThePoll) {
  StartIt();
  struct Case {
    const char* agent;
    core::Error download;
    bool warned;
  } cases[] = {
      {"ks-os-metrics", core::Error::New("bad signature for ks-steward: 22 wanted: 11"), true},
      {"ks-aggregator", core::Error::Wrap("not downloading ks-steward version 1.8.0 again for 10s", program::ErrReleaseHeld),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    sup_->addInstance(c.agent, kHost, nullptr);
    Prg("ks-steward")->script.download = c.download;
    apiConfig want;
    want.runningSuper = true;
    want.config.super = program::Spec{kNewSum, "1.8.0", "bin/ks-steward"};
    const size_t before = log_.text().size();
    std::optional<TaskQueue> q = sup_->checkConfig(want);
    while (q) q = (*q->Recv())->Run();
    const std::string lines = log_.text().substr(before);
    EXPECT_TRUE(Inst(c.agent, kHost)->killed);
    EXPECT_THAT(lines, HasSubstr(core::Sprintf("removing instance %s(%d)", c.agent, kHost)));
    EXPECT_THAT(lines, Not(HasSubstr("aborting config check")));
    EXPECT_EQ(lines.find("[WARN] pid[") != std::string::npos, c.warned) << lines;
    EXPECT_THAT(lines, HasSubstr("update failed: " + c.download.message()));
    EXPECT_TRUE(restartCalls_.empty());
  }
}

// A supervisor not started from its install path updates the file there but never restarts
// into it, and says so once per release.
TEST_F(Update, ARunningImageOutsideTheInstallPathIsNotRestarted) {
  ownPath_ = "/nonexistent/install/ks-steward";
  StartIt();
  apiConfig want;
  want.runningSuper = true;
  want.config.super = program::Spec{kNewSum, "1.8.0", "bin/ks-steward"};
  for (int poll = 0; poll < 3; ++poll) {
    std::optional<TaskQueue> q = sup_->checkConfig(want);
    while (q) q = (*q->Recv())->Run();
  }
  EXPECT_TRUE(restartCalls_.empty());
  EXPECT_EQ(Prg("ks-steward")->sum, kNewSum);
  const std::string text = log_.text();
  // The paths are in the platform's own form (a drive and backslashes on Windows).
  EXPECT_THAT(text, ContainsRegex("running supervisor .*nonexistent.bin.ks-steward is not the installed "
                                  ".*nonexistent.install.ks-steward; not restarting into version 1\\.8\\.0"));
  const std::string line = "; not restarting into version 1.8.0";
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_THAT(text, Not(HasSubstr("aborting config check")));
}

// A stop served while a program downloads: the loop ends at once, and the program's later
// Install is answered no.
TEST_F(Update, AStopDuringTheDownloadEndsThePollsWaiters) {
  programs_["ks-os-metrics"] = std::make_shared<ScriptProgram>("ks-os-metrics", "/nonexistent/bin/ks-os-metrics");
  std::shared_ptr<ScriptProgram> prg = programs_["ks-os-metrics"];
  prg->script.proceed = core::Latch();
  cfg_ = std::make_shared<fakes::FakeConfig>(15s);
  opts_.Config = cfg_;
  sup_ = std::make_shared<supervisor>(opts_);
  apiclient::Agent own;
  own.Agent = "ks-steward";
  own.TargetHost = kHost;
  own.Version = "1.7.919";
  own.Checksum = kRunningSum;
  own.CDNPath = "bin/ks-steward";
  own.Running = true;
  own.LastSeen = 1'700'000'000;
  apiclient::Agent a;
  a.Agent = "ks-os-metrics";
  a.TargetHost = kHost;
  a.Version = "2.0.0";
  a.Checksum = kNewSum;
  a.CDNPath = "bin/ks-os-metrics";
  a.Running = true;
  agents_.Push(ListOf({own, a}));
  StartIt();
  // A tick that finds the ticker's slot taken is dropped: tick until the poll has begun.
  ASSERT_TRUE(Eventually([&] {
    clock_.WaitPending(1);
    clock_.Advance(1s);
    std::this_thread::sleep_for(20ms);
    return agents_.Calls() > 0;
  }));
  ASSERT_TRUE(Eventually([&] { return prg->script.downloading.IsClosed(); })) << log_.text();
  sup_->Stop(false, "test");
  ASSERT_TRUE(Eventually([&] { return log_.Has("supervisor stopped"); }));
  sup_->Wait();
  started_ = false;
  EXPECT_TRUE(Inst("ks-os-metrics", kHost)->killed);
  prg->script.proceed.Close();
  EXPECT_TRUE(Eventually([&] { return prg->installAnswer.load() == 0; }));
  EXPECT_EQ(prg->sum, kOldSum);
}

// A download that keeps bringing bytes holds the update for as long as it takes; the ticks
// meanwhile still read the agent list, for its commands only: the supervisor's own and those of
// instances that exist go to the command hook, while nothing else of that list is applied and no
// second update starts.
TEST_F(Update, CommandsAreTakenWhileTheDownloadRuns) {
  programs_["ks-os-metrics"] = std::make_shared<ScriptProgram>("ks-os-metrics", "/nonexistent/bin/ks-os-metrics");
  std::shared_ptr<ScriptProgram> prg = programs_["ks-os-metrics"];
  prg->script.proceed = core::Latch();
  // Shared with the hook: the loop may still call it after the test's body has ended.
  struct Notices {
    std::mutex mu;
    std::vector<std::pair<uint64_t, std::string>> all;
  };
  auto notices = std::make_shared<Notices>();
  opts_.OnCommand = [notices](uint64_t h, const std::string& a) {
    std::lock_guard<std::mutex> lock(notices->mu);
    notices->all.emplace_back(h, a);
  };
  auto seen = [notices] {
    std::lock_guard<std::mutex> lock(notices->mu);
    return notices->all;
  };
  cfg_ = std::make_shared<fakes::FakeConfig>(1s);
  cfg_->installDir = InstallDir();
  opts_.Config = cfg_;
  sup_ = std::make_shared<supervisor>(opts_);
  auto entry = [](const std::string& agent, const std::string& sum, const std::string& version, uint32_t pending) {
    apiclient::Agent e;
    e.Agent = agent;
    e.TargetHost = kHost;
    e.Version = version;
    e.Checksum = sum;
    e.CDNPath = "bin/" + agent;
    e.Running = true;
    e.LastSeen = 1'700'000'000;
    e.CommandsPending = pending;
    return e;
  };
  agents_.Push(ListOf({entry("ks-steward", kRunningSum, "1.7.919", 0), entry("ks-os-metrics", kNewSum, "2.0.0", 0)}));
  StartIt();
  auto tick = [&] {
    clock_.WaitPending(1);
    clock_.Advance(1s);
    std::this_thread::sleep_for(20ms);
  };
  ASSERT_TRUE(Eventually([&] {
    tick();
    return prg->script.downloading.IsClosed();
  })) << log_.text();
  agents_.Push(ListOf({entry("ks-steward", kRunningSum, "1.7.919", 1), entry("ks-os-metrics", kNewSum, "2.0.0", 2),
                       entry("ks-aggregator", kNewSum, "2.0.0", 1)}));
  ASSERT_TRUE(Eventually([&] {
    tick();
    return seen().size() >= 2;
  })) << log_.text();
  // Each read of the list while the download runs asks again (a later tick may have read it).
  const std::pair<uint64_t, std::string> own{kHost, "ks-steward"}, agent{kHost, "ks-os-metrics"};
  const std::vector<std::pair<uint64_t, std::string>> got = seen();
  EXPECT_EQ(got[0], own);
  EXPECT_EQ(got[1], agent);
  EXPECT_THAT(got, ::testing::Each(::testing::AnyOf(own, agent)));
  EXPECT_EQ(sup_->GetInstance(kHost, "ks-aggregator").err.message(), "unknown instance");
  EXPECT_EQ(prg->releases.size(), 1u);
  EXPECT_TRUE(log_.Has("reading the agent list for pending commands while the update's downloads run"));
  // The download ends: the update installs, and the next chain applies the newer list.
  prg->script.proceed.Close();
  ASSERT_TRUE(Eventually([&] {
    tick();
    return !sup_->GetInstance(kHost, "ks-aggregator").err;
  })) << log_.text();
  EXPECT_EQ(prg->sum, kNewSum);
}

}  // namespace
}  // namespace ks::supervisor
