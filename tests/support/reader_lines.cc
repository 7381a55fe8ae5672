/*
 * Walks text one code point at a time to find line ends and control characters. Both public
 * functions read through readerRune, so the valid pair C2 85 and a stray byte 85 are the same
 * character to them.
 */
#include "support/reader_lines.h"

#include <cstdint>

#include "base/utf8.h"

namespace tarnwell::support {
namespace {

// The code point a strict reader sees at s[i]: a bad byte is its Latin-1 value.
utf8::Decoded readerRune(std::string_view s, size_t i) {
  utf8::Decoded d = utf8::Decode(s, i);
  if (d.rune == utf8::kInvalid) d.rune = static_cast<unsigned char>(s[i]);
  return d;
}

bool lineEnd(int32_t r) {
  return r == '\n' || r == '\r' || r == '\v' || r == '\f' || (r >= 0x1c && r <= 0x1e) ||
         r == 0x85 || r == 0x2028 || r == 0x2029;
}

}  // namespace

std::vector<std::string> ReaderLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    utf8::Decoded d = readerRune(text, i);
    if (!lineEnd(d.rune)) {
      i += d.size;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += d.size;
    // CR LF is a single end: "a\r\nb" gives "a" and "b", with no empty line between them.
    if (d.rune == '\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  // Text that closes with a line end adds no empty last line.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

bool HoldsC1Control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = readerRune(text, i);
    if (d.rune >= 0x80 && d.rune <= 0x9f) return true;
    i += d.size;
  }
  return false;
}

}  // namespace tarnwell::support
