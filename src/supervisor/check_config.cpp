// The reconciliation step of a poll chain: where the desired state of a poll meets the running
// instances and the supervisor's own release.
#include "supervisor/supervisor_impl.h"

namespace ks::supervisor {

// Reconciliation and the coordinated update are not part of this program yet: the desired state
// is read, its lines logged, and the chain ends here, changing nothing.
std::optional<TaskQueue> supervisor::checkConfig(const apiConfig&) { return std::nullopt; }

}  // namespace ks::supervisor
