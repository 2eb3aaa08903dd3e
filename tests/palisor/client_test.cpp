/*
 * Runs the client's ping query against a scripted local server and checks which answers count as
 * success, how failures are worded and what the request looks like. The fixture points the global
 * PalisorBaseURL at the simulator's port, and its destructor restores it. Each test then creates a
 * client, scripts an answer where it needs one, and inspects the returned error or the recorded
 * requests. The last test has no simulator and saves and restores the same global itself.
 */
#include "palisor/client/client.h"

#include <gtest/gtest.h>

#include "../api-client/fixture.h"
#include "core/strings.h"

namespace ks::palisor::client {
namespace {

using apiclient::testing::Scripted;
using apiclient::testing::SimAPI;
using apiclient::testing::TestNetwork;

class Palisor : public ::testing::Test {
 protected:
  Palisor() { PalisorBaseURL = "https://127.0.0.1:" + std::to_string(sim.port()); }
  ~Palisor() override { PalisorBaseURL = saved; }
  TestNetwork net;
  SimAPI sim;
  // Initialized before the constructor's body runs, so it holds the URL from before the redirect
  // to the simulator.
  std::string saved = PalisorBaseURL;
};

TEST_F(Palisor, PingAnswers) {
  struct Case {
    Scripted answer;
    std::string want;  // "" for success, else the error's beginning
  } cases[] = {
      {{.body = R"({"KSPL":"OK"})"}, ""},
      {{.body = R"({"KSPL":"OK","other":"x"})"}, ""},
      {{.body = R"({"KSPL":"ok"})"}, "unexpected ping response payload"},
      {{.body = R"({"KSPL":"OK "})"}, "unexpected ping response payload"},
      {{.body = R"({"KSPL":""})"}, "unexpected ping response payload"},
      {{.body = R"({})"}, "unexpected ping response payload"},
      {{.headers = {{"Content-Length", "0"}}}, "unexpected ping response payload"},
      {{.body = R"({"KSPL":true})"}, "json: cannot unmarshal bool"},
      {{.status = 503}, "HTTP Status Code: 503 Service Unavailable"},
      {{.status = 302, .headers = {{"Location", "/v1/x"}}}, "Get \""},
  };
  auto c = NewClient("tok");
  for (const auto& k : cases) {
    sim.Script("GET /v1/queries/ping", k.answer);
    auto [value, resp, err] = c->Queries->Ping();
    // The server answered in each case, so a response is expected even beside an error.
    EXPECT_TRUE(resp) << k.want;
    if (k.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(core::HasPrefix(err.message(), k.want)) << err.message();
    }
  }
  // No new script is set: these calls expect the loop's last answer, the 302, to be served again.
  auto last = c->Queries->Ping();
  EXPECT_TRUE(core::HasSuffix(last.err.message(), "palisor-client does not follow HTTP redirects")) << last.err.message();
  EXPECT_EQ(c->Queries->Ping().err.message().find("bytes"), std::string::npos);
}

TEST_F(Palisor, RequestForm) {
  auto c = NewClient("");
  sim.Script("GET /v1/queries/ping", {.body = R"({"KSPL":"OK"})"});
  c->Queries->Ping();
  PalisorBaseURL += "/";
  c->Queries->Ping();
  auto reqs = sim.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/queries/ping");
  EXPECT_EQ(reqs[0].query, "");
  // A parser trims the blank at the end of a field value, so the field is checked where it is set.
  EXPECT_EQ(c->engine.Headers.at("Authorization"), "Bearer ");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kestrine-palisor-client/v0.1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The base URL's trailing slash is kept in front of the path's own, hence two.
  EXPECT_EQ(reqs[1].path, "//v1/queries/ping");
}

TEST(PalisorUnreachable, FailsWithTheHTTPClientsError) {
  std::string saved = PalisorBaseURL;
  // Port 1 stands for an address where no server answers, so there is an error but no response.
  PalisorBaseURL = "https://127.0.0.1:1";
  auto [value, resp, err] = NewClient("t")->Queries->Ping();
  PalisorBaseURL = saved;
  EXPECT_FALSE(resp);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace ks::palisor::client
