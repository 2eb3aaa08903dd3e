// The discovery tests' log capture: the one the program's tests share.
#pragma once

#include "../app/lifecycle/capture.h"

namespace ks::discover::testing {
using app::testing::LogCapture;
}  // namespace ks::discover::testing
