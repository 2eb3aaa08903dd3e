// The process-name finder against real processes: stand-in servers started under chosen names
// (one through a symbolic link) listen on loopback ports that the system picks; a recording
// registrar stands in for the discovery service.
#include "discover/util/procname/finder.h"
#include "discover/service/round.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture.h"
#include "core/hash.h"
#include "core/panic.h"
#include "provider/ps/process.h"
#include "sys/ps/bindings.h"
#include "tethra/context.h"

namespace ks::discover::procname {
namespace {

namespace fs = std::filesystem;

// The stand-ins' names, unique to this run of the tests so that no other process is found.
const std::string kFake = "fakedb-" + std::to_string(::getpid());
const std::string kLink = "linkdb-" + std::to_string(::getpid());
// The longest of the three names: with a seven-digit pid it comes to 8 + 7 = 15 characters, which
// is all that Linux keeps of a process's short name.
const std::string kOther = "otherdb-" + std::to_string(::getpid());
namespace ps = provider::ps;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Names = std::vector<std::string>;

// Keeps a copy of the host it was made for and the names of the agents it accepted, so that a test
// can read back what the finder asked for.
class RecordedHandle : public HostHandle {
 public:
  RecordedHandle(Host h, uint64_t id) : host(std::move(h)), id(id) {}
  uint64_t ID() const override { return id; }
  core::Result<StringMap> Options() const override { return {host.Options, {}}; }
  core::Error SetCredentials(const StringMap&) override { return {}; }
  core::Error SetupAgent(const Agent& a) override {
    // One agent name fails by design, so that a test can see how the finder goes on after an agent
    // is refused. A refused name is not recorded.
    if (a.Name == "refused") return core::Error::New("agent refused is not allowed");
    agents.push_back(a.Name);
    return {};
  }
  // Id 0 stands for a host the registrar did not know before: it is shown by its uuid, which is
  // why the expected log lines name new hosts that way.
  std::string String() const override { return id ? std::to_string(id) : host.UUID; }
  Host host;
  uint64_t id;
  Names agents;
};

// Takes every host it is given, known or not, and keeps the handles in the order of registration.
// Nothing here empties the list between rounds, so a test that runs several must clear hosts
// itself.
class Recorder : public DriverRegistrar {
 public:
  std::string DriverName() const override { return "fakedb"; }
  // A negative slots means no limit. Otherwise each recorded host uses one up: with slots 1 the
  // answer is 1 before the first registration and 0 after it.
  int64_t MaxAvailableSlots() override { return slots < 0 ? -1 : std::max<int64_t>(0, slots - hosts.size()); }
  uint64_t OsHostID() override { return 4242; }
  std::string OsHostName() override { return "web1"; }
  core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host& host) override {
    auto known = knownIDs.find(host.UUID);
    auto h = std::make_shared<RecordedHandle>(host, known == knownIDs.end() ? 0 : known->second);
    hosts.push_back(h);
    // A known uuid yields a usable handle and ErrAlreadyRegistered at once, so the caller must not
    // take this error for a failed registration.
    return {h, h->id ? ErrAlreadyRegistered : core::Error{}};
  }
  int64_t slots = -1;
  std::map<std::string, uint64_t> knownIDs;
  std::vector<std::shared_ptr<RecordedHandle>> hosts;
};

// A running stand-in server and the ports it listens on.
struct Server {
  std::shared_ptr<ps::Process> proc;
  std::vector<int> ports;
  // The bindings text the system's tables give for it.
  std::string bindings;
};

// Owns the directory of executables, the running servers and the recorder. The directory and
// process names depend only on this process's pid, so tests run in one process use the same ones
// and each must leave nothing behind for the next.
class Finder : public ::testing::Test {
 protected:
  Finder() {
    dir_ = fs::temp_directory_path() / ("ks-finder-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file(KS_TEST_LISTENER_EXE, dir_ / kFake, fs::copy_options::overwrite_existing);
    // A process started through the link carries the link's name though it runs the same file as
    // kFake. create_symlink throws when the name exists, so an earlier test must have removed the
    // directory.
    fs::create_symlink(dir_ / kFake, dir_ / kLink);
    fs::copy_file(KS_TEST_LISTENER_EXE, dir_ / kOther, fs::copy_options::overwrite_existing);
    log::SetLevel(log::kDebug);
  }
  ~Finder() override {
    for (auto& s : servers_) {
      s.proc->Kill(ps::kSigKill);
      s.proc->Wait();
    }
    fs::remove_all(dir_);
  }

  // Starts the stand-in as `name` (a file in the test's directory) listening on the families (a
  // first "fds=<n>" has it hold n descriptors as well).
  Server& Start(const std::string& name, Names families) {
    // Numbered by the servers started so far, so that one server's ready file cannot end the wait
    // for another.
    const std::string ready = (dir_ / ("ready-" + std::to_string(servers_.size()))).string();
    Names argv{(dir_ / name).string(), ready};
    argv.insert(argv.end(), families.begin(), families.end());
    auto [p, err] = ps::StartProcess(argv[0], argv, ps::ProcAttr{});
    if (err) core::ThrowPanic("start: " + err.message());
    // Polls every 2 ms for at most 20 s. The file appears by a rename once the sockets listen, so
    // it can be read as soon as it exists. Running out of time is not reported here: a family left
    // without a port throws below.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !fs::exists(ready) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Server s{p, {}, ""};
    std::ifstream in(ready);
    std::vector<std::string> binds;
    for (int port; in >> port;) s.ports.push_back(port);
    size_t port = 0;
    for (const std::string& f : families) {
      // The listener writes no port line for this argument, so it must not use up a port, or the
      // later families would be paired with the wrong ones.
      if (f.rfind("fds=", 0) == 0) continue;  // descriptors held, no socket
      if (port == s.ports.size()) core::ThrowPanic("stand-in server " + name + " did not start");
      binds.push_back((f == "6" ? "[::1]:" : "127.0.0.1:") + std::to_string(s.ports[port++]));
    }
    std::sort(binds.begin(), binds.end());
    for (const auto& b : binds) s.bindings += (s.bindings.empty() ? "" : ",") + b;
    servers_.push_back(s);
    // The reference stays good through later calls, because push_back on a deque does not move its
    // elements. Tests hold several of these at once, which a vector would not allow.
    return servers_.back();
  }

  // The agents the finder is to set up for each host. The refused one stands between two good
  // ones, so the last is reached only if a failure does not end the loop. Bindings and options are
  // passed into the agents as received.
  static core::Result<std::vector<Agent>> Agents(int, const std::string& bindings, const StringMap& opts) {
    return {{Agent{"ks-fakedb-metrics", {{"bind", bindings}}}, Agent{"refused", {}}, Agent{"ks-fakedb-qan", opts}},
            {}};
  }

  fs::path dir_;
  std::deque<Server> servers_;
  Recorder reg_;
  // Points at reg_ without owning it: the aliasing constructor is given an empty owner, so
  // dropping the last copy deletes nothing. A finder holding a copy must not be used after the
  // fixture is gone.
  std::shared_ptr<Recorder> regPtr_{std::shared_ptr<Recorder>{}, &reg_};
};

TEST_F(Finder, ReportsProcessesByNameAndLinkWithTheirBindings) {
  Server& plain = Start(kFake, {"4", "6"});
  Server& linked = Start(kLink, {"4"});
  Start(kOther, {"4"});                 // another name: not looked at
  Server& silent = Start(kFake, {});    // listens nowhere
  testing::LogCapture logs;
  log::SetLevel(log::kDebug);
  auto f = NewFinder("FakeDB", {kFake, kLink});
  f->SetRegistrar(regPtr_);
  f->Discover(Agents, {{"query-capture", "off"}});

  // Four servers run, but one has a name that is not asked for and one has no bindings to report,
  // which leaves the plain and the linked one.
  ASSERT_EQ(reg_.hosts.size(), 2u) << logs.text();
  // In pid order: the plain server was started first.
  const Host a = reg_.hosts[0]->host;
  // The uuid depends only on the registrar's host id and the bindings text, so the same server
  // gets the same uuid in every round until its addresses change. The next line holds the helper
  // to the same rule.
  EXPECT_EQ(a.UUID, core::Md5Hex("4242/" + plain.bindings));
  EXPECT_EQ(a.UUID, HostUUID(4242, plain.bindings));
  EXPECT_EQ(a.Name, "web1");
  EXPECT_EQ(a.Type, "fakedb");
  EXPECT_EQ(a.Description, "FakeDB on web1 listening on " + plain.bindings);
  EXPECT_EQ(a.Options, (StringMap{{"query-capture", "off"}}));
  EXPECT_FALSE(a.Orphan);
  EXPECT_THAT(reg_.hosts[0]->agents, ElementsAre("ks-fakedb-metrics", "ks-fakedb-qan"));
  EXPECT_EQ(reg_.hosts[1]->host.Description, "FakeDB on web1 listening on " + linked.bindings);

  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("looking for new FakeDB servers"));
  EXPECT_THAT(text, HasSubstr(core::Sprintf("no bindings found for %s, pid %d", kFake, silent.proc->Pid())));
  EXPECT_THAT(text, HasSubstr(core::Sprintf("%s [FakeDB], pid %d scheduled for registration with uuid %s", kFake,
                                            plain.proc->Pid(), a.UUID)));
  EXPECT_THAT(text, HasSubstr("agent refused is not allowed"));
  EXPECT_THAT(text, HasSubstr("2 agent(s) registered for FakeDB host " + a.UUID + " (1 failed)"));

