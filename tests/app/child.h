// Runs a program as a child process through the system's shell, its standard output and error
// going to files.
#pragma once

#include <string>
#include <vector>

namespace ks::app::testing {

// The child's exit status, or -1 when it did not end normally.
int RunChild(const std::string& program, const std::vector<std::string>& args, const std::string& outPath,
             const std::string& errPath);

}  // namespace ks::app::testing
