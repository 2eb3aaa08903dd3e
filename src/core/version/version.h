// Release numbers: three decimal numbers of 0 to 9999 joined by dots, in normalised form
// ("1.02.003" is 1.2.3; "+1.0.0" is 1.0.0).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ks::version {

class Version {
 public:
  // The text of the release number, "" for a value never set.
  const std::string& String() const { return text_; }
  // Parses like New and replaces the value on success; on an error the value stays as it was.
  core::Error Set(std::string_view text);

 private:
  friend core::Result<Version> New(std::string_view text);
  std::string text_;
};

// The normalised release number of text; the error "invalid version string '<text>'" unless the
// text is exactly three parts separated by ".", each a base-10 integer of at most 32 bits (with
// an optional sign) from 0 to 9999.
core::Result<Version> New(std::string_view text);

// The three numbers of text, or the error of New.
core::Result<std::array<int, 3>> toArr(std::string_view text);

}  // namespace ks::version
