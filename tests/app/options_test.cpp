// The program's option table: defaults, marks, every accessor against its option, the poll-interval
// holds, the cached panic-restart options and the masked proxy password.
#include "app/config/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "child.h"
#include "core/clock.h"
#include "core/strconv.h"
#include "discover/service/registry.h"
#include "sturdily/sturdily.h"

namespace ks::app::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Args = std::vector<std::string>;

// Options read from exactly these arguments and environment entries, with `drivers`.
core::Result<std::shared_ptr<AppOptions>> Read(Args args, Args env = {}, discover::Registry* drivers = nullptr) {
  discover::Registry none;
  args.insert(args.begin(), "ks-steward");
  core::Hook<Args()>::Override a(::ks::config::argsFunc, [args] { return args; });
  core::Hook<Args()>::Override e(::ks::config::environFunc, [env] { return env; });
  return Options(drivers ? *drivers : none);
}

std::string D(core::Duration d) { return core::FormatDuration(d); }
std::string B(bool b) { return b ? "true" : "false"; }
std::string I(long long v) { return std::to_string(v); }

// Every option of the program: its default text, hidden mark, a value to give it, and the
// accessor that must return it.
struct Row {
  std::string name, def;
  bool hidden;
  std::string given;
  std::function<std::string(const AppOptions&)> read;
};

const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      {"agent-install-dir", "/usr/local/bin/", false, "/opt/bin/", [](auto& o) { return o.AgentInstallDir(); }},
      {"all-known-agents", "false", true, "true", [](auto& o) { return B(o.AllKnownAgents()); }},
      {"all-known-drivers", "false", true, "true", [](auto& o) { return B(o.AllKnownDrivers()); }},
      {"api-token", "", false, "tok", [](auto& o) { return o.APIToken(); }},
      {"api-uri", "https://api.kestrine.com/api", false, "https://a.test/api", [](auto& o) { return o.APIURI(); }},
      {"bin-set", "", true, "static", [](auto& o) { return o.BinSet(); }},
      {"build-version", "false", true, "true", [](auto& o) { return B(o.BuildVersion()); }},
      {"cdn-uri", "https://cdn.kestrine.com/", false, "https://c.test/", [](auto& o) { return o.CDNURI(); }},
      {"checkin-interval", "1m0s", true, "2m0s", [](auto& o) { return D(o.CheckinInterval()); }},
      {"config-file", "/etc/kestrine/ks-steward.conf,/etc/kestrine/global.conf", false, "", nullptr},
      {"config-poll-interval", "15s", true, "16s", [](auto& o) { return D(o.ConfigPollInterval().Configured); }},
      // No hold is in force: the held interval is read through the registration hold below.
      {"config-poll-interval-hold", "5s", true, "6s", nullptr},
      {"discover-containers", "true", true, "false", [](auto& o) { return B(o.DiscoverContainers()); }},
      {"download-dir", "/tmp/kestrine/download", false, "/d", [](auto& o) { return o.DownloadDir(); }},
      {"fetch-config", "true", true, "false", [](auto& o) { return B(o.FetchConfig()); }},
      {"forbid-restarts", "false", true, "true", [](auto& o) { return B(o.ForbidRestarts()); }},
      {"h", "false", true, "", nullptr},
      {"health-check", "true", true, "false", [](auto& o) { return B(o.HealthCheck()); }},
      {"help", "false", false, "", nullptr},
      {"help-json", "false", false, "", nullptr},
      {"help-secret", "false", true, "true", [](auto& o) { return B(o.HelpSecret()); }},
      {"host-discovery-interval", "10m0s", true, "11m0s", [](auto& o) { return D(o.HostDiscoveryInterval()); }},
      {"host-discovery-limit", "-1", false, "12", [](auto& o) { return I(o.HostDiscoveryLimit()); }},
      {"hostname", "", true, "web1", [](auto& o) { return o.Hostname(); }},
      {"install-id", "0", true, "13", [](auto& o) { return I(o.InstallID()); }},
      {"license", "false", true, "true", [](auto& o) { return B(o.License()); }},
      {"lock-dir", "/var/lock/kestrine", false, "/l", [](auto& o) { return o.LockDir(); }},
      {"lock-poll-interval", "1000", true, "18446744073709551615",
       [](auto& o) { return std::to_string(o.LockPollInterval()); }},
      {"log-dir", "/var/log/kestrine", false, "/g", [](auto& o) { return o.LogDir(); }},
      {"log-level", "4", false, "6", [](auto& o) { return I(o.LogLevel()); }},
      {"log-max-backups", "5", false, "14", [](auto& o) { return I(o.LogMaxBackups()); }},
      {"log-max-size", "50", false, "9000000000", [](auto& o) { return I(o.LogMaxSize()); }},
      {"log-type", "file", false, "stderr", [](auto& o) { return o.LogType(); }},
      {"lookup-retry-interval", "10s", false, "17s", [](auto& o) { return D(o.LookupRetryInterval()); }},
      {"max-rss-aggregator", "0", true, "1", nullptr},
      {"max-rss-mysql-metrics", "0", true, "2", nullptr},
      {"max-rss-mysql-query", "0", true, "3", nullptr},
      {"max-rss-os-metrics", "0", true, "4", nullptr},
      {"max-rss-steward", "0", true, "512", nullptr},
      {"no-upgrades", "false", true, "true", [](auto& o) { return B(o.NoUpgrades()); }},
      {"override-os-certs", "false", true, "true", [](auto& o) { return B(o.OverrideOsCerts()); }},
      {"palisor", "", true, "https://p.test:1237", [](auto& o) { return o.PalisorURI(); }},
      {"parameter-store-prefix", "", false, "", nullptr},
      {"pid-dir", "/var/run", false, "/p", [](auto& o) { return o.PidDir(); }},
      {"profiling", "", true, "cpu/30s", [](auto& o) { return o.Profiling(); }},
      {"proxy-uri", "", false, "socks5://h:1080", [](auto& o) { return o.ProxyURI(); }},
      {"register-retry-interval", "1m0s", false, "1m1s", [](auto& o) { return D(o.RegisterRetryInterval()); }},
      {"restart-wait-interval", "15s", true, "18s", [](auto& o) { return D(o.RestartWaitInterval()); }},
      {"robust-rate", "1", true, "2.5", [](auto& o) { return core::FormatFloat(o.RobustnessRate()); }},
      {"robust-timeout", "5s", true, "19s", [](auto& o) { return D(o.RobustnessTimeout()); }},
      {"self-delete", "false", true, "true", [](auto& o) { return B(o.SelfDelete()); }},
      {"self-test", "false", true, "true", [](auto& o) { return B(o.SelfTest()); }},
      {"silent", "false", false, "true", [](auto& o) { return B(o.Silent()); }},
      {"skip-certs", "false", true, "true", [](auto& o) { return B(o.SkipCerts()); }},
      {"startup-network-retries", "0", true, "3", [](auto& o) { return I(o.StartupNetworkRetries()); }},
      {"startup-network-retry-interval", "0s", true, "5s",
       [](auto& o) { return D(o.StartupNetworkRetryInterval()); }},
      {"version", "false", false, "", nullptr},
  };
  return rows;
}

