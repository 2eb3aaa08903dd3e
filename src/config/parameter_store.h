// The parameter store as this package needs it: read every parameter directly under one path,
// decrypted, one page per request. The client library behind it is plugged in through
// NewParameterStore; until one is, no client can be made and a parameter-store prefix fails Parse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/hook.h"

namespace ks::config {

struct Parameter {
  std::string Name;
  std::string Value;
};

// One request for the parameters under a path. NextToken is empty for the first page and the
// previous answer's token for the next ones.
struct ParametersByPathRequest {
  std::string Path;
  bool WithDecryption = false;
  bool Recursive = false;
  std::string NextToken;
};

// One page of the answer; an empty NextToken marks the last page.
struct ParametersByPathPage {
  std::vector<Parameter> Parameters;
  std::string NextToken;
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  virtual core::Result<ParametersByPathPage> GetParametersByPath(const ParametersByPathRequest& request) = 0;
};

// Makes the parameter-store client, or none when it cannot be made. Called at most once per
// Config, when a parameter-store prefix is first read. The default makes none.
extern core::Hook<std::shared_ptr<ParameterStore>()> NewParameterStore;

}  // namespace ks::config
