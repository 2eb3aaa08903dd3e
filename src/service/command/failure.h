// A command's failure in the two forms it is shown in: the result reported to the API holds each
// text the command was given from outside as it came (cut at 200 bytes), the log's "command
// failed:" line shows such a text quoted and cut (%.200q), so that it can neither end the line nor
// be mistaken for the text around it.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fmt.h"

namespace ks::service::command {

// A text of a command's error in both forms.
struct Text {
  std::string result;  // as the result reported to the API shows it
  std::string log;     // as the log shows it
};

// A text from outside (an argument from the API, a process's name, a path made of the API's
// directory): as it came, cut at 200 bytes (never inside a UTF-8 sequence), in the result; quoted
// and cut (%.200q) in the log.
Text Given(std::string_view text);
// Such a text whose end matters as much as its start (a path, whose file name is at its end): as it
// came when it is at most 200 bytes, else its start and its end with the bytes between them left
// out and counted ("/var/lo[...1048421 bytes...]ks-os-metrics.log"), 200 bytes at most, never cut
// inside a UTF-8 sequence; quoted (%q) in the log.
Text GivenEnds(std::string_view text);
// A list of such texts as %v writes a list: [a b] in the result, ["a" "b"] in the log.
Text Given(const std::vector<std::string>& list);

namespace detail {
template <bool Log, class T>
const auto& Form(const T& v) {
  if constexpr (std::is_same_v<T, Text>) {
    return Log ? v.log : v.result;
  } else {
    return v;
  }
}
}  // namespace detail

// The format filled once with the result forms of its Text operands and once with their log
// forms; other operands are written alike in both.
template <class... A>
Text Textf(std::string_view format, const A&... a) {
  return {core::Sprintf(format, detail::Form<false>(a)...), core::Sprintf(format, detail::Form<true>(a)...)};
}

// What a command returns: nothing (success) or its failure.
class Failure {
 public:
  Failure() = default;
  // An error whose text is the same in the result and in the log.
  Failure(core::Error err) : err_(std::move(err)) {}
  explicit Failure(Text text) : err_(core::Error::New(std::move(text.result))), log_(std::move(text.log)) {}

  explicit operator bool() const { return static_cast<bool>(err_); }
  // The result reported to the API; empty when there is no failure.
  const std::string& message() const { return err_.message(); }
  // The text the log shows.
  const std::string& shown() const { return log_.empty() ? err_.message() : log_; }

 private:
  core::Error err_;
  std::string log_;
};

// Textf's failure.
template <class... A>
Failure Failf(std::string_view format, const A&... a) {
  return Failure(Textf(format, a...));
}

}  // namespace ks::service::command
