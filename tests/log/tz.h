// Sets the time zone that local times are computed in (the TZ variable, then the C library's
// re-read of it).
#pragma once

namespace ks::log::testing {

void SetTimeZone(const char* tz);

}  // namespace ks::log::testing
