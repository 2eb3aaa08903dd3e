/*
 * Drives the check-in functions against a simulated API and judges them by the requests it
 * recorded and by the captured log lines. Setup stores the agent's name, version, build and client
 * for the whole process, Update records task states, and Send posts them for a host. That state
 * outlives a single test, so the test without a client has to run first, and the others call Setup
 * again or use task names of their own.
 */
#include "checkin/checkin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "../api-client/fixture.h"
#include "tethra/test_server.h"

namespace ks::checkin {
namespace {

using apiclient::testing::Scripted;
using apiclient::testing::SimFixture;
using tethra::testing::CapturedLog;

// Runs before any Setup of this program: there is no client yet.
TEST(CheckinBeforeSetup, SendWarnsAndSendsNothing) {
  CapturedLog log;
  Send(1);
  EXPECT_EQ(log.Matching("[WARN]").size(), 1u);
}

// "Exited" is refined by what the task reported before: a warning gives ExitedWarn, a failure
// leaves plain Exited, and anything else here gives ExitedOK. The cases with two earlier updates
// show that a repeated "Exited" keeps the first outcome: Warn, Exited, Exited still ends as
// ExitedWarn.
TEST(CheckinUpdate, ExitedDependsOnThePreviousStatus) {
  struct Case {
    std::vector<std::string> before;
    std::string status, want;
  } cases[] = {
      {{}, "Exited", "ExitedOK"},
      {{"OK"}, "Exited", "ExitedOK"},
      {{"Started"}, "Exited", "ExitedOK"},
      {{"Warn"}, "Exited", "ExitedWarn"},
      {{"Warn", "Exited"}, "Exited", "ExitedWarn"},
      {{"Failed"}, "Exited", "Exited"},
      {{"Failed", "Exited"}, "Exited", "Exited"},
      {{}, "Started", "Started"},
      {{"OK"}, "Failed", "Failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case, since Update remembers the previous status by task.
    std::string task = "update-task-" + std::to_string(n++);
    for (const auto& b : c.before) Update(task, b, "");
    EXPECT_EQ(Update(task, c.status, "ev"), c.want) << task;
  }
}

class Checkin : public ::testing::Test, public SimFixture {
 protected:
  // The host is created through the API because its ID is part of the check-in path. EXPECT is
  // used since ASSERT returns from the function, which a constructor does not allow.
  Checkin() {
    apiclient::Host h;
    h.UUID = "checkin-host";
    host = client->Hosts->Create(&h).value.ID;
    EXPECT_GT(host, 0u);
  }
  std::string CheckinKey() const { return "POST /hosts/" + std::to_string(host) + "/agents/ks-steward/checkin"; }
  uint64_t host = 0;
  nlohmann::json LastBody() {
    auto reqs = sim.Requests();
    EXPECT_FALSE(reqs.empty());
    // EXPECT_FALSE does not stop the test, so the empty case needs its own answer before back() is
    // called.
    return reqs.empty() ? nlohmann::json() : nlohmann::json::parse(reqs.back().inflated);
  }
};

TEST_F(Checkin, SendCarriesTheStateAndTheBuildWord) {
  // The sha is what follows the last blank: "a b c" gives "c" and "1.2 " gives "". Without a
  // blank, or with only a leading one as in " first", it is empty.
  struct Case {
    std::string build, sha;
  } cases[] = {{"1.2.3 abc123", "abc123"}, {"noblank", ""}, {" first", ""}, {"", ""}, {"1.2 ", ""}, {"a b c", "c"}};
  for (const auto& c : cases) {
    checkin::Setup("ks-steward", "1.2.3", c.build, client);
    Send(host);
    auto body = LastBody();
    EXPECT_EQ(body["sha"], c.sha) << c.build;
    EXPECT_EQ(sim.Requests().back().path, "/hosts/" + std::to_string(host) + "/agents/ks-steward/checkin");
  }
  auto body = LastBody();
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_GT(body["pid"].get<int64_t>(), 0);
  EXPECT_TRUE(body["tasks"].is_array());  // [] at worst, never null
  Update("HostDiscovery", "Started", "");
  Send(host);
  bool found = false;
  auto withTask = LastBody();
  // Looks through the whole list, as tasks updated by earlier tests in this process may be in it
  // too.
  for (const auto& t : withTask["tasks"]) found |= t["name"] == "HostDiscovery" && t["status"] == "Started";
  EXPECT_TRUE(found) << withTask.dump();
}

// Each block has its own CapturedLog, so a count of 1 stands for one Send.
TEST_F(Checkin, OutcomeLines) {
  checkin::Setup("ks-steward", "1", "1 x", client);
  {
    CapturedLog log;
    Send(host);
    EXPECT_EQ(log.Matching("checkin OK").size(), 1u);
  }
  {
    // 202 is a success but not the expected 200, so it is reported at INFO. The number appears
    // twice because the status text "202 Accepted" follows the code.
    sim.Script(CheckinKey(), {.status = 202});
    CapturedLog log;
    Send(host);
    EXPECT_EQ(log.Matching("[INFO]").size(), 1u);
    EXPECT_EQ(log.Matching("checkin failed with http status 202 202 Accepted").size(), 1u);
    EXPECT_TRUE(log.Matching("[WARN]").empty());
  }
  {
    sim.Script(CheckinKey(), {.status = 500});
    CapturedLog log;
    Send(host);
    auto warn = log.Matching("[WARN]");
    // ASSERT, because warn[0] is read next.
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("checkin failed: HTTP Status Code: 500 Internal Server Error"), std::string::npos);
  }
}

TEST_F(Checkin, StartupAndShutdownEvents) {
  CapturedLog log;
  SendStartupEvent(client, 7, "ks-steward", "1.7.919");
  auto e = LastBody();
  EXPECT_EQ(e["message"], "ks-steward starting version 1.7.919");
  EXPECT_EQ(e["type"], "Agent Startup");
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["group"], "system");
  EXPECT_EQ(e["host"], 7);
  // 32 characters means hex digits without dashes; the dashed form has 36.
  EXPECT_EQ(e["uuid"].get<std::string>().size(), 32u);
  EXPECT_EQ(log.Matching("sent agent startup event to API").size(), 1u);

