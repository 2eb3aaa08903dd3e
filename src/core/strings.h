// Text helpers with Go's semantics where the program relies on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ks::core {

// Splits around runs of white space (Unicode white space, as Go's strings.Fields); no empty fields.
std::vector<std::string> Fields(std::string_view s);

// Splits at every occurrence of sep (as Go's strings.Split): "" gives [""], "a,,b" gives
// ["a" "" "b"]. An empty sep splits into UTF-8 sequences (an invalid byte alone), and "" into none.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Joins with sep between the elements.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Removes leading and trailing white space (ASCII and Unicode, as Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

std::string ToLower(std::string_view s);  // ASCII letters only
std::string ToUpper(std::string_view s);  // ASCII letters only
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Whether s holds an ASCII control byte (below 0x20, tab, CR and LF among them, or DEL 0x7f): a
// byte that would change the framing of a protocol line it is written into.
bool HasControlByte(std::string_view s);

}  // namespace ks::core
