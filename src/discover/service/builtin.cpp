#include "discover/service/builtin.h"

#include "discover/service/registry.h"

namespace ks::discover {

// Each driver package contributes one call here: Register<Driver>(registry).
void RegisterAllDrivers(Registry&) {}

}  // namespace ks::discover