  SendShutdownEvent(client, 7, "stopping: signal");
  e = LastBody();
  EXPECT_EQ(e["type"], "Agent Shutdown");
  EXPECT_EQ(e["message"], "stopping: signal");
  EXPECT_EQ(log.Matching("sending shutdown event").size(), 1u);

  // A failed event is only logged; neither call reports it to its caller.
  sim.Script("POST /events", {.status = 503});
  SendStartupEvent(client, 7, "ks-steward", "1");
  SendShutdownEvent(client, 7, "bye");
  EXPECT_EQ(log.Matching("could not send agent startup event to API").size(), 1u);
  EXPECT_EQ(log.Matching("could not send shutdown event: HTTP Status Code: 503").size(), 1u);
}

TEST_F(Checkin, UpdateIsNotBlockedByASlowCheckin) {
  checkin::Setup("ks-steward", "1", "", client);
  // The path names host 3 directly, so it must match the Send(3) below for the delay to apply.
  sim.Script("POST /hosts/3/agents/ks-steward/checkin", {.delay = std::chrono::milliseconds(3000)});
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    Send(3);
    sent = true;
  });
  // Waits for the request to reach the server, so that Update runs while Send is still waiting for
  // its answer. If Send held the lock throughout, Update would return only after the 3000 ms.
  ASSERT_TRUE(sim.Wait(1));
  EXPECT_EQ(Update("during-send", "OK", ""), "OK");
  EXPECT_FALSE(sent.load());  // the update got the lock while the check-in was in flight
  sender.join();
}

}  // namespace
}  // namespace ks::checkin
