// Header fields, readers, requests and responses.
#include "tethra_http/http.h"

#include <algorithm>
#include <cstring>

#include <cctype>
#include "tethra/conn.h"

namespace ks::tethra {

// Holds in memory what an exchange carries: ordered header fields, byte sources and the request
// built from a URL text. NewRequest parses the URL first, then wraps a non-empty body in a reader
// and keeps a factory for further readers, which Client::Do calls when a 307 or 308 repeats the
// body. Header lookups go through one case-blind comparison over a plain list, so duplicates and
// their order survive.
const core::Error ErrBadCompression = core::Error::Sentinel("bad compressed body");
const core::Error ErrBodyTooLong = core::Error::Sentinel("body longer than its bound");

namespace {

// The sizes must match first, since std::equal with three iterators reads b for the whole length
// of a.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

class stringReader final : public Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  core::Result<size_t> Read(void* buf, size_t n) override {
    // Tested before the closed and end checks, so a zero-length read succeeds even on a closed or
    // exhausted reader.
    if (n == 0) return {0, {}};
    if (closed_) return {0, ErrClosed};
    if (pos_ >= s_.size()) return {0, ErrEOF};
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  core::Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Reader> StringReader(std::string bytes) { return std::make_unique<stringReader>(std::move(bytes)); }

core::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto [n, err] = r.Read(buf, sizeof buf);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    out.append(buf, n);
    if (err) return {std::move(out), err.Is(ErrEOF) ? core::Error{} : err};
  }
}

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  // Del must run before name is moved from. The new field goes to the end of the list, not to the
  // old one's place.
  Del(name);
  Add(std::move(name), std::move(value));
}

std::string Header::Get(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (SameName(k, name)) return v;
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : fields_)
    if (SameName(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](auto& f) { return SameName(f.first, name); });
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](auto& f) { return SameName(f.first, name); }),
                fields_.end());
}

void Request::SetBody(std::unique_ptr<Reader> r, int64_t length) {
  body = std::move(r);
  contentLength = body ? length : 0;
  // A factory left from an earlier body would make a 307 or 308 resend that old body.
  getBody = nullptr;
}

core::Result<RequestPtr> NewRequest(const std::string& method, const std::string& url, std::string body) {
  auto [u, err] = ParseURL(url);
  if (err) return {nullptr, err};
  auto req = std::make_shared<Request>();
  req->method = method.empty() ? "GET" : method;
  req->url = std::move(u);
  if (!body.empty()) {
    // The size is taken before body is moved from.
    req->contentLength = static_cast<int64_t>(body.size());
    auto bytes = std::make_shared<const std::string>(std::move(body));
    req->body = StringReader(*bytes);
    // The lambda shares ownership of the bytes, and each call copies them into a new reader that
    // starts at position 0.
    req->getBody = [bytes] { return StringReader(*bytes); };
  }
  return {req, {}};
}

Response::~Response() {
  if (body) body->Close();
}

}  // namespace ks::tethra
