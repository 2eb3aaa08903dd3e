/*
 * Drives the caching of privilege answers and the token checks behind them with faked system
 * replies, so each outcome can be staged on any platform. PrivilegeState takes a probe with two
 * callbacks, one for the administrator verdict and one for the debug privilege, and remembers what
 * they return. isAdmin and tryToGetSeDebugPrivilege work through a TokenApi table; FakeTokens
 * supplies it and records handles, access rights and log lines for the tests to compare.
 */
#include "sys/privileges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ks::sys::internal {
namespace {

using ::testing::ElementsAre;

// The callbacks capture this object, so it must outlive the probes made from it. The counters are
// atomic because one test calls from several threads.
struct CountingProbe {
  adminType verdict = kElevatedAdmin;
  bool debugHeld = true;
  std::atomic<int> adminRuns{0}, debugRuns{0};
  PrivilegeProbe Probe() {
    // The comma operator counts the run first and then yields the staged answer.
    return {[this] { return ++adminRuns, verdict; }, [this] { return ++debugRuns, debugHeld; }};
  }
};

TEST(PrivilegeState, EvaluatesOnceAndAnswersFromTheCache) {
  CountingProbe p;
  PrivilegeState s;
  // The order of questions matters here: 0 must run no callback, and 1 just the administrator one,
  // before 5 brings in the debug attempt. The later questions must then leave both counts at 1.
  EXPECT_TRUE(s.Has(0, p.Probe()));
  EXPECT_EQ(p.adminRuns, 0) << "a question of 0 evaluates nothing";
  EXPECT_TRUE(s.Has(1, p.Probe()));
  EXPECT_EQ(p.debugRuns, 0) << "the privilege is tried only when asked";
  EXPECT_TRUE(s.Has(5, p.Probe()));
  EXPECT_TRUE(s.Has(4, p.Probe()));
  EXPECT_TRUE(s.Has(2, p.Probe()));
  EXPECT_EQ(p.adminRuns, 1);
  EXPECT_EQ(p.debugRuns, 1);
}

// The question is a set of bits that must all be satisfied: 5 is 1 plus 4, so it needs an elevated
// administrator and the debug privilege together. Bits 8 and 0x80 demand nothing, so they are
// answered yes even when the verdict or the privilege is negative.
TEST(PrivilegeState, Answers) {
  struct Case {
    adminType verdict;
    bool debugHeld;
    Privilege asked;
    bool want;
  } cases[] = {
      {kElevatedAdmin, true, 5, true},     {kElevatedAdmin, false, 5, false},  {kElevatedAdmin, false, 1, true},
      {kUnelevatedAdmin, true, 5, false},  {kUnelevatedAdmin, true, 2, false}, {kUnelevatedAdmin, true, 4, true},
      {kNotAdmin, true, 4, true},          {kNotAdmin, true, 1, false},        {kNotAdmin, true, 8, true},
      {kElevatedAdmin, false, 0x80, true},
  };
  for (const Case& c : cases) {
    CountingProbe p;
    p.verdict = c.verdict;
    p.debugHeld = c.debugHeld;
    // A fresh state for each case, since a cached answer would otherwise carry over from the case
    // before.
    PrivilegeState s;
    EXPECT_EQ(s.Has(c.asked, p.Probe()), c.want) << int(c.verdict) << " " << c.debugHeld << " " << int(c.asked);
  }
}

TEST(PrivilegeState, DebugAttemptIsMadeEvenForANonAdministratorAndNeverRepeated) {
  CountingProbe p;
  p.verdict = kNotAdmin;
  p.debugHeld = false;
  PrivilegeState s;
  // The administrator part already makes the answer no, yet the debug attempt still runs. Its
  // failure is remembered like a success, so the next question does not try again.
  EXPECT_FALSE(s.Has(5, p.Probe()));
  EXPECT_FALSE(s.Has(4, p.Probe()));
  EXPECT_EQ(p.debugRuns, 1);
}

TEST(PrivilegeState, ConcurrentFirstCallsEvaluateOnce) {
  CountingProbe p;
  PrivilegeState s;
  std::vector<std::thread> threads;
  std::atomic<int> yes{0};
  // Each true adds 1, so a total of 8 shows that no thread got an answer before the evaluation had
  // finished.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { yes += s.Has(5, p.Probe()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(yes, 8);
  EXPECT_EQ(p.adminRuns, 1);
  EXPECT_EQ(p.debugRuns, 1);
}

// A token API whose answers a case sets; it records the handles closed and the log lines.
struct FakeTokens {
  // The defaults describe an elevated administrator with UAC on and each call succeeding, so a
  // case changes only what it is about.
  bool uacCall = true;
  uint32_t enableLua = 1;
  bool openOk = true;
  w32::TokenInformation elevation{w32::TokenInformation::Kind::kElevationType, 2, 0};
  bool sidOk = true;
  bool effectiveMember = true;
  w32::TokenInformation linked{};
  bool linkedMember = false;
  bool lookupOk = true;
  bool adjustOk = true;

