/*
 * Builds text from a format string and an array of type-tagged arguments, in the style of Go's
 * fmt. FormatTo scans the format, reads flags, width, precision and verb into a FormatSpec, takes
 * the next argument and passes both to FormatArg, which picks a number, text or pointer routine by
 * the argument's kind or calls an object's own function. The routines here build the body first
 * and pad it afterwards, numbers through PadNumber and other text through Pad. A mismatch between
 * format and arguments becomes a %! marker in the output, not a failure the caller has to handle.
 */
#include "base/strfmt.h"

#include "base/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarnwell::strfmt {
namespace internal {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Cuts s to at most prec runes (each invalid byte counting as one).
std::string_view TruncateRunes(std::string_view s, int prec) {
  // A negative precision means no limit, while 0 gives an empty view. The cut falls between runes,
  // so a multi-byte character is kept whole or dropped whole.
  if (prec < 0) return s;
  size_t i = 0;
  for (int runes = 0; i < s.size() && runes < prec; ++runes) i += utf8::Decode(s, i).size;
  return s.substr(0, i);
}

// Printable as strconv sees it: not a control, format, private-use or non-character, and no
// space other than ASCII's. Unassigned code points are taken as printable (no tables here).
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x80) return true;
  // From 0x80 to 0xA0 lie the C1 controls and the no-break space; 0xAD is the soft hyphen.
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask catches the last two code points of each plane: both 0x1FFFE and 0x1FFFF give 0xFFFE.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

using utf8::AppendRune;

