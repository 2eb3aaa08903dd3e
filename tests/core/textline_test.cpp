/*
 * Checks how text of any length and content becomes a single bounded line appended to what the
 * string already holds, and how a text of several lines keeps its line breaks but has the rest
 * escaped.
 */
#include "core/textline.h"

#include <gtest/gtest.h>

#include <string>

namespace ks::core {
namespace {

// The prefix shows that AppendLine adds to the string and that the bound leaves out what was there
// before.
std::string Line(std::string_view text, size_t bound = kLineBound) {
  std::string out = "head ";
  AppendLine(out, text, bound);
  return out;
}

TEST(TextLine, OneLineEscapedItsOwnEndKept) {
  EXPECT_EQ(Line("a\nb\x1b\xff\n"), "head a\\nb\\x1b\\xff\n");
  EXPECT_EQ(Line(""), "head \n");
  // Only the last newline counts as the line's end; the one before it is content and is escaped.
  EXPECT_EQ(Line("\n\n"), "head \\n\n");
}

TEST(TextLine, ATextTooLongIsCutWithTheCountOfBytesLeftOut) {
  const std::string line = Line(std::string(1 << 20, 'a'));
  // The text starts after the five bytes of "head ", and the first byte other than 'a' begins the
  // cut notice.
  const size_t kept = line.find_first_not_of('a', 5) - 5;
  EXPECT_EQ(line, "head " + std::string(kept, 'a') + "... [" + std::to_string((1 << 20) - kept) + " bytes cut]\n");
  EXPECT_LE(line.size() - 5, kLineBound);
  EXPECT_GT(kept, kLineBound - 64);
  // What fits exactly is not cut.
  EXPECT_EQ(Line(std::string(kLineBound - 1, 'b')), "head " + std::string(kLineBound - 1, 'b') + "\n");
  // Nor is a rune or an escape split at the cut.
  const std::string escapes = Line(std::string(100, '\x1b'), kMinLineRoom);
  // Six escapes of four bytes each fit before the notice, so 94 of the 100 input bytes are left
  // out; the count is of input, not of escaped output.
  EXPECT_EQ(escapes, "head \\x1b\\x1b\\x1b\\x1b\\x1b\\x1b... [94 bytes cut]\n");
}

TEST(TextLine, LinesOfTheProgramsOwnTextEachAsALine) {
  std::string out;
  AppendLines(out, "panic: x\n\n    frame\t1\n    frame 2");
  EXPECT_EQ(out, "panic: x\n\n    frame\\t1\n    frame 2\n");
}

}  // namespace
}  // namespace ks::core
