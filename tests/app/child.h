// Runs a program as a child process through the system's shell, its standard output and error
// going to files; and reads back what a standard stream wrote.
#pragma once

#include <string>
#include <vector>

namespace ks::app::testing {

// A text written through a standard stream in text mode, with line ends as "\n" (the platform
// writes them as "\r\n" where that is its convention).
std::string LineText(std::string written);

// Whether a command of this system, such as setpriv or unshare, can stand before the program
// (program given to RunChild as the command, the program among its arguments): not on Windows.
bool CanRunBehind();

// The child's exit status, or -1 when it did not end normally.
int RunChild(const std::string& program, const std::vector<std::string>& args, const std::string& outPath,
             const std::string& errPath);

}  // namespace ks::app::testing
