/*
 * Turns the command line of a process into a list of arguments, from two kinds of source. On the
 * Windows side, getCmdlineArgsWith follows a chain of addresses through the process's memory,
 * using the two callbacks it is given, and passes the decoded text to the quote-aware splitter. On
 * the Linux side, splitProcCmdline cuts at the NULs and turns to the same splitter only for a
 * single text with a blank. No state is kept between calls.
 */
#include "provider/ps/cmdline.h"

#include <cstring>

#include "core/strings.h"
#include "w32/utf16.h"

namespace ks::provider::ps {

// A quote may open in the middle of a token, and closing it does not end the token: a"b c"d gives
// the one token ab cd. For the same reason a pair of quotes with nothing inside yields an empty
// token.
std::vector<std::string> splitBySpaceOptionalQuotes(std::string_view text) {
  enum class State { kBetween, kInToken, kInQuotes };
  std::vector<std::string> out;
  std::string token;
  char quote = 0;
  State state = State::kBetween;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool isQuote = c == '"' || c == '\'';
    const bool isBlank = c == ' ' || c == '\t';
    switch (state) {
      case State::kBetween:
        if (isBlank) break;
        token.clear();
        if (isQuote) {
          quote = c;
          state = State::kInQuotes;
          break;
        }
        state = State::kInToken;
        if (c != '\\') {
          token += c;
          break;
        }
        // A leading backslash needs the same look at the next character as one further on, so it
        // is handled by the code for the inside of a token.
        [[fallthrough]];
      case State::kInToken:
        if (isQuote) {
          quote = c;
          state = State::kInQuotes;
        } else if (isBlank) {
          out.push_back(std::move(token));
          token.clear();
          state = State::kBetween;
        } else if (c == '\\') {
          if (i + 1 >= text.size() || text[i + 1] != '"') token += c;
        } else {
          token += c;
        }
        break;
      case State::kInQuotes:
        if (c == quote) {
          state = State::kInToken;
        } else if (c == '\\') {
          // Inside double quotes the quote after a dropped backslash still closes the part; inside
          // single quotes it is kept as text.
          if (i + 1 >= text.size() || text[i + 1] != '"') token += c;
        } else {
          token += c;
        }
        break;
    }
  }
  if (state == State::kInToken) out.push_back(std::move(token));
  return out;
}

namespace {

constexpr uintptr_t kProcessBasicInformation = 0;
constexpr uintptr_t kBasicInformationBytes = 48;
constexpr uintptr_t kPebOffset = 8;
constexpr uintptr_t kParametersOffset = 32;
constexpr uintptr_t kImagePathOffset = 96;
constexpr uintptr_t kStringsBytes = 32;

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::optional<std::vector<std::string>> getCmdlineArgsWith(const QueryInformationFn& query, const ReadMemoryFn& read) {
  const std::vector<uint8_t> info = query(kProcessBasicInformation, kBasicInformationBytes);
  if (info.size() != kBasicInformationBytes) return std::nullopt;
  const uint64_t peb = le64(info.data() + kPebOffset);

  const std::vector<uint8_t> params = read(static_cast<uintptr_t>(peb + kParametersOffset), 8);
  if (params.size() != 8) return std::nullopt;
  const uint64_t parameters = le64(params.data());

  // Two string descriptors of 16 bytes each, the image path's and then the command line's. Each
  // begins with its length in bytes; the command line's address is at 24.
  const std::vector<uint8_t> strings = read(static_cast<uintptr_t>(parameters + kImagePathOffset), kStringsBytes);
  if (strings.size() != kStringsBytes) return std::nullopt;
  const uint16_t imageLen = le16(strings.data());
  const uint16_t cmdLen = le16(strings.data() + 16);
  // These lengths come from another process's memory, so they are checked before cmdLen sets the
  // size of a read. The image path itself is not read; its length only helps to tell whether the
  // block is plausible.
  if (cmdLen < 2 || cmdLen % 2 != 0 || imageLen % 2 != 0 || cmdLen > kMaxCmdlineBytes || imageLen > kMaxCmdlineBytes) {
    return std::nullopt;
  }
  const std::vector<uint8_t> units = read(static_cast<uintptr_t>(le64(strings.data() + 24)), cmdLen);
  if (units.size() != cmdLen) return std::nullopt;

  std::u16string wide(cmdLen / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(le16(units.data() + 2 * i));
  const std::string text(core::TrimSpace(w32::Utf16ToUtf8(wide.data(), wide.size())));

  std::vector<std::string> tokens = splitBySpaceOptionalQuotes(text);
  if (tokens.empty()) return std::nullopt;
  tokens.erase(tokens.begin());
  return tokens;
}

std::vector<std::string> splitProcCmdline(std::string_view raw, std::string_view exe) {
  if (raw.empty()) return {};
  std::vector<std::string> args;
  if (raw.back() != '\0') {
    // The title ran over the final NUL: the kernel gave the text up to the first NUL after it.
    args.emplace_back(raw.substr(0, raw.find('\0')));
  } else {
    args = core::Split(raw.substr(0, raw.size() - 1), std::string_view("\0", 1));
  }
  // A rewritten title: one text with a blank, then at most the NULs that pad the old arguments.
  for (size_t i = 1; i < args.size(); ++i) {
    // Text after the first element proves a real argument list, returned uncut: sh, -c and "ls x"
    // stay three arguments despite the blank.
    if (!args[i].empty()) return args;
  }
  if (args[0].find(' ') == std::string::npos || args[0] == exe) return args;
  return splitBySpaceOptionalQuotes(args[0]);
}

}  // namespace ks::provider::ps
