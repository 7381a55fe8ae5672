// Credentials and signing options of the "jex-auth-v1" scheme, with the scheme's fixed values.
// Records are filled by client builders and not changed afterwards, so any number of threads may
// read them. Their text forms never show the secret key or the session token.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error_value.h"

namespace tarnwell::auth {

inline constexpr std::string_view JEX_AUTH_VERSION = "jex-auth-v1";
inline constexpr std::string_view SIGN_JOINER = "\n";
inline constexpr std::string_view SIGN_HEADER_JOINER = ";";
inline constexpr int DEFAULT_EXPIRE_SECONDS = 1800;
// {host, content-length, content-type, content-md5}: "Host", "Content-Length", "Content-Type"
// and "Content-Md5" lower-cased. Inline, so globals defined after this include may use it.
inline const std::set<std::string> DEFAULT_HEADERS_TO_SIGN = {"host", "content-length",
                                                              "content-type", "content-md5"};

struct JexCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for permanent keys

  // "ak: <id>, sk: ***" and ", sessionToken: ***" when there is a token.
  std::string String() const;
};

// Fails with "accessKeyId should not be empty" / "secretKey should not be empty", in that order.
Result<std::shared_ptr<JexCredentials>> NewJexCredentials(std::string accessKeyId,
                                                          std::string secretAccessKey);
// Checks the token first ("sessionToken should not be empty"), then as NewJexCredentials.
Result<std::shared_ptr<JexCredentials>> NewSessionJexCredentials(std::string accessKeyId,
                                                                 std::string secretAccessKey,
                                                                 std::string sessionToken);

struct SignOptions {
  std::set<std::string> HeadersToSign;  // lower-case names; empty means none beyond "x-jex-"
  int64_t Timestamp = 0;                // seconds since the epoch; 0: the time of signing
  int ExpireSeconds = DEFAULT_EXPIRE_SECONDS;

  // Five lines: "SignOptions [", the three settings indented by eight blanks, "    ]".
  std::string String() const;
};

// The options client builders use: the default headers, 1800 s, the time of signing.
std::shared_ptr<SignOptions> NewDefaultSignOptions();

}  // namespace tarnwell::auth
