// Standard Base64 (RFC 4648 alphabet, "=" padding), the one encoder and decoder of the system's
// byte fields and digests. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error_value.h"

namespace tarnwell::base64 {

// The padded text of data.
std::string Encode(std::string_view data);
void AppendEncoded(std::string& out, std::string_view data);

// The bytes of text: a multiple of four characters of the alphabet, "=" only as the last one or
// two. skip_line_breaks drops CR and LF first (as wrapped text carries them). Errors read
// "illegal base64 data: wrong length" or "illegal base64 data at input byte <n>".
Result<std::string> Decode(std::string_view text, bool skip_line_breaks = false);

}  // namespace tarnwell::base64
