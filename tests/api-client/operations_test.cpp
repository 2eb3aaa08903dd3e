/*
 * Runs the client's operations against the simulated API and checks both sides: the request as the
 * server recorded it, and the result or error handed back. The fixture points the client at the
 * server; a test then calls through client and reads sim.Requests(), or sets an answer with
 * sim.Script just before the call meant to receive it. The table test is one continuous story,
 * since its rows share a server and later rows read what earlier ones stored.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "api-client/client.h"
#include "fixture.h"

namespace ks::apiclient {
namespace {

using testing::Scripted;
using testing::SimFixture;

// The fixture is a base class, so every test gets its own server and client, built before its body
// and torn down after it. The tests that count requests from zero depend on this.
class Operations : public ::testing::Test, public SimFixture {};

// Every operation: what it sends, and that its answer decodes into its result.
TEST_F(Operations, Table) {
  // The host is created ahead of the table because its ID is part of most of the expected paths.
  Host made;
  made.UUID = "h-1";
  made.Type = "os";
  auto created = client->Hosts->Create(&made);
  ASSERT_FALSE(created.err) << created.err.message();
  uint64_t id = created.value.ID;
  ASSERT_GT(id, 0u);
  EXPECT_EQ(created.value.UUID, "h-1");
  EXPECT_EQ(made.ID, 0u);  // the caller's record is not changed

  // One operation and the request it must cause. The body is only a prefix of what is sent, and an
  // empty one means the body is not checked.
  struct Row {
    const char* name;
    std::function<core::Error()> call;
    std::string method, path, query, body;
  };
  std::string hp = "/hosts/" + std::to_string(id);
  Event ev;
  ev.Type = "t";
  ConfigData cd;
  // Elems is optional and must be given a map before it can be indexed. The value "x" under
  // "secret-key" is expected to leave as "secret", while the empty value under "secret-" stays
  // empty.
  cd.Elems.emplace();
  (*cd.Elems)["secret-key"] = {"x", "", false};
  (*cd.Elems)["secret-"] = {"", "", false};
  (*cd.Elems)["log-level"] = {"info", "", false};
  // ReportConfig must send this as an empty object, although encoding such a record directly gives
  // null.
  ConfigData noElems;  // Elems absent
  HostAgentsRequest multi;
  multi.Data = std::vector<HostAgents>{HostAgents{Host{.UUID = "svc"}, std::vector<Agent>{}}};

  // Order matters: Put comes before the List that expects one agent, the Set rows come before the
  // Get rows that read their values back, and Delete is last because the other rows use the host.
  // The callables capture locals by reference, so they must run inside this test.
  Row rows[] = {
      {"agents.Put", [&] { return client->Agents->Put(id, {Agent{.Agent = "ks-steward"}}).err; }, "PUT", hp + "/agents", "", "[{\"agent\":\"ks-steward\""},
      {"agents.List", [&] {
         // The single agent is the one the Put row stored.
         auto a = client->Agents->List(id, "");
         EXPECT_EQ(a.agents.size(), 1u);
         return a.err;
       }, "GET", hp + "/agents", "", ""},
      {"agents.List binSet", [&] { return client->Agents->List(id, "a b").err; }, "GET", hp + "/agents", "binSet=a+b", ""},
      {"agents.CheckIn", [&] { return client->Agents->CheckIn(id, "ks-steward", AgentStatus{.Pid = 3, .Tasks = std::vector<AgentTaskStatus>{}}).err; },
       "POST", hp + "/agents/ks-steward/checkin", "", R"({"pid":3,"version":"","started":0,"sha":"","ts":0,"tasks":[]})"},
      {"agents.ListCommands", [&] { return client->Agents->ListCommands(id, "ks-steward").err; }, "GET", hp + "/agents/ks-steward/commands", "", ""},
      {"agents.UpdateCommand", [&] { return client->Agents->UpdateCommand(id, "ks-steward", Command{std::numeric_limits<uint64_t>::max(), "ping", ""}).err; },
       "PUT", hp + "/agents/ks-steward/commands/18446744073709551615", "", R"({"id":18446744073709551615,"command":"ping","result":""})"},
      {"agents.SetConfig", [&] {
         auto a = client->Agents->SetConfig(id, "ks-steward", {{"k", "v"}});
         EXPECT_EQ(a.value, (StringMap{{"k", "v"}}));
         return a.err;
       }, "PUT", hp + "/agents/ks-steward/config", "", R"({"k":"v"})"},
      {"agents.GetConfig", [&] {
         auto a = client->Agents->GetConfig(id, "ks-steward");
         EXPECT_EQ(a.value, (StringMap{{"k", "v"}}));
         return a.err;
       }, "GET", hp + "/agents/ks-steward/config", "", "{}"},
      {"agents.ReportConfig", [&] { return client->Agents->ReportConfig(id, "ks-steward", &cd).err; }, "PUT",
       hp + "/agents/ks-steward/config/current", "version=1",
       R"({"Elems":{"log-level":{"value":"info"},"secret-":{"value":""},"secret-key":{"value":"secret"}}})"},
      {"agents.ReportConfig no elements", [&] { return client->Agents->ReportConfig(id, "ks-steward", &noElems).err; },
       "PUT", hp + "/agents/ks-steward/config/current", "version=1", R"({"Elems":{}})"},
      {"agents.GetCurrentConfig", [&] { return client->Agents->GetCurrentConfig(id, "ks-steward").err; }, "GET", hp + "/agents/ks-steward/config/current", "", "{}"},
      {"agents.SendLog", [&] { return client->Agents->SendLog(id, "ks-steward", 42, tethra::StringReader("the log\n")).err; },
       "POST", hp + "/agents/ks-steward/log", "id=42", "the log\n"},
      {"agents.SendProfile", [&] { return client->Agents->SendProfile(id, "ks-steward", "cpu", "\x01\x02").err; },
       "POST", hp + "/agents/ks-steward/profiles/cpu", "", R"("AQI=")"},
      {"events.Create", [&] { return client->Events->Create(&ev).err; }, "POST", "/events", "", R"({"start":0,"uuid":"","host":0,"type":"t","group":"system")"},
      {"hosts.List", [&] {
         // The filters are merged in order with the later value winning: uuid "abc" is replaced by
         // "h-1", parent 0 is still sent, and the query comes out sorted by key.
         auto a = client->Hosts->List({{{"uuid", "abc"}}, {{"uuid", "h-1"}, {"parent", 0}}});
         EXPECT_EQ(a.value.size(), 1u);
         return a.err;
       }, "GET", "/hosts", "parent=0&uuid=h-1", "{}"},
      {"hosts.RegisterMultiple", [&] {
         auto a = client->Hosts->RegisterMultiple(&multi);
         // Results is optional, so it is tested before at(0). The 200 here is the status of the
         // one registered host inside the answer, not that of the HTTP response.
         EXPECT_TRUE(a.value.Results && a.value.Results->at(0).StatusCode == 200);
         return a.err;
       }, "PUT", "/hosts", "multi=true", R"({"data":[{"host":{"id":0,"uuid":"svc")"},
      {"hosts.GetConfig", [&] { return client->Hosts->GetConfig(id).err; }, "GET", hp + "/config", "", ""},
      {"hosts.SetCredentials", [&] { return client->Hosts->SetCredentials(id, "mysql", {{"user", "u"}}).err; }, "PUT", hp + "/credentials", "type=mysql", R"({"user":"u"})"},
      {"hosts.GetCredentials", [&] {
         auto a = client->Hosts->GetCredentials(id, "mysql");
         EXPECT_EQ(a.value, (StringMap{{"user", "u"}}));
         return a.err;
       }, "GET", hp + "/credentials", "type=mysql", "{}"},
      {"hosts.ModifyProperties", [&] { return client->Hosts->ModifyProperties(id, Body::JSON(StringMap{{"name", "n"}})).err; }, "PUT", hp, "", R"({"name":"n"})"},
      {"hosts.ReportVariables", [&] { return client->Hosts->ReportVariables(id, {{"a", "1"}}).err; }, "PUT", hp + "/variables", "", R"({"a":"1"})"},
      {"ping.Ping", [&] { return client->Ping->Ping().err; }, "HEAD", "/ping", "", ""},
      {"ping.AuthPing", [&] { return client->Ping->AuthPing().err; }, "HEAD", "/ping", "auth=1", ""},
      {"tokens.GetHostID", [&] { return client->Tokens->GetHostID().err; }, "GET", "/installtokens", "", ""},
      {"hosts.Delete", [&] { return client->Hosts->Delete(id).err; }, "DELETE", hp, "", ""},
  };
  for (auto& row : rows) {
    // The log already holds the Create request and those of earlier rows, so each row is measured
    // against the count just before it.
    size_t before = sim.Requests().size();
    core::Error err = row.call();
    EXPECT_FALSE(err) << row.name << ": " << err.message();
    auto reqs = sim.Requests();
    // Exactly one request per call. This stops the test on failure, because back() would otherwise
    // be another row's request.
    ASSERT_EQ(reqs.size(), before + 1) << row.name;
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, row.method) << row.name;
    EXPECT_EQ(r.path, row.path) << row.name;
    EXPECT_EQ(r.query, row.query) << row.name;
    // Comparing a prefix leaves later members of a long record open. Some GET rows expect "{}", so
    // those reads do carry a body.
    EXPECT_EQ(r.inflated.substr(0, row.body.size()), row.body) << row.name;
    if (!row.body.empty()) {
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip") << row.name;
    }
  }
  // Create fills the missing group in the caller's own event, unlike Hosts->Create, which leaves
  // its argument alone.
  EXPECT_EQ(ev.Group, "system");
  // The secret was masked in what was sent only; the caller's data keeps the real value.
  EXPECT_EQ((*cd.Elems)["secret-key"].Value, "x");
}

TEST_F(Operations, NamesFromOutsideStayInsideTheirSegment) {
  // The results of these three calls are ignored, as only the recorded paths and queries matter. A
  // slash, question mark or hash in a name must be escaped, or "a/b?c#d" would split into
  // segments, a query and a fragment.
  client->Agents->CheckIn(1, "a/b?c#d", AgentStatus{});
  client->Agents->SendProfile(1, "x", "../p?q", "");
  client->Hosts->GetCredentials(1, "t&u=v#w");
  auto reqs = sim.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/hosts/1/agents/a%2Fb%3Fc%23d/checkin");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[1].path, "/hosts/1/agents/x/profiles/..%2Fp%3Fq");
  EXPECT_EQ(reqs[2].path, "/hosts/1/credentials");
  // With the ampersand and equals sign escaped, the text remains one type parameter and cannot add
  // a second one named u.
  EXPECT_EQ(reqs[2].query, "type=t%26u%3Dv%23w");
}

TEST_F(Operations, RulesOfTheirOwn) {
  // No request without a credential type.
  auto g = client->Hosts->GetCredentials(1, "");
  EXPECT_TRUE(g.err.Is(ErrEmptyHostType));
  // The missing response shows that the call failed before anything was sent.
  EXPECT_FALSE(g.resp);
  EXPECT_TRUE(client->Hosts->SetCredentials(1, "", {}).err.Is(ErrEmptyHostType));
  EXPECT_TRUE(sim.Requests().empty());

  // The ping wants exactly 200.
  sim.Script("HEAD /ping", {.status = 204});
  // 204 is a success status in HTTP, yet it must still come back as an error here.
  EXPECT_EQ(client->Ping->Ping().err.message(), "HTTP Status Code: 204 No Content");
  sim.Script("HEAD /ping", {.status = 404});
  EXPECT_EQ(client->Ping->Ping().err.message(), "HTTP Status Code: 404 Not Found [sending 0 bytes]");

  // The install-token answer is checked.
  struct Case {
    // An empty want means the answer is accepted. The client's token is "test-token", so a hash
    // equal to it requires ID 0, and a different hash requires an ID above 0. An env of -1 fails
    // earlier, in the decoder, since the field is unsigned.
    std::string body, want;
  } cases[] = {
      {R"({"id":0,"hash":"test-token","env":3})", ""},
      {R"({"id":5,"hash":"other","env":3})", ""},
      {R"({"id":0,"hash":"","env":3})", "invalid API response: blank Hash"},
      {R"({"id":5,"hash":"test-token","env":3})", "invalid API response: expected ID=0 for invariant token"},
      {R"({"id":0,"hash":"other","env":3})", "invalid API response: expected ID>0"},
      {R"({"id":-2,"hash":"other","env":3})", "invalid API response: expected ID>0"},
      {R"({"id":5,"hash":"other","env":0})", "invalid API response: expected Env>0"},
      {R"({"id":5,"hash":"other","env":-1})", "json: cannot unmarshal number -1 into field HostID.env of type uint32"},
  };
  for (const auto& c : cases) {
    sim.Script("GET /installtokens", {.body = c.body});
    auto a = client->Tokens->GetHostID();
    EXPECT_EQ(a.err.message(), c.want) << c.body;
    // The response is handed back even when its content is rejected.
    EXPECT_TRUE(a.resp);
  }

  // An answer that does not fit its record is the decoder's error, never a crash.
  sim.Script("GET /hosts", {.body = R"({"data":[{"id":"seven"}]})"});
  auto l = client->Hosts->List();
  EXPECT_NE(l.err.message().find("Host.id"), std::string::npos) << l.err.message();
  sim.Script("GET /hosts/1/agents", {.body = R"({"data":[],"expires":12})"});
  auto al = client->Agents->List(1, "");
  EXPECT_FALSE(al.err);
  EXPECT_EQ(al.expires, 12);
}

TEST_F(Operations, WrongTokenIsRefused) {
  // This client reaches the same server, since the base URL and the transport are process-wide;
  // only its token differs.
  auto other = NewClient("wrong");
  auto [resp, err] = other->Ping->AuthPing();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 401);
  EXPECT_FALSE(other->Ping->Ping().err);  // the plain ping needs no token
}

}  // namespace
}  // namespace ks::apiclient
