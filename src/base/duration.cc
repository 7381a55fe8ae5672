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
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  AppendFraction(out, (secs % 60) * 1000000000ULL + nanos, 9);
  out += "s";
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return Result<std::chrono::nanoseconds>{
        {}, errors::Errorf("time: invalid duration %q", std::string(text))};
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return bad();
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty())
      return {{}, errors::Errorf("time: missing unit in duration %q", std::string(text))};
    else
      return {{}, errors::Errorf("time: unknown unit %q in duration %q", std::string(unit),
                                 std::string(text))};
    total += value * mult;
    if (total > 9.2233720368547758e18L) return bad();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(total);
  return {std::chrono::nanoseconds(neg ? -ns : ns), {}};
}

}  // namespace tarnwell
