// The program store against a real HTTPS download endpoint on loopback (the simulated API's
// server, scripted per path): installs, cache reuse, repair, bad downloads, and the replacement
// of an executable that is running.
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api-client/sim_api.h"
#include "core/clock.h"
#include "core/strings.h"
#include "provider/download/download.h"
#include "supervisor/program/support.h"
#include "tethra_http/http.h"
#include "tethra_http/netsetup.h"

extern char** environ;

namespace ks::supervisor::program::testing {
namespace {

namespace file = provider::file;
using apiclient::testing::Scripted;
using apiclient::testing::SimAPI;

class Endpoint : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto roots = std::make_shared<tethra::CertPool>();
    roots->AppendCertsFromPEM(SimAPI::caPEM());
    auto tls = std::make_shared<tethra::TLSConfig>();
    tls->rootCAs = roots;
    client_.transport = std::make_shared<tethra::Transport>(tethra::Transport::Options{.tls = tls});
    tethra::detail::SetDefaultClient(&client_);
    cfg_->cdnURI = "https://127.0.0.1:" + std::to_string(sim_.port()) + "/cdn/";
  }
  void TearDown() override { tethra::detail::SetDefaultClient(nullptr); }

  void Serve(const std::string& path, const std::string& body) { sim_.Script("GET /cdn/" + path, Scripted{.body = body}); }
  // The requests for releases so far.
  int Fetches() {
    int n = 0;
    for (const auto& r : sim_.Requests()) n += r.path.rfind("/cdn/", 0) == 0;
    return n;
  }

  SimAPI sim_;
  tethra::Client client_;
};

// The error begins with want; none when want is empty.
void ExpectErrorStart(const core::Error& err, const std::string& want) {
  if (want.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    EXPECT_EQ(err.message().rfind(want, 0), 0u) << (err ? err.message() : "no error");
  }
}

TEST_F(Endpoint, InstallsFromTheEndpointAndReusesTheCache) {
  Install(v1);
  Serve("a/2", v2);
  Serve("a/3", v3);
  auto p = Record();
  LogLines log;
  auto [told, err] = p->SetRelease("2.0.0", sum2, "a/2", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadText(Exe()), v2);
  EXPECT_EQ(Mode(Exe(), 0700), 0700u);
  EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{"ks-test-agent.exe"});
  EXPECT_TRUE(Entries(cfg_->downloadDir).empty());
  EXPECT_EQ(Fetches(), 1);
  const std::string from = " from " + cfg_->cdnURI + "a/2";
  for (const char* step : {"queue", "starting", "completed"}) {
    EXPECT_TRUE(log.Has(std::string("[INFO] ") + step + " download of ks-test-agent version 2.0.0" + from)) << step;
  }

  // Rolled back: the release stays in the cache, and the next install of it fetches nothing.
  auto ctl = std::make_shared<Recorder>();
  ctl->commit = false;
  EXPECT_TRUE(p->SetRelease("3.0.0", sum3, "a/3", ctl).err.Is(ErrInstallAborted));
  EXPECT_EQ(ReadText(Exe()), v2);
  EXPECT_EQ(Fetches(), 2);
  ASSERT_FALSE(p->SetRelease("3.0.0", sum3, "a/3", nullptr).err);
  EXPECT_EQ(ReadText(Exe()), v3);
  EXPECT_EQ(Fetches(), 2);
  EXPECT_TRUE(log.Has("using cached ks-test-agent version 3.0.0"));

  // Below VERBOSE the lines do not name the address.
  log::SetLevel(log::kInfo);
  Serve("a/1", v1);
  ASSERT_FALSE(p->SetRelease("1.0.0", sum1, "a/1", nullptr).err);
  EXPECT_TRUE(log.Has("[INFO] completed download of ks-test-agent version 1.0.0\n"));
}

TEST_F(Endpoint, RepairsFromTheEndpointWhenTheCacheIsGone) {
  Install(v2);
  Serve("a/2", v2);
  auto p = Record();
  ASSERT_FALSE(p->SetRelease("2.0.0", sum2, "a/2", nullptr).err);
  EXPECT_EQ(Fetches(), 0);
  fs::remove(Exe());
  std::lock_guard<std::mutex> lock(p->mu);
  ASSERT_FALSE(p->checkExe());
  EXPECT_EQ(Fetches(), 1);
  EXPECT_EQ(ReadText(Exe()), v2);
  EXPECT_EQ(Mode(Exe(), 0700), 0700u);
  EXPECT_TRUE(Entries(cfg_->downloadDir).empty());
}

