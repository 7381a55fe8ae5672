// The "jex-auth-v1" request signer: builds the canonical request (method, canonical URI, sorted
// query, signed headers), signs it with a key derived from the secret key and writes the
// "Authorization" header (and, for temporary credentials, "x-jex-security-token").
// JexV1Signer holds no state: one instance may sign on any number of threads at once, each
// request on one thread only.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credentials.h"
#include "base/errors.h"
#include "http/request.h"

namespace tarnwell::auth {

class Signer {
 public:
  virtual ~Signer() = default;
  // request and credentials may be null (the request is then left alone, as it is when a header
  // name fails CheckHeaderNames); options should be set (null signs with the default headers,
  // validity and the current time).
  virtual void Sign(http::Request* request, const JexCredentials* credentials,
                    const SignOptions* options) const = 0;
};

class JexV1Signer : public Signer {
 public:
  void Sign(http::Request* request, const JexCredentials* credentials,
            const SignOptions* options) const override;
};

// Whether every header name of the request is one HTTP carries as written (token characters
// only). The signature covers the names as given, so any other name would be signed one way and
// sent another; Sign refuses such a request and the core client refuses to send it. The error
// names the first offending header.
Error CheckHeaderNames(const http::Request& request);

// The canonical pieces, exposed so tests can pin them one by one.
std::string CanonicalURI(std::string_view uri);
std::string CanonicalQueryString(const http::Request::Table& params);
// The canonical header lines joined by line feeds; the signed names (sorted) go to signedNames.
std::string CanonicalHeaders(const http::Request::Table& headers,
                             const std::set<std::string>& headersToSign,
                             std::vector<std::string>* signedNames);
// Leading and trailing white space removed: ASCII space characters, U+0085, U+00A0 and the
// Unicode space separators.
std::string TrimHeaderValue(std::string_view value);

}  // namespace tarnwell::auth