TEST(Options, DefaultsAreTheTable) {
  auto [opts, err] = Read({});
  ASSERT_FALSE(err) << err.message();
  const ::ks::config::CurrentOptions current = opts->CurrentConfig();
  ASSERT_EQ(current.size(), Table().size());
  auto defaults = Defaults();
  for (const auto& row : Table()) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(current.contains(row.name));
    EXPECT_EQ(current.at(row.name).Value, row.def);
    EXPECT_EQ(current.at(row.name).Source, "");
    EXPECT_EQ(current.at(row.name).Sensitive, row.name == "api-token");
    if (row.read) {
      EXPECT_EQ(row.read(*opts), row.def);
      EXPECT_EQ(row.read(*defaults), row.def);
    }
  }
  for (const AppOptions* o : {opts.get(), defaults.get()}) {
    EXPECT_EQ(o->AppName(), "ks-steward");
    EXPECT_EQ(o->Version(), "1.7.919");
    EXPECT_EQ(o->ConfigFiles(), "/etc/kestrine/ks-steward.conf,/etc/kestrine/global.conf");
    EXPECT_TRUE(o->Foreground());
  }
}

// Standard output of f, run in a child process.
std::string StdoutOf(const std::function<void()>& f) {
  // The test legs run this program at the same time, each in its own build folder, with one
  // temporary folder: the name is the working folder's (the death test's child runs in it too).
  const std::string leg = std::to_string(std::hash<std::string>{}(std::filesystem::current_path().string()));
  const auto path = std::filesystem::path(::testing::TempDir()) / ("ks_app_usage-" + leg + ".txt");
  EXPECT_EXIT(
      {
        if (!std::freopen(path.string().c_str(), "wb", stdout)) std::abort();
        f();
        std::fflush(stdout);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(path);
  return testing::LineText(std::move(text));
}

TEST(Options, HiddenOptionsAreLeftOutOfThePlainUsage) {
  auto [opts, err] = Read({"--api-token=zq9x"});
  ASSERT_FALSE(err);
  const std::string plain = StdoutOf([o = opts] { o->Usage(false); });
  const std::string all = StdoutOf([o = opts] { o->Usage(true); });
  for (const auto& row : Table()) {
    SCOPED_TRACE(row.name);
    const std::string head = "\n  -" + row.name + "=" + core::Quote(row.def);
    EXPECT_EQ(plain.find(head) == std::string::npos, row.hidden);
    EXPECT_NE(all.find(head), std::string::npos);
  }
  EXPECT_NE(plain.find("\n  -api-token                   \"<sensitive>\"\n"), std::string::npos) << plain;
  EXPECT_EQ(all.find("zq9x"), std::string::npos);
}

TEST(Options, EveryAccessorReadsItsOption) {
  Args args;
  for (const auto& row : Table()) {
    if (!row.given.empty()) args.push_back("--" + row.name + "=" + row.given);
  }
  auto [opts, err] = Read(args);
  ASSERT_FALSE(err) << err.message();
  for (const auto& row : Table()) {
    SCOPED_TRACE(row.name);
    if (row.read) {
      EXPECT_EQ(row.read(*opts), row.given);
    }
    if (!row.given.empty()) {
      EXPECT_EQ(opts->CurrentConfig().at(row.name).Source, "cmdline");
    }
  }
  EXPECT_EQ(opts->LogLevel(), log::kDebug);
  EXPECT_TRUE(opts->Foreground());
}

TEST(Options, SourcesAndErrors) {
  // The environment spells options under KS_; the command line wins over it.
  auto [env, envErr] = Read({"--log-level=2"}, {"KS_LOG_LEVEL=6", "KS_API_TOKEN=t", "KS_MAX_RSS_STEWARD=512"});
  ASSERT_FALSE(envErr);
  EXPECT_EQ(env->LogLevel(), log::kError);
  EXPECT_EQ(env->APIToken(), "t");
  EXPECT_EQ(env->CurrentConfig().at("api-token").Source, "environ");

  // Options from the API never override an earlier source.
  env->SetMultipleWithSource("api", {{"log-level", "5"}, {"hostname", "web2"}, {"no-such-option", "1"}});
  EXPECT_EQ(env->LogLevel(), log::kError);
  EXPECT_EQ(env->Hostname(), "web2");
  EXPECT_EQ(env->CurrentConfig().at("hostname").Source, "api");

  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--foreground"}, "flag provided but not defined: -foreground"},
      {{"--host-discovery-interval=soon"}, "invalid value \"soon\" for flag -host-discovery-interval: time: invalid duration \"soon\""},
  };
  for (const auto& tc : cases) {
    auto [none, err] = Read(tc.args);
    EXPECT_FALSE(none);
    EXPECT_EQ(err.message(), tc.err);
  }
}

TEST(Options, DriverOptionsJoinTheTable) {
  discover::Registry drivers;
  struct Nop : discover::Driver {
    void Discover() override {}
  };
  std::string region = "eu-west-1", secret;
  drivers.RegisterDriver("alpha", std::make_shared<Nop>(), {"ks-alpha"},
                         {{"secret", {"Alpha secret", &secret, false, true}}}, false);
  drivers.RegisterDriver("beta", std::make_shared<Nop>(), {"ks-beta"}, {{"region", {"Beta region", &region}}}, true);
  auto [opts, err] = Read({"--use-drv-beta", "--drv-alpha-secret=x"}, {"KS_DRV_BETA_REGION=us-east-2"}, &drivers);
  ASSERT_FALSE(err) << err.message();
  auto current = opts->CurrentConfig();
  EXPECT_EQ(current.size(), Table().size() + 4);
  EXPECT_EQ(current.at("use-drv-alpha").Value, "true");
  EXPECT_EQ(current.at("use-drv-beta").Value, "true");
  EXPECT_TRUE(current.at("drv-alpha-secret").Sensitive);
  EXPECT_EQ(region, "us-east-2");
  EXPECT_EQ(secret, "x");
  EXPECT_TRUE(drivers.Enabled("beta"));
}

TEST(Options, ProxyPasswordIsMaskedInTheReport) {
  auto [opts, err] = Read({"--proxy-uri=socks5://user:secret@proxy:1080", "--api-uri=https://u:pw@a.test/api"});
  ASSERT_FALSE(err);
  auto current = opts->CurrentConfig();
  EXPECT_EQ(current.at("proxy-uri").Value, "socks5://user:xxxxx@proxy:1080");
  EXPECT_EQ(current.at("api-uri").Value, "https://u:xxxxx@a.test/api");
  // The program itself still connects with the real address.
  EXPECT_EQ(opts->ProxyURI(), "socks5://user:secret@proxy:1080");
}

class PollInterval : public ::testing::Test {
 protected:
  core::FakeClock clock;
  core::ScopedClock scoped{clock};
  std::shared_ptr<AppOptions> opts = Defaults();

  std::pair<core::Duration, core::Duration> Now() {
    auto p = opts->ConfigPollInterval();
    return {p.Configured, p.InForce};
  }
};

TEST_F(PollInterval, HoldsFromTheRegistrationAndTheAPI) {
  using P = std::pair<core::Duration, core::Duration>;
  EXPECT_EQ(Now(), (P{seconds(15), seconds(15)}));

  opts->EnforceRegistrationHold();
  EXPECT_EQ(Now(), (P{seconds(15), seconds(5)}));
  clock.Advance(seconds(60) - std::chrono::nanoseconds(1));
  EXPECT_EQ(Now(), (P{seconds(15), seconds(5)}));
  // The hold ends strictly at its end.
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(Now(), (P{seconds(15), seconds(15)}));

  // A hold from the API wins, with or without the registration hold.
  opts->SetConfigPollIntervalHold(seconds(30));
  EXPECT_EQ(Now(), (P{seconds(15), seconds(30)}));
  opts->EnforceRegistrationHold();
  EXPECT_EQ(Now(), (P{seconds(15), seconds(30)}));
  opts->SetConfigPollIntervalHold(seconds(0));
  EXPECT_EQ(Now(), (P{seconds(15), seconds(5)}));
  opts->SetConfigPollIntervalHold(seconds(-30));
  EXPECT_EQ(Now(), (P{seconds(15), seconds(5)}));
  clock.Advance(seconds(60));
  EXPECT_EQ(Now(), (P{seconds(15), seconds(15)}));
}

TEST(Options, RunTimeValuesAreSafeAcrossThreads) {
  auto [opts, err] = Read({"--robust-timeout=7s"});
  ASSERT_FALSE(err);
  SupervisorConfig& supervisor = *opts;
  CheckinConfig& checkin = *opts;
  DiscoverConfig& discover = *opts;

  const sturdily::RunOptions* seen[2] = {};
  std::thread writer([&] {
    seen[0] = &checkin.SturdilyRunOpts();
    for (int i = 1; i <= 2000; ++i) supervisor.SetConfigPollIntervalHold(seconds(i % 2 ? 30 : 0));
  });
  std::thread reader([&] {
    seen[1] = &discover.SturdilyRunOpts();
    for (int i = 0; i < 2000; ++i) {
      auto in = supervisor.ConfigPollInterval().InForce;
      if (in != seconds(30) && in != seconds(15)) ADD_FAILURE() << core::FormatDuration(in);
    }
  });
  writer.join();
  reader.join();

  // One record for every caller, built from the options as they were at the first call.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &opts->SturdilyRunOpts());
  opts->SetMultipleWithSource("api", {{"robust-rate", "9"}});
  EXPECT_EQ(opts->RobustnessRate(), 9);
  const sturdily::RunOptions& ro = opts->SturdilyRunOpts();
  EXPECT_EQ(ro.RateLimit, 1);
  EXPECT_EQ(ro.Timeout, seconds(7));
  EXPECT_EQ(ro.RetryDelay, core::Duration::zero());
  EXPECT_TRUE(ro.PrintStack);
  EXPECT_FALSE(ro.Logger);
}

}  // namespace
}  // namespace ks::app::config
