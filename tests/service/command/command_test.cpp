// The command service and its commands against a recording stand-in of the API's agents service,
// a stand-in supervisor, real log files and real agent processes (the fake agent installed under
// an agent's name).
#include "service/command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "../../supervisor/fake_agent.h"
#include "../../supervisor/log_capture.h"
#include "config/process.h"
#include "core/fmt.h"
#include "discover/service/registry.h"
#include "provider/api/api.h"
#include "provider/file/file.h"
#include "provider/ps/process.h"
#include "provider/sys/sys.h"
#include "service/command/agent_process.h"
#include "service/command/fetchlog.h"
#include "service/command/killproc.h"
#include "service/command/stacktrace.h"
#include "supervisor/instance/instance.h"

namespace ks::service::command {
namespace {

namespace fs = std::filesystem;
namespace ps = provider::ps;
using supervisor::testing::Eventually;
using supervisor::testing::FakeAgentExe;
using supervisor::testing::LogCapture;
using supervisor::testing::ReadFile;
using supervisor::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// The API's agents service as the commands use it: scripted answers, every call recorded.
class Agents final : public provider::api::AgentsService {
 public:
  // One SendLog call, with the body already read out of its source so that a test can compare the
  // bytes.
  struct Log {
    uint64_t host;
    std::string agent;
    uint64_t id;
    std::string body;
  };
  // Guards the recorded lists and queued, which the service's thread and the test use at the same
  // time. GetCurrentConfig reads current and currentErr without it, so a test sets those only
  // while no command is running.
  std::mutex mu;
  std::vector<std::string> calls;  // "<operation> <host>/<agent>"
  // ListCommands hands out a copy and leaves the entry in place, so a second notice for the same
  // agent gets the same commands again. The service test counts on this for its last total.
  std::map<std::string, std::vector<apiclient::Command>> queued;  // by agent
  std::vector<apiclient::Command> updated;
  std::vector<Log> logs;
  provider::api::StringMap current;
  // When set, currentErr fails GetCurrentConfig and sendErr fails SendLog; the other operations
  // ignore them.
  core::Error currentErr, sendErr;

  // Takes and releases mu by itself. The mutex is not recursive, so a caller must lock mu only
  // after this has returned, as ListCommands, SendLog and UpdateCommand do.
  void record(const std::string& op, uint64_t host, const std::string& agent) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(core::Sprintf("%s %d/%s", op, host, agent));
  }
  apiclient::Reply CheckIn(uint64_t, const std::string&, const apiclient::AgentStatus&) override { return {}; }
  provider::api::Answer<provider::api::StringMap> GetConfig(uint64_t, const std::string&) override { return {}; }
  provider::api::Answer<provider::api::StringMap> GetCurrentConfig(uint64_t host, const std::string& agent) override {
    record("GetCurrentConfig", host, agent);
    return {current, {}, currentErr};
  }
  provider::api::AgentListAnswer List(uint64_t, const std::string&) override { return {}; }
  provider::api::Answer<std::vector<apiclient::Command>> ListCommands(uint64_t host, const std::string& agent) override {
    record("ListCommands", host, agent);
    std::lock_guard<std::mutex> lock(mu);
    // One agent name is reserved for a failed listing, so that the service can be seen to log the
    // error and go on with the next notice.
    if (agent == "unreachable") return {{}, {}, core::Error::New("connection refused")};
    return {queued[agent], {}, {}};
  }
  provider::api::Answer<provider::api::StringMap> Put(uint64_t, const std::vector<apiclient::Agent>&) override { return {}; }
  apiclient::Reply ReportConfig(uint64_t, const std::string&, const apiclient::ConfigData*) override { return {}; }
  apiclient::Reply SendLog(uint64_t host, const std::string& agent, uint64_t id,
                           std::unique_ptr<tethra::Reader> source) override {
    record("SendLog", host, agent);
    // Reads the source to its end and closes it before taking the lock. The body is recorded even
    // when the call is to fail, and a read error wins over the scripted sendErr.
    auto [body, err] = tethra::ReadAll(*source);
    source->Close();
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back({host, agent, id, body});
    return {{}, err ? err : sendErr};
  }
  apiclient::Reply SendProfile(uint64_t, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  provider::api::Answer<provider::api::StringMap> SetConfig(uint64_t, const std::string&,
                                                           const provider::api::StringMap&) override {
    return {};
  }
  apiclient::Reply UpdateCommand(uint64_t host, const std::string& agent, const apiclient::Command& cmd) override {
    record("UpdateCommand", host, agent);
    std::lock_guard<std::mutex> lock(mu);
    updated.push_back(cmd);
    return {};
  }
  // A count taken under the lock, for polling from the test's thread while the service is still
  // adding results.
  size_t updates() {
    std::lock_guard<std::mutex> lock(mu);
    return updated.size();
  }
};

// An instance with fixed answers. Its pid result carries either a pid or an error, and Managed is
// true exactly when there is no error, so a pid of zero without an error still counts as managed.
class Instance final : public supervisor::instance::InstanceSafe {
 public:
  Instance(uint64_t host, std::string name, core::Result<int> pid) : host_(host), name_(std::move(name)), pid_(pid) {}
  uint64_t HostID() const override { return host_; }
  bool Managed() override { return !pid_.err; }
  std::string Name() const override { return name_; }
  core::Result<int> Pid() override { return pid_; }

 private:
  uint64_t host_;
  std::string name_;
  core::Result<int> pid_;
};

// The supervisor of host 1 with the operating-system agent ks-os-metrics; instances as the test
// adds them; stop requests recorded.
class Supervisor final : public supervisor::Supervisor {
 public:
  // Keyed by host and agent name. A key may hold a null pointer: GetInstance then succeeds with
  // null, which differs from the error for a key that is absent.
  std::map<std::pair<uint64_t, std::string>, std::shared_ptr<supervisor::instance::InstanceSafe>> instances;
  std::vector<std::pair<bool, supervisor::StopReason>> stops;

