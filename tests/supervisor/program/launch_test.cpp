// The launch half of a program record: the release that must be set, the executable check before
// every start (a damaged file repaired from the cache first), and the exact start of the agent.
#include "supervisor/program/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "checksum/checksum.h"
#include "provider/file/file.h"
#include "supervisor/doubles.h"
#include "supervisor/fake_agent.h"
#include "tethra/context.h"

namespace ks::supervisor::program {
namespace {

namespace fs = std::filesystem;
using namespace ks::supervisor::testing;
using ::testing::ElementsAre;

// Counts the starts asked for, starting nothing.
template <class Count>
auto countStarts(Count& starts) {
  return core::Hook<core::Result<std::shared_ptr<process::Process>>(
      const std::string&, const std::vector<std::string>&, const process::ProcAttr&)>::Override(
      process::StartProcessFunc, [&starts](const std::string&, const std::vector<std::string>&, const process::ProcAttr&) {
        ++starts;
        return core::Result<std::shared_ptr<process::Process>>{};
      });
}

// A start of an installed release under ctx's cancel signal, counting its executable checks.
core::Result<std::shared_ptr<process::Process>> countedStart(std::mutex& mu, const tethra::ContextPtr& ctx,
                                                             std::atomic<int>& checks) {
  tethra::CancelScope scope(ctx);
  return launch(
      mu, [] { return Release{"/opt/ks/ks-fake.exe", "ab", "1.0.0"}; },
      [&] {
        ++checks;
        return core::Error();
      },
      {}, nullptr);
}

// Without an installed release nothing starts; an installed one starts although the agent list
// has not named its version yet (its update to a listed release may be under way or failing).
TEST(Launch, WithoutAnInstalledReleaseStartsNothing) {
  struct Case {
    std::string sum, version;
    bool starts;
  } cases[] = {{"", "1.0.0", false}, {"", "", false}, {"0123", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sum + "/" + c.version);
    std::mutex mu;
    int checks = 0;
    int starts = 0;
    const auto noStart = countStarts(starts);
    auto [p, err] = launch(
        mu, [&] { return Release{"/opt/ks/ks-fake.exe", c.sum, c.version}; },
        [&] {
          ++checks;
          return core::Error();
        },
        {}, nullptr);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(checks, c.starts ? 1 : 0);
    EXPECT_EQ(starts, c.starts ? 1 : 0);
    if (c.starts) continue;
    EXPECT_TRUE(err.Is(errMissingRelease));
    EXPECT_EQ(err.message(), "version and/or checksum missing");
  }
}

TEST(Launch, CheckErrorIsReturnedUnchangedAndNothingStarts) {
  std::mutex mu;
  const core::Error bad = core::Error::New("error downloading ks-fake: got status 404 for uri x");
  int starts = 0;
  const auto noStart = countStarts(starts);
  auto [p, err] = launch(
      mu, [] { return Release{"/opt/ks/ks-fake.exe", "ab", "1.0.0"}; }, [&] { return bad; }, {}, nullptr);
  EXPECT_EQ(err, bad);
  EXPECT_EQ(starts, 0);
}

// Starts called off while they wait for the program lock (all of a program's instances removed at
// once) end as soon as they hold it, without a check or a start; one called off before it asked
// does not wait at all.
TEST(Launch, AStartCalledOffWhileItWaitsForTheProgramLockStartsNothing) {
  std::mutex mu;
  std::atomic<int> checks{0}, starts{0};
  const auto noStart = countStarts(starts);
  const auto start = [&](const tethra::ContextPtr& ctx) { return countedStart(mu, ctx, checks); };
  std::vector<tethra::ContextPtr> ctxs;
  std::vector<std::thread> waiting;
  std::vector<core::Error> errs(8);
  {
    std::unique_lock<std::mutex> held(mu);  // a start or an install under way
    for (size_t i = 0; i < errs.size(); ++i) {
      ctxs.push_back(tethra::Context::New());
      waiting.emplace_back([&, i, ctx = ctxs.back()] { errs[i] = start(ctx).err; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& ctx : ctxs) ctx->Cancel();
  }
  for (std::thread& t : waiting) t.join();
  for (const core::Error& err : errs) EXPECT_TRUE(err.Is(tethra::ErrCanceled)) << err.message();
  auto before = tethra::Context::New();
  before->Cancel();
  std::unique_lock<std::mutex> held(mu);  // not waited for
  EXPECT_TRUE(start(before).err.Is(tethra::ErrCanceled));
  EXPECT_EQ(checks.load(), 0);
  EXPECT_EQ(starts.load(), 0);
}

// A start called off while its executable is checked (the hash of a large file) starts nothing.
TEST(Launch, AStartCalledOffDuringTheCheckStartsNothing) {
  std::mutex mu;
  int starts = 0;
  const auto noStart = countStarts(starts);
  const tethra::ContextPtr ctx = tethra::Context::New();
  tethra::CancelScope scope(ctx);
  auto [p, err] = launch(
      mu, [] { return Release{"/opt/ks/ks-fake.exe", "ab", "1.0.0"}; },
      [&] {
        ctx->Cancel();
        return core::Error();
      },
      {}, nullptr);
  EXPECT_TRUE(err.Is(tethra::ErrCanceled)) << err.message();
  EXPECT_EQ(starts, 0);
}

// While starts are held, a start waits before its executable starts; one called off meanwhile
// starts nothing once the hold ends, and one not called off starts then. A hold never waits for a
// start already under way (one that hangs in its exec).
TEST(Launch, NoStartBeginsWhileStartsAreHeld) {
  std::mutex mu1, mu2;  // two programs
  std::atomic<int> checks{0}, starts{0};
  const auto noStart = countStarts(starts);
  const auto start = [&](std::mutex& mu, const tethra::ContextPtr& ctx) { return countedStart(mu, ctx, checks); };
  const tethra::ContextPtr removed = tethra::Context::New(), kept = tethra::Context::New();
  core::Error removedErr, keptErr;
  std::thread a, b;
  {
    StartsHeld held;
    a = std::thread([&] { removedErr = start(mu1, removed).err; });
    b = std::thread([&] { keptErr = start(mu2, kept).err; });
    EXPECT_TRUE(Eventually([&] { return checks.load() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(starts.load(), 0);
    removed->Cancel();
  }
  a.join();
  b.join();
  EXPECT_TRUE(removedErr.Is(tethra::ErrCanceled)) << removedErr.message();
  EXPECT_FALSE(keptErr) << keptErr.message();
  EXPECT_EQ(starts.load(), 1);
}

TEST(Launch, AHoldDoesNotWaitForAStartUnderWay) {
  core::Latch inStart, letGo;
  const auto hung = core::Hook<core::Result<std::shared_ptr<process::Process>>(
      const std::string&, const std::vector<std::string>&, const process::ProcAttr&)>::Override(
      process::StartProcessFunc, [&](const std::string&, const std::vector<std::string>&, const process::ProcAttr&) {
        inStart.Close();
        letGo.Wait();
        return core::Result<std::shared_ptr<process::Process>>{};
      });
  std::mutex mu;
  std::atomic<int> checks{0};
  std::thread starting([&] { countedStart(mu, tethra::Context::New(), checks); });
  ASSERT_TRUE(inStart.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  std::atomic<bool> held{false};
  std::thread holder([&] {
    StartsHeld hold;
    held = true;
  });
  EXPECT_TRUE(Eventually([&] { return held.load(); }));
  letGo.Close();
  holder.join();
  starting.join();
}

// An executable that no longer matches its checksum is replaced from the cache before the start,
// at every start: the agent that runs is the repaired file.
TEST(Launch, DamagedExecutableIsRepairedFromTheCacheBeforeEachStart) {
  TempDir d;
  FakeAgent a(d);
  a.Control("exit 0\n");
  fs::create_directories(d / "install");
  fs::create_directories(d / "cache");
  const std::string exe = d / "install/ks-fake.exe";
  const std::string cached = d / "cache/ks-fake.0123ab";
  fs::copy_file(FakeAgentExe(), cached);
  fs::copy_file(FakeAgentExe(), exe);
  checksum::md5Hash md5;
  auto h = md5.NewHash();
  const std::string sum = checksum::Text(provider::file::SumFile(exe, *h).value);

  TestProgram prg(exe);
  prg.sum = sum;
  int repairs = 0;
  // The record's check as the store makes it: hash afresh, repair from the cache on a mismatch.
  prg.checkExe = [&] {
    auto fresh = md5.NewHash();
    auto [got, err] = provider::file::SumFile(exe, *fresh);
    if (!err && checksum::Text(got) == sum) return core::Error();
    ++repairs;
    return provider::file::CopyFile(cached, exe);
  };
  FakeAgent::Env agentEnv(a);
  for (int i = 0; i < 2; ++i) {
    WriteFile(exe, "damaged\n");
    auto [p, err] = prg.Run({"--host-id=1"}, env::ReadOsEnv(), nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(p->Wait().value->String(), "exit status 0");
  }
  EXPECT_EQ(repairs, 2);
  EXPECT_EQ(a.Read().starts.size(), 2u);
}

TEST(StartExe, CommandLineDirectoryEnvironmentAndFiles) {
  TempDir d;
  FakeAgent a(d);
  a.Control("exit 0\n");
  fs::create_directories(d / "install");
  const std::string exe = d / "install/ks-fake.exe";
  fs::copy_file(FakeAgentExe(), exe);
  auto e = env::ReadEnv({"KS_FAKE_AGENT_REPORT=" + a.report, "KS_FAKE_AGENT_CONTROL=" + a.control,
                         "__KS_SUPERVISOR=other", "KS_LOCK_DIR=/l"});
  auto [p, err] = startExe(exe, {"--host-id=42", "--config-file=/a.conf"}, e);
  ASSERT_FALSE(err) << err.message();
  p->Wait();
  AgentReport r = a.Read();
  ASSERT_EQ(r.starts.size(), 1u);
  EXPECT_THAT(r.starts[0].args, ElementsAre(exe, "--host-id=42", "--config-file=/a.conf"));
  EXPECT_TRUE(fs::equivalent(r.starts[0].cwd, d / "install"));
  EXPECT_EQ(r.starts[0].env.at("__KS_SUPERVISOR"), "streams:0");
  EXPECT_EQ(r.starts[0].env.at("KS_LOCK_DIR"), "/l");
  EXPECT_EQ(withoutSystemVariables(r.starts[0].env).size(), 4u);
  EXPECT_EQ(r.starts[0].fds.size(), 3u);
}

}  // namespace
}  // namespace ks::supervisor::program
