// The transport against nginx over TLS (test CA, http2 offered) and against scripted loopback
// peers: HTTP/1.1, the pool, verification, streamed and gzip bodies, request framing, time-outs
// and the retry on a kept-alive connection the server closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <random>
#include <thread>

#include "core/fmt.h"
#include "tethra/test_server.h"
#include "tethra_http/http.h"
#include "tethra_http/limits.h"
#include "tethra_http/support.h"

namespace ks::tethra {
namespace {

using testing::countingDialer;
using testing::Fetch;
using testing::Nginx;
using testing::TestTransport;
using ::testing::HasSubstr;

class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new Nginx; }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override { KS_REQUIRE_SERVER(*nginx_); }
  static Nginx* nginx_;
};
Nginx* NginxTest::nginx_ = nullptr;

TEST_F(NginxTest, SpeaksHTTP11OverTLSAndKeepsOneConnection) {
  auto dialer = std::make_shared<countingDialer>();
  auto t = TestTransport({.dialer = dialer});
  Client c{.transport = t};
  EXPECT_EQ(Fetch(c, nginx_->https("/proto")), "HTTP/1.1");
  std::string first = Fetch(c, nginx_->https("/conn"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Fetch(c, nginx_->https("/conn")), first);
  EXPECT_EQ(dialer->dials.load(), 1);
  EXPECT_EQ(t->IdleConnCount(), 1);
  EXPECT_EQ(Fetch(c, nginx_->http("/hello")), "hello");
  EXPECT_EQ(dialer->dials.load(), 2);
}

TEST_F(NginxTest, VerifiesTheChainAndTheName) {
  struct Case {
    const char* name;
    uint16_t Nginx::*port;
    const char* host;
    bool trustCA, skip;
    const char* want;  // "" for success, else part of the error
  };
  const Case cases[] = {
      {"test CA, name in certificate", &Nginx::httpsPort, "localhost", true, false, ""},
      {"test CA, address in certificate", &Nginx::httpsPort, "127.0.0.1", true, false, ""},
      {"operating system roots only", &Nginx::httpsPort, "localhost", false, false, "tls: failed to verify certificate"},
      {"certificate for another name", &Nginx::otherPort, "localhost", true, false, "hostname mismatch"},
      {"self-signed certificate", &Nginx::selfPort, "localhost", true, false, "tls: failed to verify certificate"},
      {"skip: another name", &Nginx::otherPort, "localhost", true, true, ""},
      {"skip: self-signed", &Nginx::selfPort, "127.0.0.1", false, true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto cfg = std::make_shared<TLSConfig>();
    cfg->insecureSkipVerify = k.skip;
    if (k.trustCA) cfg->rootCAs = testing::TestRoots();
    Client c{.transport = std::make_shared<Transport>(Transport::Options{.tls = cfg})};
    std::string url = std::string("https://") + k.host + ":" + std::to_string(nginx_->*k.port) + "/hello";
    auto [resp, err] = c.Get(url);
    if (*k.want == '\0') {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(resp->statusCode, 200);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(k.want));
      EXPECT_THAT(err.message(), HasSubstr("Get \"" + url + "\": "));
    }
  }
}

TEST_F(NginxTest, StreamsALargeBodyAndPoolsTheConnectionAtItsEnd) {
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(nginx_->filesDir() + "/big.bin", std::ios::binary) << data;
  auto t = TestTransport();
  Client c{.transport = t};
  auto [resp, err] = c.Get(nginx_->https("/files/big.bin"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp->contentLength, static_cast<int64_t>(data.size()));
  std::string got;
  char buf[1000];
  core::Error rerr;
  while (!rerr) {
    auto [n, e] = resp->body->Read(buf, sizeof buf);
    ASSERT_LE(n, sizeof buf);
    got.append(buf, n);
    rerr = e;
  }
  EXPECT_TRUE(rerr.Is(ErrEOF)) << rerr.message();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(t->IdleConnCount(), 1);

  // A body closed before its end takes its connection with it.
  auto [resp2, err2] = c.Get(nginx_->https("/files/big.bin"));
  ASSERT_FALSE(err2);
  EXPECT_EQ(t->IdleConnCount(), 0);
  resp2->body->Read(buf, 10);
  resp2->body->Close();
  EXPECT_EQ(t->IdleConnCount(), 0);
  auto [n, after] = resp2->body->Read(buf, 10);
  EXPECT_TRUE(after);
}

TEST_F(NginxTest, InflatesGzipItAskedFor) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the text\n";
  std::ofstream(nginx_->filesDir() + "/text.txt", std::ios::binary) << text;
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "compression off" : "compression on");
    auto t = TestTransport({.disableCompression = disable});
    auto [resp, err] = Client{.transport = t}.Get(nginx_->https("/files/text.txt"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp->uncompressed, !disable);
    EXPECT_FALSE(resp->header.Has("Content-Encoding"));
    auto [body, rerr] = ReadAll(*resp->body);
    EXPECT_FALSE(rerr) << rerr.message();
    EXPECT_TRUE(body == text);
    EXPECT_EQ(t->IdleConnCount(), 1);
  }
}

