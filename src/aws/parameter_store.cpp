// The configuration library's parameter store over SSM.
#include "aws/parameter_store.h"

#include "aws/ssm.h"

namespace ks::aws {
namespace {

// Adapts the SSM client to the configuration library's interface by copying fields between the two
// sets of request and result types.
class SsmParameterStore : public config::ParameterStore {
 public:
  explicit SsmParameterStore(Config config) : ssm_(std::move(config)) {}

  // Fetches a single page per call. NextToken passes through unchanged in both directions, so the
  // caller drives the paging by handing back the token it was given.
  core::Result<config::ParametersByPathPage> GetParametersByPath(const config::ParametersByPathRequest& r) override {
    auto [out, err] = ssm_.GetParametersByPath({r.Path, r.WithDecryption, r.Recursive, r.NextToken});
    if (err) return {{}, err};
    config::ParametersByPathPage page;
    for (auto& p : out.Parameters) page.Parameters.push_back({std::move(p.Name), std::move(p.Value)});
    page.NextToken = std::move(out.NextToken);
    return {page, {}};
  }

 private:
  SsmClient ssm_;
};

}  // namespace

std::shared_ptr<config::ParameterStore> NewParameterStore(Config config) {
  return std::make_shared<SsmParameterStore>(std::move(config));
}

// The load error is dropped here, so callers must check for a null pointer before using the store.
std::shared_ptr<config::ParameterStore> NewParameterStore() {
  auto [cfg, err] = LoadDefaultConfig();
  if (err) return nullptr;
  return NewParameterStore(std::move(cfg));
}

}  // namespace ks::aws
