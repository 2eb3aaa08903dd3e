// The check-in state: what the agent tells the service about itself at each check-in (process id,
// version, start time, build word, and the latest state of every task), and the start-up and
// shutdown events.
//
// One package mutex guards the status, the task table, the client and the agent name; it is held
// only while that state is read or written, never across a request, so a slow API never blocks
// Update. None of the functions reports a failure: failures are logged.
#pragma once

#include <cstdint>
#include <string>

#include "api-client/client.h"

namespace ks::checkin {

// Records what every later check-in carries: the agent name of the check-in path, the version,
// the build word (the text after the last blank of build, when that blank is not the first
// character; else empty), this process's id and the start time.
void Setup(const std::string& agent, const std::string& version, const std::string& build,
           apiclient::ClientPtr client);

// Records one task's state and returns the status as stored: "Exited" becomes "ExitedOK" after
// nothing, "OK", "Started" or "ExitedOK", "ExitedWarn" after "Warn" or "ExitedWarn", and stays
// "Exited" after anything else.
std::string Update(const std::string& task, const std::string& status, const std::string& event);

// Sends one check-in for the host with every task ever reported. Before Setup there is no client:
// it logs a warning and sends nothing.
void Send(uint64_t hostID);

void SendStartupEvent(const apiclient::ClientPtr& client, uint64_t hostID, const std::string& agent,
                      const std::string& version);
void SendShutdownEvent(const apiclient::ClientPtr& client, uint64_t hostID, const std::string& message);

}  // namespace ks::checkin
