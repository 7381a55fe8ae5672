/*
 * Turns bytes into padded text and back, three bytes to four characters of six bits each. Encode
 * wraps AppendEncoded, which grows the caller's string once and then writes through a pointer.
 * Decode goes the other way through value(), quartet by quartet, and returns an empty string with
 * the error as soon as one character fails.
 */
#include "base/base64.h"

#include <cstdint>

#include "base/errors.h"

namespace tarnwell::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 outside the alphabet, "=" included, so Decode rejects padding anywhere but at the end.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void AppendEncoded(std::string& out, std::string_view data) {
  size_t start = out.size();
  // Rounds up to whole quartets: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = kAlphabet[n >> 18];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = kAlphabet[(n >> 6) & 63];
    *p++ = kAlphabet[n & 63];
  }
  if (size_t left = data.size() - i; left > 0) {
    uint32_t n = uint32_t{in[i]} << 16;
    if (left == 2) n |= uint32_t{in[i + 1]} << 8;
    *p++ = kAlphabet[n >> 18];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string Encode(std::string_view data) {
  std::string out;
  AppendEncoded(out, data);
  return out;
}

Result<std::string> Decode(std::string_view text, bool skip_line_breaks) {
  std::string clean;
  if (skip_line_breaks && text.find_first_of("\r\n") != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    // From here text views clean, which must therefore outlive the loop; error positions no longer
    // count the dropped breaks.
    text = clean;
  }
  if (text.size() % 4 != 0) return {"", errors::New("illegal base64 data: wrong length")};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    if (i + 4 == text.size()) {  // only the last quartet may be padded, by one or two "="
      if (text[i + 3] == '=') ++pad;
      if (pad == 1 && text[i + 2] == '=') ++pad;
    }
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places add zero bits: "TQ==" has pad 2 and yields the single byte "M".
      int v = k < 4 - pad ? value(text[i + k]) : 0;
      if (v < 0) return {"", errors::Errorf("illegal base64 data at input byte %d", i + k)};
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return {std::move(out), {}};
}

}  // namespace tarnwell::base64
