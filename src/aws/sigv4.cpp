// Signature Version 4 over OpenSSL's SHA-256 and HMAC.
#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "core/fmt.h"
#include "core/hash.h"
#include "core/strings.h"
#include "tethra/url.h"

namespace ks::aws {
namespace {

// Percent-encodes what is neither unreserved nor already an escape: a query that arrives encoded
// keeps its escapes as they stand (%7E stays %7E), raw bytes get one.
std::string EncodeRest(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // The bound makes sure both hex digits exist before they are read. "a%7Eb c%" becomes
    // "a%7Eb%20c%25": the complete escape is kept, while the lone "%" at the end is encoded as a
    // raw byte.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.append(s.substr(i, 3));
      // The loop's own i++ makes the third step past the escape.
      i += 2;
    } else {
      out += UriEncode(s.substr(i, 1));
    }
  }
  return out;
}

// The path with "." and ".." segments resolved and empty segments dropped; a trailing slash stays.
std::string NormalizePath(std::string_view path) {
  // kept works as a stack: a name is pushed, ".." pops the last one and does nothing at the root.
  // "/a/./b/../c/" leaves a and c, giving "/a/c/".
  std::vector<std::string> kept;
  for (auto& seg : core::Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = "/" + core::Join(kept, "/");
  // The root already ends in a slash, so without the first test "/" would turn into "//".
  if (out != "/" && core::HasSuffix(path, "/")) out += "/";
  return out;
}

// Splits the query into pairs, encodes and sorts them, then joins them again with "=" in each,
// even where the input had none. "b=2&a=1&a&" becomes "a=&a=1&b=2".
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (query.empty()) return "";
  for (auto& part : core::Split(query, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Without "=" eq is npos, so the key takes the whole part. Just the first "=" splits; a later
    // one stays in the value and is encoded as %3D.
    std::string_view k = std::string_view(part).substr(0, eq);
    std::string_view v = eq == std::string::npos ? "" : std::string_view(part).substr(eq + 1);
    pairs.emplace_back(EncodeRest(k), EncodeRest(v));
  }
  // Sorting comes after encoding because the signature's order is that of the encoded names; equal
  // names are ordered by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Trims and collapses runs of blanks into one, as the canonical header form wants.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : core::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A run of blanks is only remembered until the next other character arrives, then written as
    // one space: "a \t b" gives "a b".
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >> 4
  // would index outside hex. Byte 0xE9 gives "%E9".
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string AmzDate(core::Time t) {
  // floor rounds down even for times before the epoch, so secs - days is always a time of day from
  // 00:00:00 to 23:59:59.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(secs - days);
  return core::Sprintf("%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return core::HexEncode(md, n);
}

// The result is raw bytes that may include zeros, so the string is built with its length n. It can
// serve directly as the key of the next HMAC.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string CanonicalRequest(const HttpRequest& request, std::string* signed_headers) {
  auto [u, err] = tethra::ParseURL(request.Url);
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : request.Headers) {
    // Lower-cased keys bring headers that differ only in case into one slot, their values joined
    // by commas in request order. The map also keeps the names sorted, which the canonical form
    // requires.
    std::string& slot = headers[core::ToLower(k)];
    if (!slot.empty()) slot += ',';
    slot += CanonicalValue(v);
  }
  // This goes into the local map and not into the request, so whoever sends the request must send
  // this same host or the signature will not match.
  if (!headers.count("host")) headers["host"] = core::ToLower(u.host);
  // Each entry in lines ends with its own newline; the further "\n" after lines in the return
  // value makes the blank line that separates headers from names.
  std::string names, lines;
  for (const auto& [k, v] : headers) {
    if (!names.empty()) names += ';';
    names += k;
    lines += k + ":" + v + "\n";
  }
  // Sign puts this same list into the Authorization header, so the server rebuilds the canonical
  // request from the same headers. The path below is encoded a second time: "%20" in the URL is
  // signed as "%2520".
  if (signed_headers) *signed_headers = names;
  // The path as sent is already percent-encoded; encoding it once more is the canonical form of
  // every service but S3.
  return request.Method + "\n" + UriEncode(NormalizePath(u.EscapedPath()), true) + "\n" + CanonicalQuery(u.rawQuery) + "\n" +
         lines + "\n" + names + "\n" + Sha256Hex(request.Body);
}

// The scope's day is the first eight characters of amz_date, so it cannot differ from the
// timestamp on the line above it.
std::string StringToSign(std::string_view amz_date, std::string_view region, std::string_view service,
                         std::string_view canonical_request) {
  return core::Sprintf("AWS4-HMAC-SHA256\n%s\n%s/%s/%s/aws4_request\n%s", amz_date, amz_date.substr(0, 8), region,
                       service, Sha256Hex(canonical_request));
}

// Each HMAC result is the key for the next, so the order date, region, service is fixed. date is
// the eight-digit day, and the key holds for that day, region and service alone.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = HmacSha256("AWS4" + std::string(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

void Sign(HttpRequest& request, const Credentials& creds, std::string_view region, std::string_view service,
          core::Time t) {
  // Only the header's name is lowered for the comparison, so name must be given in lower case.
  auto drop = [&](std::string_view name) {
    std::erase_if(request.Headers, [&](const auto& h) { return core::ToLower(h.first) == name; });
  };
  // Signing a request again must start clean: leftovers would put the old signature under the new
  // one or join two dates into one value.
  drop("authorization");
  drop("x-amz-date");
  drop("x-amz-security-token");
  std::string amz_date = AmzDate(t);
  request.Headers.emplace_back("X-Amz-Date", amz_date);
  // The token has to be added before the canonical request is built, or the signature would not
  // cover it.
  if (!creds.SessionToken.empty()) request.Headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  std::string names;
  std::string canonical = CanonicalRequest(request, &names);
  std::string to_sign = StringToSign(amz_date, region, service, canonical);
  std::string date = amz_date.substr(0, 8);
  std::string signature = core::HexEncode(HmacSha256(SigningKey(creds.SecretAccessKey, date, region, service), to_sign));
  // Added last, as a signature cannot cover the header that carries it. The scope written here
  // must equal the one in the string to sign.
  request.Headers.emplace_back(
      "Authorization", core::Sprintf("AWS4-HMAC-SHA256 Credential=%s/%s/%s/%s/aws4_request, SignedHeaders=%s, Signature=%s",
                                     creds.AccessKeyId, date, region, service, names, signature));
}

}  // namespace ks::aws
