/*
 * Turns option text into a choice checked against a fixed set, or into a list rebuilt from its
 * comma-separated parts.
 */
#include "config/value.h"

#include "core/strings.h"

namespace ks::config {

StringChoose::StringChoose(std::string def, const std::vector<std::string>& alternatives)
    : allowed_(alternatives.begin(), alternatives.end()), choice_(std::move(def)) {
  // Inserts choice_ because def has been moved from by now.
  allowed_.insert(choice_);
}

StringChoose NewStringChoose(std::string def, const std::vector<std::string>& alternatives) {
  return StringChoose(std::move(def), alternatives);
}

core::Error StringChoose::Set(const std::string& text) {
  if (!allowed_.contains(text)) return core::Error::New("value not allowed");
  choice_ = text;
  return {};
}

core::Error StringSlice::Set(const std::string& text) {
  // Old parts go first, so "a,,b" leaves a and b, while "," fails with the list already emptied.
  clear();
  for (auto& part : core::Split(text, ",")) {
    if (!part.empty()) push_back(std::move(part));
  }
  if (empty()) return core::Error::New("empty list");
  return {};
}

std::string StringSlice::String() const { return core::Join(*this, ","); }

}  // namespace ks::config
