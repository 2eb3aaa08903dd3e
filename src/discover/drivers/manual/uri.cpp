/*
 * Parses a host URI into the type, product, bindings, credentials and agent function that the
 * manual driver registers. parseURI leads: the schema selects a row of the kind table, getHostPort
 * normalises the address, and addURIParams adds the query's parameters to the credentials.
 * parseNameURI strips a display name and passes the rest to parseURI. The first failing step ends
 * the parse and its half-filled host is dropped, so callers get either a complete host or an
 * error.
 */
#include "discover/drivers/manual/uri.h"

#include <charconv>

#include "config/mask.h"
#include "core/fmt.h"
#include "core/strconv.h"
#include "discover/drivers/common/host_agents.h"
#include "proto/cstar/url.h"
#include "tethra/hostport.h"
#include "tethra/ip.h"
#include "tethra/service_port.h"
#include "tethra/url.h"

namespace ks::discover::manual {

const core::Error ErrNoName = core::Error::Sentinel("no name found");
const core::Error ErrMalformedDSN = core::Error::Sentinel("malformed DSN, make sure that parts are urlencoded");

namespace {

// The part of a URI that the URL parser's reason points at. The reason itself is not passed on:
// it may quote the text around the fault, which can be the password.
std::string FailedPart(const std::string& reason) {
  struct Rule {
    const char* marker;
    const char* part;
  };
  // The first matching marker wins. Only these fixed words are returned, so no text from the URI
  // can slip into the message.
  static const Rule rules[] = {
      {"invalid URL escape", "percent-escape"},   {"invalid userinfo", "user information"},
      {"invalid port", "port"},                   {"in host", "host"},
      {"control character", "control character"}, {"missing protocol scheme", "schema"},
      {"first path segment", "schema"},
  };
  for (const Rule& r : rules)
    if (reason.find(r.marker) != std::string::npos) return r.part;
  return "";
}

// The kind is captured by reference and must outlive the returned function; the table in
// hostAttrsBase passes only namespace-level agent sets.
agentsFunc Agents(const drivers::AgentKind& kind) {
  return [&kind](const std::string& bindings, const StringMap& options) {
    return drivers::HostAgents(kind, bindings, options);
  };
}

// strconv.Atoi: an optional sign and decimal digits, within 64 bits.
bool Atoi(const std::string& s, long long* v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e || (*b == '-' && b + 1 == e)) return false;
  // The whole string must be used up: "80a" stops at the letter and is not a number, nor is a
  // value that overflows 64 bits.
  auto [p, ec] = std::from_chars(b, e, *v);
  return ec == std::errc() && p == e;
}

}  // namespace

core::Result<std::shared_ptr<hostAttrs>> hostAttrsBase(const std::string& schema) {
  struct Row {
    const char* schema;
    const char* type;
    const char* product;
    const drivers::AgentKind* kind;
  };
  // Schema and host type are separate columns because they can differ: "postgres" is registered as
  // "pgsql".
  static const Row rows[] = {
      {"es", "es", "Elasticsearch", &drivers::kESAgents},
      {"cstar", "cstar", "Cassandra", &drivers::kCstarAgents},
      {"mongo", "mongo", "MongoDB", &drivers::kMongoAgents},
      {"mysql", "mysql", "MySQL", &drivers::kMySQLAgents},
      {"postgres", "pgsql", "PostgreSQL", &drivers::kPostgresAgents},
      {"redis", "redis", "Redis", &drivers::kRedisAgents},
  };
  for (const Row& r : rows) {
    if (schema != r.schema) continue;
    // Each call makes a new object, so parseURI can fill it in without touching other hosts of the
    // same kind.
    auto h = std::make_shared<hostAttrs>();
    h->hostType = r.type;
    h->product = r.product;
    h->agents = Agents(*r.kind);
    return {h, {}};
  }
  return {nullptr, core::Errorf("unsupported schema: '%s'", schema)};
}

