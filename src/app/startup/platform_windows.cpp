// The Windows cross-build has no HTTP transport and hence no API client: start-up stops after the
// privilege test.
#include "app/startup/startup.h"

namespace ks::app {

Network SetUpPlatform() { return {}; }

}  // namespace ks::app
