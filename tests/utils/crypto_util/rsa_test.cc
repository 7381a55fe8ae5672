#include "utils/crypto_util/rsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"

namespace tarnwell::utils::crypto_util {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string pemOf(EVP_PKEY* key, bool pkcs8) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  int ok = pkcs8 ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0,
                                                        nullptr, nullptr);
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string encrypt(EVP_PKEY* key, const std::string& plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, plain.size()), 1);
  std::string out(n, '\0');
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                             plain.size()),
            1);
  out.resize(n);
  return out;
}

class RsaDecryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.reset(EVP_RSA_gen(1024));
    ASSERT_TRUE(key_);
  }
  void TearDown() override { SetPrivateKeyPath(""); }
  std::string writeKeyFile(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    support::WriteFile(path, text);
    return path;
  }

  support::TempDir dir_{"rsa_test"};
  PKey key_{nullptr, EVP_PKEY_free};
};

TEST_F(RsaDecryptTest, RoundTripWithKeyCachedOnceParsed) {
  std::string pem = pemOf(key_.get(), true);
  ASSERT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  std::string path = writeKeyFile("key.pem", "leading text is skipped\n" + pem);
  SetPrivateKeyPath(path);

  for (std::string plain : {std::string("AKLTexampleAccessKey"), std::string("k\0ey", 4),
                            std::string(117, 'x')}) {  // 117: the most a 1024-bit key holds
    auto [got, err] = RsaDecrypt(encrypt(key_.get(), plain));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, plain);
  }
  // Parsed once: the file is no longer read.
  std::filesystem::remove(path);
  auto [again, err] = RsaDecrypt(encrypt(key_.get(), "still"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(again, "still");
  // A new path forgets the cached key.
  SetPrivateKeyPath(path);
  auto [none, err2] = RsaDecrypt(encrypt(key_.get(), "x"));
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.Text().find(path), std::string::npos) << err2.Text();
}

// A ciphertext decrypted once is answered from memory while the key file stays the same; a new
// key file forgets every plaintext, and a failure is never kept.
TEST_F(RsaDecryptTest, PlaintextsKeptUntilTheKeyFileChanges) {
  const std::string path = writeKeyFile("key.pem", pemOf(key_.get(), true));
  SetPrivateKeyPath(path);
  const std::string cipher = encrypt(key_.get(), "AKLTkept");
  ASSERT_EQ(RsaDecrypt(cipher).value, "AKLTkept");
  // Another key under the same path: the kept plaintext is still given (no re-read)...
  PKey other(EVP_RSA_gen(1024), EVP_PKEY_free);
  ASSERT_TRUE(other);
  writeKeyFile("key.pem", pemOf(other.get(), true));
  EXPECT_EQ(RsaDecrypt(cipher).value, "AKLTkept");
  // ...until the path is set again: then the ciphertext is decrypted with the new key and fails.
  SetPrivateKeyPath(path);
  EXPECT_EQ(RsaDecrypt(cipher).err.Text(), "rsa decryption error");
  EXPECT_EQ(RsaDecrypt(encrypt(other.get(), "new")).value, "new");
  // More ciphertexts than are kept: every one still decrypts, before and after the flush.
  std::vector<std::string> ciphers;
  for (int i = 0; i < 1100; ++i) ciphers.push_back(encrypt(other.get(), "key-" + std::to_string(i)));
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < ciphers.size(); i += round == 0 ? 1 : 37) {
      ASSERT_EQ(RsaDecrypt(ciphers[i]).value, "key-" + std::to_string(i));
    }
  }
  SetPrivateKeyPath("");
  EXPECT_EQ(RsaDecrypt(cipher).err.Text(), "no private key file is set");
}

