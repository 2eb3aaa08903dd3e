// Option value objects: the interface an option's own value type implements, and the library's
// value types StringChoose (one text out of a fixed set), StringSlice (a comma-separated list) and
// Version (the program's version text).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/error.h"

namespace ks::config {

// The value of an option that is not one of the plain kinds. Set takes the option's text and
// fails without changing the value when it rejects the text; String gives the current text.
class Value {
 public:
  virtual ~Value() = default;
  virtual core::Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
};

// One text out of a fixed set. Set refuses any other text with "value not allowed" (compared
// exactly, so "ON" is not "on") and keeps the current choice.
class StringChoose : public Value {
 public:
  StringChoose() = default;
  StringChoose(std::string def, const std::vector<std::string>& alternatives);

  core::Error Set(const std::string& text) override;
  std::string String() const override { return choice_; }

 private:
  std::set<std::string> allowed_;
  std::string choice_;
};

// The allowed set is the default and the alternatives; the choice is the default.
StringChoose NewStringChoose(std::string def, const std::vector<std::string>& alternatives = {});

// A list of texts, empty at first. Set splits at every "," and drops empty parts (blanks are kept
// as they are); when no part remains it stores the empty list and fails with "empty list".
// String joins the parts with ",".
class StringSlice : public Value, public std::vector<std::string> {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> parts) : std::vector<std::string>(std::move(parts)) {}

  core::Error Set(const std::string& text) override;
  std::string String() const override;
};

// The program's version text; its value text is the text itself.
class Version {
 public:
  Version() = default;
  Version(std::string text) : text_(std::move(text)) {}
  Version(const char* text) : text_(text) {}
  std::string String() const { return text_; }

 private:
  std::string text_;
};

}  // namespace ks::config
