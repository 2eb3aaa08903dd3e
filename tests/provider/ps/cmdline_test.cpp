/*
 * Checks how a command line is turned into arguments, without any real process. The splitting
 * functions are driven by tables of input and expected tokens. The reader of another process's
 * memory gets two callbacks from FakeProcess, which serves a small chain of blocks: the basic
 * information points to the environment block, that to the parameters, and those to the
 * characters. Tests then vary the text, the stored lengths or the callbacks to reach the refusals.
 */
#include "provider/ps/cmdline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ks::provider::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Tokens = std::vector<std::string>;

// Quotes group text and vanish, even in the middle of a token, so a"b c"d is the one token ab cd.
// A token whose quote stays open is dropped while earlier ones remain: x "open gives x alone. An
// empty quoted pair still counts as a token.
TEST(SplitBySpaceOptionalQuotes, Table) {
  const struct {
    std::string in;
    Tokens out;
  } cases[] = {
      {"a  b\tc", {"a", "b", "c"}},
      {"\"C:\\Program Files\\db.exe\" -v", {"C:\\Program Files\\db.exe", "-v"}},
      {"a\"b c\"d", {"ab cd"}},
      {"'it''s'", {"its"}},
      {"\"\" x", {"", "x"}},
      {"\"a'b\"", {"a'b"}},
      {"a\\\"b", {}},
      {"\"a\\\"b\"", {}},
      {"\\\\server\\share", {"\\\\server\\share"}},
      {"C:\\dir\\", {"C:\\dir\\"}},
      {"\"C:\\dir\\\"", {"C:\\dir"}},
      {"x \"open", {"x"}},
      {"\\'a'", {"\\a"}},
      {"", {}},
      {" \t ", {}},
      {"caf\xc3\xa9 \"\xe2\x82\xac x\"", {"caf\xc3\xa9", "\xe2\x82\xac x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitBySpaceOptionalQuotes(c.in), c.out) << c.in;
}

// A process's memory as getCmdlineArgsWith reads it: the basic information, the environment
// block, the parameters and the command line's characters at fixed addresses.
class FakeProcess {
 public:
  static constexpr uint64_t kPeb = 0x7000'0000'1000;
  static constexpr uint64_t kParams = 0x7000'0000'2000;
  static constexpr uint64_t kChars = 0x7000'0000'3000;

  // Lengths are in bytes, two per UTF-16 unit: "a b" gets a length of 6.
  explicit FakeProcess(const std::u16string& cmdline, uint16_t imageLen = 20)
      : FakeProcess(cmdline, static_cast<uint16_t>(cmdline.size() * 2), imageLen) {}
  // Takes the command line's length apart from its text, so a test can make them disagree. The 32
  // bytes at kParams + 96 are two 16-byte string records, image path first. Each starts with its
  // length, low byte first, and has its character pointer 8 bytes in. The command line's record is
  // the second, hence offsets 16 and 24.
  FakeProcess(const std::u16string& cmdline, uint16_t cmdLen, uint16_t imageLen) {
    put(kPeb + 32, le(kParams, 8));
    std::vector<uint8_t> strings(32, 0);
    strings[0] = imageLen & 0xFF;
    strings[1] = imageLen >> 8;
    strings[16] = cmdLen & 0xFF;
    strings[17] = cmdLen >> 8;
    auto addr = le(kChars, 8);
    std::copy(addr.begin(), addr.end(), strings.begin() + 24);
    put(kParams + 96, strings);
    std::vector<uint8_t> chars;
    for (char16_t u : cmdline) {
      chars.push_back(u & 0xFF);
      chars.push_back(u >> 8);
    }
    put(kChars, chars);
  }

  QueryInformationFn query() {
    // Answers only class 0 with a size of exactly 48, with the environment block's address at
    // offset 8. Other requests get an empty result, which stands for failure.
    return [](uintptr_t cls, uintptr_t size) {
      std::vector<uint8_t> info(48, 0);
      auto peb = le(kPeb, 8);
      std::copy(peb.begin(), peb.end(), info.begin() + 8);
      return cls == 0 && size == 48 ? info : std::vector<uint8_t>{};
    };
  }
  ReadMemoryFn read() {
    // Only the exact start of a stored block can be read, and no more than its size. Failed reads
    // are counted too. The lambda holds this, so the object must outlive it.
    return [this](uintptr_t address, uintptr_t size) -> std::vector<uint8_t> {
      ++reads;
      auto it = mem_.find(address);
      if (it == mem_.end() || it->second.size() < size) return {};
      return {it->second.begin(), it->second.begin() + static_cast<ptrdiff_t>(size)};
    };
  }
  int reads = 0;

 private:
  static std::vector<uint8_t> le(uint64_t v, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  }
  void put(uint64_t a, std::vector<uint8_t> b) { mem_[a] = std::move(b); }
  std::map<uint64_t, std::vector<uint8_t>> mem_;
};

TEST(GetCmdlineArgs, ArgumentsAfterTheProgram) {
  FakeProcess p(u"  \"C:\\db\\bin\\mysqld.exe\" --port=3306 --datadir=\"C:\\my data\"\t");
  auto args = getCmdlineArgsWith(p.query(), p.read());
  ASSERT_TRUE(args.has_value());
  EXPECT_THAT(*args, ElementsAre("--port=3306", "--datadir=C:\\my data"));
}

// An empty list and no value differ: the first means a program without arguments, the second that
// no program was found.
TEST(GetCmdlineArgs, ProgramOnlyGivesAnEmptyListAndNoTokensGiveNone) {
  FakeProcess only(u"C:\\db\\server.exe");
  auto args = getCmdlineArgsWith(only.query(), only.read());
  ASSERT_TRUE(args.has_value());
  EXPECT_THAT(*args, IsEmpty());

  FakeProcess blank(u"   ");
  EXPECT_FALSE(getCmdlineArgsWith(blank.query(), blank.read()).has_value());
}

// U+00E9 becomes the two bytes C3 A9. The lone surrogate has no UTF-8 form and becomes U+FFFD, EF
// BF BD.
TEST(GetCmdlineArgs, NonAsciiAndUnpairedSurrogates) {
  std::u16string line = u"db.exe caf\u00e9 x";
  line += char16_t(0xD800);
  FakeProcess p(line);
  auto args = getCmdlineArgsWith(p.query(), p.read());
  ASSERT_TRUE(args.has_value());
  EXPECT_THAT(*args, ElementsAre("caf\xc3\xa9", "x\xef\xbf\xbd"));
}

TEST(GetCmdlineArgs, LengthLimits) {
  // 16,384 units are 32,768 bytes: read. One unit more is refused before its characters are read.
  std::u16string longest = u"a " + std::u16string(16382, u'b');
  FakeProcess at(longest);
  auto args = getCmdlineArgsWith(at.query(), at.read());
  ASSERT_TRUE(args.has_value());
  ASSERT_EQ(args->size(), 1u);
  EXPECT_EQ((*args)[0].size(), 16382u);

  FakeProcess over(longest + u"b");
  EXPECT_FALSE(getCmdlineArgsWith(over.query(), over.read()).has_value());
  // The two reads are the pointer to the parameters and the string records; a third would have
  // fetched the characters.
  EXPECT_EQ(over.reads, 2);

  // Refused are a zero length, odd lengths, and an image path longer than the command line. The 80
  // bytes of text cover each command length here, so the refusal comes from the lengths and not
  // from a failed read.
  const struct {
    uint16_t cmdLen, imageLen;
  } refused[] = {{0, 20}, {1, 20}, {7, 20}, {20, 21}, {20, 0x8002}};
  for (const auto& c : refused) {
    FakeProcess p(std::u16string(40, u'x'), c.cmdLen, c.imageLen);
    EXPECT_FALSE(getCmdlineArgsWith(p.query(), p.read()).has_value()) << c.cmdLen << " " << c.imageLen;
  }
}

TEST(GetCmdlineArgs, FailedReadsGiveNone) {
  FakeProcess p(u"a b");
  // Both fakes return one byte less than asked for, 47 instead of 48 for the information: a
  // partial result counts as a failure.
  auto noInfo = [](uintptr_t, uintptr_t) { return std::vector<uint8_t>(47, 0); };
  EXPECT_FALSE(getCmdlineArgsWith(noInfo, p.read()).has_value());
  auto shortReads = [](uintptr_t, uintptr_t size) { return std::vector<uint8_t>(size - 1, 0); };
  EXPECT_FALSE(getCmdlineArgsWith(p.query(), shortReads).has_value());
}

TEST(SplitProcCmdline, ExactArgumentsAndRewrittenTitles) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the literals, which a plain C string would end at. They
  // matter here: they separate untouched arguments, while a rewritten title is split at its blanks
  // and ends at its first NUL, so "garbage" is dropped.
  const struct {
    std::string raw;
    std::string exe;
    Tokens out;
  } cases[] = {
      // Untouched: every argument as it was given, empty ones and blanks included.
      {"/bin/prog\0a b\0\0'q'\0\"d\"\0back\\\0"s, "/bin/prog", {"/bin/prog", "a b", "", "'q'", "\"d\"", "back\\"}},
      {"prog\0\0"s, "/bin/prog", {"prog", ""}},
      // A title over the arguments, padded with NULs, or running over the final NUL.
      {"/usr/bin/redis-server 127.0.0.1:6379\0\0\0\0"s, "/usr/bin/redis-check-rdb",
       {"/usr/bin/redis-server", "127.0.0.1:6379"}},
      {"postgres: checkpointer \0"s, "/usr/lib/postgresql/15/bin/postgres", {"postgres:", "checkpointer"}},
      {"nginx: worker process\0garbage"s, "/usr/sbin/nginx", {"nginx:", "worker", "process"}},
      // A program under a path with a blank, without arguments, is its path.
      {"/opt/my app/server\0"s, "/opt/my app/server", {"/opt/my app/server"}},
      {""s, "/bin/x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitProcCmdline(c.raw, c.exe), c.out) << c.raw;
}

}  // namespace
}  // namespace ks::provider::ps
