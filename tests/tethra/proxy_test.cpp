#include "tethra/proxy/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "tethra/proxy/choice.h"
#include "tethra/proxy/socks5.h"

namespace ks::proxy {
namespace {

// A dialer that dials nothing and answers with its name.
class NamedDialer final : public Dialer {
 public:
  explicit NamedDialer(std::string name) : name_(std::move(name)) {}
  core::Result<tethra::ConnPtr> DialContext(const tethra::ContextPtr&, const std::string& network,
                                            const std::string& address) override {
    return {nullptr, core::Error::New(name_ + " " + network + " " + address)};
  }

 private:
  std::string name_;
};

// Installs a fake environment and a recognisable DirectDialer for the life of the object.
using Vars = std::map<std::string, std::string>;

class Environment {
 public:
  explicit Environment(Vars vars)
      : vars_(std::move(vars)),
        env_(getenvHook, [this](const std::string& name) {
          auto it = vars_.find(name);
          return it == vars_.end() ? std::string() : it->second;
        }),
        saved_(DirectDialer) {
    DirectDialer = std::make_shared<NamedDialer>("direct");
  }
  ~Environment() { DirectDialer = saved_; }

 private:
  std::map<std::string, std::string> vars_;
  core::Hook<std::string(const std::string&)>::Override env_;
  DialerPtr saved_;
};

std::shared_ptr<const socks5> AsSocks(const DialerPtr& d) { return std::dynamic_pointer_cast<const socks5>(d); }

core::Result<DialerPtr> FromText(const std::string& text) {
  auto [url, err] = tethra::ParseURL(text);
  if (err) return {nullptr, err};
  return FromURL(&url, std::make_shared<NamedDialer>("forward"));
}

TEST(FromURL, Socks5Dialers) {
  struct Case {
    std::string url;
    std::string addr, user, password;
  } cases[] = {
      {"socks5://proxy:1081", "proxy:1081", "", ""},
      {"socks://10.0.0.1", "10.0.0.1:1080", "", ""},
      {"socks5://bob:pw@proxy", "proxy:1080", "bob", "pw"},
      {"socks5://bob@proxy", "proxy:1080", "bob", ""},
      {"socks5://[::1]", "[::1]:1080", "", ""},
      {"socks5://[::1]:1090", "[::1]:1090", "", ""},
  };
  for (const auto& c : cases) {
    auto [d, err] = FromText(c.url);
    ASSERT_FALSE(err) << c.url << ": " << err.message();
    auto s = AsSocks(d);
    ASSERT_NE(s, nullptr) << c.url;
    EXPECT_EQ(s->addr(), c.addr) << c.url;
    EXPECT_EQ(s->user(), c.user) << c.url;
    EXPECT_EQ(s->password(), c.password) << c.url;
  }
}

TEST(FromURL, Errors) {
  struct Case {
    std::string url, err;
  } cases[] = {
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"socks5://proxy:65536", "proxy: invalid port in proxy:65536"},
      {"socks5://proxy:", "proxy: invalid port in proxy:"},
      {"socks5:///path", "proxy: invalid URL"},
      {"//proxy:1080", "proxy: invalid URL"},
      {"http://proxy:3128", "proxy: unknown scheme: http"},
      {"socks5://a:b:1", "proxy: invalid Host a:b:1"},
  };
  for (const auto& c : cases) {
    auto [d, err] = FromText(c.url);
    EXPECT_EQ(err.message(), c.err) << c.url;
  }
  EXPECT_EQ(FromURL(nullptr, nullptr).err.message(), "proxy: invalid URL");
}

TEST(PerHost, BypassTable) {
  auto def = std::make_shared<NamedDialer>("def");
  auto bypass = std::make_shared<NamedDialer>("bypass");
  PerHost p(def, bypass);
  p.AddFromString("*.intranet, 10.0.0.0/8 ,buildhost., .corp, 192.168.1.5, ::1, fd00::/8, 300.1.1.1/8, ,");
  struct Case {
    std::string host;
    bool bypassed;
  } cases[] = {
      {"db.intranet", true},
      {"intranet", true},
      {"a.b.intranet", true},
      {"DB.INTRANET", false},  // exact, case-sensitive
      {"myintranet", false},
      {"10.1.2.3", true},
      {"::ffff:10.1.2.3", true},
      {"11.0.0.1", false},
      {"buildhost", true},
      {"buildhost.", false},
      {"db.corp", false},  // ".corp" is a host entry, not a zone
      {".corp", true},
      {"192.168.1.5", true},
      {"192.168.1.6", false},
      {"::1", true},
      {"fd12::1", true},
      {"fe80::1", false},
      {"300.1.1.1", false},  // the malformed network was dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.dialerForRequest(c.host), c.bypassed ? DialerPtr(bypass) : DialerPtr(def)) << c.host;
  }
}

TEST(PerHost, DialSplitsTheAddressAndPassesItUnchanged) {
  PerHost p(std::make_shared<NamedDialer>("def"), std::make_shared<NamedDialer>("bypass"));
  p.AddFromString("*.intranet,::1");
  EXPECT_EQ(p.Dial("tcp", "db.intranet:5432").err.message(), "bypass tcp db.intranet:5432");
  EXPECT_EQ(p.Dial("tcp", "[::1]:80").err.message(), "bypass tcp [::1]:80");
  EXPECT_EQ(p.Dial("tcp", "example.org:443").err.message(), "def tcp example.org:443");
  EXPECT_EQ(p.Dial("tcp", "example.org").err.message(), "address example.org: missing port in address");
}

TEST(PerHost, ZoneAndHostForms) {
  PerHost p(std::make_shared<NamedDialer>("def"), std::make_shared<NamedDialer>("bypass"));
  p.AddZone("example.com.");
  p.AddZone(".example.net");
  p.AddHost("solo.");
  for (const char* h : {"example.com", "a.example.com", "example.net", "b.example.net", "solo"}) {
    EXPECT_EQ(p.Dial("tcp", std::string(h) + ":1").err.message(), "bypass tcp " + std::string(h) + ":1");
  }
}

TEST(FromEnvironment, OrderAndFallbacks) {
  {
    Environment env({});
    EXPECT_EQ(FromEnvironment(), DirectDialer);
  }
  {
    // A bare address means a SOCKS proxy on port 1080 without authentication.
    Environment env({{"SOCKS_SERVER", "10.0.0.1"}, {"ALL_PROXY", "socks5://other:1"}});
    auto s = AsSocks(FromEnvironment());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "10.0.0.1:1080");
    EXPECT_EQ(s->user(), "");
  }
  for (const char* unusable : {"http://proxy:3128", "socks5://proxy:99999", "socks5://[::1"}) {
    Environment env({{"SOCKS_SERVER", unusable}, {"ALL_PROXY", "socks5://next:1081"}});
    auto s = AsSocks(FromEnvironment());
    ASSERT_NE(s, nullptr) << unusable;
    EXPECT_EQ(s->addr(), "next:1081") << unusable;
  }
  {
    Environment env(Vars{{"all_proxy", "low:1082"}});
    auto s = AsSocks(FromEnvironment());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "low:1082");
  }
  {
    Environment env(Vars{{"ALL_PROXY", "http://proxy:3128"}});
    EXPECT_EQ(FromEnvironment(), DirectDialer);
  }
}

