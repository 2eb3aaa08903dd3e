// Signed requests and the reading of AWS error answers.
#include "aws/client.h"

#include <nlohmann/json.hpp>

#include "aws/shown.h"
#include "aws/xml.h"
#include "core/clock.h"
#include "core/fmt.h"
#include "core/strings.h"
#include "tethra_http/limits.h"

namespace ks::aws {
namespace {

// The code and message of an error answer, in either protocol; empty when the body is neither.
std::pair<std::string, std::string> ErrorOf(const HttpResponse& resp) {
  std::string code, message;
  auto j = nlohmann::json::parse(resp.Body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    for (const char* k : {"__type", "code", "Code"}) {
      if (auto it = j.find(k); it != j.end() && it->is_string() && code.empty()) code = it->get<std::string>();
    }
    for (const char* k : {"message", "Message"}) {
      if (auto it = j.find(k); it != j.end() && it->is_string() && message.empty()) message = it->get<std::string>();
    }
  } else if (auto [doc, err] = ParseXml(resp.Body); !err) {
    const XmlElement* e = doc.Name == "Error" ? &doc : doc.Child("Error");
    if (!e && doc.Child("Errors")) e = doc.Child("Errors")->Child("Error");
    if (e) {
      code = e->ChildText("Code");
      message = e->ChildText("Message");
    }
  }
  if (code.empty()) code = HeaderValue(resp.Headers, "X-Amzn-ErrorType");
  // "prefix#Code" and "Code:detail" forms carry the code in the middle.
  if (size_t hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (size_t colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  return {code, message};
}

// The credentials go into header fields (the key id into Authorization, the session token into
// X-Amz-Security-Token), and a field holds at most tethra::kMaxFieldValue bytes: a longer one
// (a credential source may hand out any length) fails the request here, by the credentials'
// lengths and source, never their bytes.
core::Error CheckSignedFields(const HttpRequest& req, const Credentials& creds) {
  for (const auto& [name, value] : req.Headers) {
    if (value.size() <= tethra::kMaxFieldValue) continue;
    return core::Errorf("credentials too long: the %s field would be %d bytes, at most %d (from %s: access key id "
                        "of %d bytes, session token of %d)",
                        name, value.size(), tethra::kMaxFieldValue, creds.Source, creds.AccessKeyId.size(),
                        creds.SessionToken.size());
  }
  return {};
}

}  // namespace

core::Error Client::Fail(const std::string& operation, const core::Error& err) const {
  return core::Errorf("operation error %s: %s, %s", service_.Id, operation, err);
}

core::Result<HttpResponse> Client::Send(const std::string& operation, HttpRequest req) const {
  auto [endpoint, eerr] = config_.Endpoint(service_.Id, service_.EndpointPrefix);
  if (eerr) return {{}, Fail(operation, eerr)};
  auto [region, rerr] = config_.Region();
  if (rerr) return {{}, Fail(operation, rerr)};
  auto [creds, cerr] = config_.Retrieve();
  if (cerr) return {{}, Fail(operation, cerr)};
  while (core::HasSuffix(endpoint, "/")) endpoint.pop_back();
  req.Method = "POST";
  req.Url = endpoint + "/";
  req.Timeout = config_.timeout();
  Sign(req, creds, region, service_.SigningName, core::Now());
  if (core::Error err = CheckSignedFields(req, creds)) return {{}, Fail(operation, err)};
  auto [resp, terr] = config_.transport()(req);
  if (terr) return {{}, Fail(operation, terr)};
  if (resp.Status < 200 || resp.Status > 299) {
    auto [code, message] = ErrorOf(resp);
    if (code.empty()) code = "UnknownError";
    return {{}, Fail(operation, core::Errorf("StatusCode: %d, api error %s: %s", resp.Status, ShownCode(code, creds),
                                             ShownMessage(message, creds)))};
  }
  return {resp, {}};
}

core::Result<std::string> Client::CallJson(const std::string& target_prefix, const std::string& operation,
                                           const std::string& body) const {
  HttpRequest req;
  req.Headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", target_prefix + "." + operation}};
  req.Body = body;
  auto [resp, err] = Send(operation, std::move(req));
  return {resp.Body, err};
}

core::Result<std::string> Client::CallQuery(const std::string& operation, const std::string& version,
                                            const QueryParams& params) const {
  HttpRequest req;
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.Body = "Action=" + UriEncode(operation) + "&Version=" + UriEncode(version);
  for (const auto& [k, v] : params) req.Body += "&" + UriEncode(k) + "=" + UriEncode(v);
  auto [resp, err] = Send(operation, std::move(req));
  return {resp.Body, err};
}

}  // namespace ks::aws
