// A text as a JSON string: the system's two escapers, pure and thread-safe. AppendQuoted, for
// the documents written from our own records: ", \ and the control characters escaped, <, > and
// & as \u escapes (safe inside HTML), U+2028 and U+2029 as \u escapes (they end a line in
// JavaScript), and every byte that is not valid UTF-8 as U+FFFD, so one odd name never makes a
// document unreadable. AppendQuotedPlain, for the record families whose peers have always had
// the plain form.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::jsontext {

// Appends text, quoted and escaped, to out.
void AppendQuoted(std::string& out, std::string_view text);

// The plain form, byte for byte what the task service's and the control server's peers have
// always been sent: ", \ and the control characters escaped (\b \f \n \r \t, else \u00xx),
// everything else as it is, and each maximal sequence that is not UTF-8 as one U+FFFD. Gives
// false when such a sequence was replaced.
bool AppendQuotedPlain(std::string& out, std::string_view text);

}  // namespace tarnwell::jsontext
