// Where this package writes its log lines: one hook that takes a finished message and its level
// (the log package's numbers: 4 INFO, 6 DEBUG). It holds a writer to standard error that drops
// DEBUG lines until the log package puts its own writer in (before threads start).
#pragma once

#include <string>

#include "core/hook.h"

namespace ks::tethra {

inline constexpr int kLevelInfo = 4;
inline constexpr int kLevelDebug = 6;

extern core::Hook<void(int level, const std::string& message)> logHook;

}  // namespace ks::tethra
