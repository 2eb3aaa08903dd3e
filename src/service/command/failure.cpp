#include "service/command/failure.h"

namespace ks::service::command {
namespace {

constexpr size_t kShownBytes = 200;

// The text cut at kShownBytes bytes, at the start of a UTF-8 sequence.
std::string_view Cut(std::string_view text) {
  if (text.size() <= kShownBytes) return text;
  size_t end = kShownBytes;
  while (end > kShownBytes - 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

Text Given(std::string_view text) { return {std::string(Cut(text)), core::Sprintf("%.200q", Cut(text))}; }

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
