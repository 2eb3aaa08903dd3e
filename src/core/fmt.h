// Go-compatible text forms: the printf-style formatter that takes this program's format strings as
// they stand, and the print forms that join values.
//
//   Sprintf("failed to send '%s' event (%s): %s", type, msg, err)
//   Sprintln(a, b)   values joined with one blank, no line end (the -ln log forms)
//   Sprint(a, b)     values concatenated, a blank between two operands when neither is a text
//   Errorf(...)      an Error with the formatted message
//
// Verbs: %s %d %v %+v %q %t %x %X %o %b %c %e %f %g %.Nf %Nd %-Ns %0Nd %% and the flags '-', '+',
// ' ', '0', '#' with width and precision, as Go's fmt has them. A verb that does not fit its
// operand, a missing operand and extra operands are written as Go writes them ("%!d(string=x)",
// "%!s(MISSING)", "%!(EXTRA string=x)").
//
// Operands (Arg): texts (std::string, std::string_view, const char*), signed and unsigned
// integers of every width, float and double, bool, char (as an integer, like Go's byte), Error
// (%v and %s print its message, an absent error as "<nil>"), std::chrono durations (the compact
// duration form of duration.h), lists of texts (%v: [a b], %q: ["a" "b"]), lists of integers,
// std::optional of these (absent as "<nil>"), and any type with a member `std::string String()
// const` (printed by it for %s and %v; types that also have `std::string GoString(bool plus)
// const` use that for %v and %+v).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace ks::core {

// One operand of a format, type-erased. Built implicitly from the operand types above.
class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kStrings, kInts, kNil, kStringer };

  Arg(const std::string& v) : kind_(Kind::kString), s_(v) {}
  Arg(std::string_view v) : kind_(Kind::kString), s_(v) {}
  Arg(const char* v) : kind_(Kind::kString), s_(v ? v : "") {}
  Arg(bool v) : kind_(Kind::kBool), u_(v) {}
  Arg(char v) : kind_(Kind::kInt), i_(static_cast<unsigned char>(v)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, char> && !std::is_same_v<I, bool>, int> = 0>
  Arg(I v) : kind_(Kind::kInt), i_(v) {}
  template <class U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>, int> = 0>
  Arg(U v) : kind_(Kind::kUint), u_(v) {}
  Arg(double v) : kind_(Kind::kFloat), f_(v) {}
  Arg(float v) : kind_(Kind::kFloat), f_(v), float32_(true) {}
  Arg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), s_(e.message()) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Arg(const std::vector<std::string>& v) : kind_(Kind::kStrings), list_(&v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  Arg(const std::vector<I>& v) : kind_(Kind::kInts) {
    for (I x : v) ints_.push_back(static_cast<long long>(x));
  }
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg::Nil()) {}
  template <class T, std::enable_if_t<std::is_same_v<decltype(std::declval<const T&>().String()), std::string>, int> = 0>
  Arg(const T& v) : kind_(Kind::kStringer) {
    s_ = v.String();
    if constexpr (requires { { v.GoString(true) } -> std::same_as<std::string>; }) {
      go_ = v.GoString(false);
      go_plus_ = v.GoString(true);
      has_go_ = true;
    }
  }

  static Arg Nil() { Arg a(""); a.kind_ = Kind::kNil; return a; }

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  long long i() const { return i_; }
  unsigned long long u() const { return u_; }
  double f() const { return f_; }
  bool float32() const { return float32_; }
  const std::vector<std::string>& strings() const { return *list_; }
  const std::vector<long long>& ints() const { return ints_; }
  bool has_go() const { return has_go_; }
  const std::string& go(bool plus) const { return plus ? go_plus_ : go_; }

 private:
  Kind kind_;
  std::string s_;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double f_ = 0;
  bool float32_ = false;
  const std::vector<std::string>* list_ = nullptr;
  std::vector<long long> ints_;
  bool has_go_ = false;
  std::string go_, go_plus_;
};

std::string FormatArgs(std::string_view format, const std::vector<Arg>& args);
// The text of FormatArgs appended to out.
void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args);
std::string PrintArgs(const std::vector<Arg>& args);
std::string PrintlnArgs(const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<Arg>{Arg(args)...});
}
// Sprintf's text appended to out (which keeps its capacity for the next use).
template <class... A>
void AppendSprintf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    AppendFormat(out, format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    AppendFormat(out, format, list);
  }
}
template <class... A>
std::string Sprint(const A&... args) {
  return PrintArgs(std::vector<Arg>{Arg(args)...});
}
// The values joined by one blank each, without Go's trailing line end.
template <class... A>
std::string Sprintln(const A&... args) {
  return PrintlnArgs(std::vector<Arg>{Arg(args)...});
}
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error::New(Sprintf(format, args...));
}

// A text from outside as errors and log lines show it: as it is when plain (at most 200 bytes of
// printable ASCII), else quoted and cut as "%.200q" writes it.
std::string Shown(std::string_view text);

}  // namespace ks::core
