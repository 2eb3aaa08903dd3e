// The two listings of the option set: the usage text and the JSON usage.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/flagset.h"
#include "config/mask.h"
#include "core/fmt.h"
#include "core/strconv.h"
#include "core/strings.h"

namespace ks::config {
namespace {

constexpr size_t kUsageColumn = 30;  // the width of an option's head; its usage follows a blank

size_t Runes(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// U+2028 and U+2029 end lines in some readers of JSON: written escaped, as other encoders do.
std::string EscapeLineSeparators(std::string s) {
  for (auto [raw, escaped] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, std::pair{"\xE2\x80\xA9", "\\u2029"}}) {
    for (size_t at = s.find(raw); at != std::string::npos; at = s.find(raw, at + 6)) s.replace(at, 3, escaped);
  }
  return s;
}

}  // namespace

std::string Config::UsageText(bool showAll) {
  ensureSet();
  std::string out = core::Sprintf("%s is %s\n\n", Name, Synopsis);
  for (const auto& [name, flag] : set_->All()) {
    if (!showAll && hidden(name)) continue;
    std::string head = core::Sprintf("  -%s=%q", name, flag.defValue);
    if (size_t n = Runes(head); n <= kUsageColumn) {
      head.append(kUsageColumn - n, ' ');
    } else {
      head += "\n" + std::string(kUsageColumn, ' ');
    }
    out += head + " " + flag.usage + "\n";
  }
  out += "\n";
  out += core::Sprintf("  %-29s%s\n", "Flag", "Current value");
  out += std::string(44, '-') + "\n";
  for (const auto& [name, flag] : set_->All()) {
    if (!showAll && hidden(name)) continue;
    // A password inside a URL value is masked too: the listing goes to screens and logs.
    std::string value = sensitive_.contains(name) ? "<sensitive>" : MaskURLPassword(flag.value->String());
    out += core::Sprintf("  -%-27s %q\n", name, value);
  }
  return out;
}

void Config::Usage(bool showAll) { WriteOut(UsageText(showAll)); }

std::string Config::UsageJSONText(bool showAll, bool indent) {
  ensureSet();
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (const auto& [name, flag] : set_->All()) {
    const bool isHidden = hidden(name);
    if (!showAll && isHidden) continue;
    nlohmann::ordered_json entry = {{"name", name}, {"description", flag.usage}, {"default", flag.defValue}};
    if (showAll) entry["scope"] = isHidden ? "hidden" : "public";
    options.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc = {{"name", Name}, {"version", Version.String()}};
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["options"] = std::move(options);
  std::string text = doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return EscapeLineSeparators(std::move(text)) + "\n";
}

void Config::UsageJSON(bool showAll, bool indent) { WriteOut(UsageJSONText(showAll, indent)); }

std::string Config::MarshalJSON() {
  std::string text = UsageJSONText(true, false);
  text.pop_back();
  return text;
}

}  // namespace ks::config
