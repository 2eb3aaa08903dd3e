#include "provider/api/api.h"

#include <gtest/gtest.h>

#include "../../api-client/fixture.h"

namespace ks::provider::api {
namespace {

using apiclient::testing::Scripted;
using apiclient::testing::SimAPI;
using apiclient::testing::TestNetwork;

TEST(IsUnauthorized, OnlyA401WithTheDeactivatedReason) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {401, {{"X-KS-Status-Reason", "deactivated"}}, true},
      {401, {{"x-ks-status-reason", "deactivated"}}, true},
      {401, {{"X-KS-Status-Reason", "deactivated"}, {"X-KS-Status-Reason", "other"}}, true},
      {401, {{"X-KS-Status-Reason", "other"}, {"X-KS-Status-Reason", "deactivated"}}, false},
      {401, {{"X-KS-Status-Reason", "Deactivated"}}, false},
      {401, {{"X-KS-Status-Reason", "deactivated "}}, false},
      {401, {}, false},
      {403, {{"X-KS-Status-Reason", "deactivated"}}, false},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<apiclient::ApiResponse>();
    r->StatusCode = c.status;
    for (const auto& [k, v] : c.headers) r->Header.Add(k, v);
    EXPECT_EQ(IsUnauthorized(r), c.want) << c.status << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
  EXPECT_FALSE(IsUnauthorized(nullptr));
}

TEST(InitClient, PublishesAFreshClientEachTime) {
  TestNetwork net;
  SimAPI sim;
  sim.SetTokens({"first", "second"});
  std::string saved = apiclient::APIBaseURL;
  InitClient(sim.base(), "first");
  auto firstClient = APIClient;
  EXPECT_EQ(apiclient::APIBaseURL, sim.base());
  EXPECT_FALSE(PingAPI->AuthPing().err);
  InitClient(sim.base(), "second");
  EXPECT_NE(APIClient, firstClient);
  EXPECT_EQ(AgentsAPI, APIClient->Agents.get());
  EXPECT_EQ(EventsAPI, APIClient->Events.get());
  EXPECT_EQ(HostsAPI, APIClient->Hosts.get());
  EXPECT_EQ(PingAPI, APIClient->Ping.get());
  EXPECT_EQ(TokensAPI, APIClient->Tokens.get());
  EXPECT_FALSE(PingAPI->AuthPing().err);
  EXPECT_EQ(sim.Requests().back().Header("Authorization"), "Bearer second");

  // The deactivated answer of the simulated API is recognised end to end.
  sim.SetDeactivated(true);
  auto [hosts, resp, err] = HostsAPI->List();
  EXPECT_TRUE(err);
  EXPECT_TRUE(IsUnauthorized(resp));
  apiclient::APIBaseURL = saved;
}

}  // namespace
}  // namespace ks::provider::api