  // The next round: the same uuid, now known to the registrar.
  reg_.knownIDs[a.UUID] = 77;
  reg_.hosts.clear();
  f->Discover(Agents, {});
  ASSERT_EQ(reg_.hosts.size(), 2u);
  EXPECT_EQ(reg_.hosts[0]->host.UUID, a.UUID);
  EXPECT_THAT(logs.text(), HasSubstr(core::Sprintf("uuid %s (%s %d) is already known with id 77", a.UUID, kFake,
                                                   plain.proc->Pid())));
  // The agents are set up for a host that is already known too, not just at its first
  // registration.
  EXPECT_THAT(reg_.hosts[0]->agents, ElementsAre("ks-fakedb-metrics", "ks-fakedb-qan"));
}

TEST_F(Finder, SlotsValidatorsAndParentFilter) {
  Server& first = Start(kFake, {"4"});
  Server& second = Start(kFake, {"4"});
  struct Case {
    std::string name;
    int64_t slots;
    PpnameValidator ppname;
    CmdlineValidator cmdline;
    BindingsValidator bindings;
    size_t reported;
    std::string logged;
  } cases[] = {
      {"one slot", 1, {}, {}, {}, 1, "no slots available; aborting FakeDB discovery"},
      {"parent refused", -1, [](const std::string& parent) { return parent != "ks_discover_tests"; }, {}, {}, 0,
       "looking for new FakeDB servers"},
      {"parent kept", -1, [](const std::string& parent) { return parent == "ks_discover_tests"; }, {}, {}, 2,
       "looking for new FakeDB servers"},
      {"cmdline refused", -1, {}, [](const Names& args) { return args.size() < 2; }, {}, 0,
       core::Sprintf("cmdline rejected for %s [FakeDB], pid %d", kFake, first.proc->Pid())},
      {"bindings rejected", -1, {}, {},
       [](const std::string&) { return core::Result<std::string>{"", core::Error::New("not ours")}; }, 0,
       core::Sprintf("found %s, pid %d bound to %s < rejected: not ours", kFake, first.proc->Pid(), first.bindings)},
      {"bindings rewritten", -1, {}, {},
       [](const std::string&) { return core::Result<std::string>{"0.0.0.0:9042", {}}; }, 2,
       core::Sprintf("found %s, pid %d bound to %s -> 0.0.0.0:9042: <nil>", kFake, second.proc->Pid(),
                     second.bindings)},
  };
  for (const auto& tc : cases) {
    testing::LogCapture logs;
    log::SetLevel(log::kDebug);
    // The recorder counts its hosts against the slots, so hosts left from the case before would
    // use up this one's.
    reg_.hosts.clear();
    reg_.slots = tc.slots;
    auto f = NewFinder("FakeDB", {kFake}, tc.ppname, tc.cmdline, tc.bindings);
    f->SetRegistrar(regPtr_);
    f->Discover(Agents, {});
    EXPECT_EQ(reg_.hosts.size(), tc.reported) << tc.name << "\n" << logs.text();
    EXPECT_THAT(logs.text(), HasSubstr(tc.logged)) << tc.name;
    // Both servers get the same rewritten text and therefore the same uuid, yet two hosts are
    // expected: the finder does not merge them.
    if (tc.name == "bindings rewritten") {
      EXPECT_EQ(reg_.hosts[0]->host.UUID, HostUUID(4242, "0.0.0.0:9042"));
      EXPECT_EQ(reg_.hosts[0]->host.Description, "FakeDB on web1 listening on 0.0.0.0:9042");
    }
  }
}

// drv-<name>-use-ipv4 and -use-ipv6 choose the families whose listening addresses count.
TEST_F(Finder, AddressFamiliesFollowTheOptions) {
  Server& s = Start(kFake, {"4", "6"});
  const std::string v4 = "127.0.0.1:" + std::to_string(s.ports[0]), v6 = "[::1]:" + std::to_string(s.ports[1]);
  auto f = NewFinder("FakeDB", {kFake});
  f->SetRegistrar(regPtr_);
  // The options point at the finder's own switches. Writing through them below changes what this
  // same finder does at its next Discover, with no parsing of arguments; the finder must outlive
  // them.
  DriverOpts opts = f->Options();
  const struct {
    std::string ipv4, ipv6, bindings;  // "" no host
  } cases[] = {
      {"true", "true", s.bindings},
      {"false", "true", v6},
      {"true", "false", v4},
      {"false", "false", ""},
  };
  for (const auto& tc : cases) {
    *static_cast<bool*>(opts["use-ipv4"].VarPtr.ptr()) = tc.ipv4 == "true";
    *static_cast<bool*>(opts["use-ipv6"].VarPtr.ptr()) = tc.ipv6 == "true";
    reg_.hosts.clear();
    f->Discover(Agents, {});
    std::vector<std::string> mine;
    for (const auto& h : reg_.hosts) {
      if (h->host.Description.find(std::to_string(s.ports[0])) != std::string::npos ||
          h->host.Description.find(std::to_string(s.ports[1])) != std::string::npos) {
        mine.push_back(h->host.Description);
      }
    }
    if (tc.bindings.empty()) {
      EXPECT_TRUE(mine.empty()) << tc.ipv4 << "/" << tc.ipv6;
    } else {
      EXPECT_EQ(mine, std::vector<std::string>{"FakeDB on web1 listening on " + tc.bindings}) << tc.ipv4 << "/" << tc.ipv6;
    }
  }
}

// The finders of one round share one reading of the processes and of the listening sockets: a
// server started between two of them is seen by neither the second nor its sockets, and by the
// next round.
TEST_F(Finder, TheFindersOfARoundShareOneReading) {
  Server& first = Start(kFake, {"4"});
  auto one = NewFinder("FakeDB", {kFake}), two = NewFinder("FakeDB", {kFake});
  one->SetRegistrar(regPtr_);
  two->SetRegistrar(regPtr_);
  const Server* later = nullptr;
  // Wraps a function as a driver, so that the test can act between two finders within a single
  // round.
  struct Step : Driver {
    std::function<void()> fn;
    void Discover() override { fn(); }
  };
  auto a = std::make_shared<Step>(), b = std::make_shared<Step>();
  a->fn = [&] {
    one->Discover(Agents, {});
    // Started after the first finder is done but before the second driver runs, so only a fresh
    // reading could show it to the second.
    later = &Start(kFake, {"6"});
  };
  b->fn = [&] { two->Discover(Agents, {}); };
  Registry registry;
  registry.RegisterDriver("a", a, {}, {}, false);
  registry.RegisterDriver("b", b, {}, {}, false);
  // The finders report straight to regPtr_ and not through the registrars that RegisterDriver
  // returns, so the empty agent lists above do not restrict their agents.
  registry.SetRegistrar(regPtr_);
  auto mine = [&] {
    std::vector<std::string> out;
    for (const auto& h : reg_.hosts) {
      for (const Server* s : std::initializer_list<const Server*>{&first, later}) {
        if (s && h->host.Description == "FakeDB on web1 listening on " + s->bindings) out.push_back(s->bindings);
      }
    }
    return out;
  };
  ks::discover::Discover(registry);
  EXPECT_EQ(mine(), (std::vector<std::string>{first.bindings, first.bindings}));
  reg_.hosts.clear();
  // Without the start, or this round would add a third server and change the expected list.
  a->fn = [&] { one->Discover(Agents, {}); };
  ks::discover::Discover(registry);
  // Each finder reports both servers, one finder after the other: 2 x 2 = 4 entries.
  EXPECT_EQ(mine(), (std::vector<std::string>{first.bindings, later->bindings, first.bindings, later->bindings}));
}

TEST(FinderList, SplitsAtCommasAndRefusesEmpty) {
  List l(Names{"mysqld"});
  // A false error means success. The empty piece between the two commas is dropped, while blanks
  // around a name are kept, as the next Set shows.
  EXPECT_FALSE(l.Set("mysqld,,mysqld-nt"));
  EXPECT_THAT(l.names(), ElementsAre("mysqld", "mysqld-nt"));
  EXPECT_FALSE(l.Set(" a ,b"));
  EXPECT_THAT(l.names(), ElementsAre(" a ", "b"));
  EXPECT_EQ(l.String(), " a ,b");
  // A lone comma holds nothing but empty pieces and is refused like the empty text. A refused Set
  // leaves the earlier names in place.
  for (const std::string bad : {",", ""}) {
    core::Error err = l.Set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), "empty list");
    EXPECT_THAT(l.names(), ElementsAre(" a ", "b"));
  }
}

