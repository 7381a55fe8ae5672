/*
 * Byte-level text helpers and whole-text number parsing. The trimming functions return views into
 * the caller's text, while splitting, joining, case mapping and replacing build new strings.
 * ParseInt and ParseUint share ParseDigits, which reports failure as a plain reason text that the
 * public function turns into an Error through NumError. Case and white space are judged by ASCII
 * alone, so the bytes of multi-byte UTF-8 characters pass through these tests untouched.
 */
#include "base/strings.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/errors.h"
#include "base/utf8.h"

namespace tarnwell::strings {
namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Callers pass the text as they received it, sign and base prefix included, so the error quotes
// the whole input rather than the part that failed.
Error NumError(const char* fn, std::string_view s, const char* what) {
  return errors::Errorf("strconv.%s: parsing %q: %s", fn, std::string(s), what);
}
}  // namespace

// The result points into the storage of s and is valid only as long as that is. Text made up of
// white space alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// cutset is a set of bytes, not a prefix: trimming "abacus" with "ab" leaves "cus".
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

// Removes at most one occurrence, unlike TrimLeft.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  // Zero pieces asked for gives an empty vector, whatever s holds.
  if (n == 0) return out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size(); ++i) {
      // One slot is left, so the rest goes in whole. With n = 1 this happens at the first byte.
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      out.emplace_back(1, s[i]);
    }
    return out;
  }
  size_t start = 0;
  // Stops one piece short of n to leave room for the rest: "a,b,c" with n = 2 gives "a" and "b,c".
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // Runs even when nothing is left, so "a," gives "a" and an empty piece, and an empty s with a
  // non-empty sep gives one empty piece.
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    // Trailing white space brings i to the end with j == i, which must not add an empty piece.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at start without advancing it, and the loop below would never
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(to);
    // Continues behind the match in s, so inserted text is not searched again: "aaa" with "aa"
    // replaced by "a" gives "aa".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

// Code points that some readers take for a line end (NEL, the line and paragraph separators) or
// a terminal for a command (the C1 controls, CSI U+009B among them), though valid UTF-8.
bool escapedRune(int32_t r) { return (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029; }

}  // namespace

// Plain bytes are not copied one by one: from marks the start of the run not yet written, i the
// read position, and the run is appended when an escape or the end is reached. text must not view
// out itself, since appending may move its storage.
void AppendEscapedControls(std::string& out, std::string_view text, ControlEscapes how) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](uint32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
  };
  size_t from = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c < 0x80) {
      bool plain = c == '\\' ? !how.backslash : c == '\t' ? !how.tab : c >= 0x20 && c != 0x7f;
      if (plain) {
        ++i;
        continue;
      }
      out.append(text.substr(from, i - from));
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          hex(c, 2);
          break;
      }
    } else {
      utf8::Decoded d = utf8::Decode(text, i);
      if (d.rune != utf8::kInvalid && !escapedRune(d.rune)) {
        i += d.size;
        continue;
      }
      out.append(text.substr(from, i - from));
      if (d.rune == utf8::kInvalid) {
        // Each byte that begins no valid sequence on its own, so the escaped text shows the
        // bytes exactly and a valid sequence after a bad byte still reads as itself.
        out += "\\x";
        hex(c, 2);
      } else {
        out += "\\u";
        hex(static_cast<uint32_t>(d.rune), 4);
        // The escape stands for the whole sequence, so all its bytes are skipped: U+2028 takes
        // three. In the invalid case len stays 1 and decoding resumes at the very next byte.
        len = d.size;
      }
    }
    i += len;
    from = i;
  }
  out.append(text.substr(from));
}

