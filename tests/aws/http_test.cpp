// URLs, the stand-in transport against loopback servers, and the XML reader.
#include "aws/http.h"

#include <gtest/gtest.h>

#include "aws/xml.h"
#include "support.h"

namespace ks::aws {
namespace {

using testing::Contains;
using testing::FakeServer;
using testing::SeenRequest;

TEST(Url, Parts) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:5000", "127.0.0.1", 5000, "127.0.0.1:5000", "/"},
      {"https://ssm.eu-west-1.amazonaws.com/", "ssm.eu-west-1.amazonaws.com", 443, "ssm.eu-west-1.amazonaws.com", "/"},
      {"http://[::1]:8080/a/b?x=1#frag", "::1", 8080, "[::1]:8080", "/a/b?x=1"},
      {"HTTP://h?q", "h", 80, "h", "/?q"},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseUrl(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.Authority, c.authority);
    EXPECT_EQ(u.Target(), c.target);
  }
  for (const char* bad : {"", "127.0.0.1:80", "http://", "http://h:0/", "http://h:99999/", "http://[::1/", "ftp://h/",
                          "http://user:pw@h/"}) {
    EXPECT_TRUE(ParseUrl(bad).err) << bad;
  }
}

TEST(PlainHttp, BodiesByLengthChunksAndClose) {
  FakeServer server([](const SeenRequest& r) -> HttpResponse {
    if (r.Target == "/length") return {201, {{"X-A", "1"}}, "exactly this " + r.Method + " " + r.Body};
    if (r.Target == "/chunked") {
      return {0, {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n"};
    }
    if (r.Target == "/close") return {0, {}, "HTTP/1.0 200 OK\r\nX-B: 2\r\n\r\nuntil the end"};
    if (r.Target == "/short") return {0, {}, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ntoo short"};
    if (r.Target == "/garbage") return {0, {}, "SMTP ready\r\n\r\n"};
    return {404};
  });
  auto get = [&](const std::string& path, std::string method = "GET", std::string body = "") {
    return PlainHttpRoundTrip({method, server.Url() + path, {{"X-Req", "yes"}}, body});
  };
  auto [a, aerr] = get("/length", "POST", "payload");
  ASSERT_FALSE(aerr) << aerr.message();
  EXPECT_EQ(a.Status, 201);
  EXPECT_EQ(a.Body, "exactly this POST payload");
  EXPECT_EQ(HeaderValue(a.Headers, "x-a"), "1");
  auto seen = server.Requests();
  EXPECT_EQ(HeaderValue(seen[0].Headers, "Host"), server.Url().substr(7));
  EXPECT_EQ(HeaderValue(seen[0].Headers, "X-Req"), "yes");

  EXPECT_EQ(get("/chunked").value.Body, "hello, world");
  auto [c, cerr] = get("/close");
  EXPECT_EQ(c.Body, "until the end");
  EXPECT_EQ(HeaderValue(c.Headers, "X-B"), "2");
  EXPECT_EQ(get("/missing").value.Status, 404);
  EXPECT_TRUE(get("/short").err);
  EXPECT_TRUE(get("/garbage").err);
}

TEST(PlainHttp, FailuresAreBoundedAndNamed) {
  testing::SilentListener silent;
  auto [r, err] = PlainHttpRoundTrip({"GET", silent.Url() + "/", {}, "", std::chrono::milliseconds(300)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.message(), "i/o timeout")) << err.message();

  std::string refused = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/";
  auto [r2, err2] = PlainHttpRoundTrip({"GET", refused});
  ASSERT_TRUE(err2);
  EXPECT_TRUE(Contains(err2.message(), "connect")) << err2.message();

  auto [r3, err3] = PlainHttpRoundTrip({"GET", "https://127.0.0.1:1/"});
  ASSERT_TRUE(err3);
  EXPECT_TRUE(Contains(err3.message(), "plain HTTP only")) << err3.message();
}

TEST(Xml, DirectChildrenAndText) {
  auto [doc, err] = ParseXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- answer -->
<r:Root xmlns:r="urn:x" a='1>2'>
  <Item><Name>a &amp; b &lt;c&gt; &#65;&#x42;&#x20AC;</Name><Inner><Name>nested</Name></Inner></Item>
  <Item><Inner><Name>only nested</Name></Inner><Data><![CDATA[<raw & text>]]></Data><Empty/></Item>
</r:Root>)");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(doc.Name, "Root");
  ASSERT_EQ(doc.Children.size(), 2u);
  EXPECT_EQ(doc.Children[0].ChildText("Name"), "a & b <c> AB\xE2\x82\xAC");
  EXPECT_EQ(doc.Children[1].ChildText("Name"), "");  // the nested Name is not the item's
  EXPECT_EQ(doc.Children[1].Child("Inner")->ChildText("Name"), "only nested");
  EXPECT_EQ(doc.Children[1].ChildText("Data"), "<raw & text>");
  EXPECT_NE(doc.Children[1].Child("Empty"), nullptr);
  EXPECT_EQ(doc.Child("Missing"), nullptr);

  for (const char* bad : {"", "<a>", "<a></b>", "<a>&bogus;</a>", "<a>&#xD800;</a>", "<a>&#x110000;</a>", "<a/><b/>", "<!DOCTYPE a [<!ENTITY x 'y'>]><a/>",
                          "<a x=1/>", "text"}) {
    EXPECT_TRUE(ParseXml(bad).err) << bad;
  }
}

}  // namespace
}  // namespace ks::aws
