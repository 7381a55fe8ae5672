// The one list of secret header and query-parameter names, and the masking every text form of a
// request, a URL or an error uses, so that no log line or error text shows a signature, a token,
// a credential or an encryption key. Every package that writes a request, a URL or a signer's
// canonical text into a log line or an error goes through these functions (and only these), so
// that one list decides what is secret. Pure functions, safe from any thread.
//
// The list: the maker's own signature and token headers, the SSE-C key headers, HTTP and proxy
// credentials, cookies, and the token and key headers of the object stores this system reads.
// A parameter is secret when its name is on that list, is "sig", "sign", "q-ak" or "delegation"
// (the WebHDFS token), or holds one of the words token, secret, signature, password,
// credential, key or auth: the signature, credential and token parameters of every store's
// presigned links, the file platform's space token and the agent token all do. Names are
// compared without regard to case; a parameter name is compared after percent-decoding. Query
// items are separated by "&" or ";".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::http {

// Header names whose values are never shown.
bool IsSecretHeader(std::string_view name);
// Query-parameter names whose values are never shown.
bool IsSecretParam(std::string_view name);

// A header value as a text form may show it: an Authorization value ends after its last "/" (the
// signature cut off; "***" when it has none), other secret values become "***", a value holding
// a link is masked as MaskUrl does, everything else stays as it is.
std::string MaskHeaderValue(std::string_view name, std::string_view value);
// A raw query string ("a=1&X-Amz-Signature=..."; also a signer's canonical query string) with
// the values of secret parameters masked as MaskHeaderValue does ("***"; an "authorization"
// value cut after its last "/"); items, separators and order are kept.
std::string MaskQuery(std::string_view raw_query);
// A URL text with its query masked, its fragment shown as "***" whole (links carry tokens there)
// and the password of its user part shown as "***". The user part ends at the last "@" of the
// authority, so a password holding "#", "/", "?" or "@" (as raw proxy settings often do) is
// masked whole. Text without "://" is read as an authority first ("user:password@host:port").
std::string MaskUrl(std::string_view url);
// A URL text without its query and fragment (a password in its user part shown as "***", as
// MaskUrl does): for bearer links whose parameter names no list can know (download links, HTTP
// source URLs, presigned links of other services), where the query is the credential.
std::string CutQuery(std::string_view url);

// Where the user part ("user" or "user:password") of a URL's authority lies: the bytes from
// `begin` up to `at`, the last "@" of the authority. The authority runs from after "://" (or the
// start of a text without it) to the first "/", "?" or "#" after its first "@". A text whose
// user name would hold "/", "?" or "#" has no user part (an "@" in a path stays a path).
struct UserPart {
  size_t begin;
  size_t at;
};
std::optional<UserPart> FindUserPart(std::string_view url);

}  // namespace tarnwell::http
