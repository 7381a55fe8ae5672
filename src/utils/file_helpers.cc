#include "utils/file_helpers.h"

#include <sys/stat.h>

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

std::string WriteTempName(std::string_view target, int slot) {
  return "." + std::string(target.substr(0, kWriteTempBaseMax)) + ".tarnwell." +
         std::to_string(slot) + ".tmp";
}

namespace {

// Cuts a run of at least one character of the class off the end of s; false when there is none.
template <class Pred>
bool cutRun(std::string_view& s, Pred in, size_t exactly = 0) {
  size_t n = 0;
  while (n < s.size() && in(s[s.size() - 1 - n])) ++n;
  if (n == 0 || (exactly != 0 && n != exactly)) return false;
  s.remove_suffix(n);
  return true;
}

bool cutSuffix(std::string_view& s, std::string_view suffix) {
  if (!strings::HasSuffix(s, suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

}  // namespace

bool IsWriteTempName(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!strings::HasPrefix(name, ".") || !cutSuffix(name, ".tmp")) return false;
  std::string_view rest = name;
  // ".<name>.tarnwell.<slot>.tmp"
  if (cutRun(rest, digit) && cutSuffix(rest, ".tarnwell.") && rest.size() > 1) return true;
  // ".<name>.<log id>.<16 hex digits>.tmp"
  rest = name;
  return cutRun(rest, hex, 16) && cutSuffix(rest, ".") && cutRun(rest, digit) &&
         cutSuffix(rest, ".") && rest.size() > 1;
}

}  // namespace tarnwell::utils
