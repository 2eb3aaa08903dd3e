// Option declarations: the variable an option is bound to (VarPtr), and Option / Options, the
// declarations that a package hands to Config::AddMultiple.
#pragma once

#include <map>
#include <string>
#include <type_traits>

#include "config/value.h"
#include "core/duration.h"

namespace ks::config {

// A reference to the variable an option is bound to, made implicitly from a pointer to it. The
// kinds: bool, signed and unsigned integers (their text range is the variable's width), double,
// std::string, core::Duration, an option value object (derived from Value), and an enumeration
// (as its underlying integer). Any other type is accepted here and refused when the option is
// added, with the panic "variable type not supported for option <name>". The variable must
// outlive the option set.
class VarPtr {
 public:
  enum class Kind { kUnsupported, kBool, kInt, kUint, kFloat, kString, kDuration, kValue };

  VarPtr() = default;

  template <class T>
  VarPtr(T* p) {  // NOLINT: implicit by design
    if constexpr (std::is_const_v<T>) {
      // a read-only variable cannot be bound
    } else if constexpr (std::is_same_v<T, bool>) {
      Bind(Kind::kBool, p);
    } else if constexpr (std::is_same_v<T, double>) {
      Bind(Kind::kFloat, p);
    } else if constexpr (std::is_same_v<T, std::string>) {
      Bind(Kind::kString, p);
    } else if constexpr (std::is_same_v<T, core::Duration>) {
      Bind(Kind::kDuration, p);
    } else if constexpr (std::is_base_of_v<Value, T>) {
      kind_ = Kind::kValue;
      value_ = static_cast<Value*>(p);
    } else if constexpr (std::is_enum_v<T>) {
      BindInteger<T, std::underlying_type_t<T>>(p);
    } else if constexpr (std::is_integral_v<T>) {
      BindInteger<T, T>(p);
    }
  }

  Kind kind() const { return kind_; }
  void* ptr() const { return ptr_; }
  Value* value() const { return value_; }
  // Integers: the width in bits, and the conversions through the widest integer of the sign.
  int bits() const { return bits_; }
  long long GetInt() const { return get_int_(ptr_); }
  void SetInt(long long v) const { set_int_(ptr_, v); }
  unsigned long long GetUint() const { return get_uint_(ptr_); }
  void SetUint(unsigned long long v) const { set_uint_(ptr_, v); }

 private:
  template <class T>
  void Bind(Kind kind, T* p) {
    kind_ = kind;
    ptr_ = p;
  }

  template <class T, class I>
  void BindInteger(T* p) {
    using C = std::remove_cv_t<I>;
    if constexpr (std::is_same_v<C, bool> || std::is_same_v<C, char> || std::is_same_v<C, wchar_t> ||
                  std::is_same_v<C, char8_t> || std::is_same_v<C, char16_t> || std::is_same_v<C, char32_t>) {
      return;  // characters are not numbers
    } else {
      ptr_ = p;
      bits_ = static_cast<int>(sizeof(I) * 8);
      if constexpr (std::is_signed_v<I>) {
        kind_ = Kind::kInt;
        get_int_ = [](void* q) { return static_cast<long long>(*static_cast<T*>(q)); };
        set_int_ = [](void* q, long long v) { *static_cast<T*>(q) = static_cast<T>(v); };
      } else {
        kind_ = Kind::kUint;
        get_uint_ = [](void* q) { return static_cast<unsigned long long>(*static_cast<T*>(q)); };
        set_uint_ = [](void* q, unsigned long long v) { *static_cast<T*>(q) = static_cast<T>(v); };
      }
    }
  }

  Kind kind_ = Kind::kUnsupported;
  void* ptr_ = nullptr;
  Value* value_ = nullptr;
  int bits_ = 0;
  long long (*get_int_)(void*) = nullptr;
  void (*set_int_)(void*, long long) = nullptr;
  unsigned long long (*get_uint_)(void*) = nullptr;
  void (*set_uint_)(void*, unsigned long long) = nullptr;
};

// One option declaration.
struct Option {
  std::string Usage;
  config::VarPtr VarPtr;
  bool Hidden = false;
  bool Sensitive = false;
};

// Option declarations by option name.
using Options = std::map<std::string, Option>;

}  // namespace ks::config
