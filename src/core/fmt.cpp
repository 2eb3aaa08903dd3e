// Go's fmt: the printf verbs, flags, width and precision with Go's layout, and the print forms.
#include "core/fmt.h"

#include <algorithm>
#include <span>

#include "core/duration.h"
#include "core/strconv.h"
#include "core/utf8.h"

namespace ks::core {
namespace {

// Index 16 holds the letter of the hex prefix, so one table gives both the digits and "0x" or "0X"
// in matching case.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// The length of the UTF-8 sequence starting s (1 for an invalid byte), as Go's decoder steps.
size_t RuneLen(std::string_view s) { return utf8::DecodeRune(s).second; }

// Widths are measured with this, so a two-byte character such as "é" fills one column and an
// invalid byte also counts as one.
int RuneCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); i += RuneLen(s.substr(i))) n++;
  return n;
}

// A negative integer arrives here as a huge unsigned value and so becomes U+FFFD; the test must
// come before the cast to int64_t, which would make it negative again.
void AppendCodePoint(std::string& out, uint64_t u) { utf8::AppendRune(out, u > 0x10FFFF ? utf8::kRuneError : int64_t(u)); }

// The parsed state of one directive, reset before the next one is read. A width or precision that
// is absent is left at 0, so the present fields are what tells "%.0f" from "%f".
struct Flags {
  bool wid_present = false, prec_present = false;
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // %+v and %#v: set at the top level in place of plus and sharp.
  bool plus_v = false, sharp_v = false;
  int wid = 0, prec = 0;
};

// Nil and stringer arguments get the empty name; both callers handle these two kinds without
// asking for it.
const char* TypeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kString: return "string";
    case Arg::Kind::kInt: return "int";
    case Arg::Kind::kUint: return "uint";
    case Arg::Kind::kFloat: return a.float32() ? "float32" : "float64";
    case Arg::Kind::kBool: return "bool";
    case Arg::Kind::kError: return "*errors.errorString";
    case Arg::Kind::kDuration: return "time.Duration";
    case Arg::Kind::kStrings: return "[]string";
    case Arg::Kind::kInts: return "[]int";
    default: return "";
  }
}

