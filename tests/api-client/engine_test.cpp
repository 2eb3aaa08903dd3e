/*
 * Drives an API client against a scripted server and checks both sides: what the server recorded
 * and what makeRequest handed back. A test scripts an answer for a method and path, sends the
 * request, then looks at the response, the error, the destination and the collected warnings. The
 * pattern throughout is that a response comes back once an answer's head has arrived, even beside
 * an error, and is absent when none arrived. Tests that change the process-wide APIBaseURL put it
 * back, since later tests read it too.
 */
#include "api-client/engine.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "core/strings.h"

#include "api-client/client.h"
#include "fixture.h"
#include "tethra/conn.h"
#include "tethra_http/netsetup.h"

namespace ks::apiclient {
namespace {

using testing::Scripted;
using testing::SimFixture;
using testing::GzipZeros;

// Keeps each warning as its finished text, so that tests can compare whole lines or require that
// there were none. The lock covers the writing side only; tests read lines directly, after the
// request has returned.
class Warnings : public Logger {
 public:
  void Warnf(std::string_view format, const std::vector<core::Arg>& args) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(core::FormatArgs(format, args));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class Engine : public ::testing::Test, public SimFixture {
 protected:
  // The sink is in place before a test body runs, so an empty list at the end means that nothing
  // was warned about, not that nobody listened.
  Engine() { client->engine.Log = warnings; }
  // Without a destination the answer is not decoded, and a payload that arrives anyway is reported
  // to the warnings sink.
  Reply Get(const std::string& path, const Destination& dest = nullptr, const std::string& method = "GET") {
    return client->makeRequest(method, path, nullptr, Body(), dest);
  }
  std::shared_ptr<Warnings> warnings = std::make_shared<Warnings>();
};

TEST_F(Engine, HeaderFieldsAndCompressedBody) {
  StringMap out;
  auto [resp, err] = client->makeRequest("POST", "/things", nullptr, Body::JSON(StringMap{{"k", "<v>"}}), nullptr);
  ASSERT_TRUE(resp);
  Get("/plain");
  auto reqs = sim.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& post = reqs[0];
  EXPECT_EQ(post.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  // The stated length is that of the compressed bytes on the wire, not of the JSON text, which the
  // server keeps apart as inflated.
  EXPECT_EQ(post.Header("Content-Length"), std::to_string(post.body.size()));
  EXPECT_EQ(post.inflated, R"({"k":"\u003cv\u003e"})");
  EXPECT_EQ(post.Header("Accept"), "application/json");
  EXPECT_EQ(post.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(post.Header("Pragma"), "no-cache");
  EXPECT_EQ(post.Header("Authorization"), "Bearer test-token");
  EXPECT_EQ(post.Header("User-Agent"), "kestrine-api-client/v0.2.4");
  const auto& get = reqs[1];
  EXPECT_EQ(get.Header("Content-Type"), "application/json");
  // A request without a body still names the JSON content type but must not claim an encoding for
  // bytes that do not exist.
  EXPECT_EQ(get.Header("Content-Encoding"), "");
  EXPECT_EQ(get.body, "");
}

TEST_F(Engine, QueryString) {
  StringMap q{{"uuid", "a b"}, {"parent", "7"}};
  StringMap empty;
  client->makeRequest("GET", "/hosts", &q, Body(), nullptr);
  client->makeRequest("GET", "/hosts", &empty, Body(), nullptr);
  client->makeRequest("PUT", "/hosts?multi=true", nullptr, Body(), nullptr);
  auto reqs = sim.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The parameters are sent in key order, parent before uuid although uuid is listed first, and a
  // space becomes a plus sign. An empty map and a null one both give an empty query.
  EXPECT_EQ(reqs[0].query, "parent=7&uuid=a+b");
  EXPECT_EQ(reqs[1].query, "");
  EXPECT_EQ(reqs[2].query, "multi=true");
  EXPECT_EQ(buildQueryString(nullptr), "");
}

TEST_F(Engine, StatusAboveTwoNinetyNineIsAnErrorWithTheAnswer) {
  // 299 and 300 sit on the two sides of the limit: the first is a success, the second an error
  // that still carries its status and headers.
  sim.Script("GET /s299", {.status = 299});
  sim.Script("GET /s300", {.status = 300, .headers = {{"X-Mark", "m"}}});
  sim.Script("POST /s401", {.status = 401, .body = R"({"hash":"from-error","env":"wrong","id":4})"});
  auto ok = Get("/s299");
  EXPECT_FALSE(ok.err);
  ASSERT_TRUE(ok.resp);
  EXPECT_EQ(ok.resp->StatusCode, 299);

  auto bad = Get("/s300");
  ASSERT_TRUE(bad.resp);
  EXPECT_EQ(bad.resp->StatusCode, 300);
  EXPECT_EQ(bad.resp->Header.Get("x-mark"), "m");
  EXPECT_EQ(bad.err.message(), "HTTP Status Code: 300 Multiple Choices [sending 0 bytes]");

  HostID id;
  auto [resp, err] = client->makeRequest("POST", "/s401", nullptr, Body::JSON(StringMap{}), Into(id));
  ASSERT_TRUE(resp);
  // The size in the message is that of the body as sent, so it is taken from the server's record
  // instead of being worked out from the JSON text.
  auto sent = sim.Requests().back().body.size();
  EXPECT_EQ(err.message(), "HTTP Status Code: 401 Unauthorized [sending " + std::to_string(sent) + " bytes]");
  EXPECT_EQ(id.Hash, "from-error");  // filled as far as its keys match
  EXPECT_EQ(id.ID, 4);
  EXPECT_TRUE(warnings->lines.empty());
}

TEST_F(Engine, WhenTheAnswerIsDecoded) {
  sim.Script("GET /nocontent", {.status = 204});
  sim.Script("HEAD /head", {.status = 200, .headers = {{"Content-Length", "20"}}});
  sim.Script("GET /unstated", {.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"});
  sim.Script("GET /cut", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\n{\"a\":"});
  // The destination maps text to text, so the number 1 is well-formed JSON of the wrong type; this
  // must fail in decoding, after the response is already there.
  sim.Script("GET /wrongtype", {.body = R"({"a":1})"});
  // No body whatever length is stated: nothing to decode, nothing to refuse.
  const std::string over = "Content-Length: 67108865\r\n\r\n";
  // The stated 67108865 bytes are one more than the 64 MiB limit. A 204 answer and an answer to
  // HEAD have no body by the rules of HTTP, so the length must not trigger the size check.
  sim.Script("GET /nocontent-stated", {.raw = "HTTP/1.1 204 No Content\r\n" + over});
  sim.Script("HEAD /head-stated", {.raw = "HTTP/1.1 200 OK\r\n" + over});
  StringMap m{{"keep", "me"}};
  for (const char* path : {"/nocontent", "/unstated", "/nocontent-stated"}) {
    auto r = Get(path, Into(m));
    EXPECT_FALSE(r.err) << path << ": " << r.err.message();
    ASSERT_TRUE(r.resp) << path;
  }
  // One map serves all three requests, so a single one that cleared or filled it would show here.
  EXPECT_EQ(m, (StringMap{{"keep", "me"}}));
  for (const char* path : {"/head", "/head-stated"}) {
    auto head = Get(path, Into(m), "HEAD");
    EXPECT_FALSE(head.err) << path << ": " << head.err.message();
  }

  // Only 5 of the 40 stated bytes arrive before the connection ends.
  auto cut = Get("/cut", Into(m));
  EXPECT_TRUE(cut.err);
  EXPECT_TRUE(cut.resp);

  auto wrong = Get("/wrongtype", Into(m));
  EXPECT_EQ(wrong.err.message(), "json: cannot unmarshal number 1 into value of type string");
  EXPECT_TRUE(wrong.resp);
  EXPECT_TRUE(warnings->lines.empty());
}

// Sends through the process-wide transport and, as soon as an answer's head has arrived, does
// what the test asks (fires the request's cancel signal, lets the server reset), so that it meets
// the body.
class AfterHead final : public tethra::RoundTripper {
 public:
  explicit AfterHead(std::function<void(const tethra::Request&)> then) : then_(std::move(then)) {}
  core::Result<tethra::ResponsePtr> RoundTrip(const tethra::RequestPtr& req) override {
    auto r = tethra::ProcessTransport()->RoundTrip(req);
    // Runs before the response is handed on, so the caller cannot have begun on the body. It is
    // skipped when there is no response, since then there is no body to disturb.
    if (r.value) then_(*req);
    return r;
  }
  // Passed on because the request is really held by the process-wide transport; a cancel that
  // stopped here would not reach it.
  void CancelRequest(const tethra::Request& req) override { tethra::ProcessTransport()->CancelRequest(req); }

 private:
  std::function<void(const tethra::Request&)> then_;
};

TEST_F(Engine, BodyThatFailsAfterTheHeadIsAnError) {
  // The endings differ in what tells the client that the body is incomplete: a missing end chunk,
  // a chunk that states 0x20 (32) bytes and brings 9, a stated length of 40 that is not met, or a
  // reset where no length was given.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string unstated = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  enum Ending { kReadError, kTimeout, kCancel };
  struct Case {
    const char* name;
    Scripted answer;
    Ending ending = kReadError;
  } cases[] = {
      {"chunked, closed after the head", {.raw = chunked}},
      {"chunked, reset after the head", {.raw = chunked, .reset = true}},
      {"unstated length, reset after the head", {.raw = unstated + "{\"a\":\"b\"}", .reset = true}},
      {"chunk cut short", {.raw = chunked + "20\r\n{\"a\":\"b\"}"}},
      {"whole value, end chunk missing", {.raw = chunked + "9\r\n{\"a\":\"b\"}\r\n"}},
      {"stated length cut short", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"a\":\"b\"}"}},
      {"stated length, nothing sent", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"}},
      {"time-out during the body", {.raw = chunked + "2\r\n{}\r\n", .hold = true}, kTimeout},
      {"cancel during the body", {.raw = chunked, .hold = true}, kCancel},
  };
  for (const auto& c : cases) {
    // Both ways are tried because the body must be read to its end even when nobody wants its
    // content; otherwise the failure would go unnoticed without a destination.
    for (bool decoded : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (decoded ? ", decoded" : ", not decoded"));
      sim.Script("GET /failing", c.answer);
      // The short limit is for the one case that must time out. The others get 20 seconds, so that
      // a slow machine does not turn their own failure into a time-out.
      client->engine.http.timeout = c.ending == kTimeout ? core::Duration(std::chrono::milliseconds(300))
                                                         : core::Duration(std::chrono::seconds(20));
      // Drops the AfterHead that an earlier round may have installed; left in place, it would
      // cancel or reset a case that expects neither.
      client->engine.http.transport.reset();
      if (c.ending == kCancel) {
        client->engine.http.transport = std::make_shared<AfterHead>([](const tethra::Request& r) { r.ctx->Cancel(); });
      } else if (c.answer.reset) {
        client->engine.http.transport = std::make_shared<AfterHead>([this](const tethra::Request&) { sim.Reset(); });
      }
      StringMap m{{"keep", "me"}};
      auto [resp, err] = Get("/failing", decoded ? Into(m) : Destination());
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->StatusCode, 200);
      ASSERT_TRUE(err);
      if (c.ending == kTimeout) {
        EXPECT_TRUE(tethra::IsTimeout(err)) << err.message();
      }
      if (c.ending == kCancel) {
        EXPECT_TRUE(err.Is(tethra::ErrCanceled)) << err.message();
      }
      // Holds even where the complete value {"a":"b"} arrived and only the end chunk is missing:
      // the destination is not touched until the body has ended properly.
      EXPECT_EQ(m, (StringMap{{"keep", "me"}}));
    }
  }
  EXPECT_TRUE(warnings->lines.empty());

  // A clean end before any byte is still the empty body, decoded or not.
  client->engine.http.transport.reset();
  sim.Script("GET /empty", {.raw = chunked + "0\r\n\r\n"});
  StringMap m;
  EXPECT_FALSE(Get("/empty", Into(m)).err);
  EXPECT_FALSE(Get("/empty").err);
}

TEST_F(Engine, AnswerBodyOverTheCapIsAnError) {
  // Inflated by the transport, which asked for gzip: the cap counts what comes out.
  const std::string bomb = GzipZeros(kMaxAnswerBytes + 1);
  // The stated length is that of the compressed zeros, far below the limit, so the early check on
  // the length lets the answer through and only counting the inflated bytes can refuse it.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(bomb.size()) + "\r\n\r\n";
  sim.Script("GET /bomb", {.raw = head + bomb});
  for (bool decoded : {true, false}) {
    StringMap m;
    auto [resp, err] = Get("/bomb", decoded ? Into(m) : Destination());
    ASSERT_TRUE(resp);
    EXPECT_TRUE(err.Is(ErrAnswerTooLarge)) << err.message();
    EXPECT_EQ(err.message(), "answer body exceeds the limit of 64 MiB");
  }
  // A stated length past the cap, of the body or of its compressed bytes, is refused before any
  // byte is read: the 20 bytes sent, then the connection's end, would otherwise be a body cut short.
  for (int64_t stated : {kMaxAnswerBytes + 1, int64_t{2'000'000'000}}) {
    for (std::string encoding : {"", "Content-Encoding: gzip\r\n"}) {
      // With 20 bytes sent and far more stated, the kind of error tells which check came first:
      // ErrAnswerTooLarge means the length was judged before the body was read.
      sim.Script("GET /stated", {.raw = "HTTP/1.1 200 OK\r\n" + encoding + "Content-Length: " + std::to_string(stated) +
                                        "\r\n\r\n" + std::string(20, ' ')});
      for (bool decoded : {true, false}) {
        SCOPED_TRACE(core::Sprintf("stated %d, %q, %s", stated, encoding, decoded ? "decoded" : "not decoded"));
        StringMap m;
        auto [resp, err] = Get("/stated", decoded ? Into(m) : Destination());
        ASSERT_TRUE(resp);
        EXPECT_TRUE(err.Is(ErrAnswerTooLarge)) << err.message();
      }
    }
  }
  // Exactly at the cap is still an answer.
  const std::string full = GzipZeros(kMaxAnswerBytes);
  sim.Script("GET /full", {.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                   std::to_string(full.size()) + "\r\n\r\n" + full});
  auto at = Get("/full");
  EXPECT_FALSE(at.err) << at.err.message();
  // The single warning belongs to the answer of exactly 67108864 bytes, which was read without a
  // destination. The refused answers before it left none, even where they were not decoded.
  ASSERT_EQ(warnings->lines.size(), 1u);
  EXPECT_NE(warnings->lines[0].find("unexpected payload[67108864]"), std::string::npos) << warnings->lines[0];
}

// An answer is one JSON value: white space may follow it, anything else (a letter, a second
// value) is refused as the bad JSON it is, whatever the destination.
TEST_F(Engine, AnAnswerIsOneJSONValue) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;  // the error, "" for none
  };
  // The columns count from 1 and include the value before the fault: {"a":"b"} takes 9, so the
  // letter is at 10. In the long case the blank is column 10, the quote 11, the 65536 letters run
  // from 12 to 65547, and the control byte is at 65548. The quoted token is cut to 200 characters,
  // the opening quote and 199 letters.
  const Case cases[] = {
      {"white space after the value", "{\"a\":\"b\"} \r\n\t\n", ""},
      {"a letter after the value", "{\"a\":\"b\"}x",
       "invalid JSON: parse error at line 1, column 10: syntax error while parsing value - invalid literal; last read: "
       "'\"b\"}x'; expected end of input"},
      {"a second value", "{\"a\":\"b\"}\n{\"a\":\"c\"}",
       "invalid JSON: parse error at line 2, column 1: syntax error while parsing value - unexpected '{'; expected end "
       "of input"},
      // The token shown as texts from outside are: quoted and cut.
      {"a string of 64 KiB with a control byte after the value", "{\"a\":\"b\"} \"" + std::string(64 << 10, 'x') + "\x01\"",
       "invalid JSON: parse error at line 1, column 65548: syntax error while parsing value - invalid string: control "
       "character U+0001 (SOH) must be escaped to \\u0001; last read: \"\\\"" + std::string(199, 'x') +
           "\"; expected end of input"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    sim.Script("GET /one", {.body = k.body});
    StringMap m;
    auto r = Get("/one", Into(m));
    ASSERT_TRUE(r.resp);
    EXPECT_EQ(r.err.message(), k.want);
  }
  EXPECT_TRUE(warnings->lines.empty());
}

// A body that sends without end what inflates to nothing is refused at a small cost (a MiB or
// two read), and one whose framing takes more than the answer limit from the connection is refused
// at the limit, decoded or not.
TEST_F(Engine, AnAnswerTakesNoMoreThanTheLimitFromTheConnection) {
  const std::string gzipHead = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string blocks;
  // Each 5 bytes are an empty stored deflate block, which adds input but no output; 16384 of them
  // make 81920 bytes. The length is given explicitly because the literal begins with a NUL and
  // would otherwise be taken as an empty text.
  for (int i = 0; i < 1 << 14; ++i) blocks += std::string("\0\0\0\xff\xff", 5);
  // The first chunk, of hexadecimal a (10) bytes, carries just the gzip header, so that the blocks
  // after it continue a valid stream.
  std::string empty = gzipHead + "a\r\n" + GzipZeros(0).substr(0, 10) + "\r\n";
  // 48 chunks of 81920 bytes come to 3.75 MiB, more than is read before the refusal.
  for (int i = 0; i < 48; ++i) empty += core::Sprintf("%x\r\n", blocks.size()) + blocks + "\r\n";
  std::string padded = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk carries one blank behind an extension of 102400 letters, 102407 bytes in all. 660
  // of them take 67588620 bytes from the connection, past the limit of 67108864, while the body
  // itself is only 660 blanks.
  for (int i = 0; i < 660; ++i) padded += "1;" + std::string(100 << 10, 'e') + "\r\n \r\n";
  sim.Script("GET /empty-blocks", {.raw = empty, .hold = true});
  sim.Script("GET /padded", {.raw = padded + "0\r\n\r\n"});
  for (bool decoded : {true, false}) {
    SCOPED_TRACE(decoded ? "decoded" : "not decoded");
    StringMap m;
    auto blocksRead = Get("/empty-blocks", decoded ? Into(m) : Destination());
    ASSERT_TRUE(blocksRead.resp);
    EXPECT_TRUE(blocksRead.err.Is(tethra::ErrBadCompression)) << blocksRead.err.message();
    EXPECT_NE(blocksRead.err.message().find("bytes read for 0 bytes inflated"), std::string::npos)
        << blocksRead.err.message();
    auto paddedRead = Get("/padded", decoded ? Into(m) : Destination());
    ASSERT_TRUE(paddedRead.resp);
    EXPECT_TRUE(paddedRead.err.Is(ErrAnswerTooLarge)) << paddedRead.err.message();
  }
  EXPECT_TRUE(warnings->lines.empty());
}

TEST_F(Engine, UnexpectedPayloadIsWarnedAbout) {
  std::string body = "line one\nline two\r\n";
  while (body.size() < 120) body += 'x';
  sim.Script("GET /chatty", {.body = body});
  sim.Script("GET /quote", {.body = R"(say "hi" \ bye)"});
  auto r = Get("/chatty");
  EXPECT_FALSE(r.err);
  Get("/quote");
  ASSERT_EQ(warnings->lines.size(), 2u);
  // The warning states the full size but shows only the first 50 characters: 19 from the two
  // lines, with each control character as a dot, and 31 of the padding.
  EXPECT_EQ(warnings->lines[0], "GET /chatty unexpected payload[120] \"line one.line two.." + std::string(31, 'x') + "\"");
  // Quotes and backslashes are escaped in the shown text, while the size stays that of the raw 14
  // bytes.
  EXPECT_EQ(warnings->lines[1], R"(GET /quote unexpected payload[14] "say \"hi\" \\ bye")");

  // Without a sink the payload is read and dropped silently.
  client->engine.Log = nullptr;
  EXPECT_FALSE(Get("/chatty").err);
}

TEST_F(Engine, RedirectsAreNotFollowed) {
  sim.Script("GET /moved", {.status = 302, .headers = {{"Location", "/elsewhere"}}});
  auto [resp, err] = Get("/moved");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_NE(err.message().find("Get \""), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("/elsewhere"), std::string::npos) << err.message();
  EXPECT_TRUE(core::HasSuffix(err.message(), "api-client does not follow HTTP redirects")) << err.message();
  // One recorded request shows that the new location was not visited; the message alone would not
  // prove it.
  EXPECT_EQ(sim.Requests().size(), 1u);
}

TEST_F(Engine, NoAnswerMeansNoResponse) {
  sim.Script("GET /dropped", {.drop = true});
  auto dropped = Get("/dropped");
  EXPECT_FALSE(dropped.resp);
  EXPECT_TRUE(dropped.err);

  // The time-out of the HTTP client bounds the wait for the answer head.
  client->engine.http.timeout = std::chrono::milliseconds(300);
  sim.Script("GET /slow", {.delay = std::chrono::milliseconds(2500)});
  auto slow = Get("/slow");
  EXPECT_FALSE(slow.resp);
  EXPECT_TRUE(slow.err);

  std::string saved = APIBaseURL;
  APIBaseURL = "https://127.0.0.1:1/api";  // nothing listens on port 1
  auto refused = Get("/ping");
  // Restored before the checks, so the address is back whatever they find.
  APIBaseURL = saved;
  EXPECT_FALSE(refused.resp);
  EXPECT_TRUE(refused.err);
}

TEST_F(Engine, AConnectionTheServerClosedAfterItsAnswerIsNotUsedAgain) {
  // Each answer ends its connection without saying so ("Connection: close"): the next request,
  // a check-in that is never sent twice included, goes out once, on a fresh connection.
  sim.Script("POST /hosts/1/agents/a/checkin", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  sim.Script("GET /hosts/1/agents",
             {.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"data\":[]}"});
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Even rounds list and odd rounds check in, so each kind of request follows the other on a
    // connection that has just ended.
    core::Error err = i % 2 ? client->Agents->CheckIn(1, "a", AgentStatus{}).err : client->Agents->List(1, "").err;
    ASSERT_FALSE(err) << err.message();
    // Waits for the server's side to have closed this round's connection. Without it the next
    // request might go out before the close, and the test would pass or fail by timing.
    ASSERT_TRUE(sim.WaitClosed(i + 1));
  }
  // Exactly one recorded request per round: a hidden second attempt would make it more than 8 even
  // though the caller saw no error.
  EXPECT_EQ(sim.Requests().size(), 8u);
}

TEST_F(Engine, FailuresBeforeSendingSendNothing) {
  Event e;
  // JSON has no form for NaN, so encoding the body fails and the request ends there, without a
  // response.
  e.Score = NAN;
  auto enc = client->makeRequest("POST", "/events", nullptr, Body::JSON(e), nullptr);
  EXPECT_FALSE(enc.resp);
  EXPECT_EQ(enc.err.message(), "json: unsupported value: NaN");

  std::string saved = APIBaseURL;
  APIBaseURL = "::not a url";
  auto bad = Get("/ping");
  APIBaseURL = saved;
  EXPECT_FALSE(bad.resp);
  EXPECT_TRUE(bad.err);
  // Covers both failures above, the body that cannot be encoded and the address that cannot be
  // parsed.
  EXPECT_TRUE(sim.Requests().empty());
}

// A body source that yields its text on the first read and the end on the next. It counts closes
// in the test's own variable, because the reader is moved into the request and the test can no
// longer ask it.
class ClosingReader : public tethra::Reader {
 public:
  explicit ClosingReader(int* closes) : closes_(closes) {}
  core::Result<size_t> Read(void* buf, size_t n) override {
    if (done_) return {0, tethra::ErrEOF};
    done_ = true;
    std::string text = "log text";
    size_t k = std::min(n, text.size());
    std::memcpy(buf, text.data(), k);
    return {k, {}};
  }
  core::Error Close() override {
    ++*closes_;
    return {};
  }

 private:
  int* closes_;
  bool done_ = false;
};

TEST_F(Engine, StreamsAreCompressedAndClosedOnce) {
  int closes = 0;
  // The last field marks the stream for compression; the server's inflated copy must then equal
  // the original text.
  Stream s{std::make_unique<ClosingReader>(&closes), "text/plain", true};
  auto r = client->makeRequest("POST", "/logs", nullptr, Body::Of(std::move(s)), nullptr);
  ASSERT_TRUE(r.resp);
  // Checked for exactly one: 0 would mean that the source was left open, 2 that two owners both
  // closed it.
  EXPECT_EQ(closes, 1);
  auto req = sim.Requests().back();
  EXPECT_EQ(req.Header("Content-Type"), "text/plain");
  EXPECT_EQ(req.inflated, "log text");

  // Unmarked: sent unchanged, chunked, closed once.
  int closes2 = 0;
  Stream plain{std::make_unique<ClosingReader>(&closes2), "text/plain", false};
  client->makeRequest("POST", "/logs", nullptr, Body::Of(std::move(plain)), nullptr);
  req = sim.Requests().back();
  EXPECT_EQ(req.Header("Content-Encoding"), "");
  EXPECT_EQ(req.body, "log text");
  EXPECT_EQ(closes2, 1);
}

// The client exists before the network set-up does, so the ping can succeed only if the transport
// is looked up when the request is sent; one captured in NewClient would not trust the server's
// certificate.
TEST(EngineTransport, ClientMadeBeforeNetworkSetUpUsesTheLaterTransport) {
  testing::SimAPI sim;
  std::string saved = APIBaseURL;
  APIBaseURL = sim.base();
  auto client = NewClient("test-token");  // before the transport that trusts the test CA
  {
    // The set-up must outlive the ping, so the request is made inside this scope.
    testing::TestNetwork net;
    auto [resp, err] = client->Ping->Ping();
    EXPECT_FALSE(err) << err.message();
  }
  APIBaseURL = saved;
}

}  // namespace
}  // namespace ks::apiclient
