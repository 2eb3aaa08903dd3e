// The client: cancellation through the transport's CancelRequest with its two warnings, the
// overall time-out (head and body), and redirects with their policies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tethra/test_server.h"
#include "tethra_http/netsetup.h"
#include "tethra_http/support.h"

namespace ks::tethra {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A peer that reads requests and answers with what `reply` says (nothing: stay silent).
class SilentPeer {
 public:
  // One thread serves one connection at a time: it reads up to the blank line that ends a
  // request's head, sends the reply if there is one, and then holds the connection open. The
  // client so sees neither an answer nor an end of stream, and only a cancel or a time-out can end
  // its wait.
  explicit SilentPeer(std::string reply = "") : reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      while (auto c = l_.Accept(std::chrono::seconds(30))) {
        std::string got;
        char b[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto [n, err] = c->Read(b, sizeof b);
          got.append(b, n);
          if (err) break;
        }
        if (!reply_.empty()) c->Write(reply_.data(), reply_.size());
        // Set after the reply is written, so a test that polls this flag knows the peer is done
        // with both the request's head and its own answer.
        requested = true;
        // Reads and drops input until a read fails. The destructor's join waits for this loop, so
        // the tests declare the peer before the client: locals are destroyed in reverse order, and
        // the client goes first.
        while (!c->Read(b, sizeof b).err) {
        }
        if (stop_) break;
      }
    });
  }
  ~SilentPeer() {
    // The flag goes up before the listener stops, so that the thread leaves its loop once the
    // current connection ends instead of accepting another.
    stop_ = true;
    l_.Stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(l_.port()) + path; }
  std::atomic<bool> requested{false};

 private:
  testing::Listener l_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::shared_ptr<logTransport> LoggingTransport() { return std::make_shared<logTransport>(Transport::Options{}); }

// The uri is the path with its query, not the whole URL, and the quotes in the pattern keep a
// longer uri from matching. A failed ASSERT leaves only this helper; the calling test goes on.
void ExpectTheTwoWarnings(testing::CapturedLog& log, const std::string& uri) {
  auto lines = log.Matching("uri \"" + uri + "\"");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN]"));
  EXPECT_THAT(lines[0], HasSubstr("Cancelling request with uri \"" + uri + "\""));
  EXPECT_THAT(lines[1], HasSubstr("Request with uri \"" + uri + "\" successfully cancelled after "));
  // "ancel" matches both "Cancelling" and "cancelled", so this count also catches a warning logged
  // for some other uri.
  EXPECT_EQ(log.Matching("ancel").size(), 2u);
}

