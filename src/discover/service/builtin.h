// The one registration of the program's discovery drivers. main calls it once, before the
// options are read; drivers never register themselves from static initialisers, which the linker
// may drop together with an otherwise unreferenced driver.
#pragma once

namespace ks::discover {

class Registry;

// Registers every driver of the program with `registry`; once per registry, since a driver name
// may be registered only once.
void RegisterAllDrivers(Registry& registry);

}  // namespace ks::discover
