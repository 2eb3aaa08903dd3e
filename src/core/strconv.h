// Go-compatible conversions between values and texts: integers, floats, booleans and quoting.
// Parse errors carry Go's texts, for example
//   strconv.ParseInt: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
// so that error messages built from them read as the service expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ks::core {

std::string FormatInt(long long v, int base = 10);
std::string FormatUint(unsigned long long v, int base = 10);

// The shortest text that parses back to the same value, in Go's 'g' form with precision -1
// (strconv.FormatFloat(v, 'g', -1, bits)): 1, 0.5, 1e+06, 1.5e-07, NaN, +Inf, -Inf.
std::string FormatFloat(double v, int bits = 64);

// Go's strconv.FormatFloat for the other forms: fmt 'f', 'e', 'g' with a precision (-1: shortest).
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

// "true" or "false".
std::string FormatBool(bool v);

// base 0 takes the prefix (0x, 0o, 0b, 0) as Go does; bits limits the range (8, 16, 32, 64).
Result<long long> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<unsigned long long> ParseUint(std::string_view s, int base = 10, int bits = 64);
Result<double> ParseFloat(std::string_view s, int bits = 64);

// The twelve forms: 1 t T TRUE true True, 0 f F FALSE false False; anything else fails with
// `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// The text in double quotes, with quotes, backslashes and control characters escaped as Go's
// strconv.Quote does (\a \b \f \n \r \t \v, \xNN for other bytes below 0x20 and for invalid UTF-8,
// \u00NN / \U for non-printable runes; printable non-ASCII runes stay as they are).
std::string Quote(std::string_view s);

// As Quote, with every non-ASCII rune escaped (strconv.QuoteToASCII).
std::string QuoteToASCII(std::string_view s);

// The rune in single quotes, escaped as Quote escapes (strconv.QuoteRune, QuoteRuneToASCII); a
// value that is not a valid rune is written as U+FFFD.
std::string QuoteRune(int32_t r);
std::string QuoteRuneToASCII(int32_t r);

// How much of a text EscapeUnprintable took and how many bytes it wrote.
struct Escaped {
  size_t taken;
  size_t written;
};

// The front of s as Quote writes it between its quotes, except that quotes and backslashes stand
// for themselves: each rune that is not printable (C0 and C1 controls, DEL, U+2028, U+2029, ...)
// as its escape (\n, \t, \x1b, \u009b, \u2028) and each byte that is not part of valid UTF-8 as
// \xNN, so that the text holds no control character and is valid UTF-8 (and, its backslashes left
// as they are, is not read back). Written to out while it fits in room bytes: a rune or an escape
// goes wholly or not at all.
Escaped EscapeUnprintable(char* out, size_t room, std::string_view s);

// Whether the text may stand in back quotes unchanged: valid UTF-8 without control characters
// other than tab, without a back quote and without U+FEFF (strconv.CanBackquote).
bool CanBackquote(std::string_view s);

// Undoes Quote (and accepts back-quoted texts); fails with "invalid syntax".
Result<std::string> Unquote(std::string_view s);

}  // namespace ks::core
