/*
 * Splits URL text into the fields of a URL, writes them back as text, and encodes or decodes
 * single pieces and query strings. ShouldEscape decides by Mode which bytes need a %XX form, and
 * Escape, Unescape and ValidEncoded build on it. ParseURL cuts off the fragment and Parse peels
 * scheme, query, authority and path from the rest; Build joins the fields again for String and
 * Redacted. Fields hold decoded text except the opaque part, rawQuery and rawPath. The last keeps
 * a path's spelling where decoding would lose it.
 */
#include "tethra/url.h"

#include "core/strconv.h"
#include "core/strings.h"

namespace ks::tethra {

namespace {

// The part of a URL that a text belongs to. The same byte can be plain in one and reserved in
// another: "/" stays in kPath but becomes %2F in kPathSegment.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// Letters and digits stay plain in all modes. Whatever no case below lets through is escaped,
// including "%", the space and bytes from 0x80 up.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      // These must stay plain because Unescape refuses escaped ASCII in a host: a "[" written as
      // %5B could not be parsed again.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        // The host modes arrive here with "/", "?" or "@", which would end or split the authority,
        // and go on to the final return true.
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

core::Result<std::string> Unescape(std::string_view s, Mode mode) {
  // This pass only checks. It lets the second pass read two hex digits after a "%" without testing
  // the bounds again.
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return {"", core::Error::New("invalid URL escape " + core::Quote(bad))};
      }
      std::string_view esc = s.substr(i, 3);
      // In a host only bytes from 0x80 up may be escaped, so the first digit must be 8 or more:
      // %C3 passes, %41 fails. %25 is the one exception.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return {"", core::Error::New("invalid URL escape " + core::Quote(esc))};
      }
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // A zone may escape "%", the space and whatever a host could hold plain. %2F is refused,
        // since it would put a "/" into the host.
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return {"", core::Error::New("invalid URL escape " + core::Quote(esc))};
        }
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return {"", core::Error::New("invalid character " + core::Quote(s.substr(i, 1)) + " in host name")};
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Together with the loop's own step this passes over the three characters of the escape.
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return {out, {}};
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      // A real "+" is escaped to %2B in this mode, so it cannot be confused with a space when
      // Unescape reads it back.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Tells whether s could be an encoded form in this mode. It is more lenient than Escape, which
// would write "!" as %21 in a path, and it accepts "%" without looking at the digits; EscapedPath
// checks those with Unescape.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// The text includes its colon: "", ":" and ":80" pass, "80" and ":8a" do not. The size of the
// number is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Runs on the still encoded text, which is why "%" is allowed. Spaces, brackets and non-ASCII
// bytes have to be escaped.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// rest is a view into the parsed text and is valid only as long as that text.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
  core::Error err;
};

SchemeSplit GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {"", raw, {}};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {"", {}, core::Error::New("missing protocol scheme")};
      return {std::string(raw.substr(0, i)), raw.substr(i + 1), {}};
    }
    return {"", raw, {}};
  }
  return {"", raw, {}};
}

core::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return {"", core::Error::New("missing ']' in host")};
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) {
      return {"", core::Error::New("invalid port " + core::Quote(colonPort) + " after host")};
    }
    // For "[fe80::1%25en0]:80" the three pieces are "[fe80::1", "%25en0" and "]:80", and the
    // result is "[fe80::1%en0]:80". Only the middle one follows the looser zone rules. Build
    // escapes the "%" again.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (h1.err) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (h2.err) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (h3.err) return h3;
      return {h1.value + h2.value + h3.value, {}};
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      return {"", core::Error::New("invalid port " + core::Quote(colonPort) + " after host")};
    }
  }
  return Unescape(host, Mode::kHost);
}

core::Error ParseAuthority(std::string_view authority, URL* u) {
  // The last "@" ends the user part, so "a@b@host" has the user "a@b" and the host "host".
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (host.err) return host.err;
  u->host = host.value;
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return core::Error::New("net/url: invalid userinfo");
  Userinfo ui;
  // The first colon separates name and password; later ones belong to the password. The split
  // comes before decoding, so %3A can stand for a colon in the name.
  size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Mode::kUserPassword);
  if (name.err) return name.err;
  ui.username = name.value;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (pass.err) return pass.err;
    ui.password = pass.value;
    // Set for an empty password too, so that "user:@host" does not turn into "user@host".
    ui.passwordSet = true;
  }
  u->user = ui;
  return {};
}

core::Error SetPath(std::string_view p, URL* u) {
  auto path = Unescape(p, Mode::kPath);
  if (path.err) return path.err;
  u->path = path.value;
  // "/a%20b" is what Escape makes of "/a b", so rawPath stays empty. "/a%2Fb" decodes to "/a/b",
  // which Escape would write differently, so that spelling is kept.
  u->rawPath = Escape(path.value, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

core::Error Parse(std::string_view raw, URL* u) {
  if (core::HasControlByte(raw)) return core::Error::New("net/url: invalid control character in URL");
  if (raw == "*") {
    u->path = "*";
    return {};
  }
  SchemeSplit sc = GetScheme(raw);
  if (sc.err) return sc.err;
  u->scheme = core::ToLower(sc.scheme);
  std::string_view rest = sc.rest;
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u->forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u->rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no slash, as in "mailto:a@b", the rest is kept undecoded and no host or
    // path is set.
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return {};
    }
    // "1a:b" gets this far without a scheme. As a relative path it would be ambiguous, so it is
    // refused; "./1a:b" is accepted.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return core::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u->scheme.empty() || !core::HasPrefix(rest, "///")) && core::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (core::Error err = ParseAuthority(authority, u)) return err;
  } else if (!u->scheme.empty() && core::HasPrefix(rest, "/")) {
    u->omitHost = true;
  }
  return SetPath(rest, u);
}

