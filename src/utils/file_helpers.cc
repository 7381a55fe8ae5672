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
  const size_t frame = 1 + kTempInfix.size() + kTempSuffix.size();
  if (nameMax < kWriteTempMinNameMax) return {};
  // The random part first: the target's name is only there for people reading the directory.
  const size_t digits = std::min(kWriteTempRandomDigits, nameMax - frame);
  unsigned char random[kWriteTempRandomDigits / 2];
  // The crypto random source can fail only while it is not yet seeded; it recovers.
  while (RAND_bytes(random, sizeof(random)) != 1) {
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t fixed = frame + digits;
  size_t keep = digits == kWriteTempRandomDigits ? std::min(target.size(), nameMax - fixed) : 0;
  // Not inside a UTF-8 sequence: the cut name stays readable.
  if (keep < target.size()) {
    while (keep > 0 && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(fixed + keep);
  out.push_back('.');
  out.append(target.substr(0, keep));
  out.append(kTempInfix);
  for (size_t i = 0; i < digits; ++i) {
    const unsigned char b = random[i / 2];
    out.push_back(kHex[i % 2 == 0 ? b >> 4 : b & 0x0f]);
  }
  out.append(kTempSuffix);
  return out;
}

bool IsWriteTempName(std::string_view name) {
  if (!strings::HasPrefix(name, ".") || !strings::HasSuffix(name, kTempSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kTempSuffix.size());
  size_t digits = 0;
  while (digits < name.size() && digits < kWriteTempRandomDigits) {
    const char c = name[name.size() - 1 - digits];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) break;
    ++digits;
  }
  if (digits < kWriteTempMinRandomDigits) return false;
  name.remove_suffix(digits);
  if (!strings::HasSuffix(name, kTempInfix)) return false;
  // A shortened random part is made only for a name without the target's part.
  return digits == kWriteTempRandomDigits || name.size() == kTempInfix.size();
}

}  // namespace tarnwell::utils