namespace {

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. "0x_1f" passes; "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

constexpr const char* kSyntax = "invalid syntax";
constexpr const char* kRange = "value out of range";

// The digits of s0 (no sign) as the usual parser reads them; why is empty on success.
struct Parsed {
  // Holds the largest value for the bit size when why is kRange, and 0 for the other failures.
  uint64_t n = 0;
  std::string why;
};
Parsed ParseDigits(std::string_view s0, int base, int bits) {
  std::string_view s = s0;
  if (s.empty()) return {0, kSyntax};
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with something behind it. "0x" alone is read as octal and fails at
      // the 'x', while "0" loses its zero, leaves no digits and yields 0.
      char p = s.size() >= 3 ? Lower(s[1]) : 0;
      base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
      s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
    }
  } else if (base < 2 || base > 36) {
    return {0, "invalid base " + std::to_string(base)};
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) {
    return {0, "invalid bit size " + std::to_string(bits)};
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own.
  const uint64_t max = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, kSyntax};
    }
    if (d >= static_cast<unsigned>(base)) return {0, kSyntax};
    // Out of range as soon as the digits so far pass the largest value, as the usual parser
    // reports it. A digit above the largest value (one digit 5 for 2 bits) is tested on its own:
    // max - d would wrap.
    if (d > max || n > (max - d) / static_cast<uint64_t>(base)) {
      return {max, kRange};
    }
    n = n * static_cast<uint64_t>(base) + d;
  }
  // Checks s0 rather than s, because an underscore right after the base prefix is allowed and s
  // has lost the prefix.
  if (underscores && !UnderscoreOK(s0)) return {0, kSyntax};
  return {n, {}};
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return {0, NumError("ParseInt", s, "invalid syntax")};
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto [u, why] = ParseDigits(body, base, bits);
  // A range failure goes on to the tests below, which know the sign: for 8 bits "300" arrives as
  // 255 and gives 127, "-300" gives -128, both with the range error.
  if (!why.empty() && why != kRange) return {0, NumError("ParseInt", s, why.c_str())};
  // ParseDigits replaced 0 in its own copy only. Bit sizes outside 0 to 64 have already returned
  // as errors, so the shift below stays within 0 to 63.
  if (bits == 0) bits = 64;
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && u >= cutoff)
    return {static_cast<int64_t>(cutoff - 1), NumError("ParseInt", s, kRange)};
  if (neg && u > cutoff) {
    // Built from cutoff - 1 because cutoff itself, 2^63 for 64 bits, does not fit int64_t.
    return {-static_cast<int64_t>(cutoff - 1) - 1, NumError("ParseInt", s, kRange)};
  }
  // Negating while unsigned lets a magnitude of 2^63 become the smallest int64_t without signed
  // overflow.
  return {neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u), {}};
}

// Takes no sign: '+' and '-' are no digits and give a syntax error. On a range error the largest
// value comes back with it.
Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  auto [n, why] = ParseDigits(s, base, bits);
  if (!why.empty()) return {n, NumError("ParseUint", s, why.c_str())};
  return {n, {}};
}

Result<double> ParseFloat(std::string_view s) {
  // strtod skips leading white space by itself, so it has to be refused beforehand.
  if (s.empty() || IsSpace(s.front()) || IsSpace(s.back())) {
    return {0, NumError("ParseFloat", s, "invalid syntax")};
  }
  // What strtod takes and the usual syntax does not: "nan(...)", a signed NaN, and a hex
  // mantissa without its 'p' exponent.
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  if (Contains(s, "(") || (body.size() < s.size() && !body.empty() && Lower(body[0]) == 'n') ||
      (hex && body.find_first_of("pP") == std::string_view::npos)) {
    return {0, NumError("ParseFloat", s, "invalid syntax")};
  }
  // strtod needs a terminating NUL, which a view does not promise.
  std::string tmp(s);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // mistaken for its own.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(tmp.c_str(), &end);
  // Text left over is an error, and so is a NUL inside s, where strtod stops early.
  if (end != tmp.c_str() + tmp.size()) return {0, NumError("ParseFloat", s, "invalid syntax")};
  // ERANGE is also reported for results too small to represent. Those pass as the tiny or zero
  // value, so "1e-400" is no error while "1e400" is.
  if (errno == ERANGE && (v > 1 || v < -1)) {
    return {v, NumError("ParseFloat", s, "value out of range")};
  }
  return {v, {}};
}

// Matches these spellings exactly; a mixed form such as "tRUE" is a syntax error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True")
    return {true, {}};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return {false, {}};
  }
  return {false, NumError("ParseBool", s, "invalid syntax")};
}

}  // namespace tarnwell::strings
