// The text helpers against Go's strings package.
#include "core/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks::core {
namespace {

using List = std::vector<std::string>;

TEST(StringsFields, UnicodeWhiteSpace) {
  EXPECT_EQ(Fields("  a b\t\nc  "), (List{"a", "b", "c"}));
  EXPECT_EQ(Fields(""), List{});
  EXPECT_EQ(Fields(" \t\v\f\r\n "), List{});
  // U+00A0, U+3000, U+2003, U+0085 and U+2028 separate; U+200B does not; a lone 0x85 byte is no rune.
  EXPECT_EQ(Fields("a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\x83" "d\xc2\x85" "e\xe2\x80\xa8" "f"),
            (List{"a", "b", "c", "d", "e", "f"}));
  // The zero-width space stays inside its field, and the stray 0x85 is kept as text although the
  // rune U+0085 would separate.
  EXPECT_EQ(Fields("a\xe2\x80\x8b" "b \x85x"), (List{"a\xe2\x80\x8b" "b", "\x85x"}));
}

TEST(StringsSplit, AsGo) {
  struct Case {
    std::string s, sep;
    List want;
  };
  // Empty pieces are kept, so n separators give n + 1 pieces and an empty text gives one empty
  // piece. An empty separator instead cuts after each rune, with an invalid byte as a piece of its
  // own, and then an empty text gives no pieces.
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"a--b--", "--", {"a", "b", ""}},
      {"abc", "x", {"abc"}},
      {"abc", "", {"a", "b", "c"}},
      {"\xc3\xa9\xff" "a", "", {"\xc3\xa9", "\xff", "a"}},
      {"", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s << " / " << c.sep;
}

TEST(StringsJoin, UndoesSplit) {
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  // This works because the separator at the end leaves an empty last piece, which Join turns back
  // into "::".
  EXPECT_EQ(Join(Split("x::y::", "::"), "::"), "x::y::");
}

TEST(StringsTrimSpace, BothEnds) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  // Unicode spaces go from both ends, but the no-break space between the letters stays.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 a\xc2\xa0" "b \xc2\xa0\xe2\x80\xa9"), "a\xc2\xa0" "b");
  // The 0xc2 could begin a two-byte space, but a plain space follows it, so only that space is
  // cut.
  EXPECT_EQ(TrimSpace(" \xff" "a\xc2 "), "\xff" "a\xc2");  // invalid bytes are not space
  EXPECT_EQ(TrimSpace("\t\r\n"), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(StringsCase, AsciiOnlyAndAffixes) {
  // The bytes of É are left alone, since only A to Z are mapped.
  EXPECT_EQ(ToLower("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_EQ(ToUpper("aBc-\xc3\xa9"), "ABC-\xc3\xa9");
  EXPECT_TRUE(HasPrefix("prefix-x", "prefix"));
  EXPECT_TRUE(HasPrefix("x", ""));
  // An affix longer than the text must give false, not a read past its end.
  EXPECT_FALSE(HasPrefix("pre", "prefix"));
  EXPECT_TRUE(HasSuffix("file.txt", ".txt"));
  EXPECT_FALSE(HasSuffix("txt", ".txt"));
}

}  // namespace
}  // namespace ks::core
