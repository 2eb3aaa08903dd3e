// HTTP proxies and SOCKS5 through network set-up against real servers: tinyproxy with basic
// authorization (CONNECT for https, absolute-form requests for http), microsocks, and the
// environment HTTP-proxy rule through a recording CONNECT proxy; the NO_PROXY exemptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tethra/dial.h"
#include "tethra/proxy/proxy.h"
#include "tethra/test_server.h"
#include "tethra_http/netsetup.h"
#include "tethra_http/support.h"

namespace ks::tethra {
namespace {

using ::testing::HasSubstr;

class ProxyTest : public ::testing::Test {
 protected:
  // One nginx serves the whole suite, while the network set-up is reset around each test.
  static void SetUpTestSuite() { nginx_ = new testing::Nginx; }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    KS_REQUIRE_SERVER(*nginx_);
    detail::ResetNetSetup();
    roots_ = std::make_unique<testing::TestCAAsSystemRoots>();
  }
  void TearDown() override {
    roots_.reset();
    detail::ResetNetSetup();
  }
  std::unique_ptr<testing::TestCAAsSystemRoots> roots_;
  testing::FakeEnv env;
  std::map<std::string, std::string>& vars = env.vars;
  static testing::Nginx* nginx_;
};
testing::Nginx* ProxyTest::nginx_ = nullptr;

TEST_F(ProxyTest, TinyproxyWithBasicAuthorization) {
  testing::Tinyproxy tp;
  KS_REQUIRE_SERVER(tp);
  std::string at = "127.0.0.1:" + std::to_string(tp.port);
  ASSERT_FALSE(NetSetup("http://proxyuser:proxypass@" + at, false, false));
  EXPECT_EQ(testing::Fetch(DefaultClient(), nginx_->https("/hello")), "hello");
  // For plain http the proxy gets the request itself instead of a CONNECT, and the echo shows that
  // the server still saw the path /echo.
  EXPECT_EQ(testing::Fetch(DefaultClient(), nginx_->http("/echo")), "GET /echo len=");

  detail::ResetNetSetup();
  ASSERT_FALSE(NetSetup("http://proxyuser:wrong@" + at, false, false));
  // With https the refusal meets the CONNECT, before any request is sent, so it comes back as an
  // error that carries the proxy's status.
  auto [resp, err] = DefaultClient().Get(nginx_->https("/hello"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("proxyconnect localhost:"));
  EXPECT_THAT(err.message(), ::testing::AnyOf(HasSubstr(": 401 "), HasSubstr(": 407 ")));
  // With plain http the proxy's refusal is itself the answer to the request, so there is no error
  // and the caller has to look at the status.
  auto [resp2, err2] = DefaultClient().Get(nginx_->http("/hello"));
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_THAT(resp2->statusCode, ::testing::AnyOf(401, 407));  // tinyproxy refuses with 401
}

TEST_F(ProxyTest, MicrosocksFromTheSettingAndFromTheEnvironment) {
  testing::Microsocks ms;
  KS_REQUIRE_SERVER(ms);
  std::string at = "127.0.0.1:" + std::to_string(ms.port);
  ASSERT_FALSE(NetSetup("socks5://" + at, false, false));
  EXPECT_EQ(testing::Fetch(DefaultClient(), nginx_->https("/hello")), "hello");

  detail::ResetNetSetup();
  // SOCKS_SERVER holds an http URL, which is no SOCKS proxy, so "auto" has to pass over it and
  // take ALL_PROXY.
  vars = {{"SOCKS_SERVER", "http://proxy.test:3128"}, {"ALL_PROXY", "socks5://" + at}};
  ASSERT_FALSE(NetSetup("auto", false, false));
  EXPECT_EQ(testing::Fetch(DefaultClient(), nginx_->https("/hello")), "hello");
}

// A CONNECT proxy that records the targets it is asked for and tunnels every one to `to`.
class RecordingProxy {
 public:
  explicit RecordingProxy(std::string to) : to_(std::move(to)) {
    thread_ = std::thread([this] {
      while (auto c = l_.Accept(std::chrono::seconds(30))) {
        if (stop_) break;
        // Each connection gets its own thread, so a tunnel that stays open does not hold up the
        // next accept. Only the accepting thread adds to relays_, which therefore needs no lock.
        relays_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  // The order matters. Joining the accepting thread first means that relays_ no longer grows;
  // closing the connections then ends the reads in which the relays wait; only after that can the
  // relays be joined. The lock is released before those joins, because Serve takes it too and a
  // relay waiting for it would never finish.
  ~RecordingProxy() {
    stop_ = true;
    l_.Stop();
    thread_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : open_) c->Close();
    }
    for (auto& t : relays_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(l_.port()); }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  void Serve(ConnPtr c) {
    std::string head;
    char b[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // One byte at a time, so that nothing after the blank line is taken: bytes read past it
      // would belong to the tunnel and be lost to it.
      auto [n, err] = c->Read(b, 1);
      head.append(b, n);
      if (err) return;
    }
    // The tunnel leads to the fixed address whatever target was asked for, so a test can use a
    // host name that does not resolve.
    auto [up, err] = Dial(nullptr, "tcp", to_, std::chrono::seconds(10), {});
    if (err) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Just the request line is kept, and it is stored before the 200 goes out, so a client that
      // got through the tunnel finds it in asked().
      asked_.push_back(head.substr(0, head.find("\r\n")));
      open_.push_back(c);
      open_.push_back(up);
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    c->Write(ok.data(), ok.size());
    // Copies one direction until a read or write fails, then closes both ends. That also ends the
    // read of the opposite direction; without it the join below could wait for ever.
    auto pipe = [](ConnPtr from, ConnPtr to) {
      char buf[16384];
      for (;;) {
        auto [n, rerr] = from->Read(buf, sizeof buf);
        // The bytes are written before the read's error is looked at, since a read may return
        // both.
        if (n > 0 && to->Write(buf, n).err) break;
        if (rerr) break;
      }
      from->Close();
      to->Close();
    };
    // One direction runs in a thread of its own and the other in this one, as each blocks in its
    // reads.
    std::thread back(pipe, up, c);
    pipe(c, up);
    back.join();
  }

  testing::Listener l_;
  std::string to_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<ConnPtr> open_;
  std::vector<std::thread> relays_;
  std::thread thread_;
};

TEST_F(ProxyTest, AutoFollowsHTTPSProxyOfTheEnvironment) {
  RecordingProxy rec("127.0.0.1:" + std::to_string(nginx_->httpsPort));
  vars = {{"HTTPS_PROXY", rec.url()}, {"NO_PROXY", "other.test"}};
  ASSERT_FALSE(NetSetup("auto", false, false));
  // Names under .invalid never resolve in DNS, so the fetch can succeed only if the proxy is given
  // the name and does the connecting. NO_PROXY lists another host and must not exempt this one.
  std::string target = "api.test.invalid:" + std::to_string(nginx_->httpsPort);
  EXPECT_EQ(testing::Fetch(DefaultClient(), "https://" + target + "/hello"), "hello");
  EXPECT_THAT(rec.asked(), ::testing::ElementsAre("CONNECT " + target + " HTTP/1.1"));
}

TEST(ProxyFromEnvironment, ChoosesByTheSchemeAndExemptsWhatNoProxyNames) {
  testing::FakeEnv env;
  auto& vars = env.vars;
  // The names come in both cases on purpose: http_proxy is honoured in lower case, but no_proxy
  // loses to NO_PROXY, so ignored.test still goes through the proxy. The address without a scheme
  // is read as http.
  vars = {
      {"http_proxy", "http-proxy.test:3128"},
      {"HTTPS_PROXY", "http://secure-proxy.test:8080"},
      {"no_proxy", "ignored.test"},
      {"NO_PROXY", "*.intranet, .zone.test, exact.test, 10.0.0.0/8, 192.0.2.7, porty.test:8443"},
  };
  ProxyFunc rule = ProxyFromEnvironment();
  const std::pair<const char*, const char*> cases[] = {
      {"http://api.test/", "http://http-proxy.test:3128"},
      {"https://api.test/", "http://secure-proxy.test:8080"},
      {"https://ignored.test/", "http://secure-proxy.test:8080"},
      {"https://db.intranet/", ""},
      {"https://intranet/", "http://secure-proxy.test:8080"},
      {"https://DB.INTRANET/", ""},
      {"https://a.zone.test/", ""},
      {"https://zone.test/", "http://secure-proxy.test:8080"},
      {"https://exact.test/", ""},
      {"https://sub.exact.test/", ""},
      {"https://10.1.2.3/", ""},
      {"https://192.0.2.7/", ""},
      {"https://192.0.2.8/", "http://secure-proxy.test:8080"},
      {"https://porty.test:8443/", ""},
      {"https://porty.test/", "http://secure-proxy.test:8080"},
      {"https://localhost/", ""},
      {"https://127.0.0.1:8443/", ""},
      {"https://[::1]/", ""},
  };
  for (auto [url, want] : cases) {
    SCOPED_TRACE(url);
    Request r;
    r.url = ParseURL(url).value;
    auto [p, err] = rule(r);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(p ? p->String() : "", want);
  }

  vars = {{"HTTP_PROXY", "http://only-http.test:1"}};
  Request r;
  r.url = ParseURL("https://api.test/").value;
  // The rule is made anew after the variables change, so the check does not depend on when a rule
  // reads them.
  auto [p, err] = ProxyFromEnvironment()(r);
  ASSERT_TRUE(p.has_value()) << "https falls back to HTTP_PROXY";
  EXPECT_EQ(p->String(), "http://only-http.test:1");
}

}  // namespace
}  // namespace ks::tethra
