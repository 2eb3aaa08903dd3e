// The published API client.
#include "provider/api/api.h"

namespace ks::provider::api {

// Holds one client and the raw service pointers taken from it. A second initClient re-points all
// five, while an interface fetched earlier keeps reaching the client it came from.
apiclient::ClientPtr APIClient;
AgentsService* AgentsAPI = nullptr;
EventsService* EventsAPI = nullptr;
HostsService* HostsAPI = nullptr;
PingService* PingAPI = nullptr;
TokensService* TokensAPI = nullptr;

core::Hook<void(const std::string&, const std::string&)> InitClient(initClient);

void initClient(const std::string& apiAddress, const std::string& token) {
  apiclient::APIBaseURL = apiAddress;
  // The previous client stays alive: a caller may still hold its service interfaces.
  static std::vector<apiclient::ClientPtr> earlier;
  if (APIClient) earlier.push_back(APIClient);
  APIClient = apiclient::NewClient(token);
  // The client owns its services; these pointers only borrow them and must not be deleted.
  AgentsAPI = APIClient->Agents.get();
  EventsAPI = APIClient->Events.get();
  HostsAPI = APIClient->Hosts.get();
  PingAPI = APIClient->Ping.get();
  TokensAPI = APIClient->Tokens.get();
}

bool IsUnauthorized(const apiclient::Response& resp) {
  // Tested first because the next line dereferences resp.
  if (!resp) return false;
  return resp->StatusCode == 401 && resp->Header.Get("X-KS-Status-Reason") == "deactivated";
}

}  // namespace ks::provider::api
