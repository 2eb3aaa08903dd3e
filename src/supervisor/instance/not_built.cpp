// The instance constructor before the instance manager is linked in: it panics.
#include "core/panic.h"
#include "supervisor/instance/instance.h"

namespace ks::supervisor::instance {

core::Hook<std::shared_ptr<Instance>(const std::string&, uint64_t, std::shared_ptr<program::Program>,
                                     std::shared_ptr<process::Process>, std::shared_ptr<const Config>)>
    NewInstance([](const std::string&, uint64_t, std::shared_ptr<program::Program>, std::shared_ptr<process::Process>,
                   std::shared_ptr<const Config>) -> std::shared_ptr<Instance> {
      core::ThrowPanic("instance manager not built");
    });

}  // namespace ks::supervisor::instance
