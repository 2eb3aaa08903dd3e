#include "provider/download/download.h"
#include "provider/file/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/hash.h"
#include "log/capture.h"
#include "log/log.h"
#include "tethra_http/http.h"
#include "tethra_http/netsetup.h"
#include "tethra_http/servers.h"
#include "../../tethra/test_server.h"

#include <thread>

namespace ks::provider::file {
namespace {

namespace fs = std::filesystem;
using tethra::testing::Nginx;
using tethra::testing::TempDir;

using testing::ReadText;

// Nothing in the directory but what the test put there.
size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The process-wide default client, trusting the test CA, for one test.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new Nginx(); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_->ok()) GTEST_SKIP() << "nginx could not start: " << nginx_->error();
    auto roots = std::make_shared<tethra::CertPool>();
    roots->AppendCertsFromPEM(tethra::testing::TestPKI::Get().caPEM);
    auto tls = std::make_shared<tethra::TLSConfig>();
    tls->rootCAs = roots;
    tethra::Client c{.transport = std::make_shared<tethra::Transport>(tethra::Transport::Options{.tls = tls})};
    tethra::detail::SetDefaultClient(&c);
    dl_ = dir_.path() + "/downloads";
  }
  void TearDown() override { tethra::detail::SetDefaultClient(nullptr); }

  static Nginx* nginx_;
  TempDir dir_;
  std::string dl_;
};
Nginx* DownloadTest::nginx_ = nullptr;

