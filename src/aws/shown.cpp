// Masking, cutting and quoting of the words of error answers.
#include "aws/shown.h"

#include "core/strconv.h"

namespace ks::aws {

namespace {

const char kMask[] = "xxxxx";

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Replaces every occurrence of what (when not empty) in text.
void MaskExact(std::string& text, const std::string& what) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + sizeof kMask - 1)) {
    text.replace(at, what.size(), kMask);
  }
}

// Replaces every maximal run of the characters that `in` accepts that `looksSecret` says could
// be a credential.
template <class In, class Looks>
void MaskRuns(std::string& text, In in, Looks looksSecret) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!in(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && in(text[end])) end++;
    std::string_view run(text.data() + i, end - i);
    if (looksSecret(run)) out += kMask;
    else out.append(run);
    i = end;
  }
  text = std::move(out);
}

std::string Masked(std::string_view text, const Credentials& creds) {
  std::string s(text);
  MaskExact(s, creds.SessionToken);
  MaskExact(s, creds.SecretAccessKey);
  MaskExact(s, creds.AccessKeyId);
  // An access key id: AKIA..., ASIA..., AROA... and the like, 20 characters as issued.
  MaskRuns(
      s, [](char c) { return IsUpper(c) || IsDigit(c); },
      [](std::string_view run) {
        return run.size() >= 16 && run[0] == 'A' && IsUpper(run[1]) && IsUpper(run[2]) && IsUpper(run[3]);
      });
  // A secret access key (40 characters) or a session token (hundreds).
  MaskRuns(
      s, [](char c) { return IsUpper(c) || IsLower(c) || IsDigit(c) || c == '+' || c == '/'; },
      [](std::string_view run) {
        bool upper = false, lower = false, digit = false;
        for (char c : run) {
          upper |= IsUpper(c);
          lower |= IsLower(c);
          digit |= IsDigit(c);
        }
        return run.size() >= 40 && upper && lower && digit;
      });
  return s;
}

}  // namespace

std::string ShownMessage(std::string_view text, const Credentials& creds) {
  std::string s = Masked(text, creds);
  if (s.size() <= kMaxShownBytes) return core::Quote(s);
  return core::Quote(std::string_view(s).substr(0, kMaxShownBytes)) + "...";
}

std::string ShownCode(std::string_view code, const Credentials& creds) {
  bool plain = code.size() <= 64;
  for (char c : code) plain = plain && (IsUpper(c) || IsLower(c) || IsDigit(c) || c == '.' || c == '_' || c == '-');
  if (plain && Masked(code, creds) == code) return std::string(code);
  return ShownMessage(code, creds);
}

}  // namespace ks::aws
