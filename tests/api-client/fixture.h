// Test set-up shared by the API tests: the process-wide transport trusting the simulated API's
// certificate, and a client of the simulated API.
#pragma once

#include <memory>

#include "api-client/client.h"
#include "sim_api.h"
#include "tethra_http/netsetup.h"

namespace ks::apiclient::testing {

// Installs a process-wide transport and default client that trust SimAPI::caPEM(); puts the
// platform defaults back when it goes out of scope.
class TestNetwork {
 public:
  TestNetwork() {
    auto pool = std::make_shared<tethra::CertPool>();
    pool->AppendCertsFromPEM(SimAPI::caPEM());
    tethra::Transport::Options o;
    o.tls = std::make_shared<tethra::TLSConfig>();
    o.tls->rootCAs = pool;
    tethra::detail::SetProcessTransport(std::make_shared<tethra::Transport>(o));
    tethra::Client c;
    c.timeout = tethra::kDefaultClientTimeout;
    tethra::detail::SetDefaultClient(&c);
  }
  ~TestNetwork() {
    tethra::detail::SetProcessTransport(nullptr);
    tethra::detail::SetDefaultClient(nullptr);
  }
};

// The simulated API over TLS and a client of it with the accepted token.
struct SimFixture {
  TestNetwork net;
  SimAPI sim;
  ClientPtr client;
  std::string savedBase = APIBaseURL;
  SimFixture() {
    APIBaseURL = sim.base();
    client = NewClient("test-token");
  }
  ~SimFixture() { APIBaseURL = savedBase; }
};

}  // namespace ks::apiclient::testing
