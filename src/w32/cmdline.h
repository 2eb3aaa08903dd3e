// What a Windows process start is handed: the command line built from an argument list, and the
// environment block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ks::w32 {

// One argument as the C runtime's argument parser reads it back: unchanged without blanks, tabs,
// quotes and backslashes; "" for the empty argument; otherwise quoted when it holds a blank or
// tab, with each double quote and the backslashes before it (and before the closing quote)
// escaped by backslashes.
std::string EscapeArg(std::string_view arg);

// The escaped arguments joined by blanks.
std::string MakeCmdLine(const std::vector<std::string>& args);

// "k=v" texts, each ended by a NUL, and a final NUL; two NULs for no variables.
std::u16string MakeEnvBlock(const std::vector<std::string>& vars);

}  // namespace ks::w32