TEST_F(RsaDecryptTest, BadKeys) {
  PKey ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(ec);
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  std::string encrypted;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), EVP_aes_128_cbc(), nullptr, 0,
                                            nullptr, const_cast<char*>("pass")),
              1);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    encrypted.assign(data, static_cast<size_t>(n));
  }
  const std::string traditional = pemOf(key_.get(), false);
  ASSERT_NE(traditional.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  const Case cases[] = {
      {"empty.pem", "", "private key error"},
      {"nopem.pem", "not a pem file\n", "private key error"},
      {"pkcs1.pem", traditional,
       "parse private key failed: not a PKCS#8 private key (\"-----BEGIN RSA PRIVATE KEY-----\" is "
       "the traditional RSA form)"},
      {"encrypted.pem", encrypted,
       "parse private key failed: not a PKCS#8 private key (\"-----BEGIN ENCRYPTED PRIVATE "
       "KEY-----\" is a key under a passphrase)"},
      {"garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "parse private key failed: not a PKCS#8 private key"},
      {"ec.pem", pemOf(ec.get(), true), "parse private key failed: not an RSA key"},
  };
  // Every refusal of a key file names the form it must have, is told apart from a ciphertext
  // that does not decrypt, and is the same when the start-up loads the key.
  for (const auto& c : cases) {
    SetPrivateKeyPath(writeKeyFile(c.name, c.content));
    const std::string want = c.error + "; " + kPrivateKeyForm;
    Error loaded = LoadPrivateKey();
    EXPECT_EQ(loaded.Text(), want) << c.name;
    auto [got, err] = RsaDecrypt(encrypt(key_.get(), "secret"));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), want) << c.name;
    EXPECT_TRUE(errors::Is(err, ErrPrivateKeyUnusable)) << c.name;
    EXPECT_FALSE(errors::Is(err, ErrRsaDecryption)) << c.name;
    EXPECT_TRUE(got.empty());
  }
  // Neither a FIFO nor a directory at the name holds the read (a FIFO with no writer would
  // block a plain open for ever).
  const std::string fifo = dir_ / "fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string(dir_.path())}) {
    SetPrivateKeyPath(path);
    EXPECT_EQ(LoadPrivateKey().Text(),
              "private key file " + path + " is not a regular file; " + kPrivateKeyForm);
  }
  SetPrivateKeyPath(dir_ / "missing.pem");
  auto [got, err] = RsaDecrypt("x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("missing.pem"), std::string::npos);
  EXPECT_TRUE(errors::Is(err, ErrPrivateKeyUnusable));
  // Loaded once, the key serves without the file; a failed load is not kept.
  const std::string good = writeKeyFile("good.pem", pemOf(key_.get(), true));
  SetPrivateKeyPath(good);
  EXPECT_FALSE(LoadPrivateKey());
  std::filesystem::remove(good);
  EXPECT_EQ(RsaDecrypt(encrypt(key_.get(), "kept")).value, "kept");
  SetPrivateKeyPath(good);
  EXPECT_TRUE(LoadPrivateKey());
  writeKeyFile("good.pem", pemOf(key_.get(), true));
  EXPECT_EQ(RsaDecrypt(encrypt(key_.get(), "mended")).value, "mended");
  // Without a path set nothing is looked for relative to the working directory.
  SetPrivateKeyPath("");
  EXPECT_EQ(RsaDecrypt("x").err.Text(), "no private key file is set");
}

TEST_F(RsaDecryptTest, CiphertextThatDoesNotDecrypt) {
  SetPrivateKeyPath(writeKeyFile("key.pem", pemOf(key_.get(), true)));
  std::string good = encrypt(key_.get(), "secret");
  // Deterministic failures only: zero decrypts to a block without padding (also when it is a
  // byte short, which the library reads as a smaller number, not as a wrong length), all-ones is
  // above the modulus, a byte too many is refused by length. A cut real ciphertext is no such case:
  // it is a random number to the key and decrypted "successfully" about once in 300 runs here.
  for (const std::string& bad :
       {std::string(), std::string(good.size() - 1, '\0'), good + "x",
        std::string(good.size(), '\0'), std::string(good.size(), '\xff')}) {
    auto [got, err] = RsaDecrypt(bad);
    ASSERT_TRUE(err) << "size " << bad.size();
    EXPECT_EQ(err.Text(), "rsa decryption error");
    EXPECT_TRUE(got.empty());
  }
}

}  // namespace
}  // namespace tarnwell::utils::crypto_util