TEST_F(Endpoint, BadDownloadsLeaveNothingBehind) {
  Install(v1);
  auto p = Record();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  std::string emptyBlocks = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  for (int i = 0; i < 1 << 20; ++i) emptyBlocks += std::string("\0\0\0\xff\xff", 5);
  struct Case {
    std::string what;
    Scripted answer;
    std::string want;
    bool held = false;  // not fetched again at once
  } cases[] = {
      {"missing", {.status = 404, .body = "no such release"},
       "error downloading ks-test-agent: got status 404 for uri " + cfg_->cdnURI + "a/2/0"},
      {"wrong bytes", {.body = v3}, "bad signature for ks-test-agent: " + sum3 + " wanted: " + sum2},
      {"cut short", {.raw = head + "Content-Length: 1000\r\n\r\n" + v2}, "error downloading ks-test-agent: unexpected EOF"},
      {"longer than stated", {.raw = head + "Content-Length: 7\r\n\r\n" + v2},
       "bad signature for ks-test-agent: " + core::Md5Hex(v2.substr(0, 7)) + " wanted: " + sum2},
      {"dropped", {.drop = true}, "error downloading ks-test-agent: "},
      {"no answer", {.body = v2, .delay = std::chrono::milliseconds(1500)}, "error downloading ks-test-agent: "},
      {"stalled body", {.raw = head + "Content-Length: 1000\r\n\r\n" + v2, .holdFor = std::chrono::milliseconds(1500)},
       "error downloading ks-test-agent: "},
      {"gzip of empty blocks without end", {.raw = head + "Content-Encoding: gzip\r\n\r\n" + emptyBlocks},
       "error downloading ks-test-agent: gzip: ", true},
  };
  // A stall is given up after a short time-out here rather than the 600 seconds of a real one.
  core::Hook<core::Result<file::Downloaded>(const std::string&, const std::string&, const std::string&,
                                            file::ByteSink)>::Override quick(
      file::DownloadFile, [](const std::string& u, const std::string& dir, const std::string& pattern, file::ByteSink sink) {
        return file::download(u, dir, pattern, sink, [](const std::string& at, core::Duration) {
          return file::httpGet(at, std::chrono::milliseconds(500));
        });
      });
  // Each case at a path of its own: a release that failed verification is held back.
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = "a/2/" + std::to_string(i++);
    sim_.Script("GET /cdn/" + path, c.answer);
    auto [told, err] = p->SetRelease("2.0.0", sum2, path, nullptr);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.what << ": " << err.message();
    EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{"ks-test-agent.exe"}) << c.what;
    EXPECT_EQ(ReadText(Exe()), v1) << c.what;
    EXPECT_TRUE(Entries(cfg_->downloadDir).empty()) << c.what << ": no temporary file, nothing cached";
    EXPECT_EQ(p->Sum(), sum1);
    if (c.held) EXPECT_TRUE(p->SetRelease("2.0.0", sum2, path, nullptr).err.Is(ErrReleaseHeld)) << c.what;
  }
  EXPECT_EQ(Fetches(), static_cast<int>(std::size(cases)));
}

