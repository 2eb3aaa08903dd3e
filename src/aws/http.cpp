// URL parts, header look-up and the two transport hooks.
#include "aws/http.h"

#include "core/fmt.h"
#include "core/strconv.h"
#include "core/strings.h"

namespace ks::aws {

std::string HeaderValue(const Headers& headers, std::string_view name) {
  std::string want = core::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (core::ToLower(k) == want) return v;
  }
  return "";
}

core::Result<Url> ParseUrl(std::string_view text) {
  Url u;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return {{}, core::Errorf("invalid URL %q: no scheme", text)};
  u.Scheme = core::ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return {{}, core::Errorf("invalid URL %q: user information", text)};
  u.Authority = std::string(authority);

  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, core::Errorf("invalid URL %q: unclosed IPv6 address", text)};
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return {{}, core::Errorf("invalid URL %q: bad port", text)};
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return {{}, core::Errorf("invalid URL %q: no host", text)};
  u.Host = std::string(host);
  if (!port.empty()) {
    auto [p, err] = core::ParseInt(port, 10, 32);
    if (err || p < 1 || p > 65535) return {{}, core::Errorf("invalid URL %q: bad port", text)};
    u.Port = static_cast<int>(p);
  } else if (u.Scheme == "http") {
    u.Port = 80;
  } else if (u.Scheme == "https") {
    u.Port = 443;
  } else {
    return {{}, core::Errorf("invalid URL %q: unknown scheme", text)};
  }
  size_t q = target.find('?');
  u.Path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) u.Query = std::string(target.substr(q + 1));
  if (u.Path.empty()) u.Path = "/";
  return {u, {}};
}

core::Hook<core::Result<HttpResponse>(const HttpRequest&)> ServiceTransport(PlainHttpRoundTrip);
core::Hook<core::Result<HttpResponse>(const HttpRequest&)> DirectTransport(PlainHttpRoundTrip);

}  // namespace ks::aws
