// Headers, URLs, status texts and the error types of the transport: the values every other part
// of the HTTP layer speaks in. Pure values and functions, safe from any thread (a Header or Url
// belongs to its owner).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace tarnwell::http {

// ---------------------------------------------------------------------------------------------
// Errors of the transport.

// What went wrong on the wire; callers (retry rules) decide by kind, texts keep the details.
enum class ErrorKind {
  kOther,
  kCanceled,        // the caller's context was cancelled ("context canceled")
  kDeadline,        // a context deadline or the overall time-out ("context deadline exceeded")
  kTimeout,         // a per-connection read/write limit, the response-header or TLS time-out
  kConnect,         // the connection could not be made (refused, unreachable, refused by a check)
  kReset,           // the peer cut the connection
  kTLS,             // certificate or handshake failure
  kProxy,           // the proxy URL or the proxy itself failed
  kProtocol,        // malformed reply, unsupported scheme
  kBadRequest,      // refused before anything was sent (header with CR/LF/NUL, bad URL)
  kBody,            // the request body's own reader failed (a client-side failure, its error kept)
  kHeaderTooLarge,  // the response header block was over the client's limit
};

// One failure of the transport. Its cause (if any) stays reachable through errors::Is / As.
class TransportError : public ErrorBase {
 public:
  TransportError(ErrorKind kind, std::string text, Error cause = Error())
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override;
  ErrorKind Kind() const { return kind_; }
  bool Timeout() const { return kind_ == ErrorKind::kTimeout || kind_ == ErrorKind::kDeadline; }

 private:
  ErrorKind kind_;
  std::string text_;
  Error cause_;
};
Error NewTransportError(ErrorKind kind, std::string text, Error cause = Error());

// The error of one client operation: `Get "http://h/p?": <cause>`. The URL is kept masked
// (MaskUrl): no secret query parameter or password is ever held in it.
class UrlError : public ErrorBase {
 public:
  UrlError(std::string op, std::string_view url, Error err);
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  const std::string& Op() const { return op_; }
  const std::string& Url() const { return url_; }
  const Error& Err() const { return err_; }

 private:
  std::string op_;
  std::string url_;
  Error err_;
};

// The kind of the first TransportError in err's chain; kCanceled / kDeadline also for the context
// errors themselves; kOther when there is none.
ErrorKind KindOf(const Error& err);
// True for every failure that came from the transport (what retry rules call network-level).
bool IsTransportError(const Error& err);

// ---------------------------------------------------------------------------------------------
// Headers and URLs.

// "x-jex-request-id" -> "X-Jex-Request-Id"; names with bytes outside the token set stay as given.
std::string CanonicalHeaderKey(std::string_view name);

// A header name (also a method) HTTP can carry: one or more token characters (RFC 9110 tchar:
// letters, digits and !#$%&'*+-.^_`|~). The transport refuses any other name before sending, and
// a signer refuses it before signing, so that no request is signed one way and sent another.
bool ValidHeaderName(std::string_view name);
// A header value HTTP can carry as one line: no CR, LF or NUL.
bool ValidHeaderValue(std::string_view value);

// An ordered list of header lines. Lookups ignore letter case; names are kept as written.
class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every line of that name (any case) by one.
  void Set(const std::string& name, std::string value);
  void Del(std::string_view name);
  // Appends to the value of the last line (an obsolete folded line); nothing when empty.
  void AppendToLast(std::string_view more);
  // First value under the name, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// A URL as it goes on the wire: the path is already escaped for the request line.
struct Url {
  std::string Scheme;    // "http" or "https" (lower case)
  std::string Host;      // host, with ":port" when given; IPv6 in brackets
  std::string Path;      // escaped path; empty means "/"
  std::string RawQuery;  // without "?"

  // Parses an absolute URL. Only the syntax is checked; the scheme is checked when sending.
  static Result<Url> Parse(const std::string& text);
  // The same for a text that may hold credentials (a proxy URL): the error names the reason
  // only, never the text.
  static Result<Url> ParseSecret(const std::string& text);
  // The target of a redirect Location (absolute or relative to this URL).
  Result<Url> ResolveReference(const std::string& ref) const;

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // explicit port or the empty text
  // The port to connect to: explicit, else 80 / 443 by scheme.
  std::string PortOrDefault() const;
  std::string RequestTarget() const;  // path (or "/") and "?query" when there is one
  // scheme://host/path?query exactly as sent, secrets included: never for a text.
  std::string Href() const;
  // The text form: Href() with secret query parameters masked (MaskUrl).
  std::string String() const;
};

// Escapes a raw path for the request line: unreserved bytes, "/" and $&+,:;=@ stay, every other
// byte becomes %XX (so "%", "?", "#" and blanks never change what the path names).
std::string EscapePath(std::string_view path);
// Escapes every byte but ASCII letters, digits and the bytes of keep as %XX (upper-case hex): the
// one loop of EscapePath and of the vendors' own key escapings.
std::string PercentEscape(std::string_view s, std::string_view keep);
// Escapes a text for a query or form value: unreserved bytes stay, a blank becomes "+", every
// other byte becomes %XX.
std::string QueryEscape(std::string_view s);
// Decodes each %XX; any other byte (a "%" not followed by two hex digits too) stays as it is.
std::string PercentDecode(std::string_view s);

// Splits "host:port" / "[v6]:port"; an error when there is no port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// "host:port", or "[host]:port" when host holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string StatusText(int code);

}  // namespace tarnwell::http
