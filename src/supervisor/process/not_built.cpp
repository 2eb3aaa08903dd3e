// The supervised-process operations before their implementation is linked in: a start or a
// search fails with an error, so a program built without them ends cleanly.
#include "core/error.h"
#include "supervisor/process/process.h"

namespace ks::supervisor::process {

namespace {
const core::Error kNotBuilt = core::Error::New("supervised processes not built");
}

core::Hook<core::Result<std::shared_ptr<Process>>(const std::string&, const std::vector<std::string>&, const ProcAttr&)>
    StartProcessFunc([](const std::string&, const std::vector<std::string>&, const ProcAttr&) {
      return core::Result<std::shared_ptr<Process>>{nullptr, kNotBuilt};
    });

core::Hook<core::Result<std::shared_ptr<Process>>(int, core::Duration)> FindProcessFunc([](int, core::Duration) {
  return core::Result<std::shared_ptr<Process>>{nullptr, kNotBuilt};
});

core::Hook<core::Result<std::vector<std::shared_ptr<Process>>>(provider::ps::MatchType, const std::vector<std::string>&)>
    FindProcsByNameFunc([](provider::ps::MatchType, const std::vector<std::string>&) {
      return core::Result<std::vector<std::shared_ptr<Process>>>{{}, kNotBuilt};
    });

}  // namespace ks::supervisor::process
