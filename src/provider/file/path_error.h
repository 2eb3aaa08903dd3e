// The platform's errors as this package reports them.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace ks::provider::file {

// "<op> <name>: <reason>" for the platform's error code (errno on Linux, the system error code on
// Windows), wrapping ErrNotExist, ErrExist, ErrCrossDevice or ErrNoResources where the code means
// one of them.
core::Error PathError(const std::string& op, const std::string& name, uint32_t code);

// The same for an operation on two names: "<op> <from> <to>: <reason>".
core::Error LinkError(const std::string& op, const std::string& from, const std::string& to, uint32_t code);

}  // namespace ks::provider::file
