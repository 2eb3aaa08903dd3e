/*
 * Binds the check-in hooks to the checkin functions, so that callers such as the check-in service
 * depend on replaceable hooks alone. Setup, start-up and shutdown go through lambdas that add the
 * API client to the caller's arguments. The service's constructor runs SetupCheckin before any of
 * its methods can send.
 */
#include "provider/sysapi/sysapi.h"

#include "checkin/checkin.h"
#include "provider/api/api.h"

namespace ks::provider::sys {

// The API client is read at every call: it exists only once start-up has made it.
core::Hook<void(const std::string&, const std::string&, const std::string&)> SetupCheckin{
    [](const std::string& name, const std::string& version, const std::string& build) {
      checkin::Setup(name, version, build, api::APIClient);
    }};
// Bound directly, since no client has to be added to the call.
core::Hook<void(uint64_t)> SendCheckin{checkin::Send};
core::Hook<void(uint64_t, const std::string&, const std::string&)> SendStartup{
    [](uint64_t host, const std::string& name, const std::string& version) {
      checkin::SendStartupEvent(api::APIClient, host, name, version);
    }};
core::Hook<void(uint64_t, const std::string&)> SendShutdown{
    [](uint64_t host, const std::string& message) { checkin::SendShutdownEvent(api::APIClient, host, message); }};
core::Hook<std::string(const std::string&, const std::string&, const std::string&)> UpdateCheckin{checkin::Update};

}  // namespace ks::provider::sys
