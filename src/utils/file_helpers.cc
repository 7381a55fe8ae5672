#include "utils/file_helpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/io.h"
#include "base/mutex.h"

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

}  // namespace tarnwell::utils
