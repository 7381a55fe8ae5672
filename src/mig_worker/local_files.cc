#include "mig_worker/local_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/filepath.h"
#include "base/io.h"

namespace tarnwell::mig_worker {

bool pathWithin(std::string_view path, std::string_view base) {
  if (base == "/") return !path.empty() && path[0] == '/';
  if (path.size() < base.size() || path.substr(0, base.size()) != base) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

std::optional<std::string> relBelow(std::string_view path, std::string_view base) {
  if (!pathWithin(path, base)) return std::nullopt;
  if (base == "/") return std::string(path.substr(1));
  if (path.size() == base.size()) return std::string();
  return std::string(path.substr(base.size() + 1));
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int openRegularAt(int dir, const char* name, const struct stat& st, int access) {
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::openat(dir, name, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now;
  int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &now) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (!sameFile(now, st)) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

namespace {

// Links followed in one resolution before it gives up (the kernel's own limit).
constexpr int kMaxLinks = 40;
// Components looked at in one resolution, links and directories made included: a bound on a
// directory that is made and removed again under a walk.
constexpr int kMaxSteps = 4096;

std::atomic<bool> tryOpenat2{true};

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

Error statError(const std::string& path, int e) { return io::NewPathError("stat", path, e); }

// The target of the link fd (an O_PATH|O_NOFOLLOW descriptor of it), read through the descriptor
// so that it is the link whose status was read; none with errno set on failure.
std::optional<std::string> linkTarget(int fd) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  if (n == 0 || static_cast<size_t>(n) >= buf.size()) {
    errno = n == 0 ? ENOENT : ENAMETOOLONG;
    return std::nullopt;
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

long openat2Beneath(int dir, const std::string& rel, uint64_t flags) {
  struct open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
}

}  // namespace

void BeneathRoot::UseOpenat2(bool use) { tryOpenat2.store(use); }

Result<std::shared_ptr<const BeneathRoot>> BeneathRoot::Open(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return {nullptr, io::NewPathError("open", path, errno)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {nullptr, io::NewPathError("stat", path, errno)};
  std::string real = path;
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  return {std::make_shared<const BeneathRoot>(std::move(fd), path, std::move(real), st), Error()};
}

std::string BeneathRoot::join(std::string_view rel) const {
  if (rel.empty()) return path_;
  return path_ == "/" ? "/" + std::string(rel) : path_ + "/" + std::string(rel);
}

Result<BeneathRoot::Found> BeneathRoot::self(bool read) const {
  Found f;
  f.fd = OwnedFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!f.fd || ::fstat(f.fd.get(), &f.st) != 0) return {Found{}, statError(path_, errno)};
  if (read && S_ISREG(f.st.st_mode)) {
    // The root itself, a single file: opened again by its path (the operator's), and only when
    // it is still the file the root was opened on.
    OwnedFd r(openRegularAt(AT_FDCWD, realPath_.c_str(), f.st, O_RDONLY));
    if (!r) return {Found{}, statError(path_, errno)};
    f.fd = std::move(r);
    f.readable = true;
  }
  return {std::move(f), Error()};
}

Result<BeneathRoot::Found> BeneathRoot::Resolve(std::string_view rel, Last last, bool read) const {
  if (components(rel).empty()) return self(read);
  if (!tryOpenat2.load()) return walk(rel, last, read, false);
  const std::string name(rel);
  const uint64_t nofollow = last == Last::kNoFollow ? O_NOFOLLOW : 0;
  long fd = openat2Beneath(fd_.get(), name, O_PATH | nofollow);
  if (fd < 0) {
    const int e = errno;
    // The kernel's own answers below the root; anything it refuses to judge (a link that leaves
    // the root or is absolute, a rename racing a "..", a kernel or filter without the call) is
    // left to the walk, which decides.
    if (e == ENOENT || e == ENOTDIR || e == EACCES || e == ENAMETOOLONG) {
      return {Found{}, statError(join(rel), e)};
    }
    if (e == ENOSYS) tryOpenat2.store(false);
    return walk(rel, last, read, false);
  }
  Found f;
  f.fd = OwnedFd(static_cast<int>(fd));
  if (::fstat(f.fd.get(), &f.st) != 0) return {Found{}, statError(join(rel), errno)};
  if (read && S_ISREG(f.st.st_mode)) {
    // Opened again for reading: an O_PATH look first, so nothing but a regular file is opened.
    long r = openat2Beneath(fd_.get(), name, O_RDONLY | O_NONBLOCK | nofollow);
    if (r < 0) return walk(rel, last, read, false);
    OwnedFd rfd(static_cast<int>(r));
    struct stat now;
    int flags = ::fcntl(rfd.get(), F_GETFL);
    if (::fstat(rfd.get(), &now) != 0 || flags < 0 ||
        ::fcntl(rfd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return {Found{}, statError(join(rel), errno)};
    }
    if (!sameFile(now, f.st)) return {Found{}, statError(join(rel), ESTALE)};
    f.fd = std::move(rfd);
    f.readable = true;
  }
  return {std::move(f), Error()};
}

Result<BeneathRoot::Found> BeneathRoot::MakeDirs(std::string_view rel,
                                                 std::vector<MadeDir>* made) const {
  return walk(rel, Last::kFollow, false, true, made);
}

Result<BeneathRoot::Found> BeneathRoot::walk(std::string_view rel, Last last, bool read,
                                             bool makeDirs, std::vector<MadeDir>* made) const {
  const std::string full = join(rel);
  // The directories entered below the root, and their names as they stand below it (for the
  // texts of mkdir); ".." leaves the last one.
  std::vector<OwnedFd> levels;
  std::vector<std::string> names;
  auto cur = [&] { return levels.empty() ? fd_.get() : levels.back().get(); };
  auto below = [&](const std::string& c) {
    std::string p;
    for (const std::string& n : names) p += n + "/";
    return p + c;
  };
  std::deque<std::string> todo = components(rel);
  int links = 0;
  // The link followed last: a ".." above the root comes from it (rel itself is cleaned).
  std::string lastLink;
  for (int steps = 0; !todo.empty(); ++steps) {
    if (steps > kMaxSteps) return {Found{}, statError(full, ELOOP)};
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (levels.empty()) {
        return {Found{}, MakeError<LeavesRootError>(lastLink.empty() ? full : lastLink, path_)};
      }
      levels.pop_back();
      names.pop_back();
      continue;
    }
    const bool final = todo.empty();
    OwnedFd fd(::openat(cur(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int e = errno;
      if (e == ENOENT && makeDirs) {
        if (::mkdirat(cur(), c.c_str(), 0755) != 0) {
          if (errno != EEXIST) return {Found{}, io::NewPathError("mkdir", join(below(c)), errno)};
        } else if (made) {
          // Remembered by identity: only this directory, and not one put there later under its
          // name, is this call's own.
          struct stat mst;
          MadeDir m;
          m.parent = OwnedFd(::fcntl(cur(), F_DUPFD_CLOEXEC, 0));
          if (m.parent && ::fstatat(cur(), c.c_str(), &mst, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(mst.st_mode)) {
            m.name = c;
            m.path = join(below(c));
            m.dev = mst.st_dev;
            m.ino = mst.st_ino;
            made->push_back(std::move(m));
          }
        }
        todo.push_front(std::move(c));  // look at what now stands there
        continue;
      }
      return {Found{}, statError(full, e)};
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return {Found{}, statError(full, errno)};
    if (S_ISLNK(st.st_mode)) {
      if (final && last == Last::kNoFollow && !makeDirs) {
        Found f;
        f.fd = std::move(fd);
        f.st = st;
        return {std::move(f), Error()};
      }
      if (++links > kMaxLinks) return {Found{}, statError(full, ELOOP)};
      std::optional<std::string> target = linkTarget(fd.get());
      if (!target) return {Found{}, statError(full, errno)};
      lastLink = join(below(c));
      std::deque<std::string> parts;
      if ((*target)[0] == '/') {
        const std::string clean = filepath::Clean(*target);
        std::optional<std::string> inside = relBelow(clean, path_);
        if (!inside) inside = relBelow(clean, realPath_);
        if (!inside) return {Found{}, MakeError<LeavesRootError>(lastLink, path_)};
        levels.clear();
        names.clear();
        parts = components(*inside);
      } else {
        parts = components(*target);
      }
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      levels.push_back(std::move(fd));
      names.push_back(std::move(c));
      continue;
    }
    if (!final) return {Found{}, statError(full, ENOTDIR)};
    if (makeDirs) return {Found{}, statError(full, ENOTDIR)};
    Found f;
    f.st = st;
    if (read && S_ISREG(st.st_mode)) {
      f.fd = OwnedFd(openRegularAt(cur(), c.c_str(), st, O_RDONLY));
      if (!f.fd) return {Found{}, statError(full, errno)};
      f.readable = true;
    } else {
      f.fd = std::move(fd);
    }
    return {std::move(f), Error()};
  }
  // The walk ended in a directory (the root, when rel led back to it).
  if (levels.empty()) return self(false);
  Found f;
  f.fd = std::move(levels.back());
  if (::fstat(f.fd.get(), &f.st) != 0) return {Found{}, statError(full, errno)};
  return {std::move(f), Error()};
}

}  // namespace tarnwell::mig_worker
