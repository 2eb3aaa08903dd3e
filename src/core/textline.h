// A text as one line of the log or of standard error: every rune that is not printable escaped,
// and the line cut at a bound, so that no text from outside can end a line, start one, drive a
// terminal or fill the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ks::core {

// The most bytes one line takes, its line end included.
inline constexpr size_t kLineBound = 4096;

// The least room that PutLine is given: enough for the mark of a cut and the line end.
inline constexpr size_t kMinLineRoom = 64;

// Writes text to out as (the rest of) one line, its line end included, in at most room bytes
// (at least kMinLineRoom): escaped as EscapeUnprintable escapes it (strconv.h), a line feed within
// it too; one line feed at its very end is the line's own end. A text that does not fit is cut
// before a rune or an escape and followed by the mark "... [N bytes cut]", N counting the bytes of
// text left out. Returns the count of bytes written.
size_t PutLine(char* out, size_t room, std::string_view text);

// PutLine's line appended to out, in at most bound bytes.
void AppendLine(std::string& out, std::string_view text, size_t bound = kLineBound);

// Each line of a multi-line text of the program's own (a stack: lines end at line feeds) appended
// as AppendLine appends one.
void AppendLines(std::string& out, std::string_view text, size_t bound = kLineBound);

}  // namespace ks::core
