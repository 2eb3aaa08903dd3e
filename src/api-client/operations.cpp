// The operations of the service objects: path, verb, query, body and destination of each, and the
// few rules some of them add.
#include <string>

#include "api-client/client.h"
#include "core/fmt.h"
#include "core/strings.h"
#include "tethra/url.h"

namespace ks::apiclient {

namespace {

// "/hosts/<id>/agents/<agent>" with the agent name escaped as one path segment.
std::string AgentPath(uint64_t hostID, const std::string& agent) {
  return core::Sprintf("/hosts/%d/agents/%s", hostID, tethra::PathEscape(agent));
}

// The empty JSON object that some GET requests carry as their body.
Body EmptyObject() { return Body::JSON(StringMap{}); }

// A request whose answer decodes into a fresh T, returned beside the response and the error.
template <class T>
Answer<T> Decoded(const Client* c, const char* method, const std::string& path, const StringMap* query,
                  const Body& body) {
  Answer<T> a;
  // The answer decodes straight into a.value, which is returned even when the request fails;
  // callers must check err before relying on it.
  auto r = c->makeRequest(method, path, query, body, Into(a.value));
  a.resp = std::move(r.resp);
  a.err = std::move(r.err);
  return a;
}

}  // namespace

// --- agents -------------------------------------------------------------------------------------

provider::api::AgentListAnswer AgentsService::List(uint64_t hostID, const std::string& binSet) {
  std::string path = core::Sprintf("/hosts/%d/agents", hostID);
  // The parameter is joined to the path by hand, so it is escaped here; an empty binSet leaves it
  // out altogether.
  if (!binSet.empty()) path += "?binSet=" + tethra::QueryEscape(binSet);
  agentList list;
  auto [resp, err] = client_->makeRequest("GET", path, nullptr, Body(), Into(list));
  // An answer without Data becomes an empty vector, so only err tells a failed call from a host
  // that has no agents.
  return {list.Data.value_or(std::vector<Agent>{}), list.Expires, resp, err};
}

Answer<StringMap> AgentsService::Put(uint64_t hostID, const std::vector<Agent>& agents) {
  return Decoded<StringMap>(client_, "PUT", core::Sprintf("/hosts/%d/agents", hostID), nullptr, Body::JSON(agents));
}

Reply AgentsService::CheckIn(uint64_t hostID, const std::string& agent, const AgentStatus& status) {
  // A null destination means that no decoded value comes back, only the response and the error.
  return client_->makeRequest("POST", AgentPath(hostID, agent) + "/checkin", nullptr, Body::JSON(status), nullptr);
}

Answer<std::vector<Command>> AgentsService::ListCommands(uint64_t hostID, const std::string& agent) {
  commandContainer cc;
  auto r = client_->makeRequest("GET", AgentPath(hostID, agent) + "/commands", nullptr, Body(), Into(cc));
  return {cc.Data.value_or(std::vector<Command>{}), r.resp, r.err};
}

Reply AgentsService::UpdateCommand(uint64_t hostID, const std::string& agent, const Command& cmd) {
  // The command's own Id selects the path while the whole record is the body, so it must be set
  // before the call.
  return client_->makeRequest("PUT", AgentPath(hostID, agent) + core::Sprintf("/commands/%d", cmd.Id), nullptr,
                              Body::JSON(cmd), nullptr);
}

Answer<StringMap> AgentsService::SetConfig(uint64_t hostID, const std::string& agent, const StringMap& config) {
  return Decoded<StringMap>(client_, "PUT", AgentPath(hostID, agent) + "/config", nullptr, Body::JSON(config));
}

Answer<StringMap> AgentsService::GetConfig(uint64_t hostID, const std::string& agent) {
  return Decoded<StringMap>(client_, "GET", AgentPath(hostID, agent) + "/config", nullptr, EmptyObject());
}

Answer<StringMap> AgentsService::GetCurrentConfig(uint64_t hostID, const std::string& agent) {
  return Decoded<StringMap>(client_, "GET", AgentPath(hostID, agent) + "/config/current", nullptr, EmptyObject());
}

Reply AgentsService::ReportConfig(uint64_t hostID, const std::string& agent, const ConfigData* config) {
  // A new record: its map is always made, so a record without elements sends {"Elems":{}}.
  ConfigData masked;
  masked.Elems.emplace();
  // A null config or one without Elems skips the copying and still sends a request, with an empty
  // map.
  if (config && config->Elems) {
    for (const auto& [key, elem] : *config->Elems) {
      // Works on a copy, so the caller's record keeps its real values.
      ConfigElem e = elem;
      // Masks by key prefix: "secret-db" with the value "abc" is sent as "secret". An empty value
      // stays empty, so the report still shows that nothing was set. Keys without the prefix pass
      // unchanged.
      if (core::HasPrefix(key, "secret-") && !e.Value.empty()) e.Value = "secret";
      (*masked.Elems)[key] = e;
    }
  }
  // Takes the decoded answer and is discarded on return; the caller gets only the response and the
  // error.
  StringMap dropped;
  return client_->makeRequest("PUT", AgentPath(hostID, agent) + "/config/current?version=1", nullptr,
                              Body::JSON(masked), Into(dropped));
}

Reply AgentsService::SendLog(uint64_t hostID, const std::string& agent, uint64_t id,
                             std::unique_ptr<tethra::Reader> source) {
  // The stream takes over the reader, so the caller's pointer is empty afterwards and a second
  // send needs a new source.
  Stream s{std::move(source), "text/plain", true};
  return client_->makeRequest("POST", AgentPath(hostID, agent) + core::Sprintf("/log?id=%d", id), nullptr,
                              Body::Of(std::move(s)), nullptr);
}

Reply AgentsService::SendProfile(uint64_t hostID, const std::string& agent, const std::string& name,
                                 const std::string& bytes) {
  // The name is escaped as a path segment, like the agent's, since both come as free text.
  return client_->makeRequest("POST", AgentPath(hostID, agent) + "/profiles/" + tethra::PathEscape(name), nullptr,
                              Body::JSON(Bytes{bytes}), nullptr);
}

// --- events -------------------------------------------------------------------------------------

Reply EventsService::Create(Event* event) {
  // Writes the default into the caller's own event, where it remains visible after the call. The
  // pointer must not be null.
  if (event->Group.empty()) event->Group = "system";
  return client_->makeRequest("POST", "/events", nullptr, Body::JSON(*event), nullptr);
}

// --- hosts --------------------------------------------------------------------------------------

Answer<std::vector<Host>> HostsService::List(const std::vector<provider::api::Filters>& filters) {
  StringMap query;
  for (const auto& f : filters) {
    // All filters merge into one map, so a later one wins on the same key: {a: 1} followed by {a:
    // 2} queries only a=2.
    for (const auto& [k, v] : f) query[k] = v.text();
  }
  hostList list;
  // Here the query goes as a map rather than in the path, so its keys and values are passed
  // unescaped by this method.
  auto r = client_->makeRequest("GET", "/hosts", &query, EmptyObject(), Into(list));
  return {list.Data.value_or(std::vector<Host>{}), r.resp, r.err};
}

Answer<Host> HostsService::Create(const Host* host) {
  // The host is dereferenced without a null check, so callers must pass a real record.
  return Decoded<Host>(client_, "POST", "/hosts", nullptr, Body::JSON(*host));
}

Reply HostsService::Delete(uint64_t hostID) {
  return client_->makeRequest("DELETE", core::Sprintf("/hosts/%d", hostID), nullptr, Body(), nullptr);
}

Answer<HostAgentsResponse> HostsService::RegisterMultiple(const HostAgentsRequest* request) {
  // Shares its path with Create; the PUT verb and the multi parameter set the two apart.
  return Decoded<HostAgentsResponse>(client_, "PUT", "/hosts?multi=true", nullptr, Body::JSON(*request));
}

Answer<StringMap> HostsService::GetConfig(uint64_t hostID) {
  return Decoded<StringMap>(client_, "GET", core::Sprintf("/hosts/%d/config", hostID), nullptr, Body());
}

Answer<StringMap> HostsService::GetCredentials(uint64_t hostID, const std::string& type) {
  // Checked before any request is made: an empty type returns a null response and an empty map
  // beside the error.
  if (type.empty()) return {{}, nullptr, ErrEmptyHostType};
  return Decoded<StringMap>(client_, "GET",
                            core::Sprintf("/hosts/%d/credentials?type=%s", hostID, tethra::QueryEscape(type)), nullptr,
                            EmptyObject());
}

Reply HostsService::SetCredentials(uint64_t hostID, const std::string& type, const StringMap& credentials) {
  // The same rule as in GetCredentials, so an empty type sends no credentials anywhere.
  if (type.empty()) return {nullptr, ErrEmptyHostType};
  return client_->makeRequest("PUT", core::Sprintf("/hosts/%d/credentials?type=%s", hostID, tethra::QueryEscape(type)),
                              nullptr, Body::JSON(credentials), nullptr);
}

Reply HostsService::ModifyProperties(uint64_t hostID, const Body& properties) {
  // The body is passed on as given, so the caller chooses its content and encoding.
  return client_->makeRequest("PUT", core::Sprintf("/hosts/%d", hostID), nullptr, properties, nullptr);
}

Reply HostsService::ReportVariables(uint64_t hostID, const StringMap& variables) {
  return client_->makeRequest("PUT", core::Sprintf("/hosts/%d/variables", hostID), nullptr, Body::JSON(variables),
                              nullptr);
}

// --- ping and install tokens --------------------------------------------------------------------

Reply PingService::ping(const std::string& path) {
  auto r = client_->makeRequest("HEAD", path, nullptr, Body(), nullptr);
  // An earlier error is kept, and the status is read only when there is a response. Anything but
  // 200 becomes an error, even another success code such as 204; the response is still returned
  // beside it.
  if (!r.err && r.resp && r.resp->StatusCode != 200) r.err = core::Error::New("HTTP Status Code: " + core::Shown(r.resp->Status));
  return r;
}
Reply PingService::Ping() { return ping("/ping"); }
Reply PingService::AuthPing() { return ping("/ping?auth=1"); }

Answer<HostID> InstallTokensService::GetHostID() {
  auto a = Decoded<HostID>(client_, "GET", "/installtokens", nullptr, Body());
  // The checks below make sense only for a decoded answer. Without this return, a failed request
  // could have its real error replaced by one about a blank field.
  if (a.err) return a;
  const HostID& h = a.value;
  const std::string& token = client_->token();
  // The blank test comes first, because an empty Hash would equal an empty token. After it, a Hash
  // equal to the token demands ID 0 and a different one demands a positive ID: for token "t", Hash
  // "t" with ID 7 fails, and so does Hash "h" with ID 0. Env is looked at only once that pair
  // agrees.
  if (h.Hash.empty()) a.err = core::Error::New("invalid API response: blank Hash");
  else if (h.Hash == token && h.ID != 0) a.err = core::Error::New("invalid API response: expected ID=0 for invariant token");
  else if (h.Hash != token && h.ID <= 0) a.err = core::Error::New("invalid API response: expected ID>0");
  else if (h.Env == 0) a.err = core::Error::New("invalid API response: expected Env>0");
  // A failed check sets only the error; the decoded value and the response are still returned with
  // it.
  return a;
}

}  // namespace ks::apiclient
