/*
 * Builds credential and signing-option records and their printable forms. The session constructor
 * checks its token, then leaves the key checks to the plain one, so a record comes back only when
 * each required part is non-empty. The text forms put fixed asterisks in place of the secrets.
 */
#include "auth/credentials.h"

#include "base/errors.h"

namespace tarnwell::auth {

std::string JexCredentials::String() const {
  std::string out = "ak: " + AccessKeyId + ", sk: ***";
  if (!SessionToken.empty()) out += ", sessionToken: ***";
  return out;
}

Result<std::shared_ptr<JexCredentials>> NewJexCredentials(std::string accessKeyId,
                                                          std::string secretAccessKey) {
  if (accessKeyId.empty()) return {nullptr, errors::New("accessKeyId should not be empty")};
  if (secretAccessKey.empty()) return {nullptr, errors::New("secretKey should not be empty")};
  auto c = std::make_shared<JexCredentials>();
  c->AccessKeyId = std::move(accessKeyId);
  c->SecretAccessKey = std::move(secretAccessKey);
  return {std::move(c), {}};
}

Result<std::shared_ptr<JexCredentials>> NewSessionJexCredentials(std::string accessKeyId,
                                                                 std::string secretAccessKey,
                                                                 std::string sessionToken) {
  if (sessionToken.empty()) return {nullptr, errors::New("sessionToken should not be empty")};
  auto r = NewJexCredentials(std::move(accessKeyId), std::move(secretAccessKey));
  // On failure r.value is null, so the token may be stored only after this check.
  if (r.err) return r;
  r.value->SessionToken = std::move(sessionToken);
  return r;
}

std::string SignOptions::String() const {
  // Two names print as "map[content-type:{} host:{}]", and an empty set as "map[]".
  std::string set = "map[";
  bool first = true;
  for (const auto& name : HeadersToSign) {  // std::set iterates in ascending byte order
    if (!first) set += " ";
    first = false;
    set += name + ":{}";
  }
  set += "]";
  return "SignOptions [\n        HeadersToSign=" + set +
         ";\n        Timestamp=" + std::to_string(Timestamp) +
         ";\n        ExpireSeconds=" + std::to_string(ExpireSeconds) + "\n    ]";
}

std::shared_ptr<SignOptions> NewDefaultSignOptions() {
  auto o = std::make_shared<SignOptions>();
  o->HeadersToSign = DEFAULT_HEADERS_TO_SIGN;
  o->ExpireSeconds = DEFAULT_EXPIRE_SECONDS;
  // Zero makes Sign read the clock on each call, so one shared record can serve many requests
  // without its time growing stale.
  o->Timestamp = 0;
  return o;
}

}  // namespace tarnwell::auth