  core::Result<std::shared_ptr<supervisor::instance::InstanceSafe>> GetInstance(uint64_t host,
                                                                                const std::string& agent) override {
    auto it = instances.find({host, agent});
    if (it == instances.end()) return {nullptr, core::Error::New("unknown instance")};
    return {it->second, {}};
  }
  uint64_t HostID() const override { return 1; }
  bool IsOsAgent(const std::string& name) const override { return name == "ks-steward" || name == "ks-os-metrics"; }
  core::Error Start() override { return {}; }
  // The parameter hides the member map of the same name, so what is recorded is the flag. Nothing
  // is really stopped, and a test can go on after a shutdown command.
  void Stop(bool instances, supervisor::StopReason reason) override { stops.emplace_back(instances, reason); }
  std::pair<bool, supervisor::StopReason> Wait() override { return {false, std::nullopt}; }
};

// Builds the configuration through the program's own option parsing, with the argument list and
// the environment replaced while this function runs. The empty environment keeps variables of the
// machine running the test out of the result.
std::shared_ptr<Config> Options(const std::string& logDir) {
  static discover::Registry none;
  Args args{"ks-steward", "-log-dir=" + logDir};
  core::Hook<Args()>::Override a(::ks::config::argsFunc, [args] { return args; });
  core::Hook<Args()>::Override e(::ks::config::environFunc, [] { return Args{}; });
  auto [opts, err] = app::config::Options(none);
  EXPECT_FALSE(err) << err.message();
  return opts;
}

class Commands : public ::testing::Test {
 protected:
  Commands() : cfg_(Options((dir_.path() / "log").string())), super_(std::make_shared<Supervisor>()) {
    // Made as the program makes its log directory: the log files are read only in a private one.
    EXPECT_FALSE(provider::file::MakePrivateDir((dir_.path() / "log").string()));
    // AgentsAPI is a shared pointer variable outside the fixture. The old value is kept and put
    // back in the destructor, because api_ dies with the fixture.
    saved_ = provider::api::AgentsAPI;
    provider::api::AgentsAPI = &api_;
  }
  ~Commands() override {
    for (auto& c : children_) {
      // Ends agents that a test left running, for instance after a failed assertion. Wait is
      // called for the ones that have already ended too, so that their exit is collected before
      // the directory goes away.
      if (c->IsAlive()) c->Kill(ps::kSigKill);
      c->Wait();
    }
    provider::api::AgentsAPI = saved_;
  }

  // The command's result.
  std::string call(const std::string& name, uint64_t host, const std::string& agent, const Args& args) {
    // An empty string means the command succeeded; most tests compare this text alone.
    return fail(name, host, agent, args).message();
  }
  Failure fail(const std::string& name, uint64_t host, const std::string& agent, const Args& args) {
    // Calls the command's function directly, without the service's queue or its splitting of
    // texts. The lookup uses at, so a name missing from the table throws instead of adding an
    // empty function.
    return Commands::Table().at(name)(host, agent, args, super_, *cfg_);
  }
  // Inside this class the name Commands means the fixture itself, so the function that returns the
  // table has to be named with its namespace.
  static const std::map<std::string, CommandFunc>& Table() { return command::Commands(); }

  void writeLog(const std::string& name, const std::string& text) {
    // Binary mode keeps line ends as given, which matters because fetchlog counts bytes. An
    // existing file of that name is replaced.
    std::ofstream(dir_.path() / "log" / name, std::ios::binary) << text;
  }

  // The fake agent installed as <agent>.exe and started with the arguments, its standard error
  // into the file err; registered as the running instance of agent for host.
  std::shared_ptr<ps::Process> startAgent(const std::string& agent, uint64_t host, const Args& args) {
    // The copy's file name is what gives the process its name, and that name is what the commands
    // check. The .exe ending is used on every platform, so tests take the expected name from
    // baseName instead of writing it out.
    const fs::path exe = dir_.path() / "bin" / (agent + ".exe");
    fs::create_directories(exe.parent_path());
    if (!fs::exists(exe)) fs::copy_file(FakeAgentExe(), exe);
    // Opened for appending, because all agents started by one test share this file and must not
    // overwrite each other's output. The test's own handle is closed once the child has been
    // started with it.
    auto [errFile, ferr] = provider::file::OpenFile(dir_ / "err", provider::file::kOWronly | provider::file::kOCreate |
                                                                       provider::file::kOAppend, 0600, 0);
    EXPECT_FALSE(ferr) << ferr.message();
    Args argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::shared_ptr<env::Environ> environment = env::ReadOsEnv();
    // The agent gets the test's whole environment plus the path of the report file, which is how
    // it tells the test that it is ready.
    environment->Set("KS_FAKE_AGENT_REPORT", dir_ / "report");
    auto [p, err] = ps::StartProcess(exe.string(), argv, ps::ProcAttr{"", environment, {nullptr, nullptr, errFile}});
    errFile->Close();
    EXPECT_FALSE(err) << err.message();
    if (!p) return nullptr;
    children_.push_back(p);
    // Ready once it has written its start record (its abort handler is in place by then).
    EXPECT_TRUE(Eventually([&] {
      // Agents of one test share the report, so the line is looked up by pid. The newline in the
      // search text keeps pid 12 from matching the line of pid 123.
      return ReadFile(dir_ / "report").find("end " + std::to_string(p->Pid()) + "\n") != std::string::npos;
    }));
    // Registered only now, so a command never meets an agent that is still starting. A test may
    // later add further entries that point at the same pid.
    super_->instances[{host, agent}] = std::make_shared<Instance>(host, agent, core::Result<int>{p->Pid(), {}});
    return p;
  }

