// Encoding, digest and time helpers of the cloud API core: percent-encoding of URI parts, the
// HMAC-SHA256 of request signing, body digests (Base64 MD5, decimal CRC-32), request ids and
// request dates. Every function is stateless and may be called from any thread at once;
// CalculateContentCrc32FromFile moves the caller's file position while it runs (and puts it back).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/io.h"

namespace tarnwell::util {

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and "/" unless encodeSlash), with
// upper-case hex digits; a blank becomes %20.
std::string UriEncode(std::string_view text, bool encodeSlash);

// HMAC-SHA256 of text under key (both taken as bytes), as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view text);
// The raw digests (32 and 20 bytes) of HMAC-SHA256 and HMAC-SHA1, for signers that chain keys
// or encode the digest themselves; empty only when the crypto library is unusable.
std::string HmacSha256(std::string_view key, std::string_view text);
std::string HmacSha1(std::string_view key, std::string_view text);
// SHA-256 and SHA-1 of data as lower-case hex.
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);

// Base64 (standard alphabet, "=" padded) of exactly `size` bytes read from data.
Result<std::string> CalculateContentMD5(io::Reader& data, int64_t size);

// CRC-32 (IEEE) of exactly `size` bytes read from data, as unsigned decimal text. A read failure
// is wrapped, so callers can still recognise it (errors::Is).
Result<std::string> CalculateContentCrc32(io::Reader& data, int64_t size);

// CalculateContentCrc32 over `size` bytes of file from `offset`; the file's position is put back
// where it was on every path after it was read.
Result<std::string> CalculateContentCrc32FromFile(io::ReadSeeker& file, int64_t offset,
                                                  int64_t size);

// A random version-4 UUID, 36 characters of lower-case hex and "-", from the crypto random source.
std::string NewUUID();
// The client-side request id: a fresh NewUUID().
std::string NewRequestId();

// Whole seconds since 1970-01-01 00:00:00 UTC.
int64_t NowUTCSeconds();
// The instant in UTC as "YYYY-MM-DDThh:mm:ssZ" (the date form of requests and signatures).
std::string FormatISO8601Date(int64_t timestamp_second);

// Two lower-case hex digits per byte, high nibble first.
std::string HexEncode(std::string_view data);

}  // namespace tarnwell::util
