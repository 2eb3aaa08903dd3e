// Host URIs of the hand-listed hosts driver:
//
//   [<hname>=]<schema>://[<user>[:<password>]@]<host>:<port>[/<db>][?key1=value1&...]
//
// read with the standard URL parser (the schema in any case, every part percent-decoded; a comma
// must be written %2C since the driver's option is a comma-separated list) and the standard
// host-and-port split. A numeric port must be 0..65535; a port that is not a number is looked up
// as a TCP service name by getHostPort (the URL parser itself accepts digits only).
//
// No error text carries the URI's password: a URI the URL parser rejects gives the fixed
// ErrMalformedDSN text with the name of the failing part, the other errors the schema, the
// host-and-port part, a parameter key or a masked Jolokia URL.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "discover/service/registry.h"

namespace ks::discover::manual {

// The agent-set function of a host's kind: (bindings, host options) -> agents.
using agentsFunc = std::function<core::Result<std::vector<Agent>>(const std::string&, const StringMap&)>;

// One parsed host.
struct hostAttrs {
  std::string hostType;  // "mysql", "pgsql", ...
  std::string name;      // the display name before "="; empty when none
  std::string product;   // "MySQL", "PostgreSQL", ...
  std::string bindings;  // "host:port", an IPv6 host in brackets
  agentsFunc agents;
  // "host", "port", and as the URI has them "user", "pass", "db", "sslCA", "sslKey", "sslCert",
  // "sslMode", "sslEnabled", "jolokia". Secret: never logged.
  StringMap credentials;
};

extern const core::Error ErrNoName;        // "no name found"
extern const core::Error ErrMalformedDSN;  // "malformed DSN, make sure that parts are urlencoded"

// The form without a name.
core::Result<std::shared_ptr<hostAttrs>> parseURI(const std::string& uri);
// "<name>=<uri>" with a non-empty name; every failure is ErrNoName.
core::Result<std::shared_ptr<hostAttrs>> parseNameURI(const std::string& text);
// Type, product and agent set of a schema (exact, lower case); another schema fails with
// "unsupported schema: '<schema>'".
core::Result<std::shared_ptr<hostAttrs>> hostAttrsBase(const std::string& schema);

struct HostPort {
  std::string host;  // an IPv6 address in canonical text, a zone kept after "%"
  int port = 0;
};
// Splits a URL's host part: "unable to read host/port: <split error>", "empty host or port",
// "invalid port number: <n>", "bad port: <lookup error>".
core::Result<HostPort> getHostPort(const std::string& authority);

// Adds the ssl parameters and "jolokia" to the credentials; any other key fails with
// "unsupported parameter: <key>".
core::Error addURIParams(StringMap& credentials, const std::map<std::string, std::vector<std::string>>& parameters);

}  // namespace ks::discover::manual
