#include "base/json_text.h"

#include "base/utf8.h"

namespace tarnwell::jsontext {
namespace {

void appendEscape(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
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
        case '<':
        case '>':
        case '&':
          appendEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::Decode(s, i);
    if (d.rune == utf8::kInvalid) {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid character right after a bad byte is still decoded.
      ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      appendEscape(out, static_cast<unsigned>(d.rune));
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

bool AppendQuotedPlain(std::string& out, std::string_view s) {
  auto plainSafe = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  bool valid = true;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plainSafe(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      utf8::Decoded d = utf8::Decode(s, i);
      if (d.rune != utf8::kInvalid) {
        out.append(s.data() + i, d.size);
        i += d.size;
      } else {
        valid = false;
        out += "\xEF\xBF\xBD";
        // This step must be at least 1, or the loop would never end.
        i += utf8::ValidPrefix(s, i);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendEscape(out, c);
    }
    ++i;
  }
  out += '"';
  return valid;
}

}  // namespace tarnwell::jsontext
