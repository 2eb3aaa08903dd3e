// Network set-up: what it installs, the proxy choice applied to the transport, the failures that
// leave the platform defaults in place, and the root certificate settings against nginx (the
// operating system's roots are pointed at the test CA: testing::TestCAAsSystemRoots).
#include "tethra_http/netsetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "core/panic.h"
#include "tethra/dial.h"
#include "tethra/proxy/proxy.h"
#include "tethra/proxy/socks5.h"
#include "tethra_http/support.h"

namespace ks::tethra {
namespace {

using ::testing::HasSubstr;

// The state before network set-up, an environment of the test's own, and the test CA as the
// operating system's roots.
class NetSetupTest : public ::testing::Test {
 protected:
  // Set-up changes state of the whole process, so it is reset both before and after each test;
  // otherwise one test's transport and time-out would reach the next.
  void SetUp() override {
    detail::ResetNetSetup();
    roots_ = std::make_unique<testing::TestCAAsSystemRoots>();
  }
  void TearDown() override {
    roots_.reset();
    detail::ResetNetSetup();
  }
  // Held by pointer so that TearDown can drop the test roots before the reset, rather than when
  // the fixture is destroyed.
  std::unique_ptr<testing::TestCAAsSystemRoots> roots_;
  // Null when the process transport is not a logTransport, which is how a test sees that nothing
  // has been installed yet.
  static logTransport* Installed() { return dynamic_cast<logTransport*>(ProcessTransport().get()); }

  testing::FakeEnv env;
  // A reference into env, so it must be declared after it. Assigning a map to it replaces the
  // whole set of variables, leaving none from an earlier step.
  std::map<std::string, std::string>& vars = env.vars;
};

TEST_F(NetSetupTest, InstallsTheTransportTheDefaultClientAndTheTimeoutDialer) {
  EXPECT_EQ(DefaultClient().timeout.count(), 0);
  EXPECT_EQ(Installed(), nullptr);
  // These variables are a lure: with an empty proxy-uri none may be used. Only "auto" consults
  // them.
  vars = {{"HTTP_PROXY", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}, {"ALL_PROXY", "socks5://127.0.0.1:9"}};

  ASSERT_FALSE(NetSetup("", false, false));
  logTransport* t = Installed();
  ASSERT_NE(t, nullptr);
  const auto& o = t->options();
  EXPECT_FALSE(o.proxy) << "an empty proxy-uri reads no environment variable";
  EXPECT_EQ(o.tls, nullptr);
  EXPECT_EQ(o.tlsHandshakeTimeout, std::chrono::seconds(15));
  EXPECT_EQ(o.responseHeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(o.idleConnTimeout, std::chrono::seconds(180));
  // The transport and proxy::DirectDialer both need the 30 s dialer, so that direct dials outside
  // the transport are limited too.
  ASSERT_NE(dynamic_cast<timeoutCapableDialer*>(o.dialer.get()), nullptr);
  EXPECT_EQ(o.dialer->DialTimeout(), std::chrono::seconds(30));
  ASSERT_NE(dynamic_cast<timeoutCapableDialer*>(proxy::DirectDialer.get()), nullptr);
  EXPECT_EQ(proxy::DirectDialer->DialTimeout(), std::chrono::seconds(30));
  EXPECT_EQ(DefaultClient().timeout, std::chrono::seconds(60));
  // The default client names no transport of its own; what set-up chose is found in the process
  // transport.
  EXPECT_EQ(DefaultClient().transport, nullptr);
}

TEST_F(NetSetupTest, AppliesTheProxyChoiceToTheTransport) {
  // Never sent: it only serves to ask the proxy rule what it would choose for an https URL.
  Request https;
  https.url = ParseURL("https://api.example.test/v1").value;

  ASSERT_FALSE(NetSetup("http://u:p@127.0.0.1:3128", false, false));
  ASSERT_TRUE(Installed()->options().proxy);
  auto [p, err] = Installed()->options().proxy(https);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->String(), "http://u:p@127.0.0.1:3128");

  detail::ResetNetSetup();
  ASSERT_FALSE(NetSetup("auto", false, false));
  ASSERT_TRUE(Installed()->options().proxy) << "auto without a SOCKS proxy: the environment HTTP-proxy rule";
  // No proxy variable is set, so the rule exists but yields no proxy, which is different from
  // having no rule at all.
  EXPECT_FALSE(Installed()->options().proxy(https).value.has_value());

  detail::ResetNetSetup();
  // A bare host gets the port 1080. A SOCKS proxy works as the transport's dialer, so the HTTP
  // proxy rule stays unset.
  vars = {{"SOCKS_SERVER", "127.0.0.1"}};
  ASSERT_FALSE(NetSetup("auto", false, false));
  EXPECT_FALSE(Installed()->options().proxy);
  auto* s = dynamic_cast<proxy::socks5*>(Installed()->options().dialer.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "127.0.0.1:1080");

  detail::ResetNetSetup();
  // Cleared so that the dialer can come only from the setting, not from SOCKS_SERVER.
  vars.clear();
  ASSERT_FALSE(NetSetup("socks5://127.0.0.1:1081", false, false));
  ASSERT_NE(dynamic_cast<proxy::socks5*>(Installed()->options().dialer.get()), nullptr);
}

// "AUTO" is not "auto": the match is by case, and as the text has no scheme the message ends in an
// empty one. Port 65536 is one above the highest, 65535.
TEST_F(NetSetupTest, ABadProxyLeavesThePlatformDefaults) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://proxy.test:21", "unknown scheme ftp"},
      {"AUTO", "unknown scheme "},
      {"socks5://127.0.0.1:65536", "proxy: invalid port in 127.0.0.1:65536"},
  };
  for (auto [uri, want] : cases) {
    SCOPED_TRACE(uri);
    detail::ResetNetSetup();
    RoundTripperPtr before = ProcessTransport();
    core::Error err = NetSetup(uri, false, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), want);
    // The same object as before, so a failed set-up has not replaced the transport.
    EXPECT_EQ(ProcessTransport(), before);
    EXPECT_EQ(DefaultClient().timeout.count(), 0);
  }
}

