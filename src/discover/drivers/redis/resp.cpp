/*
 * Encodes Redis commands and parses replies from a byte source under fixed limits. Read resets the
 * per-reply counters and calls ReadValue, which recurses for arrays and takes its bytes through
 * ReadLine and Fill. Fill only appends to buf_, while pos_ marks the first unread byte; Take
 * charges wire bytes against the reply's limit. Bytes past the current reply stay buffered for the
 * next Read.
 */
#include "discover/drivers/redis/resp.h"

#include <charconv>

namespace ks::discover::redis {

namespace {

core::Error Protocol(const std::string& what) { return core::Error::New("redis: " + what); }

// A decimal signed number filling the whole text.
bool ParseInt(const std::string& text, int64_t* out) {
  // The whole text must be used up, so "12x" fails; so do a leading plus sign and a number outside
  // int64_t, both of which from_chars refuses.
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && p == end;
}

}  // namespace

std::string EncodeCommand(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

core::Result<Reply> ReplyReader::Read() {
  // Drop what earlier replies used, so the buffer holds at most the current reply's bytes.
  buf_.erase(0, pos_);
  pos_ = 0;
  used_ = 0;
  elements_ = 0;
  Reply r;
  if (core::Error err = ReadValue(r, 0)) return {{}, err};
  return {std::move(r), {}};
}

// Makes at least want unread bytes available from pos_ on. A read may bring more than was asked
// for, and the surplus serves later calls.
core::Error ReplyReader::Fill(size_t want) {
  constexpr size_t kChunk = 4096;
  while (buf_.size() - pos_ < want) {
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto got = source_(buf_.data() + old, kChunk);
    const size_t n = got.err ? 0 : std::min(got.value, kChunk);
    // Cuts the chunk back to the bytes really received, also on error, so that no filler is ever
    // parsed as data.
    buf_.resize(old + n);
    if (got.err) return got.err;
    if (n == 0) return Protocol("read returned no data");
  }
  return {};
}

// Called before bytes are consumed, so used_ stays within kMaxReply on success and the later
// subtraction from kMaxReply cannot wrap.
core::Error ReplyReader::Take(size_t n) {
  used_ += n;
  if (used_ > kMaxReply) return Protocol("reply too long");
  return {};
}

core::Error ReplyReader::ReadLine(std::string& line) {
  // Remembers how far the search has gone, so a line arriving in small pieces is not scanned again
  // from its start.
  size_t searched = pos_;
  for (;;) {
    const size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      // The test for nl == pos_ comes first: without it, nl - 1 could point before the line or
      // before the buffer.
      if (nl == pos_ || buf_[nl - 1] != '\r') return Protocol("line without CRLF");
      const size_t len = nl - 1 - pos_;
      if (len > kMaxLine) return Protocol("line too long");
      if (core::Error err = Take(len + 2)) return err;
      line.assign(buf_, pos_, len);
      pos_ = nl + 1;
      return {};
    }
    // Allow for the CR of a line of the largest length.
    if (buf_.size() - pos_ > kMaxLine + 1) return Protocol("line too long");
    searched = buf_.size();
    // Asking for one byte more than is buffered forces a new read.
    if (core::Error err = Fill(buf_.size() - pos_ + 1)) return err;
  }
}

// Parses one value, with depth 0 for the reply itself. For "*2\r\n$3\r\nfoo\r\n:7\r\n" the lines
// and the bulk body charge 4 + 4 + 5 + 4 = 17 bytes, and two elements are counted.
core::Error ReplyReader::ReadValue(Reply& out, int depth) {
  std::string line;
  if (core::Error err = ReadLine(line)) return err;
  if (line.empty()) return Protocol("empty line");
  const char kind = line[0];
  const std::string rest = line.substr(1);
  switch (kind) {
    case Reply::kStatus:
    case Reply::kError:
      out.kind = static_cast<Reply::Kind>(kind);
      out.text = rest;
      return {};
    case Reply::kInteger:
      out.kind = Reply::kInteger;
      if (!ParseInt(rest, &out.integer)) return Protocol("bad integer reply");
      return {};
    case Reply::kBulk: {
      out.kind = Reply::kBulk;
      int64_t n = 0;
      if (!ParseInt(rest, &n) || n < -1) return Protocol("bad bulk length");
      if (n == -1) {
        out.nil = true;
        return {};
      }
      // The length is checked before Take and Fill, so an oversized claim is refused without
      // buffering its body.
      if (static_cast<uint64_t>(n) > kMaxBulk) return Protocol("bulk reply too long");
      const size_t len = static_cast<size_t>(n);
      if (core::Error err = Take(len + 2)) return err;
      if (core::Error err = Fill(len + 2)) return err;
      if (buf_[pos_ + len] != '\r' || buf_[pos_ + len + 1] != '\n') return Protocol("bulk reply without CRLF");
      out.text.assign(buf_, pos_, len);
      pos_ += len + 2;
      return {};
    }
    case Reply::kArray: {
      out.kind = Reply::kArray;
      int64_t n = 0;
      if (!ParseInt(rest, &n) || n < -1) return Protocol("bad array length");
      if (n == -1) {
        out.nil = true;
        return {};
      }
      // With kMaxDepth 8, a non-nil array at depth 7 is refused, so depth 7 can hold only simple
      // values and nil arrays.
      if (depth + 1 >= kMaxDepth) return Protocol("arrays nested too deep");
      // Every element takes at least 3 bytes ("+\r\n"): a count beyond what the reply may still
      // take is refused before any element is read.
      if (static_cast<uint64_t>(n) > (kMaxReply - used_) / 3) return Protocol("reply too long");
      // The count is shared by all levels: after an outer array of 1000, an inner one of 25
      // exceeds the 24 left. The subtraction cannot wrap, because elements_ grows only after this
      // check.
      if (static_cast<uint64_t>(n) > kMaxElements - elements_) return Protocol("reply has too many elements");
      elements_ += static_cast<size_t>(n);
      out.elements = static_cast<size_t>(n);
      Reply element;  // read, checked and dropped
      for (int64_t i = 0; i < n; ++i) {
        element = Reply{};
        if (core::Error err = ReadValue(element, depth + 1)) return err;
      }
      return {};
    }
    default:
      return Protocol("unknown reply type");
  }
}

}  // namespace ks::discover::redis
