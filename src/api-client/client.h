// The client of the service's REST API: its settings, NewClient with the five default header
// fields, and the service objects that hold the operations (operations.cpp).
//
// Every request goes to APIBaseURL + "/v2" + the operation's path, read afresh at each request,
// and through the process-wide HTTP transport, also read at each request: a client made before
// network set-up sends through the transport installed later.
//
// Names that the program puts into a path (agent names, profile names) are escaped as one path
// segment, and credential types as a query component, so that a "/", "?" or "#" in them cannot
// change which resource the request reaches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api-client/engine.h"
#include "api-client/records.h"
#include "provider/api/services.h"

namespace ks::apiclient {

// The base address of every request; set by the published client's InitClient before it makes a
// client, and by nothing else.
extern std::string APIBaseURL;
inline constexpr const char* kAPIVersion = "v2";
inline constexpr const char* kClientVersion = "v0.2.4";

// "empty host type": a credential operation without a type; no request is made.
extern const core::Error ErrEmptyHostType;

class Client;

class AgentsService final : public provider::api::AgentsService {
 public:
  explicit AgentsService(Client* c) : client_(c) {}
  Reply CheckIn(uint64_t hostID, const std::string& agent, const AgentStatus& status) override;
  Answer<StringMap> GetConfig(uint64_t hostID, const std::string& agent) override;
  Answer<StringMap> GetCurrentConfig(uint64_t hostID, const std::string& agent) override;
  provider::api::AgentListAnswer List(uint64_t hostID, const std::string& binSet) override;
  Answer<std::vector<Command>> ListCommands(uint64_t hostID, const std::string& agent) override;
  Answer<StringMap> Put(uint64_t hostID, const std::vector<Agent>& agents) override;
  // Sends a copy in which every non-empty value under a key beginning with "secret-" is "secret".
  Reply ReportConfig(uint64_t hostID, const std::string& agent, const ConfigData* config) override;
  // Compresses the whole source and closes it after the request.
  Reply SendLog(uint64_t hostID, const std::string& agent, uint64_t id, std::unique_ptr<tethra::Reader> source) override;
  Reply SendProfile(uint64_t hostID, const std::string& agent, const std::string& name,
                    const std::string& bytes) override;
  Answer<StringMap> SetConfig(uint64_t hostID, const std::string& agent, const StringMap& config) override;
  Reply UpdateCommand(uint64_t hostID, const std::string& agent, const Command& cmd) override;

 private:
  Client* client_;
};

class EventsService final : public provider::api::EventsService {
 public:
  explicit EventsService(Client* c) : client_(c) {}
  Reply Create(Event* event) override;

 private:
  Client* client_;
};

class HostsService final : public provider::api::HostsService {
 public:
  explicit HostsService(Client* c) : client_(c) {}
  Answer<Host> Create(const Host* host) override;
  Reply Delete(uint64_t hostID) override;
  Answer<StringMap> GetConfig(uint64_t hostID) override;
  Answer<StringMap> GetCredentials(uint64_t hostID, const std::string& type) override;
  Answer<std::vector<Host>> List(const std::vector<provider::api::Filters>& filters = {}) override;
  Reply ModifyProperties(uint64_t hostID, const Body& properties) override;
  Answer<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest* request) override;
  Reply ReportVariables(uint64_t hostID, const StringMap& variables) override;
  Reply SetCredentials(uint64_t hostID, const std::string& type, const StringMap& credentials) override;

 private:
  Client* client_;
};

class PingService final : public provider::api::PingService {
 public:
  explicit PingService(Client* c) : client_(c) {}
  Reply AuthPing() override;
  Reply Ping() override;

 private:
  Reply ping(const std::string& path);
  Client* client_;
};

class InstallTokensService final : public provider::api::TokensService {
 public:
  explicit InstallTokensService(Client* c) : client_(c) {}
  // Checks the answer: a non-empty hash; id 0 exactly when the hash is the client's own token; a
  // non-zero env.
  Answer<HostID> GetHostID() override;

 private:
  Client* client_;
};

// Service objects without operations.
struct AssertsService {
  Client* client;
};
struct MetricsService {
  Client* client;
};
struct QueriesService {
  Client* client;
};

class Client {
 public:
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& token() const { return token_; }

  Reply makeRequest(const std::string& method, const std::string& path, const StringMap* query, const Body& body,
                    const Destination& dest) const {
    return engine.makeRequest(method, path, query, body, dest);
  }

  // The HTTP client (engine.http: time-out 60 s, no redirects, the process-wide transport), the
  // default header fields (engine.Headers), the gzip settings and the warning sink (engine.Log,
  // empty until start-up fills it).
  Engine engine;

 private:
  std::string token_;

 public:
  std::unique_ptr<AgentsService> Agents;
  std::unique_ptr<AssertsService> Asserts;
  std::unique_ptr<EventsService> Events;
  std::unique_ptr<HostsService> Hosts;
  std::unique_ptr<MetricsService> Metrics;
  std::unique_ptr<PingService> Ping;
  std::unique_ptr<QueriesService> Queries;
  std::unique_ptr<InstallTokensService> Tokens;
};

using ClientPtr = std::shared_ptr<Client>;

// A client for the token: time-out 60 s, redirects refused, the headers "Accept",
// "Cache-Control", "Pragma", "Authorization" ("Bearer " + token) and "User-Agent"
// ("kestrine-api-client/v0.2.4"), gzip on at the default level, and the eight service objects.
ClientPtr NewClient(const std::string& token);

}  // namespace ks::apiclient
