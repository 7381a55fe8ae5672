#include "utils/crypto_util/rsa.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace tarnwell::utils::crypto_util {

namespace {

using PKeyPtr = std::shared_ptr<EVP_PKEY>;

constexpr size_t kMaxKeyFileSize = 64 * 1024;

// Process-wide and never destroyed: decryptions may run on threads that outlive main.
Mutex& g_mu = *new Mutex();
std::string& g_path GUARDED_BY(g_mu) = *new std::string();  // empty until set
PKeyPtr& g_key GUARDED_BY(g_mu) = *new PKeyPtr();           // null until parsed

// Plaintexts by ciphertext under the current key. Every transfer task of a
// migration task carries the same four encrypted keys, and a 2048-bit private-key operation costs
// about a millisecond of processor time: without the cache the decryptions alone bound a worker
// to a few hundred small objects per second and core. Bounded, emptied (and wiped) when full or
// when the key file changes; a failed decryption is not kept.
constexpr size_t kMaxCachedPlaintexts = 1024;
auto& g_plain GUARDED_BY(g_mu) = *new std::unordered_map<std::string, std::string>();
uint64_t g_generation GUARDED_BY(g_mu) = 0;  // counts key file changes

void clearPlaintextsLocked() REQUIRES(g_mu) {
  for (auto& [cipher, plain] : g_plain) OPENSSL_cleanse(plain.data(), plain.size());
  g_plain.clear();
}

// The key file's bytes, wiped when it goes out of scope.
struct SecretBuffer {
  std::vector<char> data;
  ~SecretBuffer() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

Error readKeyFile(const std::string& path, SecretBuffer& out) {
  // Read at start-up: a FIFO or a device at the name must not hold the start-up, so the open
  // never waits and only a regular file is read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return errors::Errorf("open private key file %s failed: %s", path, std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return errors::Errorf("private key file %s is not a regular file", path);
  }
  out.data.resize(kMaxKeyFileSize + 1);
  size_t n = 0;
  while (n < out.data.size()) {
    ssize_t r = read(fd, out.data.data() + n, out.data.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      close(fd);
      return errors::Errorf("read private key file %s failed: %s", path, std::strerror(e));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  if (n > kMaxKeyFileSize) return errors::Errorf("private key file %s is too large", path);
  OPENSSL_cleanse(out.data.data() + n, out.data.size() - n);
  out.data.resize(n);
  return {};
}

// What a PEM block of another key form is, by its label, so that the refusal says what to mend.
// Only the two forms people are handed by mistake are named: the label is the file's text.
std::string otherForm(const char* label) {
  if (label == nullptr) return "";
  std::string_view name(label);
  if (name == "RSA PRIVATE KEY") {
    return " (\"-----BEGIN RSA PRIVATE KEY-----\" is the traditional RSA form)";
  }
  if (name == "ENCRYPTED PRIVATE KEY") {
    return " (\"-----BEGIN ENCRYPTED PRIVATE KEY-----\" is a key under a passphrase)";
  }
  return "";
}

// The first PEM block, parsed as PKCS#8; the block's type is not looked at, only its contents
// (its label only names the form in the refusal).
Result<PKeyPtr> parseKey(const SecretBuffer& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data.data(), static_cast<int>(pem.data.size())), BIO_free);
  if (!bio) return {{}, errors::New("private key error")};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &der, &der_len);
  const std::string form = ok == 1 ? otherForm(name) : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (ok != 1 || der == nullptr) {
    OPENSSL_free(der);
    ERR_clear_error();
    return {{}, errors::New("private key error")};
  }
  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der_len);
  bool trailing = info != nullptr && p != der + der_len;
  EVP_PKEY* key = (info != nullptr && !trailing) ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  OPENSSL_clear_free(der, static_cast<size_t>(der_len));
  ERR_clear_error();
  if (key == nullptr)
    return {{}, errors::New("parse private key failed: not a PKCS#8 private key" + form)};
  PKeyPtr out(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return {{}, errors::New("parse private key failed: not an RSA key")};
  }
  return {out, {}};
}

// A key file that cannot serve, with the form it must have: the operator mends the file, not
// the ciphertexts.
Error unusableKey(const Error& cause) {
  return errors::Wrapped(cause.Text() + "; " + kPrivateKeyForm, {ErrPrivateKeyUnusable, cause});
}

Result<PKeyPtr> loadKey() {
  MutexLock l(g_mu);
  if (g_key) return {g_key, {}};
  if (g_path.empty()) return {{}, errors::New("no private key file is set")};
  SecretBuffer pem;
  if (Error err = readKeyFile(g_path, pem)) return {{}, unusableKey(err)};
  auto [key, err] = parseKey(pem);
  if (err) return {{}, unusableKey(err)};
  g_key = key;
  return {key, {}};
}

Result<std::string> decryptWith(EVP_PKEY* key, std::string_view ciphertext) {
  const Error& decrypt_error = ErrRsaDecryption;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    ERR_clear_error();
    // Not the ciphertext's fault (no memory, a provider missing): another call may succeed.
    return {{}, errors::New("rsa decryption error")};
  }
  // Providers that substitute a random plaintext for bad padding ("implicit rejection") would
  // hand back garbage as a key; a ciphertext that does not decrypt must fail instead.
  // Providers without the setting ignore it.
  unsigned int implicit_rejection = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit_rejection),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(ctx.get(), params);
  ERR_clear_error();

  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t out_len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, ciphertext.size()) != 1) {
    ERR_clear_error();
    return {{}, decrypt_error};
  }
  std::string out(out_len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in,
                       ciphertext.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return {{}, decrypt_error};
  }
  OPENSSL_cleanse(out.data() + out_len, out.size() - out_len);
  out.resize(out_len);
  return {std::move(out), {}};
}

}  // namespace

const Error ErrRsaDecryption = errors::New("rsa decryption error");
const Error ErrPrivateKeyUnusable = errors::New("the private key file cannot be used");

Error LoadPrivateKey() { return loadKey().err; }

void SetPrivateKeyPath(std::string path) {
  MutexLock l(g_mu);
  g_path = std::move(path);
  g_key.reset();
  clearPlaintextsLocked();
  ++g_generation;
}

std::string PrivateKeyPath() {
  MutexLock l(g_mu);
  return g_path;
}

Result<std::string> RsaDecrypt(std::string_view ciphertext) {
  uint64_t generation;
  {
    MutexLock l(g_mu);
    if (auto it = g_plain.find(std::string(ciphertext)); it != g_plain.end()) {
      return {it->second, {}};
    }
    generation = g_generation;
  }
  // A key file changed after the generation was read gives a result that is not kept.
  auto [key, err] = loadKey();
  if (err) return {{}, err};
  auto [plain, derr] = decryptWith(key.get(), ciphertext);
  if (derr) return {{}, derr};
  MutexLock l(g_mu);
  if (generation == g_generation) {  // the key file did not change meanwhile
    if (g_plain.size() >= kMaxCachedPlaintexts) clearPlaintextsLocked();
    g_plain.emplace(std::string(ciphertext), plain);
  }
  return {std::move(plain), {}};
}

}  // namespace tarnwell::utils::crypto_util