  // Declared first because cfg_ is built from its path in the constructor. It is also destroyed
  // last, after the destructor's body has ended the agents that run from it and write into it.
  TempDir dir_;
  Agents api_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<Supervisor> super_;
  provider::api::AgentsService* saved_ = nullptr;
  std::vector<std::shared_ptr<ps::Process>> children_;
};

// Text after the digits is ignored, so 5x gives 5 and the later 6 is not reached. An empty value,
// x, and 18446744073709551616 (2^64, one past the largest 64-bit number) are passed over and the
// search goes on to the next argument. A single dash, or a blank in place of the equals sign, does
// not make the option.
TEST(HostIDArg, FirstWellFormedArgumentAfterTheProgramDecides) {
  const struct {
    Args args;
    std::optional<uint64_t> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"--host-id=5"}, std::nullopt},  // the program's own path is not an argument
      {{"a", "--host-id=5"}, 5},
      {{"a", "--host-id=5x", "--host-id=6"}, 5},
      {{"a", "--host-id=", "--host-id=x", "--host-id=7"}, 7},
      {{"a", "--host-id=18446744073709551616", "--host-id=8"}, 8},
      {{"a", "--host-id=18446744073709551615"}, 18446744073709551615ull},
      {{"a", "-host-id=5", "--host-id 5"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hostIDArg(c.args), c.want) << ::testing::PrintToString(c.args);
}

// The start is size minus count, held at zero: 100 and 10 give 90, 100 and 101 give 0. The count
// is unsigned and the size signed, so the last two rows matter: 2^64-1 turned into a signed number
// is -1, and 100 minus -1 would start at 101, past the end.
TEST(TailStart, NeverBeforeTheStart) {
  const struct {
    int64_t size;
    uint64_t count;
    int64_t want;
  } cases[] = {{100, 10, 90}, {100, 0, 100}, {100, 100, 0}, {100, 101, 0}, {0, 5, 0},
               {100, 18446744073709551615ull, 0}, {100, 9223372036854775808ull, 0}};
  for (const auto& c : cases) EXPECT_EQ(fetchlog::tailStart(c.size, c.count), c.want) << c.size << " " << c.count;
}

// The checks that end a command before it touches a file, the API or a process.
TEST_F(Commands, ArgumentChecksInTheirOrder) {
  // Each host stands for one way to have no usable pid: host 1 has an error in place of the pid,
  // host 2 a pid of zero without an error, host 3 a null instance. Host 9 is not registered at
  // all.
  super_->instances[{1, "ks-mysql-metrics"}] = std::make_shared<Instance>(
      1, "ks-mysql-metrics", core::Result<int>{0, core::Error::New("unmanaged")});
  super_->instances[{2, "ks-mysql-metrics"}] = std::make_shared<Instance>(2, "ks-mysql-metrics", core::Result<int>{0, {}});
  super_->instances[{3, "ks-mysql-metrics"}] = nullptr;
  // Rows with several faults fix the order of the checks. Sampling without arguments on host 1
  // reports the argument count although that instance has no pid either, and killproc with host 0
  // and pid 0 reports only the pid, since host 0 is allowed there. The numbers sit just past their
  // ranges: 2147483648 is one more than the largest 32-bit signed pid, 18446744073709551616 one
  // more than the largest 64-bit count.
  const struct {
    std::string cmd;
    uint64_t host;
    std::string agent;
    Args args;
    std::string want;
  } cases[] = {
      {"fetchlog", 1, "ks-os-metrics", {}, "invalid number of arguments (0) for fetchlog"},
      {"fetchlog", 1, "ks-os-metrics", {"1", "2", "3"}, "invalid number of arguments (3) for fetchlog"},
      {"fetchlog", 1, "ks-os-metrics", {"-1"}, "invalid number of bytes for fetchlog: -1"},
      {"fetchlog", 1, "ks-os-metrics", {"18446744073709551616"}, "invalid number of bytes for fetchlog: 18446744073709551616"},
      {"fetchlog", 1, "ks-os-metrics", {"10", "x"}, "invalid id for fetchlog: x"},
      {"fetchlog", 1, "../../etc/passwd", {"10"}, "invalid agent for fetchlog: ../../etc/passwd"},
      {"fetchlog", 1, "a/b", {"10"}, "invalid agent for fetchlog: a/b"},
      {"fetchlog", 1, "a\\b", {"10"}, "invalid agent for fetchlog: a\\b"},
      {"fetchlog", 1, "..", {"10"}, "invalid agent for fetchlog: .."},
      {"shutdown", 1, "ks-steward", {"1", "2"}, "invalid number of arguments for shutdown"},
      {"shutdown", 1, "ks-os-metrics", {}, "shutdown valid only for the supervisor"},
      {"shutdown", 2, "ks-steward", {}, "shutdown valid only for the supervisor"},
      {"shutdown", 1, "ks-steward", {"yes"}, "wrong argument for shutdown: yes"},
      {"killproc", 1, "x", {"a", "1"}, "invalid number of arguments for killproc"},
      {"killproc", 1, "x", {"a", "-1", "5"}, "invalid host for killproc: -1"},
      {"killproc", 1, "x", {"a", "1", "x"}, "invalid pid for killproc: x"},
      {"killproc", 1, "x", {"a", "1", "2147483648"}, "invalid pid for killproc: 2147483648"},
      {"killproc", 1, "x", {"a", "0", "0"}, "invalid pid for killproc: 0"},
      {"killproc", 1, "x", {"a", "0", "-1"}, "invalid pid for killproc: -1"},
      {"sampling", 1, "ks-mysql-metrics", {}, "sampling [ks-mysql-metrics 1] []: invalid arg count"},
      {"sampling", 1, "ks-mysql-metrics", {"disable"}, "sampling [ks-mysql-metrics 1] [disable]: invalid action"},
      {"sampling", 1, "ks-steward", {"reset"}, "sampling [ks-steward 1] [reset]: invalid agent"},
      {"sampling", 1, "ks-os-metrics", {"reset"}, "sampling [ks-os-metrics 1] [reset]: invalid agent"},
      {"sampling", 1, "ks-mysql-query", {"reset"}, "sampling [ks-mysql-query 1] [reset]: invalid agent"},
      {"sampling", 0, "ks-mysql-metrics", {"reset"}, "sampling [ks-mysql-metrics 0] [reset]: invalid host zero"},
      {"sampling", 9, "ks-mysql-metrics", {"enable"},
       "sampling [ks-mysql-metrics 9] [enable]: cannot find instance: unknown instance"},
      {"sampling", 3, "ks-mysql-metrics", {"reset"}, "sampling [ks-mysql-metrics 3] [reset]: nil instance"},
      {"sampling", 1, "ks-mysql-metrics", {"reset"},
       "sampling [ks-mysql-metrics 1] [reset]: cannot determine pid: unmanaged"},
      {"sampling", 2, "ks-mysql-metrics", {"reset"}, "sampling [ks-mysql-metrics 2] [reset]: pid is zero"},
      {"stacktrace", 1, "ks-mysql-metrics", {"now"}, "stacktrace [ks-mysql-metrics 1]: invalid args [now]"},
      {"stacktrace", 1, "ks-steward", {}, "stacktrace [ks-steward 1]: invalid agent"},
      {"stacktrace", 1, "mysql", {}, "stacktrace [mysql 1]: invalid agent"},
      {"stacktrace", 0, "ks-os-metrics", {}, "stacktrace [ks-os-metrics 0]: invalid host zero"},
      {"stacktrace", 2, "ks-mysql-metrics", {}, "stacktrace [ks-mysql-metrics 2]: pid is zero"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.cmd, c.host, c.agent, c.args), c.want) << c.cmd << " " << ::testing::PrintToString(c.args);
  }
  // Checked after all rows: a refused command has neither asked the API for anything nor passed a
  // stop to the supervisor.
  EXPECT_THAT(api_.calls, ::testing::IsEmpty());
  EXPECT_THAT(super_->stops, ::testing::IsEmpty());
}

// A text from the API is in the result as it came, cut at 200 bytes; the log shows it quoted.
TEST_F(Commands, ResultsHoldTheGivenTextsAsTheyCameTheLogQuotesThem) {
  // Bytes 199 and 200 are one rune: the cut comes before it.
  const std::string big = "\x1b[2J" + std::string(195, 'b') + "\xc3\xa9" + std::string(1 << 20, 'c');
  // Four bytes of escape sequence and 195 letters make 199. A cut at exactly 200 would keep the
  // first byte of the two-byte rune, so it moves back to 199. The quoted form spells the escape
  // byte as four characters, so the limit applies to the text before quoting.
  const std::string cut = big.substr(0, 199), shownCut = "\"\\x1b[2J" + std::string(195, 'b') + "\"";
  // The column result is the text reported to the API and shown is the one for the log. Only texts
  // that came from outside are quoted in the log; the command's own words, the agent name and the
  // host look the same in both.
  const struct {
    std::string cmd;
    std::string agent;
    Args args;
    std::string result, shown;
  } cases[] = {
      {"fetchlog", "ks-os-metrics", {"1x"}, "invalid number of bytes for fetchlog: 1x",
       "invalid number of bytes for fetchlog: \"1x\""},
      {"stacktrace", "ks-mysql-metrics", {"now", "a\nb"}, "stacktrace [ks-mysql-metrics 1]: invalid args [now a\nb]",
       "stacktrace [ks-mysql-metrics 1]: invalid args [\"now\" \"a\\nb\"]"},
      {"sampling", "ks-mysql-metrics", {big, "x"},
       "sampling [ks-mysql-metrics 1] [" + cut + " x]: invalid arg count",
       "sampling [ks-mysql-metrics 1] [" + shownCut + " \"x\"]: invalid arg count"},
      {"shutdown", "ks-steward", {big}, "wrong argument for shutdown: " + cut,
       "wrong argument for shutdown: " + shownCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // One Failure carries both forms, so a single call is enough to compare them.
    const Failure f = fail(c.cmd, 1, c.agent, c.args);
    EXPECT_EQ(f.message(), c.result);
    EXPECT_EQ(f.shown(), c.shown);
  }
}

TEST_F(Commands, FetchlogSendsTheTailOfTheAgentsLogFile) {
  writeLog("ks-os-metrics.log", "0123456789");
  writeLog("ks-mysql-metrics_7.log", "abcdef");
  writeLog("ks-steward.log", "own");
  // Four bytes of the ten-byte file start at offset 6 and give 6789. A count of zero still sends,
  // with an empty body, and a count beyond the size sends the whole file. The second argument is
  // the id passed on with the log, 0 when left out, and the largest 64-bit value must arrive
  // unchanged. Host 7's file carries the host number in its name.
  const struct {
    uint64_t host;
    std::string agent;
    Args args;
    std::string body;
    uint64_t id;
  } cases[] = {
      {1, "ks-os-metrics", {"4"}, "6789", 0},
      {1, "ks-os-metrics", {"0", "3"}, "", 3},
      {1, "ks-os-metrics", {"10"}, "0123456789", 0},
      {1, "ks-os-metrics", {"18446744073709551615", "18446744073709551615"}, "0123456789", 18446744073709551615ull},
      {7, "ks-mysql-metrics", {"2", "1"}, "ef", 1},
      {1, "ks-steward", {"100"}, "own", 0},
  };
  for (const auto& c : cases) {
    // Only the logs are cleared between rows. The list of calls keeps growing, so the two checks
    // after the loop cover every row.
    api_.logs.clear();
    ASSERT_EQ(call("fetchlog", c.host, c.agent, c.args), "") << c.agent;
    ASSERT_EQ(api_.logs.size(), 1u);
    EXPECT_EQ(api_.logs[0].body, c.body) << c.agent << " " << ::testing::PrintToString(c.args);
    EXPECT_EQ(api_.logs[0].id, c.id);
    EXPECT_EQ(api_.logs[0].host, c.host);
  }
  // The supervisor's own log is found without asking the API.
  EXPECT_THAT(api_.calls, ::testing::Not(::testing::Contains("GetCurrentConfig 1/ks-steward")));
  EXPECT_THAT(api_.calls, ::testing::Contains("GetCurrentConfig 7/ks-mysql-metrics"));
}

TEST_F(Commands, FetchlogTakesTheAgentsLogDirectoryAndReportsFailures) {
  const fs::path other = dir_.path() / "other";
  // Made private like the default log directory, because fetchlog refuses to read from a directory
  // that others may write to.
  ASSERT_FALSE(provider::file::MakePrivateDir(other.string()));
  std::ofstream(other / "ks-os-metrics.log", std::ios::binary) << "elsewhere";
  api_.current = {{"log-dir", other.string()}};
  EXPECT_EQ(call("fetchlog", 1, "ks-os-metrics", {"100"}), "");
  ASSERT_EQ(api_.logs.size(), 1u);
  EXPECT_EQ(api_.logs[0].body, "elsewhere");

  api_.current = {};
  // Without a log-dir from the API the path falls back to the supervisor's own log directory, and
  // host 4 appears in the file name. The system's reason after the path varies by platform, so
  // only the start of the message is compared.
  const std::string missing = (dir_.path() / "log" / "ks-pg-metrics_4.log").string();
  EXPECT_THAT(call("fetchlog", 4, "ks-pg-metrics", {"100"}), ::testing::StartsWith("error opening " + missing + ": "));

  // The API's directory: as it came in the result, cut in the middle (the file's name kept, the
  // bytes left out counted); quoted in the log. Up to 200 bytes it is whole.
  const std::string hostile = (dir_.path() / "none").string() + "/\n2026/01/01 [FATAL] forged\x1b[2J" + std::string(1 << 20, 'd');
  for (const std::string& dir : {hostile, (dir_.path() / "none").string() + "/" + std::string(400, 'd')}) {
    api_.current = {{"log-dir", dir}};
    const std::string path = supervisor::instance::AgentLogFile(dir, "ks-os-metrics", 1, true);
    // The first 66 and the last 100 bytes are kept, 166 in all, and the marker counts the rest: a
    // path of 500 bytes would show 334 bytes left out. The longer end keeps the file name
    // readable.
    const std::string start = path.substr(0, 66), end = path.substr(path.size() - 100);
    const std::string cut = start + core::Sprintf("[...%d bytes...]", path.size() - 166) + end;
    const Failure refused = fail("fetchlog", 1, "ks-os-metrics", {"100"});
    EXPECT_THAT(refused.message(), ::testing::StartsWith("error opening " + cut + ": ")) << refused.message();
    EXPECT_THAT(end, ::testing::EndsWith("ks-os-metrics.log"));
    // Bounds the whole message, so the system's reason has to be shortened as well when it repeats
    // the long path.
    EXPECT_LE(refused.message().size(), 420u);
    EXPECT_THAT(refused.shown(), ::testing::StartsWith("error opening " + core::Sprintf("%q", cut) + ": \""));
    // The system's words may name the path again: their end (the reason) is kept too.
    EXPECT_THAT(refused.message(), ::testing::Not(::testing::EndsWith("dddd")));
  }
  const std::string fits = (dir_.path() / "none").string() + "/" + std::string(10, 'd');
  api_.current = {{"log-dir", fits}};
  const std::string whole = supervisor::instance::AgentLogFile(fits, "ks-os-metrics", 1, true);
  // The length depends on where the temporary directory lies. If the path were over 200 bytes it
  // would be cut, and the comparison below would fail for a reason that has nothing to do with
  // fetchlog.
  ASSERT_LE(whole.size(), 200u);
  EXPECT_THAT(call("fetchlog", 1, "ks-os-metrics", {"100"}), ::testing::StartsWith("error opening " + whole + ": "));
  api_.current = {};

  writeLog("ks-os-metrics.log", "x");
  api_.sendErr = core::Error::New("status 500");
  EXPECT_EQ(call("fetchlog", 1, "ks-os-metrics", {"1"}), "unable to send log: status 500");
  // sendErr is still set here. The configuration is asked for before anything is sent, so its
  // error is the one reported.
  api_.currentErr = core::Error::New("timeout");
  EXPECT_EQ(call("fetchlog", 1, "ks-os-metrics", {"1"}), "can't get config for ks-os-metrics(1): timeout");
}

#ifndef _WIN32
TEST_F(Commands, FetchlogSendsNothingThatOthersCouldPlantAtTheLogsName) {
  const fs::path log = dir_.path() / "log";
  const fs::path secret = dir_.path() / "secret";
  // The content a planted link would give away; the last check of the test makes sure no log was
  // sent at all.
  std::ofstream(secret, std::ios::binary) << "not a log";
  const fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared);
  // Gives every user write access, mode 0777, whatever the umask was when the directory was made.
  fs::permissions(shared, fs::perms::all);
  std::ofstream(shared / "ks-os-metrics.log", std::ios::binary) << "planted";
  // Each row puts something at the log's name and gives the end of the refusal. The pipe has no
  // writer, and a plain blocking open for reading would wait for one for ever, so getting an
  // answer at all is part of that check. Mode 0602 is read and write for the owner plus write for
  // others.
  const struct {
    std::string name;
    std::function<void(const fs::path&)> plant;  // at the log's name
    std::string refusal;                          // what the error ends with
  } cases[] = {
      {"a link to another file", [&](const fs::path& at) { fs::create_symlink(secret, at); },
       "too many levels of symbolic links"},
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "is not a regular file (prw-------)"},
      {"a file others may write",
       [](const fs::path& at) {
         std::ofstream(at, std::ios::binary) << "planted";
         fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
       },
       "is writable by group or others (mode 0602)"},
      {"another user's file",
       [](const fs::path& at) {
         std::ofstream(at, std::ios::binary) << "planted";
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       "is owned by uid 65534, not by uid " + std::to_string(::geteuid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's file" && ::geteuid() != 0) continue;  // only the superuser can give a file away
    const fs::path at = log / "ks-os-metrics.log";
    // Clears what may be left at the name, since creating a link or a pipe fails when the name is
    // taken. Removing a link removes the link itself, not the file it points to.
    fs::remove(at);
    c.plant(at);
    const std::string got = call("fetchlog", 1, "ks-os-metrics", {"100"});
    EXPECT_THAT(got, ::testing::StartsWith("error opening " + at.string() + ": "));
    EXPECT_THAT(got, ::testing::EndsWith(c.refusal));
    fs::remove(at);
  }
  // A log directory that others may write to.
  api_.current = {{"log-dir", shared.string()}};
  // The refusal names the directory and not the file: whoever can write to the directory can
  // replace the file in it, whatever the file's own mode is.
  EXPECT_EQ(call("fetchlog", 1, "ks-os-metrics", {"100"}),
            "error opening " + (shared / "ks-os-metrics.log").string() + ": directory " + shared.string() +
                " is writable by group or others (mode 0777)");
  EXPECT_THAT(api_.logs, ::testing::IsEmpty());
}
#endif

TEST_F(Commands, ShutdownStopsTheSupervisorWithTheFlag) {
  // Without an argument the flag is true. The other rows show that short spellings such as T and 0
  // are read as booleans, and that the value reaches Stop unchanged.
  const struct {
    Args args;
    bool flag;
  } cases[] = {{{}, true}, {{"false"}, false}, {{"T"}, true}, {{"0"}, false}};
  for (const auto& c : cases) {
    // Each row must add exactly one stop of its own, so the list starts empty every time.
    super_->stops.clear();
    EXPECT_EQ(call("shutdown", 1, "ks-steward", c.args), "");
    ASSERT_EQ(super_->stops.size(), 1u);
    EXPECT_EQ(super_->stops[0].first, c.flag);
    EXPECT_EQ(super_->stops[0].second, supervisor::StopReason("requested from API"));
  }
}

TEST_F(Commands, ProcessesAreIdentifiedByNameAndHostArgument) {
  auto metrics = startAgent("ks-mysql-metrics", 5, {"--host-id=5"});
  // Started without a host argument, so nothing on its command line ties it to host 6, even though
  // it is registered for that host.
  auto noHost = startAgent("ks-pg-metrics", 6, {"--config-file=x"});
  ASSERT_TRUE(metrics && noHost);
  // Another instance whose recorded pid is that of a process of another name or host.
  super_->instances[{8, "ks-redis-metrics"}] =
      std::make_shared<Instance>(8, "ks-redis-metrics", core::Result<int>{metrics->Pid(), {}});
  // Both extra entries point at the process that runs for host 5. The one for host 8 fails on the
  // process name; this one has the right name and fails on the host argument, which says 5 and not
  // 9.
  super_->instances[{9, "ks-mysql-metrics"}] =
      std::make_shared<Instance>(9, "ks-mysql-metrics", core::Result<int>{metrics->Pid(), {}});
  const std::string base = ps::baseName(metrics->Name());
  const struct {
    uint64_t host;
    std::string agent;
    std::string want;
  } cases[] = {
      {5, "ks-mysql-metrics", "sampling [ks-mysql-metrics 5] [reset]: required IPC unsupported"},
      {8, "ks-redis-metrics", "sampling [ks-redis-metrics 8] [reset]: wrong process name \"" + base + "\""},
      {9, "ks-mysql-metrics", "sampling [ks-mysql-metrics 9] [reset]: bad host 5"},
      {6, "ks-pg-metrics", "sampling [ks-pg-metrics 6] [reset]: host not found"},
  };
  // The first row passes every identity check and gets as far as the missing IPC, which is how a
  // match shows itself here; the other three stop at the check they name.
  for (const auto& c : cases) EXPECT_EQ(call("sampling", c.host, c.agent, {"reset"}), c.want);
  EXPECT_TRUE(metrics->IsAlive());
  EXPECT_TRUE(noHost->IsAlive());
}

TEST_F(Commands, KillprocEndsOnlyTheProcessItNames) {
  // Two host arguments: the first decides, so the process counts as host 5, and a request for host
  // 6 is refused although 6 is on the command line.
  auto p = startAgent("ks-mysql-metrics", 5, {"--host-id=5", "--host-id=6"});
  ASSERT_TRUE(p);
  const std::string pid = std::to_string(p->Pid());
  const std::string base = ps::baseName(p->Name());
  // The name has to equal the base name in full. The agent's plain name lacks the ending of the
  // installed file, so it is refused even with the right host and pid.
  EXPECT_EQ(call("killproc", 1, "any", {"ks-mysql-metrics", "5", pid}),
            "wrong process name in killproc: pid " + pid + " is " + base + ", not ks-mysql-metrics");
  EXPECT_EQ(call("killproc", 1, "any", {base, "6", pid}), "bad host 6 for pid " + pid + "; running with 5");
  EXPECT_TRUE(p->IsAlive());
  EXPECT_EQ(call("killproc", 1, "any", {base, "5", pid}), "");
  // Checked at once, without polling, because killproc returns only after it has seen the process
  // end.
  EXPECT_FALSE(p->IsAlive());
  // Gone now: no failure.
  EXPECT_EQ(call("killproc", 1, "any", {base, "5", pid}), "");

  // Host 0: no host check, but the name still counts.
  auto q = startAgent("ks-pg-metrics", 6, {});
  ASSERT_TRUE(q);
  EXPECT_EQ(call("killproc", 1, "any", {ps::baseName(q->Name()), "0", std::to_string(q->Pid())}), "");
  EXPECT_FALSE(q->IsAlive());
}

// A process that the system cannot finish: alive whatever it is sent.
class Unending final : public ps::Process {
 public:
  const std::vector<std::string>& Args() const override { return args_; }
  std::string BaseName() const override { return "unending"; }
  bool IsAlive() override { return true; }
  // Claims success without doing anything, so the caller can find out only by watching whether the
  // process ends.
  core::Error Kill(ps::Signal) override { return {}; }
  const std::string& Name() const override { return args_[0]; }
  int PPid() const override { return 0; }
  int Pid() const override { return 77; }
  core::Result<std::vector<uint8_t>> Sum(core::Hasher::Kind) override { return {}; }
  std::string TCPBindings(int) override { return ""; }
  // Returns at once with neither a state nor an error, while IsAlive goes on saying true.
  core::Result<std::shared_ptr<const ps::ProcessState>> Wait() override { return {}; }
  std::string String() const override { return "unending:77"; }
  // Refuses to watch, so a caller that would rather be told of the end has to manage without that
  // notice.
  core::Error OnEnd(std::function<void()>) override { return core::Error::New("not watched"); }

 private:
  std::vector<std::string> args_{"unending"};
};

// The wait for a killed process's end has a bound: one that does not end is an error, and
// neither killproc nor stacktrace waits on it for ever.
TEST_F(Commands, AProcessThatDoesNotEndAfterTheKillIsAnError) {
  // Shared by the commands, so the old value is put back at the end. The checks in between use
  // EXPECT, which does not leave the test early, so the last line is reached even when one fails.
  const core::Duration saved = killWait;
  killWait = std::chrono::milliseconds(200);
  // Pauses made through this hook return at once, so the test spends no real time on the wait for
  // a trace.
  core::Hook<void(core::Duration)>::Override sleep(provider::sys::Sleep, [](core::Duration) {});
  Unending p;
  // The limit in the message is the shortened killWait, which shows that the variable is read at
  // the time of the call.
  EXPECT_EQ(killproc::kill(p).message(), "process 77 did not end within 200ms");
  EXPECT_FALSE(stacktrace::dump(p));  // its own ending wait is bounded too
  killWait = saved;
}

#ifndef _WIN32
// Runs fn on a thread of its own whose user is nobody (the other threads stay root): what a
// process of another user meets.
void AsNobody(const std::function<void()>& fn) {
  // The raw system call changes the user of the calling thread alone, while the C library's
  // function would change it for the whole process. The thread gives up root for good, which is
  // why it is a new one that ends after fn.
  std::thread t([&] {
    if (syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      // Without the change of user fn would run as root and could really kill the process, so it
      // is skipped.
      ADD_FAILURE() << "setresuid failed";
      return;
    }
    fn();
  });
  // Waiting here lets fn use the caller's local variables by reference and lets the caller read
  // its results right afterwards.
  t.join();
}

// Only a process that is really gone counts as killed: one out of reach (access denied) is
// neither "gone" nor killed.
TEST_F(Commands, KillprocSucceedsOnlyWhenTheProcessIsGone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user on one thread";
  auto p = startAgent("ks-mysql-metrics", 5, {"--host-id=5"});
  ASSERT_TRUE(p);
  const std::string pid = std::to_string(p->Pid());
  const std::string base = ps::baseName(p->Name());
  std::string asNobody;
  AsNobody([&] { asNobody = call("killproc", 1, "any", {base, "5", pid}); });
  // A search that may match only at position 0 is a test for the beginning; the system's reason
  // after the colon is left open. Had the refusal been taken for a process that is gone, the
  // result would be empty.
  EXPECT_EQ(asNobody.rfind("unable to find pid " + pid + ": ", 0), 0u) << asNobody;
  EXPECT_TRUE(p->IsAlive());
  // Found while allowed, then signalled without the right: refused, and said so.
  auto [found, ferr] = ps::FindProcess(p->Pid());
  ASSERT_FALSE(ferr) << ferr.message();
  core::Error refused;
  AsNobody([&] { refused = killproc::kill(*found); });
  EXPECT_EQ(refused.message().rfind("failed to terminate process " + pid + ": ", 0), 0u) << refused.message();
  EXPECT_TRUE(p->IsAlive());
  // The same request with root's rights back. It shows that the two refusals came from the user
  // and not from the arguments.
  EXPECT_EQ(call("killproc", 1, "any", {base, "5", pid}), "");
  EXPECT_FALSE(p->IsAlive());
}
#endif

TEST_F(Commands, StacktraceAbortsTheAgentAndEndsIt) {
  auto p = startAgent("ks-mysql-metrics", 5, {"--host-id=5"});
  ASSERT_TRUE(p);
  // The wait for the trace ends as soon as the agent has ended (at most the three seconds).
  core::Hook<void(core::Duration)>::Override sleep(provider::sys::Sleep, [&](core::Duration d) {
    // Looks every 5 ms and gives up at the deadline, so a slow agent still gets the full time
    // asked for while a quick one does not hold up the test.
    for (auto end = std::chrono::steady_clock::now() + d; p->IsAlive() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string got = call("stacktrace", 5, "ks-mysql-metrics", {});
  EXPECT_FALSE(p->IsAlive());
  // Collects how the agent ended, to tell its own exit from a forced one.
  auto [state, err] = p->Wait();
  ASSERT_FALSE(err) << err.message();
#ifdef _WIN32
  // No abort request to send: the agent is killed all the same.
  EXPECT_EQ(got, "stacktrace [ks-mysql-metrics 5]: SIGABRT failed: unknown signal 6");
#else
  // An exit status means the agent left by itself after handling the abort; a process ended by the
  // kill would show a signal instead. The trace is looked for in the file that startAgent gave it
  // as standard error.
  EXPECT_EQ(got, "");
  EXPECT_EQ(state->String(), "exit status 2");
  EXPECT_THAT(ReadFile(dir_ / "err"), HasSubstr("abort " + std::to_string(p->Pid()) + "\ntrace main.loop()\n"));
#endif
}

TEST_F(Commands, TheServiceRunsQueuedNoticesInOrderAndReportsEveryResult) {
  LogCapture logs;
  writeLog("ks-steward.log", "own");
  // Blanks around and between words are dropped, so the first text runs fetchlog with the argument
  // 2. A text of blanks alone is an empty command, and names are matched with their case, so
  // FETCHLOG is unknown.
  api_.queued["ks-steward"] = {{1, "  fetchlog   2  ", ""}, {2, "   ", ""}, {3, "FETCHLOG 2", ""}, {4, "shutdown", ""}};
  // The longest text that is split, of blanks around a name; one byte more is refused unsplit.
  std::string longest = "nothing" + std::string((64 << 10) - 7, ' ');
  api_.queued["ks-os-metrics"] = {{5, "stacktrace x", ""}, {6, longest, ""}, {7, longest + "x", ""}};
  std::shared_ptr<CommandService> svc = NewCommandSvc(cfg_);
  svc->SetSupervisor(super_);
  svc->Init();
  // Ten notices wait for the thread; the eleventh is dropped.
  svc->Notify(1, "ks-steward");
  svc->Notify(1, "unreachable");
  svc->Notify(1, "ks-os-metrics");
  // Three notices before these and seven here fill the queue of ten. The service has not been
  // started yet, so nothing is taken out in the meantime and the next notice is sure to find it
  // full.
  for (int i = 0; i < 7; ++i) svc->Notify(1, "nothing");
  svc->Notify(1, "dropped");
  EXPECT_TRUE(logs.Has("unable to notify command for dropped(1)"));
  svc->Start();
  // A second Start, like the second Stop below, must change nothing; the exact counts and the
  // order of results would show commands being run twice.
  svc->Start();
  // These seven notices were queued last and are handled in order, so once all seven listings are
  // recorded the commands of the earlier agents have been run and reported.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(api_.mu);
    return std::count(api_.calls.begin(), api_.calls.end(), "ListCommands 1/nothing") == 7;
  }));
  // The reads below take no lock, so they depend on the service's thread being finished when Stop
  // returns.
  svc->Stop();
  svc->Stop();

  std::vector<std::string> results;
  // Written as id=result; nothing after the equals sign means success. The order is that of the
  // notices, and within one notice that of its commands.
  for (const auto& c : api_.updated) results.push_back(core::Sprintf("%d=%s", c.Id, c.Result));
  EXPECT_THAT(results, ElementsAre("1=", "2=empty command", "3=unknown command", "4=",
                                   "5=stacktrace [ks-os-metrics 1]: invalid args [x]", "6=unknown command",
                                   "7=command too long: 65537 bytes, at most 65536"));
  ASSERT_EQ(api_.logs.size(), 1u);
  // The first command asked for the last two bytes of the three in the supervisor's own log.
  EXPECT_EQ(api_.logs[0].body, "wn");
  EXPECT_THAT(api_.calls, ::testing::Not(::testing::Contains("ListCommands 1/dropped")));
  EXPECT_EQ(std::count(api_.calls.begin(), api_.calls.end(), "ListCommands 1/nothing"), 7);
  EXPECT_TRUE(logs.Has("error fetching commands for unreachable(1): connection refused"));
  EXPECT_TRUE(logs.Has("empty command received"));
  // The name is given only in the log, and quoted there; the result sent back for command 3 is
  // just the two words.
  EXPECT_TRUE(logs.Has("unknown command: \"FETCHLOG\""));
  EXPECT_TRUE(logs.Has("command failed: stacktrace [ks-os-metrics 1]: invalid args [\"x\"]"));
  EXPECT_TRUE(logs.Has("command too long: 65537 bytes, at most 65536"));
  // Command 4 reached the supervisor once. Commands 5 to 7 were still run after it, so asking for
  // a shutdown does not by itself end the service's work.
  EXPECT_EQ(super_->stops.size(), 1u);

  // Notices while stopped wait for the next start.
  svc->Notify(1, "ks-os-metrics");
  svc->Start();
  ASSERT_TRUE(Eventually([&] { return api_.updates() == 10; }));
  svc->Stop();
}

}  // namespace
}  // namespace ks::service::command
