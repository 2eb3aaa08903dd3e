// AWS requests through the HTTP transport against loopback servers, and the XML reader.
#include "aws/http.h"

#include <gtest/gtest.h>

#include "../api-client/sim_api.h"
#include "aws/xml.h"
#include "support.h"
#include "tethra_http/netsetup.h"

namespace ks::aws {
namespace {

using testing::Contains;
using testing::FakeServer;
using testing::SeenRequest;
using apiclient::testing::GzipZeros;

// Makes a new transport with default options on each call, apart from the process-wide one that
// NetSetup configures.
tethra::RoundTripperPtr PlainTransport() { return std::make_shared<tethra::Transport>(tethra::Transport::Options{}); }

TEST(HttpTransport, BodiesByLengthChunksAndClose) {
  // An answer with status 0 carries the raw bytes in its body, status line included. That lets the
  // handler send framing that a well-behaved server would not.
  FakeServer server([](const SeenRequest& r) -> HttpResponse {
    if (r.Target == "/length") return {201, {{"X-A", "1"}}, "exactly this " + r.Method + " " + r.Body};
    if (r.Target == "/chunked") {
      // The sizes 5 and 7 cover "hello" and ", world". The extension after the second size has to
      // be skipped, not read as part of the number or the body.
      return {0, {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n"};
    }
    if (r.Target == "/close") return {0, {}, "HTTP/1.0 200 OK\r\nX-B: 2\r\n\r\nuntil the end"};
    // Nine bytes arrive of the hundred announced. This must be an error, or a truncated answer
    // would pass for a whole one.
    if (r.Target == "/short") return {0, {}, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ntoo short"};
    if (r.Target == "/garbage") return {0, {}, "SMTP ready\r\n\r\n"};
    return {404};
  });
  auto transport = PlainTransport();
  // Sends a Host header that differs from the URL's on purpose, to show below which of the two
  // goes out.
  auto get = [&](const std::string& path, std::string method = "GET", std::string body = "") {
    return RoundTripThrough(transport, {method, server.Url() + path, {{"X-Req", "yes"}, {"Host", "elsewhere"}}, body});
  };
  auto [a, aerr] = get("/length", "POST", "payload");
  ASSERT_FALSE(aerr) << aerr.message();
  EXPECT_EQ(a.Status, 201);
  EXPECT_EQ(a.Body, "exactly this POST payload");
  // The server wrote X-A and the lookup asks for x-a: header names are matched without regard to
  // case.
  EXPECT_EQ(HeaderValue(a.Headers, "x-a"), "1");
  auto seen = server.Requests();
  // Cutting the seven characters of the scheme and its slashes leaves host and port.
  EXPECT_EQ(HeaderValue(seen[0].Headers, "Host"), server.Url().substr(7));  // the URL's, as signed
  EXPECT_EQ(HeaderValue(seen[0].Headers, "X-Req"), "yes");

  EXPECT_EQ(get("/chunked").value.Body, "hello, world");
  auto [c, cerr] = get("/close");
  EXPECT_EQ(c.Body, "until the end");
  EXPECT_EQ(HeaderValue(c.Headers, "X-B"), "2");
  // An error status is still an answer: it arrives in the response for the caller to judge.
  EXPECT_EQ(get("/missing").value.Status, 404);
  EXPECT_TRUE(get("/short").err);
  EXPECT_TRUE(get("/garbage").err);
}

TEST(HttpTransport, FailuresAreBoundedAndNamed) {
  testing::SilentListener silent;
  // Nothing will answer, so the request's own limit of 300 ms is what ends the wait.
  auto [r, err] = RoundTripThrough(PlainTransport(), {"GET", silent.Url() + "/", {}, "", std::chrono::milliseconds(300)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(tethra::IsTimeout(err)) << err.message();
  // The message names the method, written as Get, and the full URL ahead of the cause.
  EXPECT_TRUE(Contains(err.message(), "Get \"" + silent.Url() + "/\": ")) << err.message();

  std::string refused = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/";
  auto [r2, err2] = RoundTripThrough(PlainTransport(), {"GET", refused});
  ASSERT_TRUE(err2);
  EXPECT_TRUE(Contains(err2.message(), "connect")) << err2.message();
  // A scheme other than HTTP is an error, not a request attempted anyway.
  EXPECT_TRUE(RoundTripThrough(PlainTransport(), {"GET", "ftp://127.0.0.1:1/"}).err);
}

// Service requests take the process transport's proxy; metadata requests never do.
TEST(HttpTransport, ServiceRequestsUseTheProcessProxyAndMetadataGoesDirect) {
  // The two servers answer with different bodies, so each result tells which way its request went.
  FakeServer target([](const SeenRequest&) { return HttpResponse{200, {}, "direct"}; });
  FakeServer proxy([](const SeenRequest&) { return HttpResponse{200, {}, "through the proxy"}; });
  ASSERT_FALSE(tethra::NetSetup(proxy.Url(), false, false));
  auto [viaProxy, perr] = ServiceTransport({"GET", target.Url() + "/x"});
  auto [direct, derr] = DirectTransport({"GET", target.Url() + "/latest/meta-data"});
  // Undone before the first ASSERT that follows, since a failing one leaves the function and the
  // later tests would then run with a proxy that is gone.
  tethra::detail::ResetNetSetup();
  ASSERT_FALSE(perr) << perr.message();
  EXPECT_EQ(viaProxy.Body, "through the proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A proxy is sent the whole URL as the target, whereas the direct request below carries only the
  // path.
  EXPECT_EQ(proxy.Requests()[0].Target, target.Url() + "/x");
  ASSERT_FALSE(derr) << derr.message();
  EXPECT_EQ(direct.Body, "direct");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].Target, "/latest/meta-data");
}

// An answer is held to the API's answer limit, counted after inflation. Inflating 64 MiB takes
// 2 s under ASan on an idle machine and over 10 s on a loaded one: the requests have minutes.
TEST(HttpTransport, AnswersAreCappedAfterInflation) {
  const auto get = [](const std::string& url) {
    return RoundTripThrough(PlainTransport(), {"GET", url, {}, "", std::chrono::minutes(5)});
  };
  // Zeros shrink to a small fraction of their size, so the stated length of both answers is far
  // below the limit and only counting the inflated bytes can tell them apart. One byte separates
  // them, which pins the limit as inclusive.
  const std::string full = GzipZeros(kMaxAnswerBytes), bomb = GzipZeros(kMaxAnswerBytes + 1);
  FakeServer server([&](const SeenRequest& r) -> HttpResponse {
    const std::string& body = r.Target == "/full" ? full : bomb;
    return {0, {}, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body};
  });
  auto [ok, err] = get(server.Url() + "/full");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ok.Body.size(), kMaxAnswerBytes);
  auto [over, oerr] = get(server.Url() + "/bomb");
  EXPECT_TRUE(oerr.Is(ErrAnswerTooLarge)) << oerr.message();
}

// A stated length past the limit, of the body or of its compressed bytes, is refused before any
// byte is read: the few bytes sent, then the connection's end, would otherwise be a body cut short.
TEST(HttpTransport, AStatedLengthPastTheLimitIsRefusedAtOnce) {
  // The first round sends a plain body, the second claims gzip.
  for (std::string encoding : {"", "Content-Encoding: gzip\r\n"}) {
    SCOPED_TRACE(encoding);
    FakeServer server([&](const SeenRequest&) -> HttpResponse {
      return {0, {}, "HTTP/1.1 200 OK\r\n" + encoding + "Content-Length: 2000000000\r\nConnection: close\r\n\r\n<a/>"};
    });
    auto [r, err] = RoundTripThrough(PlainTransport(), {"GET", server.Url() + "/"});
    // The kind of error matters: reading on would fail as well, with a body cut short or with four
    // bytes that aren't gzip.
    EXPECT_TRUE(err.Is(ErrAnswerTooLarge)) << err.message();
  }
}

TEST(Xml, DirectChildrenAndText) {
  // The attribute value contains a closing angle bracket, so the end of the tag can't be found by
  // searching for the first one.
  auto [doc, err] = ParseXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- answer -->
<r:Root xmlns:r="urn:x" a='1>2'>
  <Item><Name>a &amp; b &lt;c&gt; &#65;&#x42;&#x20AC;</Name><Inner><Name>nested</Name></Inner></Item>
  <Item><Inner><Name>only nested</Name></Inner><Data><![CDATA[<raw & text>]]></Data><Empty/></Item>
</r:Root>)");
  ASSERT_FALSE(err) << err.message();
  // The namespace prefix is dropped from the name.
  EXPECT_EQ(doc.Name, "Root");
  ASSERT_EQ(doc.Children.size(), 2u);
  // The references 65 and hexadecimal 42 are A and B, and hexadecimal 20AC becomes the three UTF-8
  // bytes of the euro sign.
  EXPECT_EQ(doc.Children[0].ChildText("Name"), "a & b <c> AB\xE2\x82\xAC");
  EXPECT_EQ(doc.Children[1].ChildText("Name"), "");  // the nested Name is not the item's
  EXPECT_EQ(doc.Children[1].Child("Inner")->ChildText("Name"), "only nested");
  EXPECT_EQ(doc.Children[1].ChildText("Data"), "<raw & text>");
  // An empty element is present, while a missing one gives null. ChildText can't show the
  // difference when it returns an empty string.
  EXPECT_NE(doc.Children[1].Child("Empty"), nullptr);
  EXPECT_EQ(doc.Child("Missing"), nullptr);

  // Among these are a surrogate, a number past the last code point 10FFFF, and a second root. A
  // DOCTYPE is refused outright, so a document can't define entities of its own.
  for (const char* bad : {"", "<a>", "<a></b>", "<a>&bogus;</a>", "<a>&#xD800;</a>", "<a>&#x110000;</a>", "<a/><b/>", "<!DOCTYPE a [<!ENTITY x 'y'>]><a/>",
                          "<a x=1/>", "text"}) {
    EXPECT_TRUE(ParseXml(bad).err) << bad;
  }
}

}  // namespace
}  // namespace ks::aws
