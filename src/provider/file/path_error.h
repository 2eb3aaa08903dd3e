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

// Linux: PathError of an open of name with flag (kO* values) that failed with err; the refusal of a
// link at the name that kONoFollow asks for Is(ErrRefusedFile).
core::Error OpenError(const std::string& name, int flag, int err);

}  // namespace ks::provider::file