// The verbs for which Go calls Error() and String() instead of printing the value itself.
bool MethodVerb(char32_t verb) { return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q'; }

// Appends to buf under the flags in f, which the caller sets before PrintArg. PrintArg chooses by
// the argument's kind, the Print and Fmt methods by the verb, and Pad or PadNoZero applies the
// width last. A verb that does not suit the kind ends in BadVerb, which calls PrintArg again with
// 'v'.
class Printer {
 public:
  std::string buf;
  Flags f;

  void PrintArg(const Arg& a, char32_t verb);

 private:
  bool erroring_ = false;  // inside a bad-verb text: methods are not called

  void WritePadding(int n) {
    if (n <= 0) return;
    // The zero flag holds for strings too: "%05s" with "ab" gives "000ab".
    buf.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f.wid_present || f.wid == 0) {
      buf += s;
      return;
    }
    int width = f.wid - RuneCount(s);
    if (!f.minus) {
      WritePadding(width);
      buf += s;
    } else {
      buf += s;
      WritePadding(width);
    }
  }
  // For text that must not get zeros from the padding: integers already carry theirs as digits,
  // and infinities, NaN and characters take none. The flag is restored because list elements share
  // f.
  void PadNoZero(std::string_view s) {
    bool old = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = old;
  }
  void WriteVerb(char32_t verb) { AppendCodePoint(buf, verb); }

  void BadVerb(char32_t verb, const Arg& a) {
    // Stops PrintArg from going through the method forms while the value is shown. Width and flags
    // still apply to that value: "%d" with "hi" gives "%!d(string=hi)", and "%5d" pads the "hi"
    // inside the brackets.
    erroring_ = true;
    buf += "%!";
    WriteVerb(verb);
    buf += '(';
    if (a.kind() == Arg::Kind::kNil) {
      buf += "<nil>";
    } else if (a.kind() == Arg::Kind::kStringer) {
      PrintArg(a, 'v');
    } else {
      buf += TypeName(a);
      buf += '=';
      PrintArg(a, 'v');
    }
    buf += ')';
    erroring_ = false;
  }

  std::string_view Truncate(std::string_view s) const {
    if (!f.prec_present) return s;
    // Precision counts runes, so no character is split: "%.2s" of "añb" stops at byte 3 and gives
    // "añ".
    int n = f.prec;
    for (size_t i = 0; i < s.size(); i += RuneLen(s.substr(i))) {
      if (--n < 0) return s.substr(0, i);
    }
    return s;
  }

  void FmtQ(std::string_view s) {
    // Cut before quoting, so the precision counts the runes of the text and the closing quote is
    // kept.
    s = Truncate(s);
    if (f.sharp && CanBackquote(s)) {
      Pad("`" + std::string(s) + "`");
      return;
    }
    Pad(f.plus ? QuoteToASCII(s) : Quote(s));
  }

  void FmtSx(std::string_view s, const char* digits) {
    // Here precision counts bytes, unlike in Truncate. The final width is worked out first because
    // the digits go straight into buf: "% #x" of "hi" needs 2 * 2 = 4, doubled to 8 for the
    // prefixes, plus 1 blank, which is the 9 of "0x68 0x69".
    int length = static_cast<int>(s.size());
    if (f.prec_present && f.prec < length) length = f.prec;
    int width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      // An empty text still fills the asked width.
      if (f.wid_present) WritePadding(f.wid);
      return;
    }
    if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
    if (f.sharp) {
      buf += '0';
      buf += digits[16];
    }
    for (int i = 0; i < length; i++) {
      if (f.space && i > 0) {
        buf += ' ';
        if (f.sharp) {
          buf += '0';
          buf += digits[16];
        }
      }
      unsigned char c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
      buf += digits[c >> 4];
      buf += digits[c & 0xF];
    }
    if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
  }

  void FmtString(std::string_view s, char32_t verb, const Arg& a) {
    switch (verb) {
      case 'v':
        if (f.sharp_v) {
          FmtQ(s);
        } else {
          Pad(Truncate(s));
        }
        return;
      case 's': Pad(Truncate(s)); return;
      case 'x': FmtSx(s, kLowerDigits); return;
      case 'X': FmtSx(s, kUpperDigits); return;
      case 'q': FmtQ(s); return;
      default: BadVerb(verb, a); return;
    }
  }

  // Collects the digits from the lowest up, then zeros, prefix and sign, and turns the whole
  // around at the end; t.back() is therefore the leading character.
  void FmtInteger(uint64_t u, int base, bool is_signed, const char* digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Negating as unsigned also works for the lowest int64_t, whose magnitude 2^63 has no signed
    // form.
    if (negative) u = 0 - u;
    // Two ways to ask for leading zeros, %.3d and %03d; with both, the zero flag is ignored.
    int prec = 0;
    if (f.prec_present) {
      prec = f.prec;
      if (prec == 0 && u == 0) {
        // Precision 0 and value 0 print nothing but the padding.
        bool old = f.zero;
        f.zero = false;
        WritePadding(f.wid);
        f.zero = old;
        return;
      }
    } else if (f.zero && f.wid_present) {
      prec = f.wid;
      // "%05d" with -42 lowers prec from 5 to 4, which gives "0042" and with the sign "-0042",
      // five characters in all.
      if (negative || f.plus || f.space) prec--;  // room for the sign
    }
    std::string t;
    // The body runs once even for 0, which must print one digit.
    do {
      t += digits[u % static_cast<unsigned>(base)];
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(t.size()) < prec) t += '0';
    // The prefix is not counted in prec: "%#06x" of 255 makes six digits first and gives
    // "0x0000ff".
    if (f.sharp) {
      if (base == 2) {
        t += "b0";
      } else if (base == 8) {
        // Octal needs a leading zero only when there is none yet: 8 gives "010", but 0 stays "0".
        if (t.back() != '0') t += '0';
      } else if (base == 16) {
        t += digits[16];
        t += '0';
      }
    }
    if (negative) {
      t += '-';
    } else if (f.plus) {
      t += '+';
    } else if (f.space) {
      t += ' ';
    }
    std::string s(t.rbegin(), t.rend());
    PadNoZero(s);
  }

  void FmtC(uint64_t u) {
    std::string s;
    AppendCodePoint(s, u);
    PadNoZero(s);
  }

  void FmtQc(uint64_t u) {
    int32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<int32_t>(u);
    PadNoZero(f.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
  }

  void PrintInteger(uint64_t v, bool is_signed, char32_t verb, const Arg& a) {
    switch (verb) {
      case 'v':
        if (f.sharp_v && !is_signed) {
          // formatInto has moved the sharp flag of "%#v" to sharp_v, so it is set again just for
          // this call to get the prefix: an unsigned 255 prints as "0xff".
          bool old = f.sharp;
          f.sharp = true;
          FmtInteger(v, 16, false, kLowerDigits);
          f.sharp = old;
        } else {
          FmtInteger(v, 10, is_signed, kLowerDigits);
        }
        return;
      case 'd': FmtInteger(v, 10, is_signed, kLowerDigits); return;
      case 'b': FmtInteger(v, 2, is_signed, kLowerDigits); return;
      case 'o': FmtInteger(v, 8, is_signed, kLowerDigits); return;
      case 'x': FmtInteger(v, 16, is_signed, kLowerDigits); return;
      case 'X': FmtInteger(v, 16, is_signed, kUpperDigits); return;
      case 'c': FmtC(v); return;
      case 'q': FmtQc(v); return;
      default: BadVerb(verb, a); return;
    }
  }

  void FmtFloat(double v, int size, char verb, int prec) {
    // Ensures that num[0] is a sign, a second one being dropped. The code below relies on it:
    // num[1] is then the first digit, or the "I" or "N" of a special value.
    std::string num = "+" + FormatFloat(v, verb, prec, size);
    if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
    // The space flag gives a blank in place of the plus sign unless plus is asked for.
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      // Infinities and NaN are not padded with zeros, and NaN has no sign unless asked for.
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      PadNoZero(num);
      return;
    }
    // The sharp flag forces a decimal point and, for %g, keeps trailing zeros.
    if (f.sharp && verb != 'b') {
      int digits = 0;
      // digits is how many zeros are still owed; each digit from the first nonzero one on takes
      // one away. "%#g" of 1.5 starts at 6, counts the 1 and the 5, and adds four zeros:
      // "1.50000". The other verbs start at 0 and gain at most a point.
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
      std::string tail;
      bool has_point = false, saw_nonzero = false;
      for (size_t i = 1; i < num.size(); i++) {
        char c = num[i];
        if (c == '.') {
          has_point = true;
          continue;
        }
        // The exponent is set aside so that the point and zeros go before it: "1e+06" becomes
        // "1.00000e+06". With the hex verbs an "e" is a digit, and only "p" starts the exponent.
        if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail = num.substr(i);
          num.resize(i);
          break;
        }
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) digits--;
      }
      if (!has_point) {
        if (num.size() == 2 && num[1] == '0') digits--;  // a lone zero counts once
        num += '.';
      }
      for (; digits > 0; digits--) num += '0';
      num += tail;
    }
    if (f.plus || num[0] != '+') {
      // With zero padding the sign goes before the zeros.
      if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
        // "%06.1f" with -1.5 writes "-", then two zeros, then "1.5"; Pad would put the zeros
        // before the sign.
        buf += num[0];
        WritePadding(f.wid - static_cast<int>(num.size()));
        buf.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    // The plus was only added for the steps above and is dropped when not asked for.
    Pad(std::string_view(num).substr(1));
  }

  void PrintFloat(double v, int size, char32_t verb, const Arg& a) {
    switch (verb) {
      case 'v': FmtFloat(v, size, 'g', -1); return;
      case 'b': case 'g': case 'G': case 'x': case 'X':
        // Precision -1 asks FormatFloat for the shortest text that reads back as the same value,
        // so size must be right: a float32 needs fewer digits than a float64.
        FmtFloat(v, size, static_cast<char>(verb), f.prec_present ? f.prec : -1);
        return;
      case 'f': case 'e': case 'E': case 'F':
        FmtFloat(v, size, verb == 'F' ? 'f' : static_cast<char>(verb), f.prec_present ? f.prec : 6);
        return;
      default: BadVerb(verb, a); return;
    }
  }
};

