// The JSON forms of the bucket and account records (bucket_types.h), in one place.
//
// Writing: one compact object, members in field order; members marked omitted when empty are left
// out when empty, zero, false or absent; a nested record held by value is always an object; an
// empty list or map that is not so marked is null; map members in key order; inside strings "<",
// ">" and "&" (and U+2028, U+2029) as \u escapes, bytes that are not UTF-8 as U+FFFD. A number
// that is not finite cannot be written and fails the whole record.
//
// Reading: the first JSON value of the text into a fresh record; keys matched without regard to
// letter case (the last matching key wins), unknown keys ignored, absent or null members leave
// their field empty; a member of the wrong type, a text that is not JSON and an empty text fail
// (the last with io::EOF_). A top-level null leaves the record empty.
//
// Both are defined for every record of bucket_types.h; other types do not link.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "services/ruk/api/bucket_types.h"

namespace tarnwell::ruk::api {

template <class T>
Result<std::string> EncodeJson(const T& record);

template <class T>
Error DecodeJson(std::string_view text, T* record);

// The inventory put's body and the single get's reply are the rule itself, with no key of its own.
template <>
Result<std::string> EncodeJson(const PutBucketInventoryArgs& record);
template <>
Error DecodeJson(std::string_view text, PutBucketInventoryArgs* record);

// The text as a JSON string literal, quotes included, with the escapes above.
std::string QuoteJsonString(std::string_view text);

}  // namespace tarnwell::ruk::api
