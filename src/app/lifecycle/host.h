// The operating-system host: the one host record of type "os" under which the service knows this
// machine, found by the machine-derived uuid (its os and arch brought to this platform's), created
// when missing, and given its three default agents at every start.
//
// Every API failure but a deactivated account is logged and retried after the configured interval,
// without end; a deactivated account (IsUnauthorized) gives errUnauthorized at once. A found or
// created record without an id ("invalid API response: host without an id") is such a failure:
// no request is ever made for host 0. All of it runs on the main thread during start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "app/config/options.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/hook.h"
#include "sys/os.h"

namespace ks::app {

// "unauthorized": the API said the account or host is deactivated.
extern const core::Error errUnauthorized;

// The default agents, in order: "ks-steward", "ks-aggregator", "ks-os-metrics".
extern const std::vector<std::string> osAgents;

// The sleep between retries (the system provider's Sleep: the clock's, until that lands).
extern core::Hook<void(core::Duration)> Sleep;

// The os and arch that the host record of this machine carries: this platform's own ("linux" and
// the build's architecture here, "windows"/"amd64" on Windows).
std::string hostOS();
std::string hostArch();

// The host of the uuid: none and no error when the API has none (or the uuid is empty).
core::Result<std::optional<apiclient::Host>> lookup(const config::AppOptions& opts, const std::string& uuid);

// lookup by the host information's uuid, then the os/arch correction of a found record; the record
// is returned as the API sent it.
core::Result<std::optional<apiclient::Host>> lookupOsHost(const config::AppOptions& opts,
                                                          const sys::OsHostInfo& hostInfo);

// Creates the record; starts the registration hold when an install id is set.
core::Result<apiclient::Host> registerOsHost(config::AppOptions& opts, const sys::OsHostInfo& hostInfo);

// Puts the default agents for the host.
core::Error registerOsAgents(const config::AppOptions& opts, uint64_t hostID);

}  // namespace ks::app
