// The five service interfaces through which other packages reach the service's API; the service
// objects of the API client implement them. Every operation returns, last, the answer (or none)
// and the error (or none); decoded results come beside them, also beside an error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-client/engine.h"
#include "api-client/records.h"
#include "tethra_http/http.h"

namespace ks::provider::api {

using apiclient::Answer;
using apiclient::Reply;
using apiclient::StringMap;

// A value of a host-list filter, kept in its text form (a number in decimal, a text unchanged).
class FilterValue {
 public:
  FilterValue(std::string v) : text_(std::move(v)) {}
  FilterValue(const char* v) : text_(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FilterValue(I v) : text_(std::to_string(v)) {}
  FilterValue(bool v) : text_(v ? "true" : "false") {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
using Filters = std::map<std::string, FilterValue>;

// The agent list's data and how many seconds it holds.
struct AgentListAnswer {
  std::vector<apiclient::Agent> agents;
  int64_t expires = 0;
  apiclient::Response resp;
  core::Error err;
};

class AgentsService {
 public:
  virtual ~AgentsService() = default;
  virtual Reply CheckIn(uint64_t hostID, const std::string& agent, const apiclient::AgentStatus& status) = 0;
  virtual Answer<StringMap> GetConfig(uint64_t hostID, const std::string& agent) = 0;
  virtual Answer<StringMap> GetCurrentConfig(uint64_t hostID, const std::string& agent) = 0;
  virtual AgentListAnswer List(uint64_t hostID, const std::string& binSet) = 0;
  virtual Answer<std::vector<apiclient::Command>> ListCommands(uint64_t hostID, const std::string& agent) = 0;
  virtual Answer<StringMap> Put(uint64_t hostID, const std::vector<apiclient::Agent>& agents) = 0;
  virtual Reply ReportConfig(uint64_t hostID, const std::string& agent, const apiclient::ConfigData* config) = 0;
  virtual Reply SendLog(uint64_t hostID, const std::string& agent, uint64_t id,
                        std::unique_ptr<tethra::Reader> source) = 0;
  virtual Reply SendProfile(uint64_t hostID, const std::string& agent, const std::string& name,
                            const std::string& bytes) = 0;
  virtual Answer<StringMap> SetConfig(uint64_t hostID, const std::string& agent, const StringMap& config) = 0;
  virtual Reply UpdateCommand(uint64_t hostID, const std::string& agent, const apiclient::Command& cmd) = 0;
};

class EventsService {
 public:
  virtual ~EventsService() = default;
  // Sets the event's group to "system" in the caller's record when it is empty.
  virtual Reply Create(apiclient::Event* event) = 0;
};

class HostsService {
 public:
  virtual ~HostsService() = default;
  virtual Answer<apiclient::Host> Create(const apiclient::Host* host) = 0;
  virtual Reply Delete(uint64_t hostID) = 0;
  virtual Answer<StringMap> GetConfig(uint64_t hostID) = 0;
  virtual Answer<StringMap> GetCredentials(uint64_t hostID, const std::string& type) = 0;
  // The filters merged in order (a later map's value replaces an earlier one) into the query.
  virtual Answer<std::vector<apiclient::Host>> List(const std::vector<Filters>& filters = {}) = 0;
  // The value is any JSON form, encoded by the caller's function.
  virtual Reply ModifyProperties(uint64_t hostID, const apiclient::Body& properties) = 0;
  virtual Answer<apiclient::HostAgentsResponse> RegisterMultiple(const apiclient::HostAgentsRequest* request) = 0;
  virtual Reply ReportVariables(uint64_t hostID, const StringMap& variables) = 0;
  virtual Reply SetCredentials(uint64_t hostID, const std::string& type, const StringMap& credentials) = 0;
};

class PingService {
 public:
  virtual ~PingService() = default;
  virtual Reply AuthPing() = 0;
  virtual Reply Ping() = 0;
};

class TokensService {
 public:
  virtual ~TokensService() = default;
  virtual Answer<apiclient::HostID> GetHostID() = 0;
};

}  // namespace ks::provider::api
