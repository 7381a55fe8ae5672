/*
 * Converts nanosecond counts to texts such as "1m30.5s" and back. Both directions work on an
 * unsigned magnitude and treat the sign apart, since the most negative count has no positive
 * counterpart in int64_t. ParseDuration adds up pairs of number and unit in any order, repeats
 * included, and checks the range as the sum grows. Its error texts pass the input through
 * TimeQuote.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/errors.h"

namespace tarnwell {
namespace {

// Appends u / 10^prec as "int.frac" with trailing zeros (and a bare point) removed.
void AppendFraction(std::string& out, uint64_t u, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(u / scale);
  uint64_t frac = u % scale;
  if (frac == 0) return;
  // Filled from the right so that leading zeros survive: 1050 at prec 3 leaves frac 50, digits
  // "050" and the text "1.05".
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Subtracting in unsigned arithmetic is defined even for the minimum, whose magnitude is 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out = neg ? "-" : "";
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      AppendFraction(out, u, 0);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t nanos = u % 1000000000ULL;
  uint64_t hours = secs / 3600;
  uint64_t mins = (secs / 60) % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear once hours do, even at zero: 3600 seconds give "1h0m0s".
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  AppendFraction(out, (secs % 60) * 1000000000ULL + nanos, 9);
  out += "s";
  return out;
}

namespace {

// Quotes as the time texts do: ASCII as is (with \" and \\), every other byte as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Control bytes below the space take the hex form too: a line feed reads \x0a.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// The largest magnitude, 2^63, fits only a negative result; the positive case is narrowed at the
// end of ParseDuration.
constexpr uint64_t kLimit = uint64_t{1} << 63;

}  // namespace

// Integer arithmetic so that "1.1s" is exactly 1100000000ns; only a fraction's share of its
// unit goes through a double, which is exact to the nanosecond for every unit up to hours.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using R = Result<std::chrono::nanoseconds>;
  auto invalid = [&] { return R{{}, errors::New("time: invalid duration " + TimeQuote(text))}; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {};
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Tested before the multiplication so that v * 10 plus a digit cannot wrap round and slip
      // past the check below.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    bool post = false;
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool overflow = false;
      for (; i < s.size() && digit(s[i]); ++i) {
        post = true;
        // Surplus digits are still consumed, so that the scan ends at the unit.
        if (overflow) continue;
        // Past 63 bits further digits only cost precision, as they do in the usual parser.
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
    }
    // One side of the point may be empty, as in "1.s" or ".5s", but not both.
    if (!pre && !post) return invalid();
    size_t u = i;
    while (u < s.size() && !digit(s[u]) && s[u] != '.') ++u;
    if (u == i) return {{}, errors::New("time: missing unit in duration " + TimeQuote(text))};
    std::string_view unit = s.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000;
    else if (unit == "m") mult = 60000000000;
    else if (unit == "h") mult = 3600000000000;
    else {
      return {{}, errors::New("time: unknown unit " + TimeQuote(unit) + " in duration " +
                              TimeQuote(text))};
    }
    // Dividing the limit keeps v * mult from wrapping.
    if (v > kLimit / mult) return invalid();
    v *= mult;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour; the cast
      // drops anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
    s.remove_prefix(u);
  }
  // A total of 2^63 is allowed here and becomes the minimum of int64_t.
  if (neg) return {std::chrono::nanoseconds(static_cast<int64_t>(0 - total)), {}};
  if (total > kLimit - 1) return invalid();
  return {std::chrono::nanoseconds(static_cast<int64_t>(total)), {}};
}

}  // namespace tarnwell