void AppendEscapedRune(std::string& out, int32_t r, char quote, bool ascii_only) {
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (r < 0x80 && IsPrintRune(r)) {
    out += static_cast<char>(r);
    return;
  }
  if (r >= 0x80 && !ascii_only && IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // The longest escape, \U with eight digits, takes 11 bytes with its terminator.
  char buf[16];
  if (r < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

// Writes digits of u in the given base into a reversed scratch buffer, then appends.
std::string Digits(uint64_t u, int base, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  // The longest result is 64 binary digits, so 72 bytes are enough for a uint64_t in base 2 and
  // up.
  char buf[72];
  int w = sizeof buf;
  // The loop below writes nothing for zero, so its single digit is set here.
  if (u == 0) buf[--w] = '0';
  while (u > 0) {
    buf[--w] = digits[u % base];
    u /= base;
  }
  return std::string(buf + w, sizeof buf - w);
}

// Pads a number: sign first, then zeros when the '0' flag asks for them, then the digits.
void PadNumber(std::string& out, std::string_view sign, std::string_view prefix,
               std::string_view digits, const FormatSpec& fs, bool allow_zero_pad) {
  // Counting bytes is enough here, because signs, prefixes and digits are all ASCII. A number
  // longer than the width is written whole, never cut.
  size_t len = sign.size() + prefix.size() + digits.size();
  size_t width = fs.width > 0 ? static_cast<size_t>(fs.width) : 0;
  if (width <= len) {
    out.append(sign).append(prefix).append(digits);
    return;
  }
  size_t fill = width - len;
  // Left alignment is tested before zero fill, since zeros after the digits would change the value
  // shown.
  if (fs.minus) {
    out.append(sign).append(prefix).append(digits).append(fill, ' ');
  } else if (fs.zero && allow_zero_pad) {
    // The zeros go between prefix and digits: "-", "0x" and "2a" at width 8 have length 5, so
    // three zeros are added and the result is -0x0002a.
    out.append(sign).append(prefix).append(fill, '0').append(digits);
  } else {
    out.append(fill, ' ').append(sign).append(prefix).append(digits);
  }
}

// Takes sign and magnitude apart, so a negative number in hex shows as -ff for -255, not as its
// two's complement bits.
void FormatInteger(std::string& out, bool negative, uint64_t mag, const FormatSpec& fs) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (fs.verb) {
    case 'd': case 'v': break;
    case 'x': base = 16; if (fs.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (fs.sharp) prefix = "0X"; break;
    case 'o': base = 8; break;
    case 'b': base = 2; if (fs.sharp) prefix = "0b"; break;
    default: break;
  }
  std::string digits = Digits(mag, base, upper);
  // Precision is a minimum count of digits: 42 with precision 5 becomes 00042. Zero with precision
  // 0 has no digits at all.
  if (fs.prec >= 0) {
    if (fs.prec == 0 && mag == 0) digits.clear();
    if (digits.size() < static_cast<size_t>(fs.prec)) {
      digits.insert(0, fs.prec - digits.size(), '0');
    }
  }
  // An octal number already led by a zero gets no second one.
  if (base == 8 && fs.sharp && (digits.empty() || digits[0] != '0')) prefix = "0";
  std::string_view sign = negative ? "-" : (fs.plus ? "+" : (fs.space ? " " : ""));
  // A given precision turns zero padding off, so the width is then filled with spaces.
  PadNumber(out, sign, prefix, digits, fs, fs.prec < 0);
}

void FormatFloat(std::string& out, double v, const FormatSpec& fs, bool single) {
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss. From here
  // on only the magnitude is formatted, so that PadNumber can put zeros between sign and digits.
  bool negative = std::signbit(v);
  double mag = std::fabs(v);
  std::string_view sign = negative ? "-" : (fs.plus ? "+" : (fs.space ? " " : ""));
  if (std::isnan(v) || std::isinf(v)) {
    // Infinity always shows its sign; neither is padded with zeros.
    if (std::isinf(v) && !negative) sign = fs.space && !fs.plus ? " " : "+";
    if (std::isnan(v)) sign = fs.plus ? "+" : (fs.space ? " " : "");
    return PadNumber(out, sign, "", std::isnan(v) ? "NaN" : "Inf", fs, false);
  }
  std::string body;
  char verb = fs.verb == 'v' ? 'g' : fs.verb;
  if ((verb == 'g' || verb == 'G') && fs.prec < 0) {
    // The shortest digits that read back exactly (as float32 for a float), in exponent form
    // when the exponent is below -4 or at least 6 (the precision %g would use), as Go prints.
    char buf[64];
    auto sci = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(mag),
                                      std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    std::string_view s(buf, sci.ptr - buf);
    size_t epos = s.find('e');
    int exp = 0;
    // from_chars accepts a leading '-' but not a '+', so "e+06" is read from behind the plus and
    // "e-05" from the minus.
    std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    // 123456 has exponent 5 and is printed in fixed form, while 1234567 has exponent 6 and stays
    // 1.234567e+06. At the low end 0.0001 is fixed and 0.00001 is 1e-05. These limits also keep
    // the fixed form short enough for buf.
    if (exp < -4 || exp >= 6) {
      body.assign(s);
    } else {
      // This overwrites the characters s refers to, so s must not be read after this point.
      auto fix = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(mag),
                                        std::chars_format::fixed)
                        : std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::fixed);
      body.assign(buf, fix.ptr - buf);
    }
    if (verb == 'G') {
      for (char& c : body) c = c == 'e' ? 'E' : c;
    }
  } else {
    // Builds a format such as "%.*f". The verb goes to snprintf as it is, so callers must pass
    // only v or one of the floating-point verbs; FormatArg sees to that.
    char f[8] = {'%', '.', '*', verb, 0};
    int prec = fs.prec < 0 ? 6 : fs.prec;
    // The first call only measures. The body then gets one byte more for the terminator snprintf
    // writes, and pop_back removes it again.
    int len = std::snprintf(nullptr, 0, f, prec, mag);
    body.resize(static_cast<size_t>(len) + 1);
    std::snprintf(body.data(), body.size(), f, prec, mag);
    body.pop_back();
  }
  PadNumber(out, sign, "", body, fs, true);
}

// Nil is an Error that tests false, or a null pointer whose type text is exactly "nil". A null
// pointer of another type does not count, so markers still name its type.
bool IsNil(const Arg& arg) {
  return (arg.kind == Arg::Kind::kError && !*static_cast<const Error*>(arg.p)) ||
         (arg.kind == Arg::Kind::kPtr && arg.p == nullptr && std::string_view(arg.type) == "nil");
}

// "type=value", or "<nil>" for a nil value, as the markers show an argument.
void TypedValue(std::string& out, const Arg& arg) {
  if (IsNil(arg)) {
    out += "<nil>";
    return;
  }
  out += arg.type;
  out += '=';
  // A default spec is used, so the flags and width of the rejected verb do not apply. Its verb
  // must be one that FormatArg accepts for the argument's kind, or BadVerb and this function would
  // call each other without end.
  FormatArg(out, arg, FormatSpec{});
}

// Takes the verb as a rune because FormatTo also reports verbs outside ASCII, which do not fit the
// char in FormatSpec.
void BadVerbRune(std::string& out, const Arg& arg, int32_t verb) {
  out += "%!";
  AppendRune(out, verb);
  out += '(';
  TypedValue(out, arg);
  out += ')';
}

void BadVerb(std::string& out, const Arg& arg, const FormatSpec& fs) {
  // The cast keeps a byte above 0x7F from turning into a negative rune where char is signed.
  BadVerbRune(out, arg, static_cast<unsigned char>(fs.verb));
}

// strconv.CanBackquote: a raw string literal can hold s unchanged.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = utf8::Decode(s, i);
    i += len;
    // Invalid bytes and the byte order mark (0xFEFF) rule the raw form out; the caller then uses
    // the escaped one.
    if (r < 0 || r == 0xFEFF) return false;
    // Tab is the one control character allowed; a newline is refused too, so the raw form stays on
    // one line.
    if (len == 1 && ((r < ' ' && r != '\t') || r == '`' || r == 0x7F)) return false;
  }
  return true;
}

