// Whether a test runs under Wine, whose answers about the host differ from Windows' in places.
#pragma once

#include "core/panic.h"
#include "w32/binding.h"

namespace ks::w32 {

inline bool UnderWine() {
  Proc<const char* (*)()> version{kNtdll, "wine_get_version"};
  try {
    return version()() != nullptr;
  } catch (const core::Panic&) {  // Windows: ntdll has no such export
    return false;
  }
}

}  // namespace ks::w32