// The user is a parameter of its own, so that Redacted can pass a masked one in place of u.user.
std::string Build(const URL& u, const std::optional<Userinfo>& user) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (!u.opaque.empty()) {
    s += u.opaque;
  } else {
    bool authority = false;
    if (!u.scheme.empty() || !u.host.empty() || user) {
      if (!(u.omitHost && u.host.empty() && !user)) {
        if (!u.host.empty() || !u.path.empty() || user) {
          s += "//";
          authority = true;
        }
        if (user) s += user->String() + "@";
        if (!u.host.empty()) s += Escape(u.host, Mode::kHost);
      }
    }
    std::string path = u.EscapedPath();
    // A path set without a leading slash would otherwise run into the host name.
    if (!path.empty() && path[0] != '/' && !u.host.empty()) s += '/';
    // Without an authority a path may not begin with "//" (it would read as one): "/." keeps it a
    // path, as in "/.//x".
    if (!authority && core::HasPrefix(path, "//")) s += "/.";
    // Nothing has been written yet, so a path such as "a:b" would read as the scheme "a". "./a:b"
    // keeps it a path.
    if (s.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) s += "./";
    }
    s += path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) s += "?" + u.rawQuery;
  if (!u.fragment.empty()) s += "#" + Escape(u.fragment, Mode::kFragment);
  return s;
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  // Escape turns a colon in the name into %3A, so the first plain colon is this separator.
  if (passwordSet) s += ":" + Escape(password, Mode::kUserPassword);
  return s;
}

std::string URL::String() const { return Build(*this, user); }

std::string URL::Redacted() const {
  if (!user || !user->passwordSet) return String();
  // Works on a copy; the URL keeps its password.
  Userinfo masked = *user;
  masked.password = "xxxxx";
  return Build(*this, masked);
}

std::string URL::EscapedPath() const {
  // rawPath counts only while it still decodes to path. If path is changed afterwards, the old
  // spelling is ignored and a new encoding is made.
  if (!rawPath.empty() && ValidEncoded(rawPath, Mode::kPath)) {
    auto p = Unescape(rawPath, Mode::kPath);
    if (!p.err && p.value == path) return rawPath;
  }
  // Escape would write the lone "*" as %2A.
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (core::HasPrefix(result, "//")) {
    // An opaque part beginning with "//" names a host, so the scheme is put before it to make the
    // target a full URL.
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

namespace {
std::pair<std::string, std::string> SplitURLHostPort(std::string_view hp) {
  std::string_view host = hp, port;
  size_t colon = host.rfind(':');
  // For "[::1]" the last colon is inside the brackets and ":1]" is no port, so the host stays
  // whole. "[::1]:80" splits into "[::1]" and "80", and the brackets go next.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}
}  // namespace

std::string URL::Hostname() const { return SplitURLHostPort(host).first; }
std::string URL::Port() const { return SplitURLHostPort(host).second; }

core::Result<URL> ParseURL(std::string_view text) {
  // The fragment is cut off first, so a "?" or "/" in it cannot be taken for a query or path.
  size_t hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  URL u;
  if (core::Error err = Parse(main, &u)) {
    return {{}, core::Error::New("parse " + core::Quote(RedactText(main)) + ": " + err.message())};
  }
  if (hash != std::string_view::npos) {
    auto frag = Unescape(text.substr(hash + 1), Mode::kFragment);
    if (frag.err) return {{}, core::Error::New("parse " + core::Quote(RedactText(text)) + ": " + frag.err.message())};
    u.fragment = frag.value;
  }
  return {u, {}};
}

std::string RedactText(std::string_view text) {
  size_t scheme = text.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "xxxxx" + std::string(text.substr(start + at));
}

std::string EncodeQuery(const Values& v) {
  std::string s;
  for (const auto& [key, values] : v) {  // std::map: sorted by key
    std::string k = QueryEscape(key);
    // A key with several values is repeated, as in "a=1&a=2"; a key with an empty list leaves no
    // trace.
    for (const auto& value : values) {
      if (!s.empty()) s += '&';
      s += k + "=" + QueryEscape(value);
    }
  }
  return s;
}

// A bad pair is skipped and the rest is still read, so the result can hold both values and the
// first error. "a=1&b;c&d" gives a=1, an empty d and the semicolon error.
core::Result<Values> ParseQuery(std::string_view query) {
  Values v;
  core::Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      if (!first) first = core::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Only the first "=" splits, so "a=b=c" has the value "b=c". Without one the value is empty.
    if (size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (k.err) {
      if (!first) first = k.err;
      continue;
    }
    auto val = QueryUnescape(value);
    if (val.err) {
      if (!first) first = val.err;
      continue;
    }
    v[k.value].push_back(val.value);
  }
  return {v, first};
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
core::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
// Meant for one segment: "a/b c" becomes "a%2Fb%20c", where QueryEscape gives "a%2Fb+c".
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
core::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace ks::tethra
