/*
 * Wraps std::filesystem, streams and POSIX calls for test fixtures. Where a helper reports a
 * problem, it does so through ADD_FAILURE, which lets the test go on, so callers that depend on
 * the result check the returned bool. ReplaceFile builds on WriteFile and makes the new content
 * visible only with its final rename.
 */
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnwell::support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  // mkdtemp overwrites the six X's in place, so it needs a writable string, which then holds the
  // real name.
  std::string tmpl = (fs::temp_directory_path(ec) / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Without the owner's write and search permissions the entries of the directory could not be
  // removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

bool WriteFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  if (fs::path parent = fs::path(path).parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  // Checked after close, because buffered data may fail to reach the file only when it is flushed.
  if (!out) ADD_FAILURE() << "cannot write " << path;
  return static_cast<bool>(out);
}

bool ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (!WriteFile(tmp, data)) return false;
  std::error_code ec;
  // The mode is set before the rename, so a reader does not meet the new file under path with
  // another mode.
  if (::chmod(tmp.c_str(), mode) != 0) ADD_FAILURE() << "cannot chmod " << tmp;
  fs::rename(tmp, path, ec);
  if (ec) ADD_FAILURE() << "cannot rename " << tmp << ": " << ec.message();
  return !ec;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling one counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool MakeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot make " << path << ": " << ec.message();
  return !ec;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  struct timespec ts[2] = {};
  ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  const bool ok = ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
  if (!ok) ADD_FAILURE() << "cannot set the time of " << path;
  return ok;
}

size_t OpenFds() {
  size_t n = 0;
  // The descriptor that the iterator itself holds is counted too; it cancels out when two counts
  // are compared.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace tarnwell::support
