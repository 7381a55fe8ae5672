// The one UTF-8 decoder of the system, strict as the standard is: overlong forms, surrogates
// (U+D800..U+DFFF) and code points above U+10FFFF are invalid, and every byte that does not begin
// a valid sequence is reported on its own, so that a caller replacing or skipping bad input
// treats each bad byte alike. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::utf8 {

inline constexpr int32_t kInvalid = -1;       // what Decode reports for a bad byte
inline constexpr int32_t kRuneError = 0xFFFD;  // the replacement character
inline constexpr int32_t kMaxRune = 0x10FFFF;

struct Decoded {
  int32_t rune;  // the code point, or kInvalid
  size_t size;   // bytes taken: 1 to 4; 1 for an invalid byte; 0 only at the end of s
};

// The code point that begins at s[i].
Decoded Decode(std::string_view s, size_t i = 0);
// How many bytes from s[i] on are a sequence valid as far as it goes: a valid sequence's length;
// for a bad one the bytes (at least 1) that one U+FFFD stands for where each bad sequence, not
// each bad byte, is replaced. 0 only at the end of s.
size_t ValidPrefix(std::string_view s, size_t i);
// The number of code points, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// Whether s is valid UTF-8 throughout.
bool Valid(std::string_view s);
// Appends r in UTF-8; a value that is no code point (negative, a surrogate, above kMaxRune)
// appends U+FFFD.
void AppendRune(std::string& out, int32_t r);

}  // namespace tarnwell::utf8