TEST_F(DownloadTest, BodyGoesToTheFileAndTheSinkAlike) {
  std::string payload;
  for (int i = 0; i < 100000; ++i) payload += static_cast<char>('a' + i % 26);
  std::ofstream(nginx_->filesDir() + "/agent.bin", std::ios::binary) << payload;
  core::Hasher md5(core::Hasher::Kind::kMd5);
  std::string seen;
  auto [d, err] = DownloadFile(nginx_->https("/files/agent.bin"), dl_, "agent.tmp-", [&](const void* p, size_t n) {
    md5.Update(p, n);
    seen.append(static_cast<const char*>(p), n);
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(d.bytes, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(seen, payload);
  EXPECT_EQ(md5.HexDigest(), core::Md5Hex(payload));
  auto [at, serr] = d.file->Seek(0, 1);
  EXPECT_EQ(at, d.bytes) << "positioned after the last byte";
  const std::string name = d.file->Name();
  d.file->Close();
  EXPECT_EQ(fs::path(name).filename().string().rfind("agent.tmp-", 0), 0u);
  EXPECT_EQ(ReadText(name), payload);
  EXPECT_EQ(fs::status(dl_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFile) {
  std::ofstream(nginx_->filesDir() + "/empty.bin").close();
  auto [d, err] = DownloadFile(nginx_->https("/files/empty.bin"), dl_, "e.tmp-", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(d.bytes, 0);
  auto [info, serr] = d.file->Stat();
  EXPECT_EQ(info.size, 0);
  d.file->Close();
}

TEST_F(DownloadTest, FailuresLeaveNoFileBehind) {
  const std::string missing = nginx_->https("/files/missing.bin");
  struct Case {
    std::string uri, want;
  } cases[] = {
      {missing, "got status 404 for uri " + missing},
      {"https://agent:secret@localhost:" + std::to_string(nginx_->httpsPort) + "/files/missing.bin",
       "got status 404 for uri https://agent:xxxxx@localhost:"},
      {"https://127.0.0.1:" + std::to_string(nginx_->selfPort) + "/hello", "certificate"},
      {"https://127.0.0.1:" + std::to_string(tethra::testing::FreePort()) + "/x", "connect"},
  };
  for (const Case& c : cases) {
    auto [d, err] = DownloadFile(c.uri, dl_, "f.tmp-", nullptr);
    ASSERT_TRUE(err) << c.uri;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_FALSE(d.file);
    EXPECT_EQ(Entries(dl_), 0u) << c.uri;
  }
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyWithinHttps) {
  auto [ok, err] = DownloadFile(nginx_->https("/redirect"), dl_, "r.tmp-", nullptr);
  ASSERT_FALSE(err) << err.message();
  ok.file->Close();
  EXPECT_EQ(ReadText(ok.file->Name()), "hello");
  fs::remove(ok.file->Name());

  // A server that sends the client from https to plain http.
  struct Downgrade : tethra::RoundTripper {
    std::string target;
    core::Result<tethra::ResponsePtr> RoundTrip(const tethra::RequestPtr& req) override {
      auto resp = std::make_unique<tethra::Response>();
      resp->request = req;
      if (req->url.scheme == "https") {
        resp->statusCode = 302;
        resp->header.Set("Location", target);
      } else {
        resp->statusCode = 200;
      }
      resp->body = tethra::StringReader(req->url.scheme == "https" ? "" : "planted");
      return {std::move(resp), {}};
    }
  };
  auto rt = std::make_shared<Downgrade>();
  // The target's password must not reach the refusal's text (it goes to the log).
  rt->target = "http://cdn:s3cretPw@" + nginx_->http("/hello").substr(7);
  tethra::Client c{.transport = rt};
  tethra::detail::SetDefaultClient(&c);
  auto [bad, berr] = DownloadFile(nginx_->https("/hello"), dl_, "r.tmp-", nullptr);
  ASSERT_TRUE(berr);
  EXPECT_NE(berr.message().find("refusing redirect from https to http: http://cdn:xxxxx@"), std::string::npos)
      << berr.message();
  EXPECT_EQ(berr.message().find("s3cretPw"), std::string::npos) << berr.message();
  EXPECT_EQ(Entries(dl_), 0u);
}

TEST(Download, BodyLongerThanItsStatedLengthIsRefused) {
  // A transport whose answer states 3 bytes and brings 6.
  struct Overlong : tethra::RoundTripper {
    core::Result<tethra::ResponsePtr> RoundTrip(const tethra::RequestPtr& req) override {
      auto resp = std::make_unique<tethra::Response>();
      resp->request = req;
      resp->statusCode = 200;
      resp->contentLength = 3;
      resp->body = tethra::StringReader("abcdef");
      return {std::move(resp), {}};
    }
  };
  TempDir dir;
  tethra::Client c{.transport = std::make_shared<Overlong>()};
  tethra::detail::SetDefaultClient(&c);
  auto [d, err] = DownloadFile("https://127.0.0.1:1/x", dir.path() + "/dl", "o.tmp-", nullptr);
  tethra::detail::SetDefaultClient(nullptr);
  EXPECT_EQ(err.message(), "download body exceeds the limit of 3 bytes");
  EXPECT_FALSE(d.file);
  EXPECT_EQ(Entries(dir.path() + "/dl"), 0u);
}

// Of a compressed body only what it inflates to counts: empty blocks trickled keep no download
// alive, and empty blocks sent without end are refused as a corrupt download (which the caller
// holds back) after a MiB or two, long before the idle time.
TEST(Download, ABodyThatBringsNoByteForTheIdleTimeEndsIt) {
  // A server that sends the head and the first bytes, then `piece` `times` times (until the client
  // lets go when 0), `gap` apart, then waits until the client closes a download that fails.
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string gzip = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
                           std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::string emptyBlock("\0\0\0\xff\xff", 5);
  std::string emptyBlocks;
  for (int i = 0; i < 8192; ++i) emptyBlocks += emptyBlock;
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::string first, piece;
    int times;
    ms gap;
    const char* want;  // a part of the error, "" for the whole body
  } cases[] = {
      {"trickles", plain, "x", 10, ms(100), ""},
      {"stalls", plain, "x", 3, ms(0), "download stalled: no byte for 2s"},
      {"trickles empty blocks", gzip, emptyBlock, 0, ms(100), "download stalled: no byte for 2s"},
      {"sends empty blocks without end", gzip, emptyBlocks, 0, ms(0), "bytes read for 0 bytes inflated"},
  };
  const core::Duration idle = std::chrono::seconds(2);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    tethra::testing::Listener l;
    std::thread server([&] {
      tethra::ConnPtr c = l.Accept();
      if (!c) return;
      char b[4096];
      c->SetReadDeadline(core::Now() + std::chrono::seconds(20));
      c->Read(b, sizeof b);
      c->Write(k.first.data(), k.first.size());
      for (int i = 0; k.times == 0 || i < k.times; ++i) {
        std::this_thread::sleep_for(k.gap);
        if (c->Write(k.piece.data(), k.piece.size()).err) break;
      }
      if (*k.want) c->Read(b, sizeof b);  // until the client closes, or the deadline
    });
    tethra::Client client{.transport = std::make_shared<tethra::Transport>(tethra::Transport::Options{})};
    tethra::detail::SetDefaultClient(&client);
    TempDir dir;
    const auto began = core::Steady();
    auto [d, err] = download("http://" + l.address() + "/agent", dir.path() + "/dl", "a.tmp-", nullptr,
                             [&](const std::string& u, core::Duration t) { return httpGet(u, t, idle); });
    const auto took = core::Steady() - began;
    tethra::detail::SetDefaultClient(nullptr);
    if (*k.want == '\0') {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(d.bytes, 10);
      d.file->Close();
    } else {
      EXPECT_NE(err.message().find(k.want), std::string::npos) << err.message();
      EXPECT_EQ(tethra::IsTimeout(err), k.gap.count() > 0 || k.times > 0) << err.message();
      EXPECT_EQ(err.Is(ErrCorruptDownload), !tethra::IsTimeout(err)) << err.message();
      EXPECT_EQ(Entries(dir.path() + "/dl"), 0u);
      if (!tethra::IsTimeout(err)) EXPECT_LT(took, idle);
    }
    server.join();
  }
}

using LogLines = log::testing::LogCapture;

TEST_F(DownloadTest, TheFirstDownloadOfEachAddressWarnsWhileCertificatesAreNotChecked) {
  const std::string warn = "[WARN] pid[";
  const std::string what = "skip-certs is on: the origin of this download is not checked";
  {
    LogLines lines;
    auto [d, err] = DownloadFile(nginx_->https("/hello"), dl_, "w.tmp-", nullptr);
    ASSERT_FALSE(err) << err.message();
    d.file->Close();
    EXPECT_EQ(lines.Count(what), 0u) << "verified downloads say nothing";
  }
  auto tls = std::make_shared<tethra::TLSConfig>();
  tls->insecureSkipVerify = true;
  tethra::Client c{.transport = std::make_shared<tethra::Transport>(tethra::Transport::Options{.tls = tls})};
  tethra::detail::SetDefaultClient(&c);
  LogLines lines;
  // A release fetched again (each poll's attempt) is warned of once; another release again.
  for (const char* path : {"/", "/", "/?another"}) {
    // The self-signed server is reached only because nothing is checked.
    auto [d, err] = DownloadFile("https://127.0.0.1:" + std::to_string(nginx_->selfPort) + path, dl_, "w.tmp-", nullptr);
    ASSERT_FALSE(err) << err.message();
    d.file->Close();
  }
  EXPECT_EQ(lines.Count("[WARN] "), 2u);
  EXPECT_TRUE(lines.Has(what));
}

TEST(Download, UnusableDirectoryIsReported) {
  TempDir dir;
  const std::string plain = dir.Write("plain", "x");
  auto [d, err] = DownloadFile("https://127.0.0.1:1/x", plain + "/sub", "p.tmp-", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("unable to create dir: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace ks::provider::file
