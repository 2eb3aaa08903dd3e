// The check-in hooks of the system provider. They reach the API client, a library above the host
// layer, so they live apart from the rest of provider/sys.
#pragma once

#include <cstdint>
#include <string>

#include "core/hook.h"

namespace ks::provider::sys {

// (name, version, build text): Setup of checkin with the API client read at the call.
extern core::Hook<void(const std::string&, const std::string&, const std::string&)> SetupCheckin;
// (host id): Send of checkin.
extern core::Hook<void(uint64_t)> SendCheckin;
// (host id, program name, version): the start-up event through the API client.
extern core::Hook<void(uint64_t, const std::string&, const std::string&)> SendStartup;
// (host id, message): the shutdown event through the API client.
extern core::Hook<void(uint64_t, const std::string&)> SendShutdown;
// (task, status, event) -> the status as stored.
extern core::Hook<std::string(const std::string&, const std::string&, const std::string&)> UpdateCheckin;

}  // namespace ks::provider::sys
