#include "discover/service/builtin.h"

#include "discover/drivers/cstar/cstar.h"
#include "discover/drivers/manual/manual.h"
#include "discover/drivers/redis/redis.h"
#include "discover/service/registry.h"

namespace ks::discover {

// Each driver package contributes one call here: Register<Driver>(registry).
void RegisterAllDrivers(Registry& registry) {
  manual::RegisterManual(registry);
  cstar::RegisterCstar(registry);
  redis::RegisterRedis(registry);
}

}  // namespace ks::discover