// A scripted peer on loopback: handle runs for each accepted connection on the server thread.
class Peer {
 public:
  explicit Peer(std::function<void(Conn&)> handle) : handle_(std::move(handle)) {
    thread_ = std::thread([this] {
      while (auto c = l_.Accept(std::chrono::seconds(30))) {
        ++accepted;
        handle_(*c);
        if (stop_) break;
      }
    });
  }
  ~Peer() {
    stop_ = true;
    l_.Stop();
    thread_.join();
  }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(l_.port()) + path;
  }
  std::atomic<int> accepted{0};

 private:
  testing::Listener l_;
  std::function<void(Conn&)> handle_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The peer's side of one connection. Reads keep what came past the text asked for: the client
// may send a head and its body in one segment, and that surplus belongs to the next read. Every
// read has a deadline, so a client that stalls fails the test instead of hanging it.
class PeerReader {
 public:
  explicit PeerReader(Conn& c) : c_(c) {}
  // The text up to and including the first end, or "" when the connection ended or went quiet
  // for longer than the deadline first.
  std::string Until(const std::string& end) {
    for (;;) {
      if (size_t at = buf_.find(end); at != std::string::npos) {
        std::string got = buf_.substr(0, at + end.size());
        buf_.erase(0, at + end.size());
        return got;
      }
      char b[4096];
      c_.SetReadDeadline(core::Now() + std::chrono::seconds(20));
      auto [n, err] = c_.Read(b, sizeof b);
      buf_.append(b, n);
      if (err && n == 0) return "";
    }
  }

 private:
  Conn& c_;
  std::string buf_;
};

// Reads one request head on a fresh connection.
std::string ReadUntil(Conn& c, const std::string& end) { return PeerReader(c).Until(end); }

void Answer(Conn& c, const std::string& text) { c.Write(text.data(), text.size()); }

// What a GET of path gave from a peer that answers its one request with the text and closes the
// connection: the request's error, else the answer and its body as read, with the read's error.
struct OneAnswer {
  std::string url;
  core::Error err;
  ResponsePtr resp;
  std::string body;
  core::Error readErr;
};

OneAnswer GetOneAnswer(const std::string& answer, const std::string& path = "/") {
  Peer peer([&](Conn& c) {
    ReadUntil(c, "\r\n\r\n");
    Answer(c, answer);
    c.Close();
  });
  OneAnswer got{peer.url("http", path)};
  Client c{.transport = std::make_shared<Transport>(Transport::Options{})};
  auto [resp, err] = c.Get(got.url);
  got.err = err;
  got.resp = std::move(resp);
  if (got.resp) {
    auto [body, rerr] = ReadAll(*got.resp->body);
    got.body = body;
    got.readErr = rerr;
  }
  return got;
}

