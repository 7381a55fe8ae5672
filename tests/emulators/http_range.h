// The "Range" request header as the emulators read it: one "bytes=a-b" or "bytes=a-" range, the
// only forms the clients under test send. Pure, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwell::emulators {

// first and last (-1 for an open end) of "bytes=a-b" / "bytes=a-"; false for anything else,
// which HTTP says a server ignores.
bool ParseByteRange(const std::string& header, int64_t* first, int64_t* last);

}  // namespace tarnwell::emulators
