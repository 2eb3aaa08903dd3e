/*
 * Parses an address with a port and writes it back in one canonical form, with brackets around
 * IPv6. getIPandPort does the parsing for both the strict readers and GetBindStr, which also
 * admits "0" as an address. GetOrResolveBindStr tries that literal reading first and looks a name
 * up only when it fails. Failure shows as an invalid IP, an empty host, or an empty string or
 * list.
 */
#include "tethra/addr.h"

#include "core/strings.h"
#include "tethra/hostport.h"
#include "tethra/socket.h"

namespace ks::tethra {

namespace {

bool ParsePort(std::string_view s, uint16_t* port) {
  int v = 0;
  if (!ParseDecimalPort(s, &v)) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

std::string BindText(const IP& ip, uint16_t port) {
  if (ip.is4()) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

}  // namespace

IP GetIP(std::string_view text) {
  // Two characters is the shortest address, "::".
  if (text.size() < 2) return IP();
  if (text.front() == '[') {
    if (text.back() != ']') return IP();
    text = text.substr(1, text.size() - 2);
  }
  return ParseIP(text);
}

std::string GetIPStr(std::string_view text) {
  IP ip = GetIP(text);
  return ip.valid() ? ip.String() : std::string();
}

namespace detail {

IPAndPort getIPandPort(std::string_view text, bool allowZero) {
  // The shortest text with an address of "0" is three characters, such as "0:1"; that length is
  // let through only when allowZero is set.
  if (!(text.size() > 3 || (text.size() == 3 && allowZero))) return {};
  uint16_t port = 0;
  if (text.front() == '[') {
    // With the opening bracket gone, "[::1]:80" splits into "::1" and "80". Dotted addresses are
    // accepted in brackets as well, and BindText then writes them without.
    std::vector<std::string> parts = core::Split(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2 || !ParsePort(parts[1], &port)) return {};
    IP ip = GetIP(parts[0]);
    if (!ip.valid()) return {};
    return {ip, port};
  }
  std::vector<std::string> parts = core::Split(text, ":");
  if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
    if (!ParsePort(parts[1], &port)) return {};
    IP ip = GetIP(parts[0]);
    if (!ip.valid()) return {};
    return {ip, port};
  }
  if (parts.size() == 2 && allowZero && parts[0] == "0" && !parts[1].empty()) {
    if (!ParsePort(parts[1], &port)) return {};
    // "0" stands for the IPv6 unspecified address, so GetBindStr turns "0:80" into "[::]:80".
    return {IP::V6({}), port};
  }
  // An IPv6 address without brackets: whatever follows the last colon is taken as the port, so
  // "::1:80" is ::1 with port 80.
  if (parts.size() > 2) {
    if (!ParsePort(parts.back(), &port)) return {};
    IP ip = GetIP(text.substr(0, text.rfind(':')));
    if (!ip.valid()) return {};
    return {ip, port};
  }
  return {};
}

}  // namespace detail

IPAndPort GetIPandPort(std::string_view text) { return detail::getIPandPort(text, false); }

std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text) {
  IPAndPort r = GetIPandPort(text);
  if (!r.ip.valid()) return {"", 0};
  return {r.ip.String(), r.port};
}

std::string GetBindStr(std::string_view text) {
  IPAndPort r = detail::getIPandPort(text, true);
  if (!r.ip.valid()) return "";
  return BindText(r.ip, r.port);
}

HostAndPort SplitHostAndPort(std::string_view text) {
  // Comma and "@" are separators in the text form of bindings, so neither can belong to a host.
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {};
  size_t colon = text.rfind(':');
  // Both sides of the last colon must be non-empty; "db:5432" gives host "db" and port 5432.
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {};
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  uint16_t port = 0;
  if (!ParsePort(text.substr(colon + 1), &port)) return {};
  return {std::string(host), port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string bind = GetBindStr(text);
  if (!bind.empty()) return {bind};
  HostAndPort hp = SplitHostAndPort(text);
  if (hp.host.empty()) return {};
  std::vector<IP> ips;
  // A true result from Resolve is its error, and the caller sees it as an empty list.
  if (sock::Resolve(hp.host, &ips)) return {};
  std::vector<std::string> out;
  for (const IP& ip : ips) {
    std::string s = GetIPStr(ip.String());
    // Skipped addresses are no failure in themselves, but if none is left the empty result counts
    // as one in sanitizedBinds.
    if (s.empty()) continue;
    if (s.find(':') == std::string::npos) {
      out.push_back(s + ":" + std::to_string(hp.port));
    } else {
      out.push_back("[" + s + "]:" + std::to_string(hp.port));
    }
  }
  return out;
}

}  // namespace ks::tethra
