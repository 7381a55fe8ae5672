// A log file as the strictest line readers split it, for tests that show a record cannot be
// forged: a line ends at LF, CR, VT, FF, the separators FS, GS and RS, NEL (U+0085), U+2028 and
// U+2029, as Python's splitlines and several log shippers read text, and a byte that is not valid
// UTF-8 is read as Latin-1, where 0x85 is NEL. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::support {

// The lines of text, without their ends; a last line without an end counts too.
std::vector<std::string> ReaderLines(std::string_view text);
// Whether text holds a C1 control (U+0080..U+009F, valid or as a bad byte), which terminals obey.
bool HoldsC1Control(std::string_view text);

}  // namespace tarnwell::support
