// The program's tests capture the log with the tests' one log capture.
#pragma once

#include "log/capture.h"

namespace ks::app::testing {
using log::testing::LogCapture;
}  // namespace ks::app::testing