  std::vector<w32::HANDLE> closed;
  std::vector<std::string> lines;
  std::vector<bool> debug;
  std::vector<uint32_t> accesses;
  w32::TOKEN_PRIVILEGES adjusted;

  // The callbacks capture this object, which must therefore outlive the returned table. Handle 11
  // stands for the process token and 22, where a case sets it, for the linked token.
  TokenApi Api() {
    TokenApi api;
    api.GetCurrentProcess = [] { return w32::kCurrentProcess; };
    api.OpenProcessToken = [this](w32::HANDLE p, uint32_t access, w32::HANDLE* t) {
      EXPECT_EQ(p, w32::kCurrentProcess);
      accesses.push_back(access);
      *t = openOk ? 11 : 0;
      return openOk;
    };
    api.CloseHandle = [this](w32::HANDLE h) { return closed.push_back(h), true; };
    api.GetTokenInformation = [this](w32::HANDLE t, w32::TokenInformationClass cls) {
      EXPECT_EQ(t, 11u);
      return cls == w32::kTokenElevationType ? elevation : linked;
    };
    api.CreateWellKnownSid = [this](w32::WellKnownSidType type) {
      EXPECT_EQ(type, 26);
      return sidOk ? w32::SID(16, 5) : w32::SID{};
    };
    api.CheckTokenMembership = [this](w32::HANDLE t, const w32::SID& sid) {
      EXPECT_EQ(sid.size(), 16u);
      // Handle 0 asks about the effective token, and another handle about the linked one, so a
      // case can set the two memberships apart.
      return t == 0 ? effectiveMember : linkedMember;
    };
    api.RegGetUint32 = [this](w32::HKEY k, const std::string& sub, const std::string& name) {
      EXPECT_EQ(k, w32::kHkeyLocalMachine);
      EXPECT_EQ(sub, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
      EXPECT_EQ(name, "EnableLUA");
      // A failed read reports a non-zero status but leaves the value at 1. The missing-value case
      // thus shows that the status is honoured before the value.
      return w32::RegNumber{enableLua, uacCall ? 0u : 2u};
    };
    api.LookupPrivilegeValue = [this](const std::string& sys, const std::string& name, w32::LUID* luid) {
      EXPECT_EQ(sys, "");
      EXPECT_EQ(name, "SeDebugPrivilege");
      *luid = lookupOk ? 20 : 0;
      return lookupOk;
    };
    api.AdjustTokenPrivileges = [this](w32::HANDLE t, bool disableAll, const w32::TOKEN_PRIVILEGES& s) {
      EXPECT_EQ(t, 11u);
      EXPECT_FALSE(disableAll);
      // Kept so a test can inspect the request after the call.
      adjusted = s;
      return adjustOk;
    };
    return api;
  }
  PrivilegeLogFn Log() {
    return [this](bool d, const std::string& m) { lines.push_back(m), debug.push_back(d); };
  }
};

TEST(IsAdmin, VerdictsWithTheirOneLogLine) {
  using Kind = w32::TokenInformation::Kind;
  // The log line gathers the UAC state, the elevation type and the verdict in that order. Just an
  // EnableLUA value of 1 counts as enabled, so 2 is logged as disabled. Elevated administrators
  // are logged at debug level, the other verdicts are not.
  struct Case {
    const char* name;
    // A plain function pointer suffices because the setup lambdas capture nothing.
    void (*setup)(FakeTokens&);
    adminType want;
    const char* line;
    bool debug;
  } cases[] = {
      {"elevated", [](FakeTokens&) {}, kElevatedAdmin, "isAdmin: UAC enabled; TokenElevationTypeFull; elevated admin",
       true},
      {"no token", [](FakeTokens& f) { f.openOk = false; }, kNotAdmin,
       "isAdmin: UAC enabled; not an admin (OpenProcessToken failed)", false},
      {"no sid",
       [](FakeTokens& f) {
         // Two failures at once: the failed elevation query is merely noted in the line, while the
         // failed SID decides the verdict.
         f.sidOk = false;
         f.elevation = {Kind::kNone, 0, 0};
       },
       kNotAdmin, "isAdmin: UAC enabled; TokenElevationType failed; not an admin (CreateWellKnownSid failed)", false},
      {"unelevated",
       [](FakeTokens& f) {
         // The effective token is not a member but its linked token is, which makes the user an
         // administrator who is not elevated.
         f.effectiveMember = false;
         f.elevation = {Kind::kElevationType, 3, 0};
         f.linked = {Kind::kHandle, 0, 22};
         f.linkedMember = true;
       },
       kUnelevatedAdmin, "isAdmin: UAC enabled; TokenElevationTypeLimited; unelevated admin", false},
      {"linked not a member",
       [](FakeTokens& f) {
         // Linked membership stays false here. The elevation type stays at 2 and is logged as
         // Full, yet the verdict is still no: the type is reported, not used to decide.
         f.effectiveMember = false;
         f.linked = {Kind::kHandle, 0, 22};
       },
       kNotAdmin, "isAdmin: UAC enabled; TokenElevationTypeFull; not an admin", false},
      {"uac off, no linked token",
       [](FakeTokens& f) {
         f.enableLua = 0;
         f.effectiveMember = false;
         f.elevation = {Kind::kElevationType, 1, 0};
       },
       kNotAdmin, "isAdmin: UAC disabled; TokenElevationTypeDefault; not an admin", false},
      {"uac value missing", [](FakeTokens& f) { f.uacCall = false; }, kElevatedAdmin,
       "isAdmin: UAC disabled; TokenElevationTypeFull; elevated admin", true},
      {"uac value 2", [](FakeTokens& f) { f.enableLua = 2; }, kElevatedAdmin,
       "isAdmin: UAC disabled; TokenElevationTypeFull; elevated admin", true},
  };
  for (const Case& c : cases) {
    FakeTokens f;
    c.setup(f);
    EXPECT_EQ(isAdmin(f.Api(), f.Log()), c.want) << c.name;
    // Exactly one line is allowed, so an extra message on some path fails the case.
    EXPECT_THAT(f.lines, ElementsAre(c.line)) << c.name;
    EXPECT_THAT(f.debug, ElementsAre(c.debug)) << c.name;
    EXPECT_THAT(f.accesses, ElementsAre(w32::kTokenQuery)) << c.name;
  }
}

TEST(IsAdmin, ClosesTheTokenAndTheLinkedTokenOnEveryWayOut) {
  FakeTokens f;
  f.effectiveMember = false;
  f.linked = {w32::TokenInformation::Kind::kHandle, 0, 22};
  f.linkedMember = true;
  isAdmin(f.Api(), f.Log());
  // The linked token is closed first, then the process token that it was obtained from.
  EXPECT_THAT(f.closed, ElementsAre(22u, 11u));

  FakeTokens noSid;
  noSid.sidOk = false;
  isAdmin(noSid.Api(), noSid.Log());
  EXPECT_THAT(noSid.closed, ElementsAre(11u));

  FakeTokens noToken;
  noToken.openOk = false;
  isAdmin(noToken.Api(), noToken.Log());
  // A failed open yields handle 0, and there is nothing to close.
  EXPECT_TRUE(noToken.closed.empty());
}

TEST(DebugPrivilege, AttemptAndItsLogLine) {
  struct Case {
    void (*setup)(FakeTokens&);
    bool want;
    const char* line;
    bool debug;
  } cases[] = {
      {[](FakeTokens&) {}, true, "tryToGetSeDebugPrivilege: success", true},
      {[](FakeTokens& f) { f.openOk = false; }, false, "tryToGetSeDebugPrivilege: OpenProcessToken failed", false},
      {[](FakeTokens& f) { f.lookupOk = false; }, false, "tryToGetSeDebugPrivilege: LookupPrivilegeValue failed",
       false},
      {[](FakeTokens& f) { f.adjustOk = false; }, false, "tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed",
       false},
  };
  for (const Case& c : cases) {
    FakeTokens f;
    c.setup(f);
    EXPECT_EQ(tryToGetSeDebugPrivilege(f.Api(), f.Log()), c.want) << c.line;
    EXPECT_THAT(f.lines, ElementsAre(c.line));
    EXPECT_THAT(f.debug, ElementsAre(c.debug));
    // The attempt opens the token with the adjust right alone, where isAdmin asks for the query
    // right.
    EXPECT_THAT(f.accesses, ElementsAre(w32::kTokenAdjustPrivileges));
    // A failed lookup or adjustment comes after the open, so the token must still be closed once.
    EXPECT_EQ(f.closed.size(), f.openOk ? 1u : 0u);
  }
  // A separate successful run checks the request itself: one entry, carrying the identifier 20
  // that the lookup returned and the enabled attribute.
  FakeTokens f;
  tryToGetSeDebugPrivilege(f.Api(), f.Log());
  ASSERT_EQ(f.adjusted.PrivilegeCount, 1u);
  EXPECT_EQ(f.adjusted.Privileges[0].Luid, 20u);
  EXPECT_EQ(f.adjusted.Privileges[0].Attributes, w32::kSePrivilegeEnabled);
}

}  // namespace
}  // namespace ks::sys::internal
