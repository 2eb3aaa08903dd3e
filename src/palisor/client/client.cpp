// The gateway client.
#include "palisor/client/client.h"

#include "core/fmt.h"
#include "tethra_http/netsetup.h"

namespace ks::palisor::client {

std::string PalisorBaseURL = "https://127.0.0.1:1237";

// The profile holds the address of PalisorBaseURL, not its text, so a change of the string reaches
// existing clients.
Client::Client(std::string t)
    : engine(apiclient::Engine::Profile{&PalisorBaseURL, kVersion, false}, tethra::DefaultClient()), token(std::move(t)) {}

std::unique_ptr<Client> NewClient(const std::string& token) {
  auto c = std::make_unique<Client>(token);
  c->engine.http.checkRedirect = apiclient::doNotFollowRedirects("palisor-client");
  c->engine.Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", core::Sprintf("kestrine-palisor-client/%s", kClientVersion)},
  };
  // The service keeps a raw pointer to its client, which stays valid because the client lives on
  // the heap and cannot be copied.
  c->Queries = std::make_unique<QueriesService>(c.get());
  return c;
}

Answer<StringMap> QueriesService::Ping() {
  Answer<StringMap> a;
  StringMap noQuery;
  auto r = client_->makeRequest("GET", "/queries/ping", &noQuery, apiclient::Body(), apiclient::Into(a.value));
  a.resp = r.resp, a.err = r.err;
  if (a.err) return a;
  // Looked up with find, as operator[] would add a missing key to the answer handed back. The
  // decoded value stays in the answer even when the check fails.
  auto it = a.value.find("KSPL");
  if (it == a.value.end() || it->second != "OK") a.err = core::Error::New("unexpected ping response payload");
  return a;
}

}  // namespace ks::palisor::client
