// Small string helpers used across packages. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_value.h"

namespace tarnwell::strings {

std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Every piece between separators, empty ones included; an empty sep splits into bytes.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most n pieces (n < 0: all), the last holding the rest.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Pieces separated by runs of white space, none empty.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
inline bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// How AppendEscapedControls writes a text. Line feeds, carriage returns, the other C0 control
// characters and DEL are always escaped (\n, \r, \xhh), and so are the code points that some
// readers end a line at or terminals obey (U+0085, U+2028, U+2029 and the C1 controls
// U+0080..U+009F, as \uhhhh) and every byte that is not valid UTF-8 (\xhh, each on its own, as
// the decoder of base/utf8.h reads them), so a text can never end a line or steer a terminal.
// Other valid UTF-8 text is copied unchanged.
struct ControlEscapes {
  bool backslash = true;  // "\\" for a backslash, so the escaped text reads back exactly
  bool tab = true;        // "\t" for a tab; false leaves tabs as they are
};
// Appends text to out with its control characters escaped as `how` says.
void AppendEscapedControls(std::string& out, std::string_view text, ControlEscapes how = {});

// Whole-text numeric parsing with Go's error texts, e.g.
// `strconv.ParseInt: parsing "x": invalid syntax` and `... value out of range`.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
Result<double> ParseFloat(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and their false forms.
Result<bool> ParseBool(std::string_view s);

}  // namespace tarnwell::strings
