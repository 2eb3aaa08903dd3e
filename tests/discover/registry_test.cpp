// The driver registry with two fake drivers: the lists, the drivers' options and their marks, the
// registrar that reaches drivers registered before and after it, the agent allow-list, and the
// set-up faults that stop the program.
#include "discover/service/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.h"
#include "core/panic.h"

namespace ks::discover {
namespace {

using Names = std::vector<std::string>;

Names Sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

class NoopDriver : public Driver {
 public:
  void Discover() override {}
};

// Two drivers: "alpha" in plain view, "beta" hidden (off by default), sharing one agent.
struct Fake {
  Fake() {
    alpha = registry.RegisterDriver("alpha", std::make_shared<NoopDriver>(), {"ks-alpha-metrics", "ks-shared"},
                                    DriverOpts{{"user", {"Alpha user", &alphaUser}},
                                               {"password", {"Alpha password", &alphaPassword, false, true}},
                                               {"port", {"Alpha port", &alphaPort, true}}},
                                    false);
    beta = registry.RegisterDriver("beta", std::make_shared<NoopDriver>(), {"ks-beta-metrics", "ks-shared"},
                                   DriverOpts{{"region", {"Beta region", &betaRegion}}}, true);
  }

  // Adds the drivers' options to an option set and parses these arguments.
  core::Error Parse(std::vector<std::string> args) {
    c.Name = "test";
    c.Init();
    registry.AddConfig(c);
    args.insert(args.begin(), "test");
    core::Hook<std::vector<std::string>()>::Override a(config::argsFunc, [args] { return args; });
    core::Hook<std::vector<std::string>()>::Override e(config::environFunc, [] { return Names{}; });
    return c.Parse();
  }

