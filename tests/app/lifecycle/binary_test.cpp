// The executable's self-test, self-delete and start-up statuses, run as child processes against
// the simulated API on loopback (plain HTTP).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../../api-client/sim_api.h"
#include "../child.h"
#include "api-client/client.h"
#include "app/lifecycle/host.h"
#include "provider/api/api.h"
#include "core/strings.h"
#include "sys/os.h"

namespace ks::app {
namespace {

using apiclient::testing::Scripted;
using apiclient::testing::SimAPI;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "0123456789abcdefABCDEF0123456789";

struct Outcome {
  int status;
  std::string out, err;
};

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A TCP port on loopback that nothing listens on (a simulated API started and stopped).
uint16_t ClosedPort() { return SimAPI(false).port(); }

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef KS_STEWARD_EXE
    GTEST_SKIP() << "this build does not make the ks-steward executable (KS_BUILD_APP is off)";
#else
    exe_ = KS_STEWARD_EXE;
#endif
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("ks_lifecycle_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    sim_.SetTokens({kToken});
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Runs the executable with the arguments, behind `prefix` (a command such as setpriv, where
  // app::testing::CanRunBehind says so).
  Outcome Run(std::vector<std::string> args, const std::string& prefix = "") {
    std::vector<std::string> words = core::Fields(prefix);
    std::string program = exe_;
    if (!words.empty()) {
      program = words[0];
      words.erase(words.begin());
      words.push_back(exe_);
    }
    words.insert(words.end(), args.begin(), args.end());
    const auto out = dir_ / "out", err = dir_ / "err";
    int status = app::testing::RunChild(program, words, out.string(), err.string());
    return {status, app::testing::LineText(Read(out)), app::testing::LineText(Read(err))};
  }
  std::vector<std::string> Api(std::vector<std::string> args) {
    args.push_back("-api-uri=" + sim_.base());
    return args;
  }

  SimAPI sim_{false};
  std::string exe_;
  std::filesystem::path dir_;
};

const char* const kUnprivileged = "setpriv --reuid=65534 --regid=65534 --clear-groups";

TEST_F(Binary, SelfTestStatuses) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string prefix;
    int status;
    std::string line;  // the WARN or INFO line that names the outcome
  } cases[] = {
      {"short token", {"-api-token=0123456789abcdefABCDEF012345678"}, kUnprivileged, 3,
       "invalid token detected (charset/length)\n"},
      {"token with a dash", {"-api-token=0123456789abcdef-BCDEF0123456789"}, "", 3,
       "invalid token detected (charset/length)\n"},
      {"not privileged", {"-api-token=" + kToken}, kUnprivileged, 9,
       "[WARN] pid[" },
      {"bad proxy", {"-api-token=" + kToken, "-proxy-uri=ftp://user:hunter2@proxy:21"}, "", 4,
       "bad proxy: ftp://user:xxxxx@proxy:21\n"},
      {"API down", {"-api-token=" + kToken, "-api-uri=" + closed + "/api"}, "", 7,
       "unable to reach API (plain): -1 Head \"" + closed + "/api/v2/ping\": "},
      {"wrong token", {"-api-token=ffffffffffffffffffffffffffffffff"}, "", 3, "invalid token detected (swaptoken)\n"},
      {"gateway down", {"-api-token=NO", "-palisor=" + closed}, "", 10, "unable to reach Palisor \"" + closed + "\": "},
      {"all passed", {"-api-token=" + kToken}, "", 0, "all checks passed\n"},
      {"no token", {"-api-token=NO"}, "", 0, "all checks passed\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = Api({"-self-test"});
    args.insert(args.end(), tc.args.begin(), tc.args.end());  // a later api-uri wins
    if (!tc.prefix.empty() && !app::testing::CanRunBehind()) continue;
    Outcome r = Run(args, tc.prefix);
    EXPECT_EQ(r.status, tc.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(tc.line));
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  }
  if (!app::testing::CanRunBehind()) return;
  EXPECT_THAT(Run(Api({"-self-test", "-api-token=" + kToken}), kUnprivileged).err,
              HasSubstr("user is not an elevated admin, or lacks SeDebugPrivilege\n"));
}

TEST_F(Binary, SelfTestWithoutTokenMakesOnlyThePlainCheck) {
  size_t before = sim_.Requests().size();
  ASSERT_EQ(Run(Api({"-self-test", "-api-token=NO"})).status, 0);
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().method + " " + reqs.back().path, "HEAD /ping");
  EXPECT_EQ(reqs.back().query, "");
}

TEST_F(Binary, SelfTestAnswersOfTheApi) {
  sim_.Script("HEAD /ping", Scripted{401, {}, ""});
  Outcome plain = Run(Api({"-self-test", "-api-token=" + kToken}));
  EXPECT_EQ(plain.status, 3);
  EXPECT_THAT(plain.err, HasSubstr("invalid token detected (plain)\n"));

  sim_.Script("HEAD /ping", Scripted{200, {}, ""});
  sim_.Script("HEAD /ping?auth=1", Scripted{404, {}, ""});
  sim_.Script("HEAD /ping?auth=true", Scripted{404, {}, ""});
  Outcome auth = Run(Api({"-self-test", "-api-token=" + kToken}));
  EXPECT_EQ(auth.status, 3) << auth.err;
  EXPECT_THAT(auth.err, HasSubstr("invalid/expired token detected (auth)\n"));
}

TEST_F(Binary, SelfTestSwapsTheInstallToken) {
  const std::string swapped = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
  sim_.SetTokens({kToken, swapped});
  sim_.Script("GET /installtokens",
              Scripted{200, {{"Content-Type", "application/json"}}, R"({"id":12,"hash":")" + swapped + R"(","env":1})"});
  Outcome r = Run(Api({"-self-test", "-api-token=" + kToken}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("install-token=" + swapped + " install-id=12\n"));
  auto reqs = sim_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer " + swapped);  // the auth check
}

TEST_F(Binary, SelfTestWithoutLoopbackFailsWithEight) {
  if (!app::testing::CanRunBehind() || std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no new network namespace can be made here (unshare -n)";
  }
  // A new network namespace has its loopback interface down: the dial fails.
  Outcome r = Run(Api({"-self-test", "-api-token=NO"}), "unshare -n");
  EXPECT_EQ(r.status, 8);
  EXPECT_THAT(r.err, HasSubstr("failed to dial: "));
}

TEST_F(Binary, SelfDeleteDeletesTheHostOnceAndOnlyOnce) {
  auto [info, err] = sys::GetOsHostInfo("");
  ASSERT_FALSE(err);
  // The record that a start on this machine registers.
  provider::api::InitClient(sim_.base(), kToken);
  apiclient::Host host;
  host.UUID = info.GetUUID();
  host.Type = "os";
  host.Os = hostOS();
  host.Arch = hostArch();
  uint64_t id = provider::api::HostsAPI->Create(&host).value.ID;
  apiclient::APIBaseURL.clear();

  Outcome deleted = Run(Api({"-self-delete", "-api-token=" + kToken}));
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_THAT(deleted.err, HasSubstr("starting self delete\n"));
  EXPECT_THAT(deleted.err, HasSubstr("osHost: {ID:" + std::to_string(id) + " "));
  EXPECT_THAT(deleted.err, ::testing::EndsWith("successfully deleted\n"));
  auto reqs = sim_.Requests();
  EXPECT_EQ(reqs.back().method + " " + reqs.back().path, "DELETE /hosts/" + std::to_string(id));

  Outcome again = Run(Api({"-self-delete", "-api-token=" + kToken, "-silent"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, Not(HasSubstr("starting self delete")));  // silent hides the display
  EXPECT_THAT(again.err, HasSubstr("failed to look up host during self delete:  <nil>\n"));
}

TEST_F(Binary, SelfDeleteOfADeactivatedAccountFails) {
  sim_.SetDeactivated(true);
  Outcome r = Run(Api({"-self-delete", "-api-token=" + kToken}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to look up host during self delete:  unauthorized\n"));
}

TEST_F(Binary, StartupStatuses) {
  // A configuration file giving the token as this JSON text (a token with a CR or LF cannot pass
  // through the command interpreter that starts the program on Windows).
  int files = 0;
  auto tokenFile = [&](const std::string& json) {
    const std::string path = (dir_ / ("token" + std::to_string(++files) + ".conf")).string();
    std::ofstream(path, std::ios::binary) << "{\"api-token\": \"" << json << "\"}";
    return path;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string prefix;
    int status;
    std::string err;
  } cases[] = {
      {"no token", {}, "", 3, "api-token flag required\n"},
      {"no token before self-delete", {"-self-delete"}, "", 3, "api-token flag required\n"},
      {"silent", {"-silent"}, "", 3, ""},
      {"token ending in CR", {"-config-file=" + tokenFile(kToken + "\\r")}, "", 3, "api-token holds a control byte\n"},
      {"token with LF and DEL", {"-config-file=" + tokenFile("ab\\ncd\\u007f")}, "", 3,
       "api-token holds a control byte\n"},
      {"unprivileged before the proxy", {"-api-token=x", "-proxy-uri=ftp://p:1"}, kUnprivileged, 9,
       "user is not an elevated admin, or lacks SeDebugPrivilege\n"},
      {"bad proxy", {"-api-token=x", "-proxy-uri=ftp://p:1"}, "", 4, "bad proxy: unknown scheme ftp\n"},
      {"options error, even silent", {"-silent", "-nope"}, "", 2, "flag provided but not defined: -nope\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (!tc.prefix.empty() && !app::testing::CanRunBehind()) continue;
    Outcome r = Run(tc.args, tc.prefix);
    EXPECT_EQ(r.status, tc.status) << r.err;
    if (tc.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, ::testing::EndsWith(tc.err));
    }
    EXPECT_THAT(r.err, Not(HasSubstr(kToken)));  // a refused token is never shown
  }
  // Only the first informational option acts: the self-test, before help-secret.
  Outcome first = Run(Api({"-help-secret", "-self-test", "-api-token=NO"}));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_THAT(first.err, HasSubstr("all checks passed\n"));
  Outcome secret = Run({"-help-secret"});
  EXPECT_EQ(secret.status, 0);
  EXPECT_THAT(secret.out, HasSubstr("-self-delete"));
  Outcome build = Run({"-build-version", "-license"});
  EXPECT_EQ(build.status, 0);
  EXPECT_THAT(build.out, HasSubstr("licensed"));  // license comes before build-version
}

}  // namespace
}  // namespace ks::app