core::Result<HostPort> getHostPort(const std::string& authority) {
  auto split = tethra::SplitHostPort(authority);
  if (split.err) return {{}, core::Errorf("unable to read host/port: %s", split.err)};
  std::string addr = split.host, zone;
  bool hasZone = false;
  // The zone is split off so that ParseIP sees a bare address: "fe80::1%eth0" gives "fe80::1" and
  // "eth0". The emptiness check below then also catches a host that is nothing but a zone.
  if (size_t pct = addr.rfind('%'); pct != std::string::npos) {
    zone = addr.substr(pct + 1);
    addr.resize(pct);
    hasZone = true;
  }
  if (addr.empty() || split.port.empty()) return {{}, core::Error::New("empty host or port")};
  HostPort hp;
  hp.host = split.host;
  // Only hosts with a colon are rewritten, so names and IPv4 addresses stay as typed.
  // "0:0:0:0:0:0:0:1" becomes "::1", which gives both spellings the same bindings and hence the
  // same uuid in addInstance.
  if (addr.find(':') != std::string::npos) {
    if (tethra::IP ip = tethra::ParseIP(addr); ip.valid()) hp.host = ip.String() + (hasZone ? "%" + zone : "");
  }
  long long n = 0;
  if (Atoi(split.port, &n)) {
    if (n < 0 || n > 65535) return {{}, core::Errorf("invalid port number: %d", n)};
    hp.port = static_cast<int>(n);
    return {hp, {}};
  }
  auto looked = tethra::LookupTCPPort(split.port);
  if (looked.err) return {{}, core::Errorf("bad port: %s", looked.err)};
  hp.port = looked.value;
  return {hp, {}};
}

core::Error addURIParams(StringMap& credentials, const std::map<std::string, std::vector<std::string>>& parameters) {
  static const std::map<std::string, std::string> ssl = {
      {"sslca", "sslCA"}, {"sslkey", "sslKey"}, {"sslcert", "sslCert"}, {"sslmode", "sslMode"}};
  // The map is sorted by key, so with several bad parameters the error names the first in that
  // order. Entries already added stay in the credentials, which parseURI discards on error.
  for (const auto& [key, values] : parameters) {
    if (auto s = ssl.find(key); s != ssl.end()) {
      std::string joined;
      // A repeated parameter is joined with commas: sslca=a&sslca=b is stored as "a,b". Any of the
      // four keys, whatever its value, also sets sslEnabled.
      for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
      credentials[s->second] = joined;
      credentials["sslEnabled"] = "true";
    } else if (key == "jolokia") {
      if (values.size() != 1 || credentials.contains("jolokia")) return core::Errorf("%q unsupported cardinality", key);
      // The URL is parsed only to check it; the text is stored as given, and the error shows it
      // with its password masked.
      if (auto u = proto::cstar::ParseURL(values[0]); u.err)
        return core::Errorf("%q invalid URL %q: %s", key, config::MaskURLPassword(values[0]), u.err);
      credentials["jolokia"] = values[0];
    } else {
      return core::Errorf("unsupported parameter: %s", key);
    }
  }
  return {};
}

core::Result<std::shared_ptr<hostAttrs>> parseURI(const std::string& uri) {
  auto parsed = tethra::ParseURL(uri);
  if (parsed.err) {
    std::string part = FailedPart(parsed.err.message());
    // An unrecognised reason gives the bare sentinel, without the parser's own text.
    if (part.empty()) return {nullptr, ErrMalformedDSN};
    return {nullptr, core::Error::Wrap(ErrMalformedDSN.message() + " (bad " + part + ")", ErrMalformedDSN)};
  }
  const tethra::URL& u = parsed.value;
  auto host = hostAttrsBase(u.scheme);
  if (host.err) return host;
  auto hp = getHostPort(u.host);
  if (hp.err) return {nullptr, hp.err};
  StringMap creds{{"host", hp.value.host}, {"port", core::FormatInt(hp.value.port)}};
  if (u.user) {
    creds["user"] = u.user->username;
    // "user:@host" stores an empty password, while "user@host" stores none at all.
    if (u.user->passwordSet) creds["pass"] = u.user->password;
  }
  // "/shop" gives the database "shop"; an empty path or a lone "/" leaves "db" unset.
  if (u.path.size() > 1) creds["db"] = u.path.substr(1);
  // As a URL's query is read for its values: pairs that do not decode are left out.
  auto query = tethra::ParseQuery(u.rawQuery);
  if (core::Error err = addURIParams(creds, query.value)) return {nullptr, err};
  host.value->bindings = tethra::JoinHostPort(hp.value.host, core::FormatInt(hp.value.port));
  host.value->credentials = std::move(creds);
  return host;
}

core::Result<std::shared_ptr<hostAttrs>> parseNameURI(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return {nullptr, ErrNoName};
  auto host = parseURI(text.substr(eq + 1));
  if (host.err) return {nullptr, ErrNoName};
  host.value->name = text.substr(0, eq);
  return host;
}

}  // namespace ks::discover::manual
