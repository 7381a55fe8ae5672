#include "base/utf8.h"

namespace tarnwell::utf8 {

namespace {

// What the lead byte c says of its sequence: the length, the range of the second byte (narrowed
// after E0, ED, F0 and F4, which is what excludes overlong forms, surrogates and values past
// U+10FFFF) and the lead's own bits of the code point. False for a byte that leads nothing.
struct Lead {
  size_t len;
  unsigned char lo, hi;
  int32_t bits;
};
bool lead(unsigned char c, Lead* out) {
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    *out = {2, lo, hi, c & 0x1F};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    *out = {3, lo, hi, c & 0x0F};
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    *out = {4, lo, hi, c & 0x07};
  } else {
    return false;
  }
  return true;
}

}  // namespace

Decoded Decode(std::string_view s, size_t i) {
  if (i >= s.size()) return {kInvalid, 0};
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  Lead l;
  if (!lead(c, &l)) return {kInvalid, 1};
  if (i + l.len > s.size()) return {kInvalid, 1};
  if (b(1) < l.lo || b(1) > l.hi) return {kInvalid, 1};
  int32_t r = (l.bits << 6) | (b(1) & 0x3F);
  for (size_t k = 2; k < l.len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {kInvalid, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  return {r, l.len};
}

size_t ValidPrefix(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[i]);
  Lead l;
  if (c < 0x80 || !lead(c, &l)) return 1;
  size_t k = 1;
  for (; k < l.len && i + k < s.size(); ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has the lead's own range.
    if (k == 1 ? (d < l.lo || d > l.hi) : (d & 0xC0) != 0x80) break;
  }
  return k;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += Decode(s, i).size;
  return n;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = Decode(s, i);
    if (d.rune == kInvalid) return false;
    i += d.size;
  }
  return true;
}

void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace tarnwell::utf8