void Printer::PrintArg(const Arg& a, char32_t verb) {
  switch (a.kind()) {
    case Arg::Kind::kNil:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb, a);
      }
      return;
    case Arg::Kind::kString:
      FmtString(a.str(), verb, a);
      return;
    case Arg::Kind::kInt:
      PrintInteger(static_cast<uint64_t>(a.i()), true, verb, a);
      return;
    case Arg::Kind::kUint:
      PrintInteger(a.u(), false, verb, a);
      return;
    case Arg::Kind::kFloat:
      PrintFloat(a.f(), a.float32() ? 32 : 64, verb, a);
      return;
    case Arg::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(a.u() ? "true" : "false");
      } else {
        BadVerb(verb, a);
      }
      return;
    case Arg::Kind::kError:
      if (!erroring_ && MethodVerb(verb)) {
        FmtString(a.str(), verb, Arg(a.str()));
      } else {
        // The value itself, as Go shows an errors.New error: a pointer to a struct of one text.
        buf += "&{";
        // Wrapped as a string argument, so a wrong verb is reported for the text inside the
        // braces: "%d" with an error "x" gives "&{%!d(string=x)}".
        FmtString(a.str(), verb, Arg(a.str()));
        buf += '}';
      }
      return;
    case Arg::Kind::kDuration:
      if (!erroring_ && MethodVerb(verb)) {
        // The hex verbs also work on the text here, not on the number; "%d" takes the other branch
        // and prints the nanoseconds.
        FmtString(FormatDuration(Duration(a.i())), verb, a);
      } else {
        PrintInteger(static_cast<uint64_t>(a.i()), true, verb, a);
      }
      return;
    case Arg::Kind::kStrings:
    case Arg::Kind::kInts: {
      // Each element with the verb and flags, blank-separated, in brackets.
      buf += '[';
      if (a.kind() == Arg::Kind::kStrings) {
        const auto& list = a.strings();
        for (size_t i = 0; i < list.size(); i++) {
          if (i > 0) buf += ' ';
          // Each element is passed on as an argument of its own, so width applies per element and
          // a wrong verb is reported inside the brackets: "%d" with one text "a" gives
          // "[%!d(string=a)]".
          FmtString(list[i], verb, Arg(list[i]));
        }
      } else {
        const auto& list = a.ints();
        for (size_t i = 0; i < list.size(); i++) {
          if (i > 0) buf += ' ';
          PrintInteger(static_cast<uint64_t>(list[i]), true, verb, Arg(list[i]));
        }
      }
      buf += ']';
      return;
    }
    case Arg::Kind::kStringer:
      if (!erroring_ && MethodVerb(verb)) {
        if (verb == 'v' && a.has_go()) {
          // Takes precedence over str() for "%v" alone; the other method verbs use the text form.
          Pad(a.go(f.plus_v));
        } else {
          FmtString(a.str(), verb, a);
        }
      } else if (erroring_) {
        // Reached from BadVerb, which has already written the verb, so the text is added without a
        // type name.
        Pad(a.str());
      } else {
        BadVerb(verb, a);
      }
      return;
  }
}

}  // namespace

