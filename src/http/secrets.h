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

// A header value as a text form may show it: an Authorization value keeps its scheme, key id and
// readable parts and loses every byte of its signature ("KSS AK:***", "AWS4-HMAC-SHA256
// Credential=AK/scope, SignedHeaders=host, Signature=***", "jex-auth-v1/AK/.../" cut after its
// last "/", "Basic ***", "***" for a form of no scheme), other secret values become "***", a value
// holding a link is masked as MaskUrl does, everything else stays as it is.
std::string MaskHeaderValue(std::string_view name, std::string_view value);
// A raw query string ("a=1&X-Amz-Signature=..."; also a signer's canonical query string) with
// the values of secret parameters masked ("***"; an "authorization" value of our own presigned
// form, "jex-auth-v1/...", keeps what it has up to its last "/", any other form is "***" whole);
// items, separators and order are kept.
std::string MaskQuery(std::string_view raw_query);
// A URL text with its query masked, its fragment shown as "***" whole (links carry tokens there)
// and the password of its user part shown as "***".
//
// Every mask reads the authority as FindUserPart does (but for the raw password below): it runs
// from after "scheme://" (from the start of a text without a scheme, which is read as an authority
// first: "user:password@host") to the first "/", "?" or "#", and its user part ends at its last
// "@"; an "@" in the path, query or fragment is never a user part. RFC 3986 has a password escape
// "/", "?" and "#", but raw proxy settings often hold them: an authority whose port is no port
// ("user:pa#ss@proxy:3128") runs on to the "@" that ends the password, so that password is masked
// whole; where that read crossed a raw "?" or "#", nothing after the host is shown (it may be a
// query's rest), and where the "@" it reached is followed by no plain host (the "@" of a malformed
// URL's query), nothing after the first ":" is. A port followed at once by a query or fragment
// holding an "@" ("http://u:12?ab@host") may be the head of such a password: it is shown as "***"
// with the whole query. A password of digits followed by a raw
// "/" cannot be told from a port and a path ("http://h:80/b/u@example.com") and reads as one.
// A raw password may hold an "@" and then a "/", "?" or "#" ("http://user:p@ss/word@proxy:3128"),
// where the authority read alone ends at a host of no port: while a later "@" follows an
// authority with a password and a host of no port, the masks read on to the last "@" of the
// text and mask everything up to it ("http://user:***@proxy:3128"), with the same two rules for
// a crossed "?" or "#" and an "@" followed by no plain host; a host with its port
// ("http://u:pw@h:1/x@y") is taken as it reads. FindUserPart keeps the plain reading.
std::string MaskUrl(std::string_view url);
// A URL text without its query and fragment (a password in its user part shown as "***", as
// MaskUrl does): for bearer links whose parameter names no list can know (download links, HTTP
// source URLs, presigned links of other services), where the query is the credential.
std::string CutQuery(std::string_view url);

// Where the user part ("user" or "user:password") of a URL's authority lies, as MaskUrl reads
// the authority: the bytes from `begin` up to `at`, the "@" that ends it.
struct UserPart {
  size_t begin;
  size_t at;
};
std::optional<UserPart> FindUserPart(std::string_view url);

}  // namespace tarnwell::http
