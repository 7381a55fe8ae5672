// The "Range" request header and the preconditions of a GET as the emulators read them: one
// "bytes=a-b" or "bytes=a-" range, the only forms the clients under test send, and "If-Match",
// "If-Unmodified-Since" and "If-Range" evaluated as a server that honours them does. Pure, any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwell::emulators {

// first and last (-1 for an open end) of "bytes=a-b" / "bytes=a-"; false for anything else,
// which HTTP says a server ignores.
bool ParseByteRange(const std::string& header, int64_t* first, int64_t* last);

// The condition headers of a request, empty when absent.
struct Preconditions {
  std::string if_match;
  std::string if_unmodified_since;
  std::string if_range;
};

enum class PreconditionResult {
  kProceed,    // serve as asked
  kFailed,     // 412 Precondition Failed
  kWholeBody,  // If-Range does not match: Range ignored, 200 with the whole representation
};

// A GET (or HEAD) of a representation with these validators (empty: the server has none), as
// RFC 9110 orders it: If-Match (strong comparison, "*" matches any) fails with 412, and only
// without it an If-Unmodified-Since older than Last-Modified; then, for a ranged request, an
// If-Range that is not the current strong ETag, or a date that is not exactly Last-Modified, makes
// the whole representation the answer. A date that does not parse is ignored.
PreconditionResult EvaluatePreconditions(const Preconditions& request, const std::string& etag,
                                         const std::string& last_modified, bool ranged);

}  // namespace tarnwell::emulators
