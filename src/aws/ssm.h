// Systems Manager: GetParametersByPath over the JSON 1.1 protocol, one page per call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"

namespace ks::aws {

struct SsmParameter {
  std::string Name;
  std::string Type;
  std::string Value;
};

struct GetParametersByPathInput {
  std::string Path;
  bool WithDecryption = false;
  bool Recursive = false;
  std::string NextToken;  // "" for the first page
};

struct GetParametersByPathOutput {
  std::vector<SsmParameter> Parameters;
  std::string NextToken;  // "" on the last page
};

class SsmClient {
 public:
  explicit SsmClient(Config config) : client_(std::move(config), Service{"SSM", "ssm", "ssm"}) {}

  core::Result<GetParametersByPathOutput> GetParametersByPath(const GetParametersByPathInput& input) const;

  const Client& client() const { return client_; }

 private:
  Client client_;
};

}  // namespace ks::aws
