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
#include <map>
#include <vector>

#include "base/filepath.h"
#include "base/io.h"
#include "base/mutex.h"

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

namespace {

// The directories copies in flight made, by entry number, with their claims.
class MadeDirRegistry {
 public:
  // mkdirat under the lock, entered when it made the directory: 0, or the errno of the mkdir.
  int make(int dir, const char* name, BeneathRoot::MadeDir* made) {
    MutexLock lk(mu_);
    if (::mkdirat(dir, name, 0755) != 0) return errno;
    if (!made) return 0;
    struct stat st;
    BeneathRoot::MadeDir m;
    m.parent = OwnedFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (m.parent && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      m.name = name;
      m.dev = st.st_dev;
      m.ino = st.st_ino;
      m.entry = ++last_;
      entries_[m.entry] = Entry{st.st_dev, st.st_ino};
      *made = std::move(m);
    }
    return 0;
  }

  // The entry of the directory open at fd when a copy in flight made it (0: none); false when
  // the directory has been removed.
  bool claim(int fd, uint64_t& entry) {
    MutexLock lk(mu_);
    entry = 0;
    struct stat st;
    // Ours are removed only under this lock, so what is not removed now stays while claimed.
    if (::fstat(fd, &st) != 0 || removed(fd, st)) return false;
    for (auto& [id, e] : entries_) {
      if (e.dev == st.st_dev && e.ino == st.st_ino) {
        ++e.claims;
        entry = id;
        break;
      }
    }
    return true;
  }
  void written(uint64_t entry) {
    MutexLock lk(mu_);
    if (auto it = entries_.find(entry); it != entries_.end()) it->second.written = true;
  }
  void release(uint64_t entry) {
    MutexLock lk(mu_);
    if (auto it = entries_.find(entry); it != entries_.end() && it->second.claims > 0) {
      --it->second.claims;
    }
  }
  void forget(uint64_t entry) {
    MutexLock lk(mu_);
    entries_.erase(entry);
  }

  // Whether the directory open at fd (status st) has been removed: it has no links left, or
  // (where directories always show one link) the kernel refuses to list it as it refuses every
  // entry made in it.
  static bool removed(int fd, const struct stat& st) {
    if (st.st_nlink == 0) return true;
    OwnedFd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT;  // otherwise unreadable: the links must tell
    alignas(8) char buf[1024];
    return ::syscall(SYS_getdents64, dir.get(), buf, sizeof buf) < 0 && errno == ENOENT;
  }

  int remove(BeneathRoot::MadeDir& made) {
    MutexLock lk(mu_);
    auto it = entries_.find(made.entry);
    if (it != entries_.end() && (it->second.claims > 0 || it->second.written)) return ENOTEMPTY;
    struct stat st;
    int rc = 0;
    // Someone else's directory under the name now is not ours to take.
    if (::fstatat(made.parent.get(), made.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_dev != made.dev || st.st_ino != made.ino) {
      rc = ENOENT;
    } else if (::unlinkat(made.parent.get(), made.name.c_str(), AT_REMOVEDIR) != 0) {
      rc = errno;
    }
    if (it != entries_.end()) entries_.erase(it);
    made.entry = 0;
    return rc;
  }

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    int claims = 0;
    bool written = false;
  };
  Mutex mu_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t last_ GUARDED_BY(mu_) = 0;
};

// Never destroyed: task threads may still make and remove directories at exit.
MadeDirRegistry& madeDirs() {
  static auto* r = new MadeDirRegistry();
  return *r;
}

}  // namespace

BeneathRoot::MadeDir::MadeDir(MadeDir&& o) noexcept
    : parent(std::move(o.parent)),
      name(std::move(o.name)),
      path(std::move(o.path)),
      dev(o.dev),
      ino(o.ino),
      entry(std::exchange(o.entry, 0)) {}

BeneathRoot::MadeDir& BeneathRoot::MadeDir::operator=(MadeDir&& o) noexcept {
  if (this != &o) {
    if (entry != 0) madeDirs().forget(entry);
    parent = std::move(o.parent);
    name = std::move(o.name);
    path = std::move(o.path);
    dev = o.dev;
    ino = o.ino;
    entry = std::exchange(o.entry, 0);
  }
  return *this;
}

BeneathRoot::MadeDir::~MadeDir() {
  if (entry != 0) madeDirs().forget(entry);
}

DirClaim::DirClaim(DirClaim&& o) noexcept : entry_(std::exchange(o.entry_, 0)) {}

DirClaim& DirClaim::operator=(DirClaim&& o) noexcept {
  if (this != &o) {
    release();
    entry_ = std::exchange(o.entry_, 0);
  }
  return *this;
}

DirClaim::~DirClaim() { release(); }

void DirClaim::release() {
  if (entry_ != 0) madeDirs().release(std::exchange(entry_, 0));
}

bool DirClaim::Claim(int fd, DirClaim& out) {
  out.release();
  return madeDirs().claim(fd, out.entry_);
}

void DirClaim::Written() {
  if (entry_ != 0) madeDirs().written(entry_);
}

int RemoveMadeDir(BeneathRoot::MadeDir& made) { return madeDirs().remove(made); }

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
  struct open_how how {};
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
        // Remembered by identity: only this directory, and not one put there later under its
        // name, is this call's own.
        MadeDir m;
        if (int me = madeDirs().make(cur(), c.c_str(), made ? &m : nullptr); me != 0) {
          if (me != EEXIST) return {Found{}, io::NewPathError("mkdir", join(below(c)), me)};
        } else if (m.entry != 0) {
          m.path = join(below(c));
          made->push_back(std::move(m));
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