namespace {

// Copies the literal runs and handles each directive in the fixed order flags, width, precision,
// verb. Arguments are used strictly from left to right; too few or too many are reported in the
// output, not as a failure.
void formatInto(Printer& p, std::string_view format, std::span<const Arg> args) {
  size_t arg_num = 0;
  const size_t end = format.size();
  for (size_t i = 0; i < end;) {
    size_t last = i;
    while (i < end && format[i] != '%') i++;
    if (i > last) p.buf.append(format.substr(last, i - last));
    if (i >= end) break;
    i++;  // the '%'
    p.f = Flags{};
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        p.f.sharp = true;
      } else if (c == '0') {
        // The minus flag wins in either order: "%-05d" and "%0-5d" both pad with blanks on the
        // right.
        p.f.zero = !p.f.minus;  // zero padding only on the left
      } else if (c == '+') {
        p.f.plus = true;
      } else if (c == '-') {
        p.f.minus = true;
        p.f.zero = false;
      } else if (c == ' ') {
        p.f.space = true;
      } else {
        break;
      }
    }
    // Width and precision; a number of more than six digits is not one.
    auto parse_num = [&](int* num, bool* present) {
      *num = 0;
      *present = false;
      for (; i < end && format[i] >= '0' && format[i] <= '9'; i++) {
        if (*num > 1000000) {
          *num = 0;
          *present = false;
          // Leaves no verb to read, so the rest of the format is dropped and the output gets
          // "%!(NOVERB)".
          i = end;
          return;
        }
        *num = *num * 10 + (format[i] - '0');
        *present = true;
      }
    };
    parse_num(&p.f.wid, &p.f.wid_present);
    if (i + 1 < end && format[i] == '.') {
      i++;
      parse_num(&p.f.prec, &p.f.prec_present);
      // A point without digits means precision 0, so "%.f" rounds to a whole number.
      if (!p.f.prec_present) {
        p.f.prec = 0;
        p.f.prec_present = true;
      }
    }
    if (i >= end) {
      p.buf += "%!(NOVERB)";
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      // A non-ASCII verb is one rune (an invalid byte stands for U+FFFD).
      size = RuneLen(format.substr(i));
      std::string_view r = format.substr(i, size);
      if (size == 1) {
        verb = 0xFFFD;
      } else {
        // Takes the payload bits of the lead byte and adds six from each further byte: for C3 A9,
        // 3 << 6 | 0x29 gives 0xE9, "é".
        verb = static_cast<unsigned char>(r[0]) & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < size; k++) verb = (verb << 6) | (static_cast<unsigned char>(r[k]) & 0x3F);
      }
    }
    i += size;
    if (verb == '%') {
      p.buf += '%';  // takes no operand and ignores width and precision
    } else if (arg_num >= args.size()) {
      p.buf += "%!";
      AppendCodePoint(p.buf, verb);
      p.buf += "(MISSING)";
    } else {
      if (verb == 'v') {
        // Moved away so that nested values do not see them as plain flags: "%+v" of 5 prints "5",
        // not "+5".
        p.f.sharp_v = p.f.sharp;
        p.f.sharp = false;
        p.f.plus_v = p.f.plus;
        p.f.plus = false;
      }
      p.PrintArg(args[arg_num], verb);
      arg_num++;
    }
  }
  if (arg_num < args.size()) {
    // Without this the surplus arguments would be printed with the width and flags of the last
    // directive. "%d" with 1 and "x" gives "1%!(EXTRA string=x)".
    p.f = Flags{};
    p.buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); k++) {
      if (k > arg_num) p.buf += ", ";
      const Arg& a = args[k];
      if (a.kind() == Arg::Kind::kNil) {
        p.buf += "<nil>";
        continue;
      }
      if (a.kind() != Arg::Kind::kStringer) {
        p.buf += TypeName(a);
        p.buf += '=';
      }
      p.PrintArg(a, 'v');
    }
    p.buf += ')';
  }
}

}  // namespace

