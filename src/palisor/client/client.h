// The client of the gateway's REST API: the API request engine with the gateway's base address,
// version "v1", its own user agent, and a status error without the byte count. One operation:
// Ping of QueriesService.
#pragma once

#include <memory>
#include <string>

#include "api-client/engine.h"

namespace ks::palisor::client {

using apiclient::Answer;
using apiclient::StringMap;

// The gateway's base address, read at every request.
extern std::string PalisorBaseURL;
inline constexpr const char* kVersion = "v1";
inline constexpr const char* kClientVersion = "v0.1";

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : client_(c) {}
  // GET /queries/ping: succeeds when the answer's "KSPL" member is exactly "OK"; any other answer
  // that decodes fails with "unexpected ping response payload".
  Answer<StringMap> Ping();

 private:
  Client* client_;
};

class Client {
 public:
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  apiclient::Reply makeRequest(const std::string& method, const std::string& path, const StringMap* query,
                               const apiclient::Body& body, const apiclient::Destination& dest) const {
    return engine.makeRequest(method, path, query, body, dest);
  }

  // A copy of the process-wide default client with redirects refused; nothing sets Log.
  apiclient::Engine engine;
  std::string token;
  std::unique_ptr<QueriesService> Queries;
};

std::unique_ptr<Client> NewClient(const std::string& token);

}  // namespace ks::palisor::client
