// Fuzz target over the AWS answers the client reads: the first byte picks the reader, the rest
// is the answer. 0: an XML document; 1: the container endpoint's credential document; 2: the
// instance metadata service's answers (token status from the second byte, then the role list and
// the credential document, split at the first NUL); 3: a time stamp.
#include <cstddef>
#include <cstdint>
#include <string>

#include "aws/credentials.h"
#include "aws/xml.h"

using namespace ks;

namespace {

size_t Depth(const aws::XmlElement& e) {
  size_t d = 0;
  for (const auto& c : e.Children) d = std::max(d, Depth(c));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto [doc, err] = aws::ParseXml(in);
      if (!err && Depth(doc) > in.size()) __builtin_trap();
      if (!err) (void)doc.ChildText("x");
      break;
    }
    case 1:
    case 2: {
      const bool container = data[0] % 4 == 1;
      const int tokenStatus = data[1] < 128 ? 200 : (data[1] < 192 ? 404 : 500);
      const std::string body = in.substr(1);
      const size_t nul = body.find('\0');
      const std::string roles = nul == std::string::npos ? body : body.substr(0, nul);
      const std::string doc = nul == std::string::npos ? body : body.substr(nul + 1);
      aws::ChainSources s;
      s.env = [container](const std::string& name) -> std::string {
        if (container && name == "AWS_CONTAINER_CREDENTIALS_FULL_URI") return "http://127.0.0.1/creds";
        if (name == "AWS_EC2_METADATA_SERVICE_ENDPOINT") return "http://127.0.0.1:1";
        if (name == "HOME") return "/nonexistent";
        if (name == "AWS_CONFIG_FILE" || name == "AWS_SHARED_CREDENTIALS_FILE") return "/nonexistent/f";
        return "";
      };
      s.direct = [&](const aws::HttpRequest& r) -> ks::core::Result<aws::HttpResponse> {
        if (container) return {aws::HttpResponse{200, {}, body}, {}};
        if (r.Method == "PUT") return {aws::HttpResponse{tokenStatus, {}, "token"}, {}};
        if (r.Url.ends_with("/security-credentials/")) return {aws::HttpResponse{200, {}, roles}, {}};
        return {aws::HttpResponse{200, {}, doc}, {}};
      };
      auto [creds, err] = aws::RetrieveCredentials(s);
      (void)creds;
      (void)err;
      break;
    }
    default:
      (void)aws::ParseRfc3339(in);
  }
  return 0;
}
