#include "service/command/failure.h"

namespace ks::service::command {
namespace {

constexpr size_t kShownBytes = 200;
// GivenEnds' parts: the start, the end, and room for the mark between them ("[...N bytes...]"
// with N of up to 20 digits), kShownBytes in all.
constexpr size_t kEndBytes = 100;
constexpr size_t kMarkBytes = 34;
constexpr size_t kStartBytes = kShownBytes - kEndBytes - kMarkBytes;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The text cut at n bytes, at the start of a UTF-8 sequence.
std::string_view Cut(std::string_view text, size_t n = kShownBytes) {
  if (text.size() <= n) return text;
  size_t end = n;
  while (end + 3 > n && end > 0 && continuation(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace

Text Given(std::string_view text) { return {std::string(Cut(text)), core::Sprintf("%.200q", Cut(text))}; }

Text GivenEnds(std::string_view text) {
  if (text.size() <= kShownBytes) return Given(text);
  const std::string_view start = Cut(text, kStartBytes);
  size_t from = text.size() - kEndBytes;
  for (int i = 0; i < 3 && continuation(text[from]); ++i) ++from;
  const std::string shown =
      core::Sprintf("%s[...%d bytes...]%s", start, from - start.size(), text.substr(from));
  return {shown, core::Sprintf("%q", shown)};
}

Text Given(const std::vector<std::string>& list) {
  Text t{"[", "["};
  for (size_t i = 0; i < list.size(); ++i) {
    const Text one = Given(list[i]);
    const char* blank = i == 0 ? "" : " ";
    t.result += blank + one.result;
    t.log += blank + one.log;
  }
  t.result += "]";
  t.log += "]";
  return t;
}

}  // namespace ks::service::command
