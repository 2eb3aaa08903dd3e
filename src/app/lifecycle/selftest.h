// The install self-test and the self-delete: runs of the program that check an installation, or
// remove this machine's host from the service, and end the process with a status.
#pragma once

#include "app/config/options.h"

namespace ks::app {

// Self-test statuses: 0 all passed, 1 host information, 3 token, 4 proxy, 7 API, 8 loopback TCP,
// 9 privileges, 10 gateway; a panic ends the process with 125.
inline constexpr int kSelfTestHostInfo = 1;
inline constexpr int kSelfTestToken = 3;
inline constexpr int kSelfTestProxy = 4;
inline constexpr int kSelfTestAPI = 7;
inline constexpr int kSelfTestLoopback = 8;
inline constexpr int kSelfTestPrivileges = 9;
inline constexpr int kSelfTestGateway = 10;

// Runs the checks in order and returns the status of the first that failed. Writes log lines only
// (standard error); a swapped install token is reported in the INFO line
// "install-token=<hash> install-id=<id>". Makes the API client itself (twice after a swap).
int selfTest(config::AppOptions& opts);

// Finds this machine's operating-system host (retrying as start-up does, without end while the API
// is unreachable) and deletes it: 0 when deleted, 1 otherwise. Needs the API client.
int selfDelete(config::AppOptions& opts);

}  // namespace ks::app
