#include "utils/file_helpers.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "base/io.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace tarnwell::utils {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error DeleteLocalFile(const std::string& path) {
  if (!FileExists(path)) return {};
  if (::remove(path.c_str()) != 0) return io::NewPathError("remove", path, errno);
  return {};
}

std::string GenRandomString(int n) {
  static constexpr char kAlphabet[] =
      "1234567890abcdefghijklmnopqistuvwxyzABCDEFGHIJKLMNOPQISTUVWXYZ";
  // One generator for the process, seeded once: names made in the same second must differ.
  static Mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uniform_int_distribution<int> pick(0, 60);
  if (n < 1) n = 1;
  std::string out(static_cast<size_t>(n), '\0');
  MutexLock lk(mu);
  for (char& c : out) c = kAlphabet[pick(gen)];
  return out;
}

namespace {

constexpr std::string_view kTempInfix = ".tarnwell.";
constexpr std::string_view kTempSuffix = ".tmp";

}  // namespace

std::string WriteTempName(std::string_view target, size_t nameMax) {
  unsigned char random[kWriteTempRandomDigits / 2];
  // The crypto random source can fail only while it is not yet seeded; it recovers.
  while (RAND_bytes(random, sizeof(random)) != 1) {
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t fixed = 1 + kTempInfix.size() + kWriteTempRandomDigits + kTempSuffix.size();
  size_t keep = nameMax > fixed ? std::min(target.size(), nameMax - fixed) : 0;
  // Not inside a UTF-8 sequence: the cut name stays readable.
  if (keep < target.size()) {
    while (keep > 0 && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(fixed + keep);
  out.push_back('.');
  out.append(target.substr(0, keep));
  out.append(kTempInfix);
  for (unsigned char b : random) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  out.append(kTempSuffix);
  return out;
}

bool IsWriteTempName(std::string_view name) {
  if (!strings::HasPrefix(name, ".") || !strings::HasSuffix(name, kTempSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kTempSuffix.size());
  if (name.size() < kTempInfix.size() + kWriteTempRandomDigits) return false;
  std::string_view random = name.substr(name.size() - kWriteTempRandomDigits);
  for (char c : random) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  name.remove_suffix(kWriteTempRandomDigits);
  return strings::HasSuffix(name, kTempInfix);
}

}  // namespace tarnwell::utils