TEST(TransportFraming, StatesTheLengthOfABodyInMemoryAndChunksAStream) {
  std::vector<std::string> seen;
  std::mutex mu;
  Peer peer([&](Conn& c) {
    PeerReader r(c);
    for (int i = 0; i < 2; ++i) {
      std::string head = r.Until("\r\n\r\n");
      if (head.empty()) return;
      std::string body = head.find("chunked") != std::string::npos ? r.Until("0\r\n\r\n") : r.Until("payload");
      {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(head + body);
      }
      Answer(c, "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  // A peer that never answers fails the request instead of hanging the test.
  Client c{.transport = std::make_shared<Transport>(Transport::Options{.responseHeaderTimeout = std::chrono::seconds(30)})};
  auto [req, err] = NewRequest("POST", peer.url("http", "/up?x=1"), "payload");
  ASSERT_FALSE(err);
  req->header.Set("Content-Type", "text/plain");
  auto [resp, derr] = c.Do(req);
  ASSERT_FALSE(derr) << derr.message();
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(ReadAll(*resp->body).value, "ok");

  auto [req2, err2] = NewRequest("PUT", peer.url("http", "/stream"));
  req2->SetBody(StringReader("payload"));
  auto [resp2, derr2] = c.Do(req2);
  ASSERT_FALSE(derr2) << derr2.message();
  ReadAll(*resp2->body);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0], ::testing::StartsWith("POST /up?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("Host: 127.0.0.1:"));
  EXPECT_THAT(seen[0], HasSubstr("Content-Length: 7\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("Content-Type: text/plain\r\n"));
  EXPECT_THAT(seen[0], ::testing::EndsWith("\r\n\r\npayload"));
  EXPECT_THAT(seen[1], ::testing::StartsWith("PUT /stream HTTP/1.1\r\n"));
  EXPECT_THAT(seen[1], HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(seen[1], ::testing::EndsWith("\r\n\r\n7\r\npayload\r\n0\r\n\r\n"));
  EXPECT_EQ(peer.accepted.load(), 1);
}

// A field that would change the request's framing, wherever it came from (a token read with a CR
// at its end), fails the request before anything is sent; the error names the field, not the value.
TEST(TransportFraming, AFieldThatWouldBreakTheFramingFailsItsRequestUnsent) {
  Peer peer([](Conn& c) {
    ReadUntil(c, "\r\n\r\n");
    Answer(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  struct Case {
    std::string name, value;
    std::string want;
  };
  const std::string value = "net/http: invalid header field value for \"Authorization\"";
  const Case cases[] = {
      {"Authorization", "Bearer tok\r", value},
      {"Authorization", "Bearer tok\r\nX-Forged: 1", value},
      {"Authorization", "Bearer t\nok", value},
      {"Authorization", "Bearer\ttok", value},
      {"Authorization", std::string("Bearer tok\0", 11), value},
      {"Authorization", "Bearer tok\x7f", value},
      {"X Forged", "1", "net/http: invalid header field name \"X Forged\""},
      {"X-A\r\nX-B", "1", "net/http: invalid header field name \"X-A\\r\\nX-B\""},
      {"", "1", "net/http: invalid header field name \"\""},
      // Longer than a field may be: Beast's field store would throw on it.
      {"X-Amz-Security-Token", std::string(100'000, 'x'),
       "net/http: header field value for \"X-Amz-Security-Token\" too long: 100000 bytes, at most 65533"},
      {"Authorization", "Bearer " + std::string(65'527, 'x'),
       "net/http: header field value for \"Authorization\" too long: 65534 bytes, at most 65533"},
      {std::string(70'000, 'N'), "1", "net/http: invalid header field name \"" + std::string(200, 'N') + "\""},
  };
  Client c{.transport = std::make_shared<Transport>(Transport::Options{})};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    auto [req, err] = NewRequest("POST", peer.url("http", "/"), "payload");
    ASSERT_FALSE(err);
    req->header.Set(k.name, k.value);
    auto [resp, derr] = c.Do(req);
    ASSERT_TRUE(derr);
    EXPECT_THAT(derr.message(), ::testing::EndsWith(k.want));
    EXPECT_THAT(derr.message(), ::testing::Not(HasSubstr("tok")));
  }
  EXPECT_EQ(peer.accepted.load(), 0);
  // Values of any other bytes go out as they are (UTF-8 and other bytes above 0x7f included), and
  // one of the longest a field may be.
  auto [req, err] = NewRequest("GET", peer.url("http", "/"));
  ASSERT_FALSE(err);
  req->header.Set("User-Agent", "ks-steward/1.0 (h\xc3\xb4te; ~!#$%&'*+)");
  req->header.Set("X-Long", std::string(kMaxFieldValue, 'v'));
  auto [resp, derr] = c.Do(req);
  ASSERT_FALSE(derr) << derr.message();
  EXPECT_EQ(ReadAll(*resp->body).value, "ok");
}

TEST(TransportTimeouts, ASilentServerAndAServerThatNeverSpeaksTLS) {
  Peer peer([](Conn& c) {
    char b[4096];
    while (!c.Read(b, sizeof b).err) {
    }
  });
  struct Case {
    const char* scheme;
    Transport::Options opt;
    const char* want;
  };
  const Case cases[] = {
      {"http", {.responseHeaderTimeout = std::chrono::milliseconds(300)}, "net/http: timeout awaiting response headers"},
      {"https", {.tlsHandshakeTimeout = std::chrono::milliseconds(300)}, "net/http: TLS handshake timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    Client c{.transport = std::make_shared<Transport>(k.opt)};
    auto [resp, err] = c.Get(peer.url(k.scheme, "/"));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(k.want));
    EXPECT_THAT(err.message(), HasSubstr("timeout"));
    EXPECT_TRUE(IsTimeout(err));
  }
}

TEST(TransportPool, SendsAgainWhenTheServerClosedAKeptAliveConnection) {
  Peer peer([](Conn& c) {
    ReadUntil(c, "\r\n\r\n");
    Answer(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    c.Close();
  });
  auto t = std::make_shared<Transport>(Transport::Options{});
  Client c{.transport = t};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(c, peer.url("http", "/")), "one");
  EXPECT_EQ(peer.accepted.load(), 3);
}

TEST(TransportPool, SendsAgainOnlyWhatCanBeSentTwice) {
  // The server answers the first request of a connection and ends it on the second without a
  // byte of answer, as when it closes a kept-alive connection just as a request comes.
  Peer peer([](Conn& c) {
    PeerReader r(c);
    if (r.Until("\r\n\r\n").empty()) return;
    Answer(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    r.Until("\r\n\r\n");
  });
  struct Case {
    const char* method;
    const char* idempotencyKey;
    bool sentAgain;
  } cases[] = {{"GET", nullptr, true}, {"PUT", "k1", true}, {"POST", nullptr, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    Client c{.transport = std::make_shared<Transport>(Transport::Options{})};
    const int before = peer.accepted.load();
    EXPECT_EQ(Fetch(c, peer.url("http", "/")), "one");
    auto [req, err] = NewRequest(k.method, peer.url("http", "/"), "payload");
    ASSERT_FALSE(err);
    if (k.idempotencyKey) req->header.Set("Idempotency-Key", k.idempotencyKey);
    auto [resp, derr] = c.Do(req);
    if (k.sentAgain) {
      ASSERT_FALSE(derr) << derr.message();
      EXPECT_EQ(ReadAll(*resp->body).value, "one");
      EXPECT_EQ(peer.accepted.load() - before, 2);
    } else {
      EXPECT_TRUE(derr);
    }
  }
}

TEST(TransportPool, ClosesIdleConnectionsAfterTheirTime) {
  Peer peer([](Conn& c) {
    ReadUntil(c, "\r\n\r\n");
    Answer(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    char b[16];
    c.Read(b, sizeof b);  // until the client closes
  });
  auto t = std::make_shared<Transport>(Transport::Options{.idleConnTimeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(Fetch(Client{.transport = t}, peer.url("http", "/")), "one");
  EXPECT_EQ(t->IdleConnCount(), 1);
  for (int i = 0; i < 1000 && t->IdleConnCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t->IdleConnCount(), 0);
}

// A connection that becomes idle while another is idle already is closed at its own time: the
// close of the first plans the next.
TEST(TransportPool, ClosesEachIdleConnectionAtItsOwnTime) {
  auto serve = [](Conn& c) {
    ReadUntil(c, "\r\n\r\n");
    Answer(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    char b[16];
    c.Read(b, sizeof b);  // until the client closes
  };
  Peer first(serve), second(serve);
  auto t = std::make_shared<Transport>(Transport::Options{.idleConnTimeout = std::chrono::milliseconds(300)});
  EXPECT_EQ(Fetch(Client{.transport = t}, first.url("http", "/")), "one");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Fetch(Client{.transport = t}, second.url("http", "/")), "one");
  for (int i = 0; i < 1000 && t->IdleConnCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t->IdleConnCount(), 0);
}

// What a server may say that the reader cannot take: each fails its own request with an error
// (at the head, or at the body's read), never with an exception out of the transport; the
// largest field the reader can take still comes through.
TEST(TransportLimits, AnAnswerBeyondTheReadersLimitsIsAnErrorOfItsRequest) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  auto field = [](size_t n) { return "X-Big: " + std::string(n, 'a') + "\r\n"; };
  std::string manyFields;
  for (int i = 0; i < 1001; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string answer;
    const char* want;  // "" for a whole answer
  };
  const Case cases[] = {
      {"a field of 65533 bytes", ok + field(65533) + "Content-Length: 2\r\n\r\nok", ""},
      {"a field of 65534 bytes", ok + field(65534) + "Content-Length: 2\r\n\r\nok",
       "net/http: malformed HTTP response: header field longer than 65533 bytes"},
      {"a field of 200 KiB", ok + field(200 << 10) + "\r\n", "header field longer than 65533 bytes"},
      {"a field of 900 KiB", ok + field(900 << 10) + "\r\n", "header field longer than 65533 bytes"},
      {"a field name of 70000 bytes", ok + std::string(70000, 'N') + ": v\r\n\r\n",
       "header field longer than 65533 bytes"},
      {"a head beyond 1 MiB", ok + field(1100 << 10) + "\r\n", "header limit exceeded"},
      {"1001 fields", ok + manyFields + "\r\n", "more than 1000 header fields"},
      {"a trailer field of 70000 bytes",
       ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + field(70000) + "\r\n",
       "header field longer than 65533 bytes"},
      {"a chunk size line of 2 MiB", ok + "Transfer-Encoding: chunked\r\n\r\n2;" + std::string(2 << 20, 'e'),
       "buffer overflow"},
      {"a chunk size beyond 64 bits", ok + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nok\r\n",
       "bad chunk"},
      {"a length beyond 64 bits", ok + "Content-Length: 99999999999999999999\r\n\r\nok", "bad Content-Length"},
      {"a length beyond 63 bits", ok + "Content-Length: 18446744073709551615\r\n\r\nok",
       "bad Content-Length 18446744073709551615"},
      {"gzip that is not gzip", ok + "Content-Encoding: gzip\r\nContent-Length: 12\r\n\r\n\x1f\x8b\x08\xe0not gzip",
       "gzip: invalid header"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    OneAnswer a = GetOneAnswer(k.answer);
    std::string got = a.err ? a.err.message() : a.readErr ? a.readErr.message() : a.body;
    if (*k.want == 0) {
      EXPECT_EQ(got, "ok");
      ASSERT_TRUE(a.resp);
      EXPECT_EQ(a.resp->header.Get("X-Big").size(), 65533u);
    } else {
      EXPECT_THAT(got, HasSubstr(k.want));
    }
  }
}

// Informational answers are skipped; a protocol switch, which no request asks for, fails its
// request, directly or after informational answers.
TEST(TransportAnswers, InformationalAnswersAreSkippedAndAProtocolSwitchIsAnError) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string refused = "net/http: protocol switch (101) that the request did not ask for";
  struct Case {
    const char* what;
    std::string answer;
    std::string want;  // the body, or the error
  };
  const Case cases[] = {
      {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + ok, "ok"},
      {"100 and 103 then 200",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok, "ok"},
      {"101", upgrade, refused},
      {"101 with a body after it", upgrade + "\x81\x05hello", refused},
      {"100 then 101", "HTTP/1.1 100 Continue\r\n\r\n" + upgrade, refused},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    OneAnswer a = GetOneAnswer(k.answer, "/hosts/1/agents");
    if (k.want == refused) {
      ASSERT_TRUE(a.err);
      EXPECT_EQ(a.err.message(), "Get \"" + a.url + "\": " + refused);
    } else {
      ASSERT_FALSE(a.err) << a.err.message();
      EXPECT_EQ(a.resp->statusCode, 200);
      EXPECT_EQ(a.body, k.want);
    }
  }
}

// A gzip body whose stated end (its length, its last chunk) comes before the end of its compressed
// stream is the server's fault (ErrBadCompression); one whose connection ended first, before its
// stated length or with no length stated, may be the network's (ErrUnexpectedEOF).
TEST(TransportAnswers, AGzipStreamCutShortIsTheServersFaultOnlyWhereTheBodyEndedAsFramed) {
  // The gzip of "the whole body, inflated " four times (48 bytes), cut after 30 bytes.
  const std::string cut("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xc9\x48\x55\x28\xcf\xc8\xcf\x49\x55\x48\xca\x4f"
                        "\xa9\xd4\x51\xc8\xcc\x4b\xcb",
                        30);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
  struct Case {
    const char* what;
    std::string answer;
    bool serversFault;
  };
  const Case cases[] = {
      {"its whole Content-Length", head + "Content-Length: 30\r\n\r\n" + cut, true},
      {"its last chunk", head + "Transfer-Encoding: chunked\r\n\r\n1e\r\n" + cut + "\r\n0\r\n\r\n", true},
      {"a connection ended before its Content-Length", head + "Content-Length: 48\r\n\r\n" + cut, false},
      {"a connection ended with no length stated", head + "\r\n" + cut, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    OneAnswer a = GetOneAnswer(k.answer, "/cdn/a/2");
    ASSERT_FALSE(a.err) << a.err.message();
    EXPECT_EQ(a.body, "the whole body, inf");  // what the cut stream holds
    EXPECT_EQ(a.readErr.Is(ErrBadCompression), k.serversFault) << a.readErr.message();
    EXPECT_EQ(a.readErr.Is(ErrUnexpectedEOF), !k.serversFault) << a.readErr.message();
    EXPECT_EQ(a.readErr.message(), k.serversFault ? "gzip: unexpected EOF" : "unexpected EOF");
  }
}

// The gzip stream of a body ends its body: what the server sends after the stream's end, within
// its stated length, its chunks or before its connection's end, fails the body's read
// (ErrBadCompression) once the stream is inflated, and a connection whose body goes on is closed,
// never read on to the stated end (a stream of 44 bytes with 2 GB of spaces after it costs a few
// socket buffers). A body that ends with its stream keeps its connection for the next request.
TEST(TransportAnswers, NothingIsReadPastTheEndOfAGzipStream) {
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xc9\x48\x55\x28\xcf\xc8\xcf\x49\x55\x48\xca\x4f"
                       "\xa9\xd4\x51\xc8\xcc\x4b\xcb\x49\x2c\x49\x4d\x01\x00\x1c\xd3\x71\xad\x18\x00\x00\x00",
                       44);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
  auto length = [](int64_t n) { return "Content-Length: " + std::to_string(n) + "\r\n\r\n"; };
  auto chunk = [](const std::string& data) { return core::Sprintf("%x\r\n", data.size()) + data + "\r\n"; };
  const std::string spaces(10, ' ');
  struct Case {
    const char* what;
    std::string answer;
    int64_t stated;   // the length stated, -1 for none
    int64_t padding;  // spaces sent after the answer until the client leaves
    bool whole;       // the body ends with its stream
  };
  const int64_t huge = 2'000'000'000;
  const Case cases[] = {
      {"its Content-Length", head + length(44) + gz, 44, 0, true},
      {"its last chunk", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(gz) + "0\r\n\r\n", -1, 0, true},
      {"its last chunk, the stream in two chunks",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(gz.substr(0, 20)) + chunk(gz.substr(20)) + "0\r\n\r\n", -1, 0,
       true},
      {"a Content-Length of 2 GB, spaces after the stream", head + length(huge) + gz, huge, huge - 44, false},
      {"a Content-Length 10 bytes past the stream", head + length(54) + gz + spaces, 54, 0, false},
      {"a chunk of spaces after the stream",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(gz) + chunk(spaces) + "0\r\n\r\n", -1, 0, false},
      {"no length stated, spaces after the stream", head + "\r\n" + gz, -1, 1 << 30, false},
      {"a byte that may begin a second member", head + length(45) + gz + "\x1f", 45, 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::atomic<int64_t> sent{0};
    Peer peer([&](Conn& c) {
      ReadUntil(c, "\r\n\r\n");
      Answer(c, k.answer);
      const std::string fill(64 << 10, ' ');
      for (int64_t left = k.padding; left > 0;) {
        auto [n, err] = c.Write(fill.data(), static_cast<size_t>(std::min<int64_t>(left, fill.size())));
        sent += static_cast<int64_t>(n);
        left -= static_cast<int64_t>(n);
        if (err) break;
      }
      // Until the client closes: a connection it keeps stays open.
      char b[16];
      c.SetReadDeadline(core::Now() + std::chrono::seconds(20));
      c.Read(b, sizeof b);
      c.Close();
    });
    auto t = std::make_shared<Transport>(Transport::Options{});
    auto [resp, err] = Client{.transport = t}.Get(peer.url("http", "/hosts/1/agents"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(resp->uncompressed);
    EXPECT_EQ(resp->contentLength, -1);
    EXPECT_EQ(resp->compressedLength, k.stated);
    EXPECT_EQ(resp->StatedLength(), k.stated);
    auto [body, rerr] = ReadAll(*resp->body);
    EXPECT_EQ(body, "the whole body, inflated");
    if (k.whole) {
      EXPECT_FALSE(rerr) << rerr.message();
      EXPECT_EQ(t->IdleConnCount(), 1);
    } else {
      EXPECT_TRUE(rerr.Is(ErrBadCompression)) << rerr.message();
      EXPECT_EQ(rerr.message(), "gzip: data after the end of the compressed stream");
      if (k.padding > 0) EXPECT_EQ(t->IdleConnCount(), 0);
    }
    // What the server could put in the socket buffers before the close, far less than its padding.
    EXPECT_LT(sent.load(), 16 << 20);
  }
}


// A gzip member of data made by zlib at the level; without finish, the stream as a compressor
// that flushed (Z_SYNC_FLUSH) after data leaves it, to go on.
std::string Deflated(const std::string& data, int level, bool finish = true) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, finish ? Z_FINISH : Z_SYNC_FLUSH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Chunk(const std::string& data) { return core::Sprintf("%x\r\n", data.size()) + data + "\r\n"; }

// What a GET (with the wire limit, -1 for none) gave from a peer that answers with the text and
// then writes `endless` again and again until the client leaves; and how much of it was sent.
struct EndlessAnswer {
  core::Error err, readErr;
  std::string body;
  int idle = 0;
  int64_t sent = 0;
};

EndlessAnswer GetEndless(const std::string& answer, const std::string& endless, int64_t wireLimit = -1) {
  std::atomic<int64_t> sent{0};
  Peer peer([&](Conn& c) {
    ReadUntil(c, "\r\n\r\n");
    Answer(c, answer);
    for (bool more = !endless.empty(); more;) {
      auto [n, err] = c.Write(endless.data(), endless.size());
      sent += static_cast<int64_t>(n);
      more = !err;
    }
    // Until the client closes: a connection it keeps stays open.
    char b[16];
    c.SetReadDeadline(core::Now() + std::chrono::seconds(20));
    c.Read(b, sizeof b);
    c.Close();
  });
  auto t = std::make_shared<Transport>(Transport::Options{});
  auto [req, qerr] = NewRequest("GET", peer.url("http", "/hosts/1/agents"));
  EXPECT_FALSE(qerr);
  req->bodyWireLimit = wireLimit;
  EndlessAnswer got;
  auto [resp, err] = Client{.transport = t}.Do(req);
  got.err = err;
  if (resp) {
    auto [body, rerr] = ReadAll(*resp->body);
    got.body = body;
    got.readErr = rerr;
    resp.reset();
  }
  got.idle = t->IdleConnCount();
  // The peer's writes end once the client has closed; the peer is stopped after that.
  t.reset();
  got.sent = sent.load();
  return got;
}

// An answer to a HEAD, a 204, a 304 and an informational answer have no body whatever length they
// state: none is read (the next answer on the connection is whole) and none is refused; the
// length a HEAD states stays what a GET would get.
TEST(TransportAnswers, AnAnswerWithoutABodyHasNoLengthToRefuse) {
  const std::string big = "Content-Length: 67108865\r\n", huge = "Content-Length: 18446744073709551615\r\n";
  struct Case {
    const char* what;
    const char* method;
    std::string answer;
    int status;
    int64_t contentLength, stated;
    std::string body;
  };
  const Case cases[] = {
      {"HEAD, 64 MiB and a byte stated", "HEAD", "HTTP/1.1 200 OK\r\n" + big + "\r\n", 200, 67108865, 0, ""},
      {"HEAD, a length beyond 63 bits", "HEAD", "HTTP/1.1 200 OK\r\n" + huge + "\r\n", 200, -1, 0, ""},
      {"HEAD, chunked", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, -1, 0, ""},
      {"204 with 64 MiB and a byte", "GET", "HTTP/1.1 204 No Content\r\n" + big + "\r\n", 204, 0, 0, ""},
      {"304 with a length beyond 63 bits", "GET", "HTTP/1.1 304 Not Modified\r\n" + huge + "\r\n", 304, 0, 0, ""},
      {"100 with 64 MiB and a byte, then 200", "GET",
       "HTTP/1.1 100 Continue\r\n" + big + "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, 2, 2, "ok"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Peer peer([&](Conn& c) {
      PeerReader r(c);
      r.Until("\r\n\r\n");
      Answer(c, k.answer);
      r.Until("\r\n\r\n");
      Answer(c, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
      r.Until("\r\n\r\n");  // until the client closes
    });
    Client c{.transport = std::make_shared<Transport>(Transport::Options{})};
    auto [req, qerr] = NewRequest(k.method, peer.url("http", "/ping"));
    ASSERT_FALSE(qerr);
    auto [resp, err] = c.Do(req);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp->statusCode, k.status);
    EXPECT_EQ(resp->contentLength, k.contentLength);
    EXPECT_EQ(resp->StatedLength(), k.stated);
    auto [body, rerr] = ReadAll(*resp->body);
    EXPECT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(body, k.body);
    EXPECT_EQ(Fetch(c, peer.url("http", "/next")), "next");
    EXPECT_EQ(peer.accepted.load(), 1);
  }
}

// A gzip body is read member after member; after a member's end, bytes that begin no member are
// the server's fault. A stream that goes on without inflating (empty blocks or members sent
// without end, after some of a body or none) is refused once it has taken a MiB from the
// connection and more than twice what it inflated to, a few MB sent; a stream of stored blocks,
// the most a compressor adds, is whole.
TEST(TransportAnswers, GzipMembersAreReadInTurnAndAStreamThatInflatesToNothingIsRefused) {
  const std::string text = "the whole body, inflated", gz = Deflated(text, 9);
  std::string stored(3 << 20, '\0');
  std::mt19937 rnd(7);
  for (char& ch : stored) ch = static_cast<char>(rnd());
  std::string emptyBlocks, emptyMembers;
  for (int i = 0; i < 4096; ++i) emptyBlocks += std::string("\0\0\0\xff\xff", 5);
  for (int i = 0; i < 1024; ++i) emptyMembers += Deflated("", 6);
  const std::string gzipHead = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
  const std::string chunked = gzipHead + "Transfer-Encoding: chunked\r\n\r\n";
  auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n\r\n"; };
  const std::string notGzip("\x1f\x8b\x07\x00\x00\x00\x00\x00\x02\x03", 10);
  const char* refused = "gzip: data after the end of the compressed stream";
  struct Case {
    const char* what;
    std::string answer, endless;
    std::string body;
    const char* want;  // a part of the read's error, "" for none
  };
  const Case cases[] = {
      {"two members, their Content-Length", gzipHead + length(2 * gz.size()) + gz + gz, "", text + text, ""},
      {"two members in chunks, the second's header split",
       chunked + Chunk(gz + gz.substr(0, 1)) + Chunk(gz.substr(1)) + "0\r\n\r\n", "", text + text, ""},
      {"a member, then a byte that may begin one", gzipHead + length(gz.size() + 1) + gz + "\x1f", "", text, refused},
      {"a member, then a member of no known method", gzipHead + length(gz.size() + 10) + gz + notGzip, "", text,
       "gzip: invalid header"},
      {"3 MiB of stored blocks", gzipHead + length(Deflated(stored, 0).size()) + Deflated(stored, 0), "", stored, ""},
      {"empty blocks without end", chunked + Chunk(gz.substr(0, 10)), Chunk(emptyBlocks), "",
       "bytes read for 0 bytes inflated"},
      {"empty members without end, no length stated", gzipHead + "\r\n", emptyMembers, "",
       "bytes read for 0 bytes inflated"},
      {"a body flushed, then empty blocks without end", gzipHead + "\r\n" + Deflated(text, 6, false), emptyBlocks, text,
       "bytes read for 24 bytes inflated"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EndlessAnswer a = GetEndless(k.answer, k.endless);
    ASSERT_FALSE(a.err) << a.err.message();
    EXPECT_TRUE(a.body == k.body) << a.body.size() << " bytes";
    if (*k.want == '\0') {
      EXPECT_FALSE(a.readErr) << a.readErr.message();
      EXPECT_EQ(a.idle, 1);
    } else {
      EXPECT_TRUE(a.readErr.Is(ErrBadCompression)) << a.readErr.message();
      EXPECT_THAT(a.readErr.message(), HasSubstr(k.want));
    }
    EXPECT_LT(a.sent, 16 << 20);
  }
}

// A request's wire limit bounds what its body takes from the connection, framing and compressed
// bytes counted: a body of 1 MiB inflated from 1 kB is within a limit of 100 kB, 20 bytes in
// chunks of a byte, each with 100 kB of extension, are not within 1 MiB.
TEST(TransportAnswers, ABodyTakesNoMoreThanItsWireLimitFromTheConnection) {
  const std::string zeros(1 << 20, '\0'), packed = Deflated(zeros, 9);
  std::string padded;
  for (int i = 0; i < 20; ++i) padded += "1;" + std::string(100 << 10, 'e') + "\r\nx\r\n";
  auto plain = [](size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  struct Case {
    const char* what;
    std::string answer;
    int64_t limit;
    size_t body;  // its length when whole, 0 when refused
  };
  const Case cases[] = {
      {"at the limit", plain(100000), 100000, 100000},
      {"past the limit", plain(200000), 100000, 0},
      {"inflated past the limit, sent within it",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" +
           packed,
       100000, zeros.size()},
      {"chunk extensions past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + padded + "0\r\n\r\n", 1 << 20, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EndlessAnswer a = GetEndless(k.answer, "", k.limit);
    ASSERT_FALSE(a.err) << a.err.message();
    if (k.body > 0) {
      EXPECT_FALSE(a.readErr) << a.readErr.message();
      EXPECT_EQ(a.body.size(), k.body);
    } else {
      EXPECT_TRUE(a.readErr.Is(ErrBodyTooLong)) << a.readErr.message();
      EXPECT_EQ(a.readErr.message(), core::Sprintf("http: body read past %d bytes", k.limit));
    }
  }
}

}  // namespace
}  // namespace ks::tethra
