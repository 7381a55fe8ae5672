// Decryption of the access keys that the control server sends encrypted with the deployment's RSA
// key (PKCS#1 v1.5, key in PKCS#8 PEM form). The key file is read from its configured path when
// first needed and kept parsed in memory; it never appears in an error text or a log line.
// RsaDecrypt may be called from any thread; SetPrivateKeyPath is a set-up call.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace tarnwell::utils::crypto_util {

// Where the key file is looked for until SetPrivateKeyPath says otherwise: next to agent.conf
// in its default directory.
inline constexpr char kDefaultPrivateKeyPath[] = "../conf/rsa_private_key.pem";

// Sets the key file's path and forgets any key parsed from the previous one.
void SetPrivateKeyPath(std::string path);
std::string PrivateKeyPath();

// Decrypts raw ciphertext bytes (callers decode Base64 first) into the plaintext bytes.
Result<std::string> RsaDecrypt(std::string_view ciphertext);

}  // namespace tarnwell::utils::crypto_util
