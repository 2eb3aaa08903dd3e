// The hand-listed hosts driver "manual": database services the user lists as URIs in the option
// "drv-manual-host-uri" (uri.h gives the form), wherever they run. The first round parses the
// list; every round reports each parsed host with its credentials and the agents its kind calls
// for, and warns about each URI that did not parse. The driver never asks for free slots: every
// listed host is reported.
//
// The option is sensitive, so the configuration listing and report never show its value; the
// credentials are given to the host's record only (SetCredentials) and are never logged.
//
// Runs only inside a discovery round, one round at a time: no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/value.h"
#include "core/error.h"
#include "discover/drivers/manual/uri.h"
#include "discover/service/registry.h"

namespace ks::discover {
class Registry;
}

namespace ks::discover::manual {

class manualDriver : public Driver {
 public:
  manualDriver();

  void Discover() override;
  // Reports one parsed host.
  void addInstance(const hostAttrs& host);

  std::shared_ptr<DriverRegistrar> registrar;
  std::vector<std::shared_ptr<hostAttrs>> hosts;
  std::vector<core::Error> uriParseErrors;
  bool urisParsed = false;

  // The option variables ("host-uri", "query-capture", "log-source").
  config::StringSlice hostURIs;
  config::StringChoose queryCapture;
  config::StringChoose logSource;
};

// Registers the driver with its options and the twelve agents of the database kinds; returns it.
std::shared_ptr<manualDriver> RegisterManual(Registry& registry);

}  // namespace ks::discover::manual