  std::string alphaUser = "monitor", alphaPassword, betaRegion = "eu-west-1";
  long long alphaPort = 3306;
  Registry registry;
  std::shared_ptr<DriverRegistrar> alpha, beta;
  config::Config c;
};

TEST(Registry, ListsFollowTheSwitches) {
  struct Case {
    std::vector<std::string> args;
    Names drivers, agents;
    bool alphaRuns, betaRuns;
  } cases[] = {
      {{}, {"alpha"}, {"ks-alpha-metrics", "ks-shared"}, true, false},
      // A hidden driver switched on is in use.
      {{"--use-drv-beta=true"}, {"alpha", "beta"}, {"ks-alpha-metrics", "ks-beta-metrics", "ks-shared"}, true, true},
      // A driver in plain view switched off is still in use for the lists; rounds skip it.
      {{"--use-drv-alpha=false"}, {"alpha"}, {"ks-alpha-metrics", "ks-shared"}, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Fake f;
    ASSERT_FALSE(f.Parse(tc.args));
    EXPECT_EQ(Sorted(f.registry.Drivers()), tc.drivers);
    EXPECT_EQ(Sorted(f.registry.Agents()), tc.agents);
    EXPECT_EQ(f.registry.Enabled("alpha"), tc.alphaRuns);
    EXPECT_EQ(f.registry.Enabled("beta"), tc.betaRuns);
    // The full lists do not depend on the switches; each agent once.
    EXPECT_EQ(Sorted(f.registry.AllDrivers()), (Names{"alpha", "beta"}));
    EXPECT_EQ(Sorted(f.registry.AllAgents()), (Names{"ks-alpha-metrics", "ks-beta-metrics", "ks-shared"}));
  }
  Registry empty;
  EXPECT_TRUE(empty.Drivers().empty());
  EXPECT_TRUE(empty.AllAgents().empty());
}

TEST(Registry, DriverOptionsCarryTheirMarks) {
  Fake f;
  ASSERT_FALSE(f.Parse({"--drv-alpha-password=s3cret", "--drv-beta-region=us-east-2"}));
  EXPECT_EQ(f.alphaPassword, "s3cret");
  EXPECT_EQ(f.betaRegion, "us-east-2");

  const config::CurrentOptions current = f.c.CurrentConfig();
  struct Row {
    std::string name, value;
    bool hidden, sensitive;
  } rows[] = {
      {"use-drv-alpha", "true", false, false},
      {"use-drv-beta", "false", true, false},
      {"drv-alpha-user", "monitor", false, false},
      {"drv-alpha-password", "s3cret", false, true},
      {"drv-alpha-port", "3306", true, false},
      // Every option of a hidden driver is hidden, whatever its own mark says.
      {"drv-beta-region", "us-east-2", true, false},
  };
  const std::string plain = f.c.UsageText(false);
  const std::string all = f.c.UsageText(true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(current.contains(row.name));
    EXPECT_EQ(current.at(row.name).Value, row.value);
    EXPECT_EQ(current.at(row.name).Sensitive, row.sensitive);
    EXPECT_EQ(plain.find("  -" + row.name + "=") == std::string::npos, row.hidden);
    EXPECT_NE(all.find("  -" + row.name + "="), std::string::npos);
  }
  EXPECT_NE(all.find(" Enable beta driver for automatic discovery\n"), std::string::npos);
  EXPECT_NE(all.find("  -drv-alpha-password          \"<sensitive>\"\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  -drv-alpha-user=\"monitor\""), std::string::npos);
}

// A registrar that knows one host ("known") and refuses one ("clash").
class FakeRegistrar : public Registrar {
 public:
  class Handle : public HostHandle {
   public:
    Handle(uint64_t id, std::vector<std::string>* agents) : id_(id), agents_(agents) {}
    uint64_t ID() const override { return id_; }
    core::Result<StringMap> Options() const override { return {{{"query-capture", "on"}}, {}}; }
    core::Error SetCredentials(const StringMap&) override { return {}; }
    core::Error SetupAgent(const Agent& agent) override {
      agents_->push_back(agent.Name);
      return {};
    }
    std::string String() const override { return std::to_string(id_); }

   private:
    uint64_t id_;
    std::vector<std::string>* agents_;
  };

  int64_t MaxAvailableSlots() override { return 7; }
  uint64_t OsHostID() override { return 42; }
  std::string OsHostName() override { return "web1"; }
  core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host& host) override {
    if (host.UUID == "known") return {std::make_shared<Handle>(1234, &agents), ErrAlreadyRegistered};
    if (host.UUID == "clash") return {nullptr, TypeMismatch{host.UUID, "mysql", host.Type}.Err()};
    return {std::make_shared<Handle>(0, &agents), {}};
  }

  std::vector<std::string> agents;  // set up through any handle
};

TEST(Registry, RegistrarReachesEveryDriverAndGuardsTheAgents) {
  Fake f;
  auto registrar = std::make_shared<FakeRegistrar>();
  f.registry.SetRegistrar(registrar);
  auto late = f.registry.RegisterDriver("late", std::make_shared<NoopDriver>(), {"ks-late"}, {}, false);

  for (auto* d : {f.alpha.get(), late.get()}) {
    EXPECT_EQ(d->MaxAvailableSlots(), 7);
    EXPECT_EQ(d->OsHostID(), 42u);
    EXPECT_EQ(d->OsHostName(), "web1");
  }
  EXPECT_EQ(f.alpha->DriverName(), "alpha");
  EXPECT_EQ(late->DriverName(), "late");

  // Already known: a valid handle together with the sentinel.
  auto [known, err] = f.alpha->RegisterHost(Host{"known", "db", "alpha"});
  ASSERT_TRUE(known);
  EXPECT_TRUE(err.Is(ErrAlreadyRegistered));
  EXPECT_EQ(known->ID(), 1234u);
  EXPECT_EQ(known->String(), "1234");
  EXPECT_EQ(known->Options().value.at("query-capture"), "on");

  // Only the driver's own agents reach the host's record.
  EXPECT_FALSE(known->SetupAgent(Agent{"ks-alpha-metrics", {}}));
  EXPECT_EQ(known->SetupAgent(Agent{"ks-beta-metrics", {}}), ErrAgentNotDefined);
  EXPECT_EQ(known->SetupAgent(Agent{"ks-late", {}}), ErrAgentNotDefined);
  auto [fresh, freshErr] = late->RegisterHost(Host{"new"});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(freshErr);
  EXPECT_FALSE(fresh->SetupAgent(Agent{"ks-late", {}}));
  EXPECT_EQ(registrar->agents, (Names{"ks-alpha-metrics", "ks-late"}));

  // Refused: no handle, the registrar's error unchanged.
  auto [none, mismatch] = f.beta->RegisterHost(Host{"clash", "db", "beta"});
  EXPECT_FALSE(none);
  EXPECT_TRUE(mismatch.Is(ErrTypeMismatch));
  EXPECT_EQ(mismatch.message(), "type mismatch for host clash; known as mysql, referenced as beta");
}

TEST(Registry, SetUpFaultsStopTheProgram) {
  auto panicText = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const core::Panic& p) {
      return p.value();
    }
    return "no panic";
  };
  Fake f;
  EXPECT_EQ(panicText([&] { f.registry.RegisterDriver("alpha", std::make_shared<NoopDriver>(), {}, {}, false); }),
            "duplicate driver definition for alpha");
  EXPECT_EQ(panicText([&] {
              DriverOpts a{{"user", {"u", &f.alphaUser}}};
              a.Add(DriverOpts{{"host", {"h", &f.alphaUser}}, {"user", {"u2", &f.alphaUser}}});
            }),
            "duplicate driver option: user");
  EXPECT_EQ(panicText([&] { f.registry.SetRegistrar(nullptr); }), "nil registrar provided");
  EXPECT_EQ(panicText([&] { f.alpha->MaxAvailableSlots(); }), "driver alpha used before a registrar was set");
  f.registry.SetRegistrar(std::make_shared<FakeRegistrar>());
  EXPECT_EQ(panicText([&] { f.registry.SetRegistrar(std::make_shared<FakeRegistrar>()); }),
            "registrar already set");
  // A driver option never shadows an option already in the set.
  config::Config c;
  c.Init();
  std::string other;
  c.Add(&other, "drv-alpha-user", "taken");
  EXPECT_NE(panicText([&] { f.registry.AddConfig(c); }).find("flag redefined: drv-alpha-user"), std::string::npos);

  // With no driver, a registrar may be set again (the discovery service made twice in tests).
  Registry empty;
  empty.SetRegistrar(std::make_shared<FakeRegistrar>());
  empty.SetRegistrar(std::make_shared<FakeRegistrar>());
}

}  // namespace
}  // namespace ks::discover
