// The check-in state and the start-up and shutdown events.
#include "checkin/checkin.h"

#include <map>
#include <mutex>

#include "core/clock.h"
#include "core/fmt.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "log/os.h"

namespace ks::checkin {

namespace {

// Keeps one process-wide record of the agent and its tasks and reports it to the API. Setup stores
// the identity and client, Update records task changes, and Send copies everything under the mutex
// and then makes the call without it. Setup has to run before Send can deliver anything, though
// Update works earlier. The start-up and shutdown events bypass this state and use the client they
// are passed.
struct State {
  std::mutex mu;
  apiclient::AgentStatus status;
  std::map<std::string, apiclient::AgentTaskStatus> tasks;
  apiclient::ClientPtr client;
  std::string agent;
};

State& state() {
  // Never deleted, so threads still running while the process exits do not meet a destroyed mutex
  // or map.
  static State* s = new State;
  return *s;
}

// Returns what follows the last space: "build 4f2a" gives "4f2a", while a text without a space
// gives "".
std::string BuildWord(const std::string& build) {
  auto at = build.rfind(' ');
  if (at == std::string::npos || at == 0) return "";
  return build.substr(at + 1);
}

apiclient::Event NewEvent(uint64_t hostID, const std::string& type, const std::string& message) {
  apiclient::Event e;
  e.Start = ts::Now();
  e.UUID = uuid::Rand();
  e.Host = hostID;
  e.Type = type;
  e.Level = "info";
  e.Message = message;
  return e;
}

}  // namespace

void Setup(const std::string& agent, const std::string& version, const std::string& build,
           apiclient::ClientPtr client) {
  std::string sha = BuildWord(build);
  // One reading serves both Started and Ts, so they are equal until the first Send.
  ts::Ts now = ts::Now();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.status.Pid = log::os::Pid();
  s.status.Version = version;
  s.status.Started = now;
  s.status.Sha = sha;
  s.status.Ts = now;
  s.client = std::move(client);
  s.agent = agent;
}

std::string Update(const std::string& task, const std::string& status, const std::string& event) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string previous;
  if (auto it = s.tasks.find(task); it != s.tasks.end()) previous = it->second.Status;
  std::string stored = status;
  // A plain exit takes its outcome from the status before it: "Started" leads to "ExitedOK",
  // "Warn" to "ExitedWarn", and anything not listed stays "Exited". Repeating "Exited" keeps the
  // earlier outcome, since the stored forms are matched too.
  if (status == "Exited") {
    if (previous.empty() || previous == "OK" || previous == "Started" || previous == "ExitedOK") stored = "ExitedOK";
    else if (previous == "Warn" || previous == "ExitedWarn") stored = "ExitedWarn";
    else stored = "Exited";
  }
  // Replaces the task's whole entry, so an empty event clears the earlier one. The caller gets the
  // stored status, which may differ from the one passed.
  s.tasks[task] = apiclient::AgentTaskStatus{task, stored, event, ts::Now()};
  return stored;
}

void Send(uint64_t hostID) {
  State& s = state();
  apiclient::AgentStatus status;
  apiclient::ClientPtr client;
  std::string agent;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.status.Ts = ts::Now();
    status = s.status;
    // Created even when there are no tasks, so the report carries an empty list and not an absent
    // one. The map yields the tasks in name order.
    status.Tasks.emplace();
    for (const auto& [name, t] : s.tasks) status.Tasks->push_back(t);
    client = s.client;
    agent = s.agent;
  }
  if (!client) {
    log::Warn("checkin not sent: the check-in state is not set up");
    return;
  }
  // The lock is released by now, so a slow API does not hold up Update calls from other threads.
  auto [resp, err] = client->Agents->CheckIn(hostID, agent, status);
  if (err) {
    // A failed check-in is only logged; the state is untouched and the next Send reports it
    // afresh.
    log::Warnln("checkin failed:", err.message());
  } else if (resp && resp->StatusCode != 200) {
    log::Println("checkin failed with http status", resp->StatusCode, core::Shown(resp->Status));
  } else {
    log::Println("checkin OK");
  }
}

void SendStartupEvent(const apiclient::ClientPtr& client, uint64_t hostID, const std::string& agent,
                      const std::string& version) {
  auto e = NewEvent(hostID, "Agent Startup", core::Sprintf("%s starting version %s", agent, version));
  // client is used without a test here and in SendShutdownEvent, so it must not be null.
  auto [resp, err] = client->Events->Create(&e);
  if (err) log::Println("could not send agent startup event to API");
  else log::Println("sent agent startup event to API");
}

void SendShutdownEvent(const apiclient::ClientPtr& client, uint64_t hostID, const std::string& message) {
  log::Println("sending shutdown event");
  auto e = NewEvent(hostID, "Agent Shutdown", message);
  auto [resp, err] = client->Events->Create(&e);
  // The error goes to the log and not to the caller, so shutdown carries on without the event.
  if (err) log::Println("could not send shutdown event:", err.message());
}

}  // namespace ks::checkin