// The verbs a text takes (v s q x X); false for any other verb, which the caller reports.
bool FormatText(std::string& out, std::string_view s, const FormatSpec& fs) {
  switch (fs.verb) {
    case 'v':
      if (fs.sharp) {
        std::string q;
        Quote(q, s, false);
        Pad(out, q, fs);
        return true;
      }
      [[fallthrough]];
    case 's':
      Pad(out, TruncateRunes(s, fs.prec), fs);
      return true;
    case 'q': {
      std::string q;
      // The cut comes before quoting, so precision counts runes of the input and neither the
      // quotes nor the escapes.
      s = TruncateRunes(s, fs.prec);
      if (fs.sharp && CanBackquote(s)) {
        q.append("`").append(s).append("`");
      } else {
        Quote(q, s, fs.plus);
      }
      // The new spec carries over only alignment and width. Without the zero flag, the space
      // outside the quotes is filled with blanks.
      Pad(out, q, FormatSpec{.minus = fs.minus, .width = fs.width, .prec = -1});
      return true;
    }
    case 'x':
    case 'X': {
      // Two digits a byte; "# " marks every byte, "#" the whole text, " " separates bytes.
      const char* digits = fs.verb == 'X' ? kHexUpper : kHexLower;
      const char* mark = fs.verb == 'X' ? "0X" : "0x";
      std::string h;
      // Here precision counts input bytes, not runes and not hex digits.
      size_t n = fs.prec >= 0 ? std::min(s.size(), static_cast<size_t>(fs.prec)) : s.size();
      // For "hi", '#' gives 0x6869, a space gives 68 69, and both give 0x68 0x69. Empty input gets
      // no mark.
      if (n > 0 && fs.sharp) h += mark;
      for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (fs.space && i > 0) {
          h += ' ';
          if (fs.sharp) h += mark;
        }
        h += digits[c >> 4];
        h += digits[c & 15];
      }
      FormatSpec padspec = fs;
      padspec.prec = -1;
      Pad(out, h, padspec);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Works on arbitrary bytes: a byte that does not decode is written as \x and two digits, taken
// from text itself because the rune no longer holds its value. Valid runes go through
// AppendEscapedRune, and ascii_only escapes those from 0x80 up.
void Quote(std::string& out, std::string_view text, bool ascii_only) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = utf8::Decode(text, i);
    if (r < 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += len;
  }
  out += '"';
}

// Width is measured in runes, so é at width 3 gets two blanks although it takes two bytes. Text
// that is already wide enough is appended whole; precision is not looked at here and must have
// been applied before.
void Pad(std::string& out, std::string_view text, const FormatSpec& fs) {
  size_t runes = fs.width > 0 ? utf8::RuneCount(text) : 0;
  if (fs.width <= 0 || runes >= static_cast<size_t>(fs.width)) {
    out.append(text);
    return;
  }
  size_t fill = fs.width - runes;
  if (fs.minus) {
    out.append(text).append(fill, ' ');
  } else {
    out.append(fill, fs.zero ? '0' : ' ').append(text);
  }
}

// Formats text that stands for an object, with zero fill turned off. An unsupported verb gives a
// marker holding just the text, such as %!d(text), with no type in front.
void ObjectText(std::string& out, std::string_view text, const FormatSpec& fs) {
  FormatSpec s = fs;
  s.zero = false;
  // %#v of an object is its text, not a quoted string.
  if (s.verb == 'v') s.sharp = false;
  if (FormatText(out, text, s)) return;
  out += "%!";
  out += fs.verb;
  out += "(";
  out.append(text);
  out += ")";
}

// Both x and X belong to the text verbs, so they print the bytes of the duration's text in hex and
// not the nanosecond count.
void FormatDurationNanos(std::string& out, int64_t ns, const FormatSpec& fs) {
  // Like Go's time.Duration: the text verbs print its text, the integer ones its nanoseconds.
  switch (fs.verb) {
    case 'd': case 'o': case 'b':
      return FormatArg(out, MakeArg(ns), fs);
    case 'v': case 's': case 'q': case 'x': case 'X':
      return ObjectText(out, FormatDuration(std::chrono::nanoseconds(ns)), fs);
    default:
      out += "%!";
      out += fs.verb;
      out += "(time.Duration=" + FormatDuration(std::chrono::nanoseconds(ns)) + ")";
  }
}

// Each kind accepts its own set of verbs, and a verb outside it ends in BadVerb, which prints type
// and value. The exceptions are objects, whose own function gets the spec unchanged and has to
// deal with width and unknown verbs itself, and kNone, which prints <nil> whatever the verb.
void FormatArg(std::string& out, const Arg& arg, const FormatSpec& fs) {
  switch (arg.kind) {
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      bool negative = arg.kind == Arg::Kind::kInt && arg.i < 0;
      // Negating after the cast to unsigned is well defined even for the smallest int64_t, whose
      // magnitude 2^63 does not fit a signed value.
      uint64_t mag = arg.kind == Arg::Kind::kUint ? arg.u
                     : negative                   ? 0 - static_cast<uint64_t>(arg.i)
                                                  : static_cast<uint64_t>(arg.i);
      switch (fs.verb) {
        case 'v': {
          // %+v shows no sign and %#v no base for a signed number (the flags belong to records);
          // %#v of an unsigned one is hexadecimal with 0x.
          FormatSpec s = fs;
          s.plus = false;
          if (s.sharp && arg.kind == Arg::Kind::kUint) {
            s.verb = 'x';
          } else {
            s.sharp = false;
          }
          return FormatInteger(out, negative, mag, s);
        }
        case 'd': case 'x': case 'X': case 'o': case 'b':
          return FormatInteger(out, negative, mag, fs);
        case 'c': {
          std::string r;
          AppendRune(r, static_cast<int32_t>(negative ? -1 : static_cast<int64_t>(mag)));
          return Pad(out, r, fs);
        }
        case 'q': {
          std::string r = "'";
          // A negative number is no code point, so the replacement character U+FFFD is shown in
          // its place.
          AppendEscapedRune(r, static_cast<int32_t>(negative ? 0xFFFD : mag), '\'', fs.plus);
          r += "'";
          return Pad(out, r, fs);
        }
        case 'U': {
          std::string d = Digits(mag, 16, true);
          // At least four digits are shown: 0x41 becomes U+0041, while 0x1F600 keeps its five.
          if (d.size() < 4) d.insert(0, 4 - d.size(), '0');
          return Pad(out, "U+" + d, fs);
        }
        default:
          return BadVerb(out, arg, fs);
      }
    }
    case Arg::Kind::kFloat:
      switch (fs.verb) {
        case 'v': {
          FormatSpec s = fs;
          s.plus = s.sharp = false;
          // The type text decides how the shortest digits are found. A float 0.1 widened to double
          // would otherwise show the extra digits of the widened value.
          return FormatFloat(out, arg.f, s, std::string_view(arg.type) == "float32");
        }
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          return FormatFloat(out, arg.f, fs, std::string_view(arg.type) == "float32");
        default:
          return BadVerb(out, arg, fs);
      }
    case Arg::Kind::kBool:
      if (fs.verb == 't' || fs.verb == 'v') return Pad(out, arg.i ? "true" : "false", fs);
      return BadVerb(out, arg, fs);
    case Arg::Kind::kStr:
      if (!FormatText(out, arg.s, fs)) BadVerb(out, arg, fs);
      return;
    case Arg::Kind::kError: {
      const Error& e = *static_cast<const Error*>(arg.p);
      FormatSpec s = fs;
      if (s.verb == 'w') {
        // Wrapping nothing is a mistake worth seeing in the text.
        if (!e) return BadVerb(out, arg, fs);
        s.verb = 'v';
      }
      switch (s.verb) {
        case 'v': case 's': case 'q': case 'x': case 'X':
          return ObjectText(out, e.Text(), s);
        default:
          return BadVerb(out, arg, fs);
      }
    }
    case Arg::Kind::kObject:
      return arg.fn(out, arg.p, fs);
    case Arg::Kind::kPtr: {
      if (fs.verb != 'p' && fs.verb != 'v') return BadVerb(out, arg, fs);
      // A bare nil has no address to show, so %p reports it as a bad verb, while a null pointer of
      // a known type prints 0x0. Under %v both print <nil>.
      if (arg.p == nullptr && fs.verb == 'p' && IsNil(arg)) return BadVerb(out, arg, fs);
      if (arg.p == nullptr) return Pad(out, fs.verb == 'v' ? "<nil>" : "0x0", fs);
      return Pad(out, "0x" + Digits(reinterpret_cast<uintptr_t>(arg.p), 16, false), fs);
    }
    case Arg::Kind::kNone:
      out += "<nil>";
      return;
  }
}

