// Systems Manager requests.
#include "aws/ssm.h"

#include <nlohmann/json.hpp>

#include "core/fmt.h"

namespace ks::aws {

// Requests one page of the parameters under a path and reads the JSON answer leniently: a body
// that is not an object is an error, while missing or mistyped fields become empty strings. To get
// all pages, the caller repeats the call with the returned NextToken until it is empty.
core::Result<GetParametersByPathOutput> SsmClient::GetParametersByPath(const GetParametersByPathInput& in) const {
  nlohmann::json req = {{"Path", in.Path}, {"WithDecryption", in.WithDecryption}, {"Recursive", in.Recursive}};
  if (!in.NextToken.empty()) req["NextToken"] = in.NextToken;
  auto [body, err] = client_.CallJson("AmazonSSM", "GetParametersByPath", req.dump());
  if (err) return {{}, err};
  // The false turns exceptions off, so malformed JSON comes back as a discarded value and is
  // tested below.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return {{}, core::Error::New("operation error SSM: GetParametersByPath, the answer is not a JSON object")};
  }
  auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  GetParametersByPathOutput out;
  if (auto it = j.find("Parameters"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      out.Parameters.push_back({text(p, "Name"), text(p, "Type"), text(p, "Value")});
    }
  }
  out.NextToken = text(j, "NextToken");
  return {out, {}};
}

}  // namespace ks::aws