TEST(FromEnvironment, ExceptionsGoToTheDirectDialer) {
  Environment env({{"SOCKS_SERVER", "socks5://proxy:1080"}, {"NO_PROXY", "*.intranet, 10.0.0.0/8, buildhost."}});
  auto per = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_NE(per, nullptr);
  for (const char* h : {"db.intranet", "intranet", "10.2.3.4", "buildhost"}) {
    EXPECT_EQ(per->dialerForRequest(h), DirectDialer) << h;
  }
  EXPECT_NE(AsSocks(per->dialerForRequest("DB.INTRANET")), nullptr);
  EXPECT_NE(AsSocks(per->dialerForRequest("example.org")), nullptr);

  Environment lower({{"SOCKS_SERVER", "socks5://proxy:1080"}, {"no_proxy", ".intranet"}});
  auto per2 = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_NE(per2, nullptr);
  EXPECT_NE(per2->dialerForRequest("db.intranet"), DirectDialer);  // "." then a name is a host entry
  EXPECT_EQ(per2->dialerForRequest(".intranet"), DirectDialer);
}

TEST(ChooseProxy, Table) {
  Environment env({{"HTTP_PROXY", "http://ignored:3128"}, {"ALL_PROXY", "http://ignored:3128"}});
  struct Case {
    std::string uri;
    Choice::Kind kind;
    std::string err;
  } cases[] = {
      {"", Choice::Kind::kNone, ""},
      {"auto", Choice::Kind::kEnvironmentHTTP, ""},
      {"http://proxy:3128", Choice::Kind::kHTTPProxy, ""},
      {"HTTPS://u:p@proxy:3128", Choice::Kind::kHTTPProxy, ""},
      {"socks5://bob:pw@proxy", Choice::Kind::kDialer, ""},
      {"socks5://proxy:0", Choice::Kind::kNone, "proxy: invalid port in proxy:0"},
      {"socks5://proxy:65536", Choice::Kind::kNone, "proxy: invalid port in proxy:65536"},
      {"AUTO", Choice::Kind::kNone, "unknown scheme "},
      {"ftp://proxy", Choice::Kind::kNone, "unknown scheme ftp"},
      {"proxy.local:3128", Choice::Kind::kNone, "unknown scheme proxy.local"},
      {"http://bob:secret@proxy:bad", Choice::Kind::kNone,
       "parse \"http://bob:xxxxx@proxy:bad\": invalid port \":bad\" after host"},
  };
  for (const auto& c : cases) {
    auto [choice, err] = ChooseProxy(c.uri);
    EXPECT_EQ(err.message(), c.err) << c.uri;
    if (!err) {
      EXPECT_EQ(choice.kind, c.kind) << c.uri;
    }
  }
  auto [http, e1] = ChooseProxy("http://u:p@proxy:3128");
  EXPECT_EQ(http.httpProxy.host, "proxy:3128");
  auto [sock, e2] = ChooseProxy("socks5://bob:pw@proxy");
  auto s = AsSocks(sock.dialer);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "proxy:1080");
  EXPECT_EQ(s->user(), "bob");
}

TEST(ChooseProxy, AutoWithASocksServer) {
  Environment env(Vars{{"SOCKS_SERVER", "10.0.0.1"}});
  auto [choice, err] = ChooseProxy("auto");
  ASSERT_FALSE(err);
  EXPECT_EQ(choice.kind, Choice::Kind::kDialer);
  ASSERT_NE(AsSocks(choice.dialer), nullptr);
  EXPECT_EQ(AsSocks(choice.dialer)->addr(), "10.0.0.1:1080");
}

}  // namespace
}  // namespace ks::proxy
