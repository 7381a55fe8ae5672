// The one list of secret header and query-parameter names, and the masking every text form of a
// request, a URL or an error uses, so that no log line or error text shows a signature, a token or
// an encryption key. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::http {

// Header names whose values are never shown (compared without regard to case).
bool IsSecretHeader(std::string_view name);
// Query-parameter names whose values are never shown (compared without regard to case).
bool IsSecretParam(std::string_view name);

// The value as a text form may show it: an Authorization value ends after its last "/" (the
// signature cut off), other secret values become "***", everything else stays.
std::string MaskHeaderValue(std::string_view name, std::string_view value);
// A raw query string with the values of secret parameters masked the same way.
std::string MaskQuery(std::string_view raw_query);
// A URL text with its query masked and a password in its authority shown as "***".
std::string MaskUrl(std::string_view url);

}  // namespace tarnwell::http
