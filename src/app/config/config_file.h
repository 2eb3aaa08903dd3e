// A configuration file as the program takes it: only one that no other user could have written.
// Its options can name the API, the install directory and what runs as root.
#pragma once

#include <string>

#include "core/error.h"

namespace ks::app::config {

// The bytes of the configuration file at path, read from the very file that was judged as
// provider::file::OpenTrusted judges it: every directory on the way private (as the program's own
// directories are), no link at the name, a regular file of the superuser's or the running user's
// that no one else may write. One that is there and readable but breaks a rule is refused with
// "refusing configuration file <path>: <the rule it broke>", which Is(::ks::config::ErrUntrustedFile);
// one that is missing, or that the system keeps from the program, gives the open's error (the
// default files may be missing, whatever lies above them).
core::Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace ks::app::config