TEST(FinderList, OptionsAndEmptyNames) {
  auto f = NewFinder("MySQL", {"mysqld"});
  DriverOpts opts = f->Options();
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts["daemon"].Usage, "Comma-separated list of daemons to recognize as MySQL");
  EXPECT_EQ(opts["use-ipv4"].Usage, "Search for MySQL instances bound to IPv4 addresses");
  EXPECT_EQ(opts["use-ipv6"].Usage, "Search for MySQL instances bound to IPv6 addresses");
  for (const auto& [key, spec] : opts) EXPECT_TRUE(spec.Hidden) << key;
  EXPECT_THROW(NewFinder("MySQL", {}), core::Panic);
}

}  // namespace
}  // namespace ks::discover::procname

namespace ks::discover::procname {
namespace {

// A process of the round's listing that ends before a later finder of the round reaches it is
// skipped by that finder, which reports the others.
TEST_F(Finder, ProcessEndingAfterTheListingIsSkipped) {
  Server& gone = Start(kFake, {"4"});
  Server& stays = Start(kFake, {"4"});
  auto one = NewFinder("FakeDB", {kFake}), two = NewFinder("FakeDB", {kFake});
  one->SetRegistrar(regPtr_);
  two->SetRegistrar(regPtr_);
  struct Step : Driver {
    std::function<void()> fn;
    void Discover() override { fn(); }
  };
  auto a = std::make_shared<Step>(), b = std::make_shared<Step>();
  std::vector<std::string> first, second;
  // Empties the recorder as it reads it, so that each finder's hosts are collected apart.
  const auto uuids = [&] {
    std::vector<std::string> out;
    for (const auto& h : reg_.hosts) out.push_back(h->host.UUID);
    reg_.hosts.clear();
    return out;
  };
  a->fn = [&] {
    one->Discover(Agents, {});
    first = uuids();
    gone.proc->Kill(ps::kSigKill);
    // Until it is waited for, a killed child stays in the process table as a zombie. After this
    // its pid is gone, though the round's listing still names it.
    gone.proc->Wait();
  };
  b->fn = [&] {
    two->Discover(Agents, {});
    second = uuids();
  };
  Registry registry;
  registry.RegisterDriver("a", a, {}, {}, false);
  registry.RegisterDriver("b", b, {}, {}, false);
  registry.SetRegistrar(regPtr_);
  ks::discover::Discover(registry);
  EXPECT_EQ(first, (std::vector<std::string>{HostUUID(4242, gone.bindings), HostUUID(4242, stays.bindings)}));
  EXPECT_EQ(second, (std::vector<std::string>{HostUUID(4242, stays.bindings)}));
}


// The readings of a round that was called off read no further process: its listing names none and
// its sockets' reading gives a server that holds many descriptors no bindings.
TEST_F(Finder, AReadingCalledOffReadsNoFurtherProcess) {
  Server& s = Start(kFake, {"fds=16000", "4"});
  const tethra::ContextPtr stop = tethra::Context::New();
  // Cancelled before any reading starts, so the expected results do not hang on timing.
  stop->Cancel();
  const auto visited = [&](const tethra::ContextPtr& ctx) {
    int n = 0;
    ps::ProcessNames::Take(ctx).value->Visit(1, {kFake}, [&](ps::ListedProcess&) { return ++n > 0; });
    return n;
  };
  EXPECT_EQ(visited(nullptr), 1);
  EXPECT_EQ(visited(stop), 0);
  sys::ps::ListeningSockets live, calledOff(stop);
  // The uncancelled reading finds the socket behind all the held descriptors, which shows that the
  // empty result below comes from the cancelled context and not from the server.
  EXPECT_EQ(live.Of(static_cast<uint32_t>(s.proc->Pid()), kFake).String(), s.bindings);
  EXPECT_FALSE(calledOff.Of(static_cast<uint32_t>(s.proc->Pid()), kFake));
}

}  // namespace
}  // namespace ks::discover::procname