TEST(ClientCancel, TheRequestsSignalEndsTheExchangeWithTwoWarnings) {
  SilentPeer peer;
  testing::CapturedLog log;
  Client c{.transport = LoggingTransport()};
  // The escaped quotes must come out as %22 again, both in the error, which holds the whole URL,
  // and in the warnings, which hold path and query.
  auto [req, err] = NewRequest("GET", peer.url("/wait?x=1&y=%22q%22"));
  ASSERT_FALSE(err);
  // The context is set before the canceller starts, since that thread reads req->ctx.
  req->ctx = Context::New();
  std::thread canceller([&] {
    while (!peer.requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    req->ctx->Cancel();
  });
  // The peer never replies here, so this call returns only through the cancel.
  auto [resp, derr] = c.Do(req);
  canceller.join();
  ASSERT_TRUE(derr);
  EXPECT_TRUE(derr.Is(ErrCanceled)) << derr.message();
  EXPECT_THAT(derr.message(), StartsWith("Get \"" + peer.url("/wait?x=1&y=%22q%22") + "\": "));
  ExpectTheTwoWarnings(log, "/wait?x=1&y=%22q%22");
}

// A request sent inside a CancelScope ends when the scope's context is cancelled, whether it
// has a context of its own or none, and while the head is awaited or the body is read.
TEST(ClientCancel, TheThreadsCancelScopeEndsTheExchange) {
  struct Case {
    const char* name;
    bool ownContext;
    // The body case states 100 bytes and sends 10, so the head arrives whole and ReadAll then
    // waits for 90 bytes that never come.
    const char* reply;  // "" for none
  };
  for (const Case& c : {Case{"no context, head", false, ""}, Case{"own context, head", true, ""},
                        Case{"no context, body", false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes."}}) {
    SCOPED_TRACE(c.name);
    SilentPeer peer(c.reply);
    testing::CapturedLog log;
    Client client{.transport = LoggingTransport()};
    auto [req, err] = NewRequest("GET", peer.url("/scoped"));
    ASSERT_FALSE(err);
    if (c.ownContext) req->ctx = Context::New();
    ContextPtr scope = Context::New();
    std::thread canceller([&] {
      while (!peer.requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Gives the client time to take the head, so that the cancel falls into the body's read.
      // Should it come sooner, Do fails instead, and the checks below accept that as well.
      if (*c.reply) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      scope->Cancel();
    });
    core::Error failure;
    {
      // The scope has to enclose the body's read as well as Do, because in the third case the
      // cancel is due only after Do has returned.
      CancelScope in(scope);
      auto [resp, derr] = client.Do(req);
      failure = derr;
      if (!derr) failure = ReadAll(*resp->body).err;
    }
    canceller.join();
    ASSERT_TRUE(failure);
    // A cancel must stay distinguishable from a time-out, for callers that ask IsTimeout.
    EXPECT_FALSE(IsTimeout(failure)) << failure.message();
  }
  EXPECT_FALSE(CancelScope::Current());
}

// A time-out ends the exchange with the same two warnings as a cancel by the caller.
TEST(ClientTimeout, CoversTheWaitForTheHead) {
  SilentPeer peer;
  testing::CapturedLog log;
  Client c{.transport = LoggingTransport(), .timeout = std::chrono::milliseconds(300)};
  auto [resp, err] = c.Get(peer.url("/slow"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("timeout"));
  EXPECT_TRUE(IsTimeout(err));
  ExpectTheTwoWarnings(log, "/slow");
}

TEST(ClientTimeout, CoversTheBody) {
  SilentPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes.");
  testing::CapturedLog log;
  Client c{.transport = LoggingTransport(), .timeout = std::chrono::milliseconds(300)};
  // The head comes at once, so Get succeeds; the 300 ms go on running and expire while ReadAll
  // waits for the other 90 bytes.
  auto [resp, err] = c.Get(peer.url("/body"));
  ASSERT_FALSE(err) << err.message();
  auto [body, rerr] = ReadAll(*resp->body);
  // The bytes that came before the failure are returned together with the error.
  EXPECT_EQ(body, "ten bytes.");
  ASSERT_TRUE(rerr);
  EXPECT_THAT(rerr.message(), HasSubstr("timeout exceeded while reading body"));
  EXPECT_TRUE(IsTimeout(rerr));
  ExpectTheTwoWarnings(log, "/body");
}

TEST(ClientTimeout, AnExchangeThatEndsInTimeCancelsNothing) {
  SilentPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  testing::CapturedLog log;
  Client c{.transport = LoggingTransport(), .timeout = std::chrono::seconds(30)};
  auto [resp, err] = c.Get(peer.url("/quick"));
  ASSERT_FALSE(err);
  EXPECT_EQ(ReadAll(*resp->body).value, "ok");
  // The response is released before the log is checked, so that a cancel set off by its release
  // would show up too.
  resp.reset();
  EXPECT_TRUE(log.Matching("ancel").empty());
}

class RedirectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new testing::Nginx; }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override { KS_REQUIRE_SERVER(*nginx_); }
  static testing::Nginx* nginx_;
};
testing::Nginx* RedirectTest::nginx_ = nullptr;

// The request attached to the response is the last one of the chain, so its path, method and body
// show what the redirects made of the first.
TEST_F(RedirectTest, FollowsByDefaultAndChangesPostToGetOn303) {
  Client c{.transport = testing::TestTransport()};
  auto [resp, err] = c.Get(nginx_->https("/redirect"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_EQ(resp->request->url.path, "/hello");
  EXPECT_EQ(ReadAll(*resp->body).value, "hello");

  auto [req, rerr] = NewRequest("POST", nginx_->https("/see-other"), "{}");
  auto [resp2, err2] = c.Do(req);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(resp2->request->method, "GET");
  EXPECT_EQ(resp2->request->body, nullptr);

  auto [resp3, err3] = c.Get(nginx_->https("/loop"));
  ASSERT_TRUE(err3);
  // A redirect without end is cut off after 10, and the error names the URL of the loop.
  EXPECT_EQ(err3.message(), "Get \"" + nginx_->https("/loop") + "\": stopped after 10 redirects");
}

TEST_F(RedirectTest, APolicyThatRefusesReturnsTheRedirectWithTheError) {
  Client c{.transport = testing::TestTransport(),
           .checkRedirect = [](const Request&, const std::vector<RequestPtr>&) {
             return core::Error::New("api-client does not follow HTTP redirects");
           }};
  auto [req, rerr] = NewRequest("POST", nginx_->https("/redirect"), "{}");
  auto [resp, err] = c.Do(req);
  ASSERT_TRUE(err);
  // The error joins the first request's method to the redirect's target, /hello, which the policy
  // refused to follow.
  EXPECT_EQ(err.message(), "Post \"" + nginx_->https("/hello") + "\": api-client does not follow HTTP redirects");
  // Error and response come back together here, so a caller may not take an error to mean a null
  // response.
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->statusCode, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/hello");

  // ErrUseLastResponse is the one refusal that is not reported: the 302 is returned as an ordinary
  // answer.
  Client last{.transport = testing::TestTransport(),
              .checkRedirect = [](const Request&, const std::vector<RequestPtr>&) { return ErrUseLastResponse; }};
  auto [resp2, err2] = last.Get(nginx_->https("/redirect"));
  ASSERT_FALSE(err2);
  EXPECT_EQ(resp2->statusCode, 302);
}

}  // namespace
}  // namespace ks::tethra
