// The process's own environment and arguments, from the platform (internal to this package).
#pragma once

#include <string>
#include <vector>

namespace ks::config::detail {

// NAME=value texts, in UTF-8.
std::vector<std::string> ProcessEnviron();
// The arguments, the program name first, in UTF-8.
std::vector<std::string> ProcessArgs();

}  // namespace ks::config::detail
