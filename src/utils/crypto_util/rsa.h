// Decryption of the access keys that the control server sends encrypted with the deployment's RSA
// key (PKCS#1 v1.5, key in PKCS#8 PEM form). The key file is read from its configured path when
// first needed and kept parsed in memory; it never appears in an error text or a log line.
// Decrypted plaintexts are kept by ciphertext (up to 1024, until the key file changes), since every
// transfer task of a migration task carries the same encrypted keys.
// RsaDecrypt may be called from any thread; SetPrivateKeyPath is a set-up call.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace tarnwell::utils::crypto_util {

// The key file's name; the program looks for it beside agent.conf (in the -c directory).
inline constexpr char kPrivateKeyFileName[] = "rsa_private_key.pem";

// Sets the key file's path and forgets any key parsed from the previous one. Until it is called
// there is no key file: a path relative to whatever the working directory happens to be would
// find the wrong file or none.
void SetPrivateKeyPath(std::string path);
std::string PrivateKeyPath();

// The form the key file must have, as the refusal of any other says it.
inline constexpr char kPrivateKeyForm[] =
    "the key must be an RSA private key in PKCS#8 PEM form (\"-----BEGIN PRIVATE KEY-----\")";
// What turns a key of the traditional form ("BEGIN RSA PRIVATE KEY") into that one.
inline constexpr char kPrivateKeyConvertCommand[] =
    "openssl pkcs8 -topk8 -nocrypt -in old.pem -out rsa_private_key.pem";

// Reads and parses the key file now, as the first decryption would, and keeps it parsed: the
// start-up calls it once so that a key that cannot serve is said before any task needs it. A
// failure is not kept; the next call reads the file again.
Error LoadPrivateKey();

// Decrypts raw ciphertext bytes (callers decode Base64 first) into the plaintext bytes.
// A ciphertext that does not decrypt under the key fails with ErrRsaDecryption; a key file that
// cannot be read or parsed fails with its own error (it may be mended while the program runs).
Result<std::string> RsaDecrypt(std::string_view ciphertext);

// "rsa decryption error": the ciphertext does not decrypt under the key, and never will.
extern const Error ErrRsaDecryption;

// Wrapped by every failure of a key file that is set but cannot be read or parsed (missing,
// unreadable, too large, not a PKCS#8 RSA key); the text is the cause's with kPrivateKeyForm.
extern const Error ErrPrivateKeyUnusable;

}  // namespace tarnwell::utils::crypto_util
