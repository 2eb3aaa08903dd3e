// The published API client: the one client of the process, one interface value per service, the
// replaceable InitClient that makes them, and the test for a deactivated account or host.
//
// All six values are empty until the first InitClient, which runs on the main thread before any
// other thread uses the API (and again inside the self-test, before services start); afterwards
// they are only read.
#pragma once

#include <memory>
#include <string>

#include "api-client/client.h"
#include "core/hook.h"
#include "provider/api/services.h"

namespace ks::provider::api {

extern apiclient::ClientPtr APIClient;
extern AgentsService* AgentsAPI;
extern EventsService* EventsAPI;
extern HostsService* HostsAPI;
extern PingService* PingAPI;
extern TokensService* TokensAPI;

// (api address, token): sets APIBaseURL to the address, makes a client for the token and
// publishes it and its five services. Holds initClient.
extern core::Hook<void(const std::string&, const std::string&)> InitClient;
void initClient(const std::string& apiAddress, const std::string& token);

// True exactly when the answer has status 401 and its first "X-KS-Status-Reason" field is
// "deactivated". An absent answer is not unauthorized.
bool IsUnauthorized(const apiclient::Response& resp);

}  // namespace ks::provider::api
