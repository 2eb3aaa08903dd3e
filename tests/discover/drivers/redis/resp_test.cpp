// The bounded RESP reply reader over byte sources that hand the bytes in pieces of every size.
#include "discover/drivers/redis/resp.h"

#include <gtest/gtest.h>

namespace ks::discover::redis {
namespace {

// Feeds scripted wire bytes to a ReplyReader and compares the decoded reply, or the error text,
// with what each case expects. Source plays the connection and ReadOne reads a single reply from
// it through a new reader; tests that need several replies or the read position keep the Source
// themselves. The small builders make wire strings from the reader's own limits, so the boundary
// cases move with the constants. kEnd marks exhausted data, and the tests expect the reader to
// pass it on.
const core::Error kEnd = core::Error::Sentinel("EOF");

// Hands out `data` in pieces of at most `piece` bytes, then kEnd; counts what it handed out.
struct Source {
  std::string data;
  size_t piece;
  size_t pos = 0;
  core::Result<size_t> operator()(char* buf, size_t n) {
    if (pos == data.size()) return {0, kEnd};
    // The cap n keeps the copy inside the reader's buffer. piece must not be 0, or the source
    // would report success without ever advancing.
    const size_t k = std::min({n, piece, data.size() - pos});
    data.copy(buf, k, pos);
    pos += k;
    return {k, {}};
  }
};

// Reads just the first reply; bytes left after it go unnoticed.
core::Result<Reply> ReadOne(const std::string& data, size_t piece) {
  Source src{data, piece};
  // Captured by reference, so pos advances in src itself; src must outlive the reader.
  ReplyReader r([&src](char* b, size_t n) { return src(b, n); });
  return r.Read();
}

TEST(Resp, EncodesCommandsAsArraysOfBulkStrings) {
  EXPECT_EQ(EncodeCommand({"PING"}), "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(EncodeCommand({"ECHO", "blah"}), "*2\r\n$4\r\nECHO\r\n$4\r\nblah\r\n");
  // An empty argument still takes its header and a closing CRLF.
  EXPECT_EQ(EncodeCommand({"ECHO", ""}), "*2\r\n$4\r\nECHO\r\n$0\r\n\r\n");
}

TEST(Resp, ReadsEveryKindWhateverThePieces) {
  struct Case {
    std::string wire;
    Reply::Kind kind;
    std::string text;
    int64_t integer;
    // Tells "$-1" from "$0" and "*-1" from "*0", which otherwise give equal fields.
    bool nil;
    // Counts the outer array only: the nested case expects 2, although its inner array holds
    // another element.
    size_t elements;
  } cases[] = {
      {"+PONG\r\n", Reply::kStatus, "PONG", 0, false, 0},
      {"-NOAUTH Authentication required.\r\n", Reply::kError, "NOAUTH Authentication required.", 0, false, 0},
      {":-42\r\n", Reply::kInteger, "", -42, false, 0},
      {"$4\r\nblah\r\n", Reply::kBulk, "blah", 0, false, 0},
      {"$6\r\nb\r\nl\0h\r\n", Reply::kBulk, "b\r\nl\0h", 0, false, 0},
      {"$0\r\n\r\n", Reply::kBulk, "", 0, false, 0},
      {"$-1\r\n", Reply::kBulk, "", 0, true, 0},
      {"*2\r\n$1\r\na\r\n*1\r\n:1\r\n", Reply::kArray, "", 0, false, 2},
      {"*-1\r\n", Reply::kArray, "", 0, true, 0},
      {"*0\r\n", Reply::kArray, "", 0, false, 0},
  };
  // A plain literal converts to std::string only up to its first NUL, so this case is rebuilt with
  // explicit lengths. The index ties it to the fifth row of the table.
  cases[4].wire = std::string("$6\r\nb\r\nl\0h\r\n", 13);
  cases[4].text = std::string("b\r\nl\0h", 6);
  for (const auto& tc : cases) {
    // Single bytes split every CRLF and header, while 4096 delivers each of these replies whole.
    for (size_t piece : {size_t(1), size_t(2), size_t(4096)}) {
      auto [r, err] = ReadOne(tc.wire, piece);
      ASSERT_FALSE(err) << tc.wire << " in pieces of " << piece << ": " << err.message();
      EXPECT_EQ(r.kind, tc.kind) << tc.wire;
      EXPECT_EQ(r.text, tc.text) << tc.wire;
      EXPECT_EQ(r.integer, tc.integer) << tc.wire;
      EXPECT_EQ(r.nil, tc.nil) << tc.wire;
      EXPECT_EQ(r.elements, tc.elements) << tc.wire;
    }
  }
}

TEST(Resp, ReadsRepliesOneAfterAnother) {
  // Pieces of 3 ignore reply borders: the first is "+A\r", the second "\n$1". The reader must keep
  // the surplus bytes for the next Read.
  Source src{"+A\r\n$1\r\nB\r\n:3\r\n", 3};
  ReplyReader r([&src](char* b, size_t n) { return src(b, n); });
  EXPECT_EQ(r.Read().value.text, "A");
  EXPECT_EQ(r.Read().value.text, "B");
  EXPECT_EQ(r.Read().value.integer, 3);
  EXPECT_TRUE(r.Read().err.Is(kEnd));
}

std::string BulkHeader(size_t n) {
  std::string s = "$";
  s += std::to_string(n);
  s += "\r\n";
  return s;
}

// Nested(2) gives "*1\r\n*1\r\n:1\r\n": depth arrays around one integer.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "*1\r\n";
  return s + ":1\r\n";
}

// An array of n integer elements.
std::string Elements(size_t n) {
  std::string s = "*" + std::to_string(n) + "\r\n";
  for (size_t i = 0; i < n; ++i) s += ":1\r\n";
  return s;
}

TEST(Resp, RefusesMalformedOversizedAndCutShortReplies) {
  // Status lines of kMaxLine and kMaxLine + 1 bytes before their CRLF, and one without an end.
  const std::string longest = std::string("+").append(kMaxLine - 1, 'x').append("\r\n");
  const std::string tooLong = std::string("+").append(kMaxLine, 'x').append("\r\n");
  // Must fail on the limit; a reader that waited for the line's end would report EOF instead.
  const std::string endless = std::string("+").append(2 * kMaxLine, 'x');
  const std::string bulk(kMaxBulk, 'y');
  // Several rows isolate one bound. The 20-digit length overflows 64 bits, so it is a bad length,
  // not a long one. In the array of bulks each bulk is within kMaxBulk, so only the bound on the
  // whole reply can refuse it. The two nested halves each fit, but together with the outer array's
  // 2 elements they exceed kMaxElements.
  struct Case {
    std::string name, wire, err;  // err "" reads fine
  } cases[] = {
      {"longest line", longest, ""},
      {"line one byte too long", tooLong, "redis: line too long"},
      {"endless line", endless, "redis: line too long"},
      {"largest bulk", BulkHeader(kMaxBulk) + bulk + "\r\n", ""},
      {"bulk one byte too long", BulkHeader(kMaxBulk + 1), "redis: bulk reply too long"},
      {"bulk of a huge length", "$99999999999999999999\r\n", "redis: bad bulk length"},
      {"bulk longer than said", "$4\r\nblahX\r\n", "redis: bulk reply without CRLF"},
      {"bulk cut short", "$4\r\nbl", "EOF"},
      {"nothing", "", "EOF"},
      {"line cut short", "+PON", "EOF"},
      {"line ending in LF alone", "+PONG\n", "redis: line without CRLF"},
      {"negative bulk length", "$-2\r\n", "redis: bad bulk length"},
      {"bad integer", ":4x\r\n", "redis: bad integer reply"},
      {"unknown type", "?x\r\n", "redis: unknown reply type"},
      {"empty line", "\r\n", "redis: empty line"},
      {"array of a huge count", "*100000000\r\n", "redis: reply too long"},
      {"arrays nested deepest allowed", Nested(kMaxDepth - 1), ""},
      {"arrays nested too deep", Nested(kMaxDepth), "redis: arrays nested too deep"},
      {"array of bulks beyond the reply's bound",
       "*3\r\n" + BulkHeader(kMaxBulk) + bulk + "\r\n" + BulkHeader(kMaxBulk) + bulk + "\r\n$1\r\na\r\n",
       "redis: reply too long"},
      {"array cut short", "*2\r\n:1\r\n", "EOF"},
      {"most elements allowed", Elements(kMaxElements), ""},
      {"one element too many", Elements(kMaxElements + 1), "redis: reply has too many elements"},
      {"too many elements in nested arrays", "*2\r\n" + Elements(kMaxElements / 2) + Elements(kMaxElements / 2),
       "redis: reply has too many elements"},
  };
  for (const auto& tc : cases) {
    auto [r, err] = ReadOne(tc.wire, 1000);
    // Rows with an empty err rely on a successful read having an empty message.
    EXPECT_EQ(err.message(), tc.err) << tc.name;
  }
}

// An oversized bulk is refused on its header: nothing after it is read.
TEST(Resp, OversizedBulkIsRefusedBeforeItsBytesAreRead) {
  Source src{BulkHeader(kMaxBulk + 1) + std::string(kMaxBulk + 3, 'z'), 64};
  ReplyReader r([&src](char* b, size_t n) { return src(b, n); });
  EXPECT_EQ(r.Read().err.message(), "redis: bulk reply too long");
  // The header fits in the first piece of 64, which also carries some payload, so the bound is one
  // piece rather than the header's length.
  EXPECT_LE(src.pos, 64u);
}

}  // namespace
}  // namespace ks::discover::redis