// Arguments are used strictly from left to right, with argi as the only cursor; a '*' takes one
// before the verb takes its own. wrapped may be null; otherwise it receives a copy of each Error
// printed with %w, in the order of the format.
void FormatTo(std::string& out, std::string_view format, const Arg* args, size_t n,
              std::vector<Error>* wrapped) {
  size_t argi = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    FormatSpec fs;
    // Flags may come in any order and may repeat. A '0' after '-' is dropped, and one before it
    // stays set but loses, because Pad and PadNumber test minus first.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '-') fs.minus = true;
      else if (c == '+') fs.plus = true;
      else if (c == '#') fs.sharp = true;
      else if (c == ' ') fs.space = true;
      else if (c == '0') fs.zero = !fs.minus;
      else break;
    }
    // A '*' takes its number from the next argument, which it uses up even when it is no int.
    auto star = [&](int& target) {
      ++i;
      if (argi >= n) return false;
      const Arg& a = args[argi++];
      int64_t v;
      if (a.kind == Arg::Kind::kInt) {
        v = a.i;
      } else if (a.kind == Arg::Kind::kUint && a.u <= 1000000) {
        v = static_cast<int64_t>(a.u);
      } else {
        return false;
      }
      // The limit keeps an argument from asking for an enormous amount of padding, and makes the
      // cast to int and the later negation of the width safe from overflow.
      if (v > 1000000 || v < -1000000) return false;
      target = static_cast<int>(v);
      return true;
    };
    auto number = [&](int& target) {
      int v = 0;
      bool any = false;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        v = v * 10 + (format[i] - '0');
        // Capping after each digit keeps v from overflowing on a long digit string; the remaining
        // digits are still consumed, so they are not taken for the verb.
        if (v > 1000000) v = 1000000;
        ++i;
        any = true;
      }
      // Without digits the target keeps its value, so an absent width stays at its default.
      if (any) target = v;
    };
    if (i < end && format[i] == '*') {
      if (!star(fs.width)) {
        fs.width = -1;
        out += "%!(BADWIDTH)";
      } else if (fs.width < 0) {
        // A negative width pads on the right.
        fs.minus = true;
        fs.zero = false;
        fs.width = -fs.width;
      }
    } else {
      number(fs.width);
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        if (!star(fs.prec) || fs.prec < 0) {
          fs.prec = -1;
          out += "%!(BADPREC)";
        }
      } else {
        // A dot with no number after it means precision 0, so %.f prints no decimals.
        fs.prec = 0;
        number(fs.prec);
      }
    }
    // The format ended before a verb: "100%" gives 100%!(NOVERB). Arguments not yet used are still
    // listed below.
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    auto [rune, len] = utf8::Decode(format, i);
    i += len;
    // A literal percent sign takes no argument for itself, and flags or width before it have no
    // effect.
    if (rune == '%') {
      out += '%';
      continue;
    }
    if (rune < 0 || rune >= 0x80) {
      // Not a verb of ours: reported with its argument, as any unknown verb is.
      int32_t shown = rune < 0 ? 0xFFFD : rune;
      if (argi >= n) {
        out += "%!";
        AppendRune(out, shown);
        out += "(MISSING)";
      } else {
        BadVerbRune(out, args[argi++], shown);
      }
      continue;
    }
    fs.verb = static_cast<char>(rune);
    if (argi >= n) {
      out += "%!";
      out += fs.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[argi++];
    if (fs.verb == 'w') {
      if (arg.kind == Arg::Kind::kError) {
        // The error is recorded even when it is empty; FormatArg then prints the marker for it.
        if (wrapped) wrapped->push_back(*static_cast<const Error*>(arg.p));
      } else if (arg.kind == Arg::Kind::kObject) {
        // An object under %w is only printed, as with %v, and is not added to wrapped.
        fs.verb = 'v';
      } else {
        BadVerb(out, arg, fs);
        continue;
      }
    }
    FormatArg(out, arg, fs);
  }
  // Left-over arguments are listed in a single marker at the end, so a surplus value shows up in
  // the text and is not lost silently.
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      TypedValue(out, args[k]);
    }
    out += ')';
  }
}

std::string Format(std::string_view format, const Arg* args, size_t n,
                   std::vector<Error>* wrapped) {
  std::string out;
  // Sixteen bytes per argument is only a first guess to save reallocations: a 20-byte format with
  // 3 arguments reserves 68. Longer output still grows the string.
  out.reserve(format.size() + 16 * n);
  FormatTo(out, format, args, n, wrapped);
  return out;
}

}  // namespace internal

std::string Quote(std::string_view text) {
  std::string out;
  // Passing false leaves printable non-ASCII characters readable; only control and other
  // unprintable ones are escaped, along with quotes, backslashes and invalid bytes.
  internal::Quote(out, text, false);
  return out;
}

}  // namespace tarnwell::strfmt
