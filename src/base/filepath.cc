/*
 * Cleans, joins and splits paths as text, and asks the system to resolve relative paths and create
 * directories. Clean is the core: Join, Dir, Abs and MkdirAll pass paths through it, while Base
 * trims its argument without copying it. MkdirAll calls itself on the parent first, so directories
 * are made from the top down.
 */
#include "base/filepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/io.h"

namespace tarnwell::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it, but not another kept "..", and directly under the
      // root it is dropped: "/../a/../b" gives "/b", while "../a/.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  size_t total = 1;
  for (auto p : parts) total += p.size() + 1;
  std::string out;
  out.reserve(total);
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return Clean(name);
  if (name.empty()) return Clean(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" yields "/" and not the "." that an empty string cleans to. A
  // trailing slash counts as an empty last element: "a/b/" yields "a/b".
  return Clean(path.substr(0, slash + 1));
}

// The result may point into path, so it must not outlive those bytes.
std::string_view Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path[0] == '/') return {Clean(path), {}};
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return {{}, io::NewPathError("getwd", std::string(path), errno)};
  }
  return {Join(cwd, path), {}};
}

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return io::NewPathError("mkdir", path, ENOTDIR);
  }
  std::string clean = Clean(path);
  std::string parent = Dir(clean);
  if (parent != clean && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    // errno is saved before lstat can change it. A directory that appeared after the stat above,
    // perhaps made by another process, still counts as success.
    int e = errno;
    if (::lstat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return io::NewPathError("mkdir", path, e);
  }
  return {};
}

}  // namespace tarnwell::filepath
