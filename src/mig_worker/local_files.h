// What the file-system destination and the file-system source share: the time text of a local
// file (its modification time as an HTTP date in GMT, whatever the worker's time zone), the
// lexical test of whether a cleaned path stays below a directory, and BeneathRoot, the resolution
// of names below a directory held open by its descriptor, which never leaves that directory.
//
// Why a descriptor and not a path: anyone who can write into the tree below a prefix can plant a
// symbolic link there, or swap a directory for one between a check and the open that follows it.
// A path that was checked lexically and then opened would follow such a link out of the prefix. So
// every later name is resolved relative to the prefix's descriptor: with openat2 and
// RESOLVE_BENEATH where the kernel has it, else (and whenever openat2 refuses a link it cannot
// judge, such as an absolute one) by a walk that opens one component at a time with O_NOFOLLOW
// relative to the directory before it and reads each link itself. A link whose target stays
// below the root is followed (an absolute target counts when it names the root by its own path or
// its resolved one); one that leaves it, and ".." above the root, end the resolution with
// LeavesRootError. What is left: a directory that someone moves out of the root while a walk
// stands in it; that needs write access outside the root as well, where the mover could write
// anyway.
//
// The free functions and a BeneathRoot are safe from any thread: a resolution only reads the
// root's constant fields.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_value.h"
#include "base/errors.h"
#include "mig_worker/http_date.h"

namespace tarnwell::mig_worker {

// The modification time of a stat record as an HTTP date in GMT (formatGMT).
inline std::string fileTimeText(const struct stat& st) { return formatGMT(st.st_mtim.tv_sec); }

// Whether the cleaned absolute path is base itself or lies below it (base cleaned and absolute
// too). Lexical: symbolic links are not looked at.
bool pathWithin(std::string_view path, std::string_view base);
// The part of the cleaned absolute path below base ("" for base itself), or none when it is not
// within base.
std::optional<std::string> relBelow(std::string_view path, std::string_view base);

// A descriptor that closes itself. Move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A name whose resolution would leave the root: "<name> leads outside <root>", name being the
// link (or the name with ".." in it) as it stands below the root.
class LeavesRootError : public ErrorBase {
 public:
  LeavesRootError(std::string name, std::string root)
      : name_(std::move(name)), root_(std::move(root)) {}
  std::string Text() const override { return name_ + " leads outside " + root_; }

 private:
  std::string name_;
  std::string root_;
};
inline bool IsLeavesRoot(const Error& err) { return errors::As<LeavesRootError>(err) != nullptr; }

// Opens name in dir (access: O_RDONLY or O_RDWR) only when it is a regular file, without
// following a link and without waiting (a FIFO put there does not block the open); O_NONBLOCK is
// cleared again before the descriptor is returned. st must be the status of what name was a
// moment ago (from an O_PATH descriptor): a file swapped in between is refused. -1 with errno set
// on failure (ESTALE for a swap, EINVAL for anything but a regular file).
int openRegularAt(int dir, const char* name, const struct stat& st, int access);
// Same device and inode.
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory (for the file-system source's prefix also a single file) held open by an O_PATH
// descriptor, below which names are resolved without leaving it.
class BeneathRoot {
 public:
  // Opens path (absolute and cleaned); links in the path itself are followed (the prefix is the
  // operator's). A failure is the io::PathError of the open.
  static Result<std::shared_ptr<const BeneathRoot>> Open(const std::string& path);
  BeneathRoot(OwnedFd fd, std::string path, std::string realPath, const struct stat& st)
      : fd_(std::move(fd)), path_(std::move(path)), realPath_(std::move(realPath)), st_(st) {}

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool isDir() const { return S_ISDIR(st_.st_mode); }
  // path with rel below it, for texts.
  std::string join(std::string_view rel) const;

  enum class Last { kFollow, kNoFollow };
  struct Found {
    OwnedFd fd;         // O_PATH, or open for reading (see readable)
    struct stat st {};  // of the object itself (a final link that was not followed: the link)
    bool readable = false;
  };
  // The object that rel (components below the root, "" for the root itself) names. Final links
  // are followed with kFollow; with read set, a regular file comes back open for reading
  // (openRegularAt). Failures: LeavesRootError, or an io::PathError ("stat", the path) with the
  // errno of the component that failed.
  Result<Found> Resolve(std::string_view rel, Last last, bool read = false) const;
  // A directory MakeDirs created: its parent's descriptor, its name there, its path (texts) and
  // its identity, so that it can be removed again as long as it is that directory and empty; and
  // its entry among the directories copies in flight made (MadeDirs), which it leaves when it is
  // dropped.
  struct MadeDir {
    MadeDir() = default;
    MadeDir(MadeDir&& o) noexcept;
    MadeDir& operator=(MadeDir&& o) noexcept;
    ~MadeDir();

    OwnedFd parent;
    std::string name;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t entry = 0;  // 0: none
  };
  // The directory rel, its missing components created (0755 before the umask), followed through
  // links that stay below the root. Failures: LeavesRootError, io::PathError "mkdir" naming the
  // component that could not be made, or "stat" (ENOTDIR: a file stands on the way). With made,
  // every directory this call created is appended to it, outermost first, also when it fails
  // further down.
  Result<Found> MakeDirs(std::string_view rel, std::vector<MadeDir>* made = nullptr) const;

  // Whether Resolve tries openat2 first (on by default; tests turn it off to run the walk).
  static void UseOpenat2(bool use);

 private:
  Result<Found> walk(std::string_view rel, Last last, bool read, bool makeDirs,
                     std::vector<MadeDir>* made = nullptr) const;
  Result<Found> self(bool read) const;

  const OwnedFd fd_;
  const std::string path_;
  const std::string realPath_;  // path_ with its links resolved, for absolute link targets
  const struct stat st_;
};

// The directories that copies in flight made (BeneathRoot::MakeDirs with made), process-wide, and
// the claims of the other copies on them. A copy claims the directory it writes its file into,
// and a directory object the directory it reports written; the copy that made a directory removes
// it after a failure only while nobody holds a claim on it and nobody reported it written. Making
// a directory with an entry, claiming and removing take one lock, so that a claim never misses
// the making of a directory nor comes after its removal unseen. Thread-safe.
class DirClaim {
 public:
  DirClaim() = default;
  DirClaim(DirClaim&& o) noexcept;
  DirClaim& operator=(DirClaim&& o) noexcept;
  DirClaim(const DirClaim&) = delete;
  DirClaim& operator=(const DirClaim&) = delete;
  ~DirClaim();  // lets the claim go

  // Claims the directory open at fd. False when it has been removed since it was opened (the
  // caller looks it up again); true otherwise, also for a directory no copy in flight made (which
  // no copy removes, so the claim holds nothing).
  static bool Claim(int fd, DirClaim& out);
  // The directory holds what the claiming copy reported written: the copy that made it keeps it
  // whatever happens to this claim.
  void Written();

 private:
  void release();
  uint64_t entry_ = 0;  // 0: nothing held
};

// Removes the directory made (by its parent and name) when it is still that directory, empty,
// and neither claimed nor reported written by another copy; it then leaves its entry. 0 when
// removed, else the errno of the removal (ENOTEMPTY for a claimed one as for one that holds
// anything, ENOENT for one gone or replaced).
int RemoveMadeDir(BeneathRoot::MadeDir& made);

}  // namespace tarnwell::mig_worker
