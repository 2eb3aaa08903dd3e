// NewClient and the package settings of the API client.
#include "api-client/client.h"

#include "core/fmt.h"
#include "tethra_http/netsetup.h"

namespace ks::apiclient {

// Joined as base, "/", version, path, so it must not end in "/": a trailing one would put "//"
// before "v2".
std::string APIBaseURL = "https://api.kestrine.example/api";

const core::Error ErrEmptyHostType = core::Error::Sentinel("empty host type");

// The engine keeps the address of APIBaseURL, not its text, so a later assignment reaches existing
// clients too.
Client::Client(std::string token)
    : engine(Engine::Profile{&APIBaseURL, kAPIVersion, true}, tethra::Client{}), token_(std::move(token)) {}

ClientPtr NewClient(const std::string& token) {
  auto c = std::make_shared<Client>(token);
  // No transport of its own: the process-wide one carries every request.
  c->engine.http.transport = nullptr;
  c->engine.http.timeout = tethra::kDefaultClientTimeout;
  c->engine.http.checkRedirect = doNotFollowRedirects("api-client");
  // makeRequest sets Content-Type after these, so an entry for it here would be overwritten.
  c->engine.Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", core::Sprintf("Bearer %s", token)},
      {"User-Agent", core::Sprintf("kestrine-api-client/%s", kClientVersion)},
  };
  c->engine.gzipEnabled = true;
  // zlib accepts -1 to 9; any other level makes Gzip fail, and the request with it, before
  // sending.
  c->engine.compressionLevel = -1;
  // Services hold a plain pointer back to their owner; a shared one would form a cycle and never
  // free the client. None may be used after the client is gone.
  c->Agents = std::make_unique<AgentsService>(c.get());
  c->Asserts = std::make_unique<AssertsService>(AssertsService{c.get()});
  c->Events = std::make_unique<EventsService>(c.get());
  c->Hosts = std::make_unique<HostsService>(c.get());
  c->Metrics = std::make_unique<MetricsService>(MetricsService{c.get()});
  c->Ping = std::make_unique<PingService>(c.get());
  c->Queries = std::make_unique<QueriesService>(QueriesService{c.get()});
  c->Tokens = std::make_unique<InstallTokensService>(c.get());
  return c;
}

}  // namespace ks::apiclient
