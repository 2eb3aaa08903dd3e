// Command lines of found processes: cutting a command line into arguments, reading the command
// line out of another process's memory (Windows keeps it in the process parameters), and reading
// Linux's /proc/PID/cmdline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::provider::ps {

// The tokens of a command line. Blanks and tabs separate tokens outside quotes; a double or
// single quote opens a quoted part that only the same quote closes (the quotes are dropped, the
// other quote is kept inside); a backslash is kept except right before a double quote, where it
// disappears and the quote then acts as a quote. A token whose quotes are never closed is
// dropped. Works on bytes: characters outside ASCII are ordinary.
std::vector<std::string> splitBySpaceOptionalQuotes(std::string_view text);

// Reads exactly size bytes of information class cls of the process (empty on any failure).
using QueryInformationFn = std::function<std::vector<uint8_t>(uintptr_t cls, uintptr_t size)>;
// Reads exactly size bytes at an address of the process (empty on any failure).
using ReadMemoryFn = std::function<std::vector<uint8_t>(uintptr_t address, uintptr_t size)>;

// The longest command line read, in bytes of UTF-16.
inline constexpr uint16_t kMaxCmdlineBytes = 0x8000;

// The arguments after the first token of the command line kept in the process parameters (64-bit
// layout): none when any read fails, the lengths are odd, the command line is shorter than one
// character or longer than kMaxCmdlineBytes, or it yields no token; an empty list for a command
// line of one token.
std::optional<std::vector<std::string>> getCmdlineArgsWith(const QueryInformationFn& query, const ReadMemoryFn& read);

// The argument list of /proc/PID/cmdline, where every argument is followed by a NUL, so the list
// is exact (empty arguments included). A process that rewrote its title leaves one element (the
// kernel ends a title that ran over the final NUL at its first NUL; a shorter title is padded
// with NULs): when that element holds a blank it is split with splitBySpaceOptionalQuotes. The
// trap: a program started under a path with a blank and no arguments looks the same; an element
// equal to exe (the executable's path) is therefore kept whole.
std::vector<std::string> splitProcCmdline(std::string_view raw, std::string_view exe);

}  // namespace ks::provider::ps
