// A text as a JSON string, the one escaper of the system's own JSON writers: ", \ and the control
// characters escaped, <, > and & as \u escapes (safe inside HTML), U+2028 and U+2029 as \u
// escapes (they end a line in JavaScript), and every byte that is not valid UTF-8 as U+FFFD, so
// one odd name never makes a document unreadable. Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::jsontext {

// Appends text, quoted and escaped, to out.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace tarnwell::jsontext
