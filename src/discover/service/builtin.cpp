#include "discover/service/builtin.h"

#include "discover/drivers/awsrds/awsrds.h"
#include "discover/drivers/manual/manual.h"
#include "discover/service/registry.h"

namespace ks::discover {

// Each driver package contributes one call here: Register<Driver>(registry).
void RegisterAllDrivers(Registry& registry) {
  manual::RegisterManual(registry);
  awsrds::RegisterAwsRds(registry);
}

}  // namespace ks::discover