TEST_F(NetSetupTest, TheBuiltInBundleAndAnUnreadableOne) {
  CertPool pool;
  EXPECT_GE(pool.AppendCertsFromPEM(BuiltinRootsPEM()), 100);

  // The override must be alive while NetSetup runs. A broken built-in bundle raises a panic,
  // unlike a bad proxy, which is returned as an error.
  core::Hook<std::string_view()>::Override junk(detail::rootsBundle, [] { return std::string_view("no PEM here"); });
  try {
    NetSetup("", true, false);
    FAIL() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.value(), "invalid PEM");
  }
}

TEST_F(NetSetupTest, RootCertificateSettingsAgainstNginx) {
  testing::Nginx nginx;
  KS_REQUIRE_SERVER(nginx);
  auto at = [&](uint16_t port) { return "https://localhost:" + std::to_string(port) + "/hello"; };
  struct Case {
    const char* name;
    bool overrideOs, skip;
    // A pointer to member lets the table name a server port without an instance; nginx.*k.port
    // reads it below. The URL's host is localhost throughout, so the cases differ in the
    // certificate met and the settings.
    uint16_t testing::Nginx::*port;
    bool ok;
  };
  const Case cases[] = {
      {"the operating system's roots (the test CA)", false, false, &testing::Nginx::httpsPort, true},
      {"override-os-certs: the test CA is not built in", true, false, &testing::Nginx::httpsPort, false},
      {"override-os-certs and skip-certs", true, true, &testing::Nginx::httpsPort, true},
      {"skip-certs: self-signed", false, true, &testing::Nginx::selfPort, true},
      {"skip-certs: another name", false, true, &testing::Nginx::otherPort, true},
      {"another name", false, false, &testing::Nginx::otherPort, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    detail::ResetNetSetup();
    // Set-up succeeds even in the cases that must fail: a certificate is judged only when the
    // request connects.
    ASSERT_FALSE(NetSetup("", k.overrideOs, k.skip));
    auto [resp, err] = DefaultClient().Get(at(nginx.*k.port));
    if (k.ok) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(resp->statusCode, 200);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr("tls: failed to verify certificate"));
    }
  }
}

}  // namespace
}  // namespace ks::tethra