void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args) {
  Printer p;
  // Lends the caller's buffer to the printer, so the new text is appended without copying the old.
  // format must not point into out, whose storage may move as it grows.
  p.buf.swap(out);
  formatInto(p, format, args);
  out.swap(p.buf);
}

std::string FormatArgs(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  AppendFormat(out, format, args);
  return out;
}

std::string PrintArgs(const std::vector<Arg>& args) {
  Printer p;
  bool prev_string = false;
  for (size_t k = 0; k < args.size(); k++) {
    bool is_string = args[k].kind() == Arg::Kind::kString;
    // A blank goes only between two arguments of which neither is a string: "a", 1, 2, "b" gives
    // "a1 2b".
    if (k > 0 && !is_string && !prev_string) p.buf += ' ';
    p.f = Flags{};
    p.PrintArg(args[k], 'v');
    prev_string = is_string;
  }
  // A member is not moved implicitly on return; without the move the text would be copied.
  return std::move(p.buf);
}

std::string PrintlnArgs(const std::vector<Arg>& args) {
  Printer p;
  for (size_t k = 0; k < args.size(); k++) {
    // The blank goes between all arguments, strings too, and no line break is added at the end.
    if (k > 0) p.buf += ' ';
    p.f = Flags{};
    p.PrintArg(args[k], 'v');
  }
  return std::move(p.buf);
}

// Returns text of up to 200 printable ASCII bytes unchanged, the empty text included. Anything
// else is quoted with its first 200 runes, so a short text with a line break comes out on one line
// with the break escaped.
std::string Shown(std::string_view text) {
  const bool plain = text.size() <= 200 && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126;
  });
  return plain ? std::string(text) : Sprintf("%.200q", text);
}

}  // namespace ks::core