TEST_F(Endpoint, AReleaseThatFailsVerificationIsHeldBackForAGrowingTime) {
  Install(v1);
  auto p = Record();
  core::FakeClock clock;
  core::ScopedClock scoped(clock);
  LogLines log;
  Serve("a/2", v3);  // not the bytes of the release
  struct Step {
    int advance;  // seconds, first
    const char* path;
    int fetches;       // in all, after the step
    std::string want;  // the start of SetRelease's error; "" for none
  } steps[] = {
      {0, "a/2", 1, "bad signature for ks-test-agent: " + sum3},
      {9, "a/2", 1, "not downloading ks-test-agent version 2.0.0 again for 1s: its download failed verification 1 time(s)"},
      {1, "a/2", 2, "bad signature for ks-test-agent: "},
      {19, "a/2", 2, "not downloading ks-test-agent version 2.0.0 again for 1s: its download failed verification 2 time(s)"},
      {1, "a/2", 3, "bad signature for ks-test-agent: "},
      {0, "a/2-fixed", 4, ""},  // another entry in the list: fetched at once
  };
  Serve("a/2-fixed", v2);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    clock.Advance(std::chrono::seconds(s.advance));
    auto [told, err] = p->SetRelease("2.0.0", sum2, s.path, nullptr);
    EXPECT_EQ(Fetches(), s.fetches);
    ExpectErrorStart(err, s.want);
    EXPECT_EQ(err.Is(ErrReleaseHeld), s.fetches == 1 ? s.advance > 0 : s.want.rfind("not", 0) == 0);
  }
  EXPECT_EQ(ReadText(Exe()), v2);
  for (const char* step : {"1 time(s); not downloaded again for 10s", "2 time(s); not downloaded again for 20s",
                           "3 time(s); not downloaded again for 40s"}) {
    const std::string line = std::string("download of ks-test-agent version 2.0.0 failed verification ") + step;
    EXPECT_TRUE(log.Has(line)) << line;
    EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << "once a step";
  }

  // The hold grows to an hour and no further.
  Serve("a/3", v1);
  for (int i = 0; i < 10; ++i) {
    p->SetRelease("3.0.0", sum3, "a/3", nullptr);
    clock.Advance(std::chrono::hours(1));
  }
  EXPECT_TRUE(log.Has("failed verification 10 time(s); not downloaded again for 1h0m0s"));
}

// A release whose bytes come but cannot be written (here a limit on the size of a file this
// process may write, with SIGXFSZ ignored: the write fails as on a full disk) is held back as one
// that fails verification, and installed once it can be written after the hold.
TEST_F(Endpoint, AReleaseThatCannotBeWrittenIsHeldBack) {
  Install(v1);
  auto p = Record();
  core::FakeClock clock;
  core::ScopedClock scoped(clock);
  LogLines log;
  const std::string big(64 * 1024, 'x'), sumBig = core::Md5Hex(big);
  Serve("a/big", big);
  struct Step {
    int advance;    // seconds, first
    bool room;      // whether the file may be written whole
    int fetches;    // in all, after the step
    std::string want;  // the start of SetRelease's error; "" for none
  } steps[] = {
      {0, false, 1, "error downloading ks-test-agent: write "},
      {9, false, 1, "not downloading ks-test-agent version 2.0.0 again for 1s: its download could not be written 1 time(s)"},
      {1, false, 2, "error downloading ks-test-agent: write "},
      {19, true, 2, "not downloading ks-test-agent version 2.0.0 again for 1s: its download could not be written 2 time(s)"},
      {1, true, 3, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    clock.Advance(std::chrono::seconds(s.advance));
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 1000;
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    if (!s.room) {
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    auto [told, err] = p->SetRelease("2.0.0", sumBig, "a/big", nullptr);
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_EQ(Fetches(), s.fetches);
    ExpectErrorStart(err, s.want);
    EXPECT_EQ(err.Is(ErrReleaseHeld), s.want.rfind("not", 0) == 0);
    EXPECT_TRUE(Entries(cfg_->downloadDir).empty()) << "no partial download left";
  }
  EXPECT_EQ(ReadText(Exe()), big);
  for (const char* step : {"1 time(s); not downloaded again for 10s", "2 time(s); not downloaded again for 20s"}) {
    const std::string line = std::string("[WARN] download of ks-test-agent version 2.0.0 could not be written ") + step;
    EXPECT_EQ(log.Count(line), 1u) << line;
  }
}

TEST_F(Endpoint, TheRunningExecutableIsReplacedWhileItRuns) {
  // The supervisor's own record: its executable is the process that installs the update.
  const std::string sleeper = ReadText("/bin/sleep"), truth = ReadText("/bin/true");
  ASSERT_FALSE(sleeper.empty());
  ASSERT_FALSE(truth.empty());
  Install(sleeper);
  Serve("ks/true", truth);
  auto p = Record();
  const std::string exe = Exe();
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  // Until the child has executed the file, it is not yet the running executable.
  for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string() != exe; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), exe);

  auto [told, err] = p->SetRelease("2.0.0", core::Md5Hex(truth), "ks/true", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadText(exe), truth);
  EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{"ks-test-agent.exe"});
  EXPECT_EQ(::kill(pid, 0), 0) << "the old release runs on";
  EXPECT_TRUE(core::HasSuffix(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), " (deleted)"))
      << "it runs the previous file, which the commit removed";
  EXPECT_EQ(std::system(exe.c_str()), 0) << "the new release starts";
}

}  // namespace
}  // namespace ks::supervisor::program::testing
