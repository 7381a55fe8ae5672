#include "mig_worker/destinations/fs_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/errors.h"
#include "base/filepath.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "mig_worker/destinations/posix_acl.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/local_files.h"
#include "mig_worker/part_threads.h"
#include "mig_worker/static_var.h"
#include "util/crc.h"
#include "util/md5.h"
#include "utils/file_helpers.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

constexpr size_t kCopyBuffer = 4 * 1024 * 1024;
// Random temporary names tried before giving up: a clash of 128 random bits is someone who
// planted the very name, and a fresh name gets round that.
constexpr int kTempNameTries = 4;

// Whether temporary files are made unnamed where the file system can (UseUnnamedTemp).
std::atomic<bool> useUnnamedTemp{true};

// The directory of links to the process's open descriptors (UseProcFdDir); set only while no
// write runs.
std::string& procFdDir() {
  static std::string dir = "/proc/self/fd";
  return dir;
}

// Writes n bytes at off, again after a partial write or an interruption.
Error pwriteAll(int fd, const char* p, size_t n, int64_t off, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return io::NewPathError("write", path, errno);
    }
    if (w == 0) return io::ErrShortWrite;
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return {};
}

// Copies the stream to fd from offset off on; the bytes copied come back also on failure.
Result<int64_t> copyAt(io::Reader& r, int fd, int64_t off, size_t bufSize,
                       const std::string& path) {
  std::vector<char> buf(std::max<size_t>(bufSize, 1));
  int64_t done = 0;
  for (;;) {
    auto [n, err] = r.Read(buf.data(), buf.size());
    if (n > 0) {
      if (Error werr = pwriteAll(fd, buf.data(), n, off + done, path)) return {done, werr};
      done += static_cast<int64_t>(n);
    }
    if (err) {
      if (errors::Is(err, io::EOF_)) return {done, {}};
      return {done, err};
    }
  }
}

// A name ending in "/" stands for a directory.
bool isDirName(const std::string& name) { return !name.empty() && name.back() == '/'; }

// A directory's descriptor that can be flushed and listed (an O_PATH one cannot).
int openDirForSync(int dir) { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

Error syncDir(int dir, const std::string& path) {
  OwnedFd fd(openDirForSync(dir));
  if (!fd) return io::NewPathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return io::NewPathError("fsync", path, errno);
  return {};
}

// An unnamed file is given its name through /proc/self/fd (linkat with AT_EMPTY_PATH alone needs
// a capability the worker does not have); without /proc the named form serves.
bool procFdUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

// The refusal of a directory whose names are too short for a temporary name.
Error noTempName(size_t nameMax, const std::string& path) {
  return errors::Errorf(
      "no temporary name for %s: the file system allows names of %d bytes, a temporary name "
      "needs %d",
      path, nameMax, utils::kWriteTempMinNameMax);
}

// The errors with which a kernel or file system without unnamed files refuses O_TMPFILE.
bool unnamedUnsupported(int e) {
  return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS;
}

// The longest name a file in dir may have.
size_t nameMaxOf(int dir) {
  const long n = ::fpathconf(dir, _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

// Whether name in dir is the file open at fd.
bool nameIs(int dir, const std::string& name, int fd) {
  struct stat a, b;
  return ::fstatat(dir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 &&
         sameFile(a, b);
}

// The first component of rel (below dir, whose path is dirPath) that is longer than a name in dir
// may be, as the refusal: the same text for a file and a directory, before anything is made.
Error nameTooLong(int dir, std::string_view rel, const std::string& dirPath) {
  const size_t max = nameMaxOf(dir);
  size_t from = 0;
  while (from <= rel.size()) {
    size_t to = rel.find('/', from);
    if (to == std::string_view::npos) to = rel.size();
    if (to - from > max) {
      const std::string_view upTo = rel.substr(0, to);
      return errors::Errorf(
          "file name too long: %s%s%s has a name of %d bytes, the file system "
          "allows %d",
          dirPath, dirPath == "/" ? "" : "/", upTo, to - from, max);
    }
    from = to + 1;
  }
  return {};
}

// The attribute the replaced file's ACL is read from (ReadACLFrom); set only while no write runs.
std::string& aclReadAttr() {
  static std::string attr = kAccessACL;
  return attr;
}

}  // namespace

Result<OwnedFd> EnsureDir(const BeneathRoot& root, std::string_view rel,
                          std::vector<BeneathRoot::MadeDir>* made) {
  const std::string path = root.join(rel);
  auto [found, err] = root.Resolve(rel, BeneathRoot::Last::kFollow);
  if (!err) {
    if (S_ISDIR(found.st.st_mode)) return {std::move(found.fd), {}};
    return {OwnedFd(), errors::Errorf("%s already exists but is not a directory", path)};
  }
  if (IsLeavesRoot(err)) return {OwnedFd(), err};
  if (!io::IsNotExist(err)) return {OwnedFd(), errors::Errorf("error checking path: %w", err)};
  auto [dir, merr] = root.MakeDirs(rel, made);
  if (merr) {
    if (IsLeavesRoot(merr)) return {OwnedFd(), merr};
    return {OwnedFd(), errors::Errorf("failed to create directory: %w", merr)};
  }
  return {std::move(dir.fd), {}};
}

FSDataDestination::FSDataDestination(std::string basePath, uint32_t logID, bool wantCRC64,
                                     bool wantMD5)
    : basePath_(std::move(basePath)), logID_(logID), wantCRC64_(wantCRC64), wantMD5_(wantMD5) {}

// A named temporary file of this task that nobody removed goes with it; an unnamed one goes with
// its descriptor.
FSDataDestination::~FSDataDestination() { dropTemp(); }

void FSDataDestination::UseUnnamedTemp(bool use) { useUnnamedTemp.store(use); }

void FSDataDestination::UseProcFdDir(const std::string& dir) {
  procFdDir() = dir.empty() ? "/proc/self/fd" : dir;
}

void FSDataDestination::ReadACLFrom(const std::string& attr) {
  aclReadAttr() = attr.empty() ? kAccessACL : attr;
}

Result<std::unique_ptr<DataDestination>> NewFSDataDestination(common::TaskInfo& task,
                                                              uint32_t logID) {
  if (task.DstPrefix.empty()) {
    return {nullptr, errors::New("the destination prefix DstPrefix is empty: a FILESYSTEM "
                                 "destination writes only below the directory it names")};
  }
  if (task.DstPrefix.find('\0') != std::string::npos) {
    return {nullptr, errors::New("the destination prefix DstPrefix holds a NUL byte")};
  }
  auto [base, err] = filepath::Abs(task.DstPrefix);
  if (err) return {nullptr, errors::Errorf("destination prefix %s: %w", task.DstPrefix, err)};
  return {std::make_unique<FSDataDestination>(base, logID, task.EnableCRC64ECMAValidation,
                                              task.EnableMD5Validation),
          {}};
}

Error FSDataDestination::fail(WorkerErrorCodeType code, Error cause) const {
  return NewDestinationError(code, "FILESYSTEM", std::move(cause));
}

Result<std::string> FSDataDestination::relativeName(const std::string& name) const {
  if (name.find('\0') != std::string::npos) {
    return {{}, errors::Errorf("object name %q holds a NUL byte", name)};
  }
  auto [path, err] = filepath::Abs(name);
  if (err) return {{}, err};
  std::optional<std::string> rel = relBelow(path, basePath_);
  if (!rel) {
    return {{}, errors::Errorf("object name %s leaves the destination prefix %s", name, basePath_)};
  }
  return {std::move(*rel), {}};
}

std::string FSDataDestination::pathOf(const std::string& rel) const {
  if (rel.empty()) return basePath_;
  return basePath_ == "/" ? "/" + rel : basePath_ + "/" + rel;
}

Result<const BeneathRoot*> FSDataDestination::root(bool create) {
  if (root_) return {root_.get(), {}};
  Result<std::shared_ptr<const BeneathRoot>> opened = BeneathRoot::Open(basePath_);
  if (opened.err && create && io::IsNotExist(opened.err)) {
    // The prefix is the operator's own path: made as it is named.
    if (Error err = filepath::MkdirAll(basePath_, 0755)) {
      return {nullptr, errors::Errorf("failed to create directory: %w", err)};
    }
    opened = BeneathRoot::Open(basePath_);
  }
  if (opened.err) return {nullptr, opened.err};
  if (!opened.value->isDir()) {
    return {nullptr, errors::Errorf("%s already exists but is not a directory", basePath_)};
  }
  root_ = std::move(opened.value);
  return {root_.get(), {}};
}

Error FSDataDestination::nameFits(const std::string& rel) {
  // A prefix that is not there yet has no names to measure: the write makes it and checks then.
  auto [r, rerr] = root(false);
  if (rerr) return {};
  return nameTooLong(r->fd(), rel, basePath_);
}

Result<std::optional<BeneathRoot::Found>> FSDataDestination::lookup(const std::string& rel,
                                                                    bool dirName, bool read) {
  using Found = std::optional<BeneathRoot::Found>;
  auto [r, rerr] = root(false);
  if (rerr) {
    if (io::IsNotExist(rerr)) return {Found(), {}};
    return {Found(), rerr};
  }
  auto [found, err] = r->Resolve(rel, BeneathRoot::Last::kFollow, read);
  if (err && IsLeavesRoot(err)) {
    // A link at the name itself that leads out is what a write would replace: it is what stands
    // there, and nothing behind it is looked at. A link on the way to the name is a refusal, and
    // so is one at a directory's name, which the write would follow.
    if (!dirName) {
      auto [link, lerr] = r->Resolve(rel, BeneathRoot::Last::kNoFollow);
      if (!lerr && S_ISLNK(link.st.st_mode)) return {Found(std::move(link)), {}};
    }
    return {Found(), fail(DEST_PREPARE_ERROR, err)};
  }
  if (err) {
    if (io::IsNotExist(err)) return {Found(), {}};
    return {Found(), err};
  }
  return {Found(std::move(found)), {}};
}

Error FSDataDestination::ApplyStorageClass(ruk::api::PutObjectArgs&, const common::TaskInfo&) {
  return {};
}

Result<ObjectExistence> FSDataDestination::CheckObjectExist(const std::string& name) {
  auto [rel, perr] = relativeName(name);
  if (!perr) perr = nameFits(rel);
  // Refused as the write refuses it, so that every strategy ends such a name with the same code.
  if (perr) return {{}, fail(DEST_PREPARE_ERROR, perr)};
  auto [found, err] = lookup(rel, isDirName(name), false);
  if (err) {
    wlog::Logger.Warn("[logid:%d] check file exist failed, path: %s, err: %s", logID_, pathOf(rel),
                      err.Text());
    // The target's state is unknown: the road must not take it for absent.
    return {ObjectExistence{}, err};
  }
  if (!found) return {ObjectExistence{}, {}};
  return {ObjectExistence{fileTimeText(found->st), true}, {}};
}

Result<ruk::api::GetObjectMetaResult> FSDataDestination::GetObjectMeta(const std::string& name) {
  auto [rel, perr] = relativeName(name);
  if (!perr) perr = nameFits(rel);
  if (perr) return {{}, fail(DEST_PREPARE_ERROR, perr)};
  const std::string path = pathOf(rel);
  const bool digests = wantCRC64_ || wantMD5_;
  auto [found, err] = lookup(rel, isDirName(name), digests);
  if (err) {
    if (errors::As<DestinationError>(err)) return {{}, err};
    return {{}, errors::Errorf("stat file failed: %s", err.Text())};
  }
  if (!found) return {{}, objectNotExistError(path)};
  const struct stat& st = found->st;
  ruk::api::GetObjectMetaResult meta;
  meta.LastModified = fileTimeText(st);
  const bool dirMarker = isDirName(name) && S_ISDIR(st.st_mode);
  // A directory standing for a name ending in "/" is the empty object it was made from.
  meta.ContentLength = dirMarker ? 0 : static_cast<int64_t>(st.st_size);
  if (!digests) return {meta, {}};

  if (dirMarker) {
    // The digests of nothing.
    auto [empty, eerr] = digestFile(-1, 0, path);
    if (eerr) return {{}, eerr};
    meta.ContentCrc64ECMA = empty.ContentCrc64ECMA;
    meta.ContentMD5 = empty.ContentMD5;
    return {meta, {}};
  }
  if (!found->readable) {
    // Neither a file nor a directory marker: no digest to give, so a verification that asks for
    // one fails.
    return {meta, {}};
  }
  if (staged_ && staged_->sameFile(st)) {
    // The file this task read back before renaming it, unchanged since: not read a second time.
    meta.ContentCrc64ECMA = staged_->digests.ContentCrc64ECMA;
    meta.ContentMD5 = staged_->digests.ContentMD5;
    return {meta, {}};
  }
  // The file system keeps no digests: the written file is read back whole.
  auto [read, rerr] = digestFile(found->fd.get(), st.st_size, path);
  if (rerr) return {{}, rerr};
  meta.ContentCrc64ECMA = read.ContentCrc64ECMA;
  meta.ContentMD5 = read.ContentMD5;
  return {meta, {}};
}

Result<StagedObject> FSDataDestination::digestFile(int fd, int64_t size,
                                                   const std::string& path) const {
  StagedObject got;
  got.Size = size;
  util::Md5 md5;
  util::Crc64 crc;
  std::vector<char> buf(fd < 0 ? 0 : kCopyBuffer);
  // Positional reads: the descriptor's offset is left as it is.
  for (int64_t off = 0; fd >= 0;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return {{},
              errors::Errorf("read file for digests failed: %s",
                             io::NewPathError("read", path, errno).Text())};
    }
    if (n == 0) break;
    off += n;
    if (wantMD5_) {
      if (auto [m, merr] = md5.Write(buf.data(), static_cast<size_t>(n)); merr) {
        return {{}, errors::Errorf("md5 of %s failed: %w", path, merr)};
      }
    }
    if (wantCRC64_) crc.Update(buf.data(), static_cast<size_t>(n));
  }
  if (wantMD5_) got.ContentMD5 = md5.SumBase64();
  if (wantCRC64_) got.ContentCrc64ECMA = std::to_string(crc.Sum64());
  return {got, {}};
}

Error FSDataDestination::stageAndCheck(int fd, const std::string& path, const PutOptions& options,
                                       WorkerErrorCodeType code) {
  staged_.reset();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error cause = io::NewPathError("stat", tempPath_, errno);
    wlog::Logger.Warn("[logid:%d] stat written file failed, path: %s, err: %s", logID_, path,
                      cause.Text());
    return fail(code, errors::Errorf("stat written file failed: %s", cause.Text()));
  }
  // The commit is one rename, counted as one request (on a network file system it is one).
  const CommitCall rename{1, std::chrono::nanoseconds(0)};
  StagedObject staged{static_cast<int64_t>(st.st_size), "", "", rename};
  if (wantCRC64_ || wantMD5_) {
    // Read back before the rename, so that bytes the disk does not give back as written never
    // replace the target; the verification after the rename takes these same digests.
    auto [read, rerr] = digestFile(fd, staged.Size, tempPath_);
    if (rerr) {
      wlog::Logger.Warn("[logid:%d] read back written file failed, path: %s, err: %s", logID_, path,
                        rerr.Text());
      return fail(code, rerr);
    }
    staged = read;
    staged.Commit = rename;
    staged_ = Staged{st.st_dev, st.st_ino, st.st_size, st.st_mtim, staged};
  }
  return checkBeforeCommit(options, staged);
}

bool FSDataDestination::tempNamed() const {
  // The name is checked to be this file still: whatever someone else put there is not ours.
  return !tempName_.empty() && nameIs(tempDir_.get(), tempName_, tempFd_.get());
}

void FSDataDestination::forgetTemp() {
  tempFd_.reset();
  tempDir_.reset();
  tempName_.clear();
  tempPath_.clear();
}

void FSDataDestination::dropTemp() {
  if (tempFd_) {
    if (tempNamed()) (void)::unlinkat(tempDir_.get(), tempName_.c_str(), 0);
    forgetTemp();
  }
  removeMadeDirs();
}

void FSDataDestination::removeMadeDirs() {
  // This task's own claims first: they would keep its own directories.
  claims_.clear();
  for (auto it = madeDirs_.rbegin(); it != madeDirs_.rend(); ++it) {
    // Someone else's directory under the name now, one that holds anything, or one another copy
    // writes into or reported written: not ours to take.
    const int e = RemoveMadeDir(*it);
    if (e == 0) {
      wlog::Logger.Info("[logid:%d] removed directory made for the failed copy, path: %s", logID_,
                        it->path);
    } else if (e != ENOTEMPTY && e != EEXIST && e != ENOENT) {
      wlog::Logger.Warn(
          "[logid:%d] remove directory made for the failed copy failed, path: %s, "
          "err: %s",
          logID_, it->path, io::NewPathError("remove", it->path, e).Text());
    }
  }
  madeDirs_.clear();
}

Result<OwnedFd> FSDataDestination::ensureClaimedDir(const BeneathRoot& root,
                                                    const std::string& rel) {
  // A directory another task made may be removed by that task's failure between our lookup and
  // our claim; it is then made again. More than a few such losses in a row is no race.
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    auto [dir, err] = EnsureDir(root, rel, &madeDirs_);
    if (err) return {OwnedFd(), err};
    DirClaim claim;
    if (DirClaim::Claim(dir.get(), claim)) {
      claims_.push_back(std::move(claim));
      return {std::move(dir), {}};
    }
    if (tries == kTries) {
      return {OwnedFd(), errors::Errorf("%s was removed %d times while the copy made it ready",
                                        root.join(rel), kTries)};
    }
  }
}

void FSDataDestination::Cleanup(const std::string&) {
  // Only the temporary file and the directories made for it: the target is this task's only when
  // a rename made it so, and then the copy is whole.
  if (!tempFd_) {
    removeMadeDirs();
    return;
  }
  const std::string temp = tempPath_;
  int rc = 0;
  int e = 0;
  if (!tempName_.empty()) {
    if (tempNamed()) {
      rc = ::unlinkat(tempDir_.get(), tempName_.c_str(), 0);
      e = errno;
    } else {
      // Gone, or someone else's file under the name now: nothing of this task to remove.
      rc = -1;
      e = ENOENT;
    }
  }
  // An unnamed file has no name to remove: closing its descriptor frees it.
  forgetTemp();
  if (rc == 0) {
    wlog::Logger.Info("[logid:%d] cleanup: removed incomplete file, path: %s", logID_, temp);
  } else if (e != ENOENT) {
    wlog::Logger.Warn("[logid:%d] cleanup: remove incomplete file failed, path: %s, err: %s",
                      logID_, temp, io::NewPathError("remove", temp, e).Text());
  }
  removeMadeDirs();
}

Result<int> FSDataDestination::createTemp(int dir, const std::string& leaf, const std::string& path,
                                          int64_t length) {
  auto refused = [&](Error cause) {
    wlog::Logger.Warn("[logid:%d] create destination file failed, path: %s, err: %s", logID_, path,
                      cause.Text());
    return Result<int>{-1,
                       fail(DEST_PREPARE_ERROR,
                            errors::Errorf("create destination file failed: %s", cause.Text()))};
  };
  struct stat st;
  // Refused here already, before any byte is copied; the rename would refuse it as well.
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return refused(io::NewPathError("open", path, EISDIR));
  }
  const std::string dirPath = filepath::Dir(path);
  const std::string dirText = dirPath == "/" ? "" : dirPath;
  // Both forms need a name by the commit: a directory without room for one refuses the write
  // before a byte is copied.
  if (const size_t nameMax = nameMaxOf(dir); nameMax < utils::kWriteTempMinNameMax) {
    return refused(noTempName(nameMax, path));
  }
  OwnedFd fd;
  std::string name;
  if (useUnnamedTemp.load() && procFdUsable()) {
    // Unnamed until the commit: a worker killed before it leaves nothing in the directory.
    fd = OwnedFd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (!fd && !unnamedUnsupported(errno)) {
      return refused(io::NewPathError("open", dirPath, errno));
    }
  }
  if (!fd) {
    // A name of its own, made with O_EXCL, so the file under it is this task's and no one else's.
    const size_t nameMax = nameMaxOf(dir);
    for (int tries = 0; tries < kTempNameTries && !fd; ++tries) {
      name = utils::WriteTempName(leaf, nameMax);
      if (name.empty()) return refused(noTempName(nameMax, path));
      fd = OwnedFd(
          ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd && errno != EEXIST) {
        return refused(io::NewPathError("open", dirText + "/" + name, errno));
      }
    }
    if (!fd) return refused(errors::Errorf("no free temporary name for %s", path));
  }
  OwnedFd dirFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dirFd) {
    Error err = io::NewPathError("open", dirPath, errno);
    if (!name.empty()) (void)::unlinkat(dir, name.c_str(), 0);
    return refused(err);
  }
  tempFd_ = std::move(fd);
  tempDir_ = std::move(dirFd);
  tempName_ = name;
  tempPath_ = name.empty() ? path + " (unnamed temporary file)" : dirText + "/" + name;
  // Pre-sized to its final length; a failure costs only the preallocation.
  if (length > 0 && ::ftruncate(tempFd_.get(), static_cast<off_t>(length)) != 0) {
    wlog::Logger.Warn("[logid:%d] truncate file failed, path: %s, err: %s", logID_, path,
                      io::NewPathError("truncate", tempPath_, errno).Text());
  }
  return {tempFd_.get(), {}};
}

Error FSDataDestination::nameTemp(const std::string& leaf, const std::string& path, bool& foreign) {
  foreign = false;
  const std::string dirPath = filepath::Dir(path);
  const std::string dirText = dirPath == "/" ? "" : dirPath;
  const size_t nameMax = nameMaxOf(tempDir_.get());
  const std::string self = procFdDir() + "/" + std::to_string(tempFd_.get());
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    std::string name = utils::WriteTempName(leaf, nameMax);
    if (name.empty()) return noTempName(nameMax, path);
    // linkat refuses a name that exists: what it makes is this file's own.
    int rc = ::linkat(AT_FDCWD, self.c_str(), tempDir_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
    int e = errno;
    if (rc != 0 && e != EEXIST &&
        ::linkat(tempFd_.get(), "", tempDir_.get(), name.c_str(), AT_EMPTY_PATH) == 0) {
      rc = 0;
    }
    if (rc == 0) {
      // The link through /proc names whatever the link there leads to: a name that is not this
      // file (a forged /proc) is taken back, and the write is refused.
      if (!nameIs(tempDir_.get(), name, tempFd_.get())) {
        struct stat st;
        if (::fstatat(tempDir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode)) {
          (void)::unlinkat(tempDir_.get(), name.c_str(), 0);
        }
        foreign = true;
        return errors::Errorf("the name %s/%s made for the written file is another file", dirText,
                              name);
      }
      tempName_ = std::move(name);
      tempPath_ = dirText + "/" + tempName_;
      return {};
    }
    if (e != EEXIST) return io::NewPathError("link", dirText + "/" + name, e);
  }
  return errors::Errorf("no free temporary name for %s", path);
}

Error FSDataDestination::adoptTarget(int fd, const std::string& leaf, const std::string& path,
                                     WorkerErrorCodeType code) {
  auto failed = [&](Error cause) {
    wlog::Logger.Warn("[logid:%d] keep the replaced file's mode failed, path: %s, err: %s", logID_,
                      path, cause.Text());
    return fail(code, errors::Errorf("keep the replaced file's mode failed: %s", cause.Text()));
  };
  struct stat target;
  if (::fstatat(tempDir_.get(), leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
    // A new file: its creation mode (0666 less the umask) stands.
    if (errno == ENOENT) return {};
    return failed(io::NewPathError("stat", path, errno));
  }
  // A link, a directory or a device at the target: replaced (or refused by the rename) as before.
  if (!S_ISREG(target.st_mode)) return {};
  struct stat own;
  if (::fstat(fd, &own) != 0) return failed(io::NewPathError("stat", tempPath_, errno));
  if (own.st_uid != target.st_uid || own.st_gid != target.st_gid) {
    // Where the process may not give the file away (not root), the group alone is kept when the
    // process is a member of it; not being permitted is no failure.
    if (::fchown(fd, target.st_uid, target.st_gid) != 0) {
      (void)::fchown(fd, static_cast<uid_t>(-1), target.st_gid);
    }
    if (::fstat(fd, &own) != 0) return failed(io::NewPathError("stat", tempPath_, errno));
  }
  // Never set-user-ID or set-group-ID: the bytes are new, from the source, and written by the
  // worker; a program that was privileged does not stay so with someone else's content.
  mode_t mode = target.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX);
  const bool groupKept = own.st_gid == target.st_gid;
  // On a file with an access ACL the group bits of the mode are the ACL's mask, the most any
  // named user or group gets, not what the owning group gets: the ACL is carried over whole, so
  // that each keeps exactly what it had.
  auto [blob, aerr] = ReadAccessACL(tempDir_.get(), leaf, target, aclReadAttr());
  std::optional<std::vector<ACLEntry>> acl;
  if (!aerr && blob) {
    // One the kernel would not store could not be given to the copy: as unreadable.
    auto [entries, perr] = ParseACL(*blob);
    if (perr) {
      aerr = perr;
    } else {
      acl = std::move(entries);
    }
  }
  if (aerr) {
    // What the owning group has is unknown: no more than everyone else.
    wlog::Logger.Warn("[logid:%d] the replaced file's ACL cannot be read, path: %s, err: %s",
                      logID_, path, aerr.Text());
    mode &= ~S_IRWXG | ((mode & S_IRWXO) << 3);
  }
  if (acl && !groupKept) {
    // The owning-group entry would grant another group what only the target's had.
    for (ACLEntry& e : *acl) {
      if (e.tag == kACLGroupObj) e.perm &= ACLPerm(*acl, kACLOther);
    }
  }
  if (!groupKept) {
    // The group bits would grant another group what only the target's had: no more than
    // everyone else gets.
    mode &= ~S_IRWXG | ((mode & S_IRWXO) << 3);
  }
  if (acl) {
    // Should the ACL not stick, the mode grants the owning group what it had and no more.
    const mode_t group = ACLPerm(*acl, kACLGroupObj) & ACLPerm(*acl, kACLMask);
    mode = (mode & ~S_IRWXG) | (group << 3);
  }
  if (::fchmod(fd, mode) != 0) return failed(io::NewPathError("chmod", tempPath_, errno));
  if (acl) {
    const std::string carried = EncodeACL(*acl);
    if (::fsetxattr(fd, kAccessACL, carried.data(), carried.size(), 0) != 0 &&
        errno != EOPNOTSUPP) {
      return failed(io::NewPathError("setxattr", tempPath_, errno));
    }
  } else if (::fremovexattr(fd, kAccessACL) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
    // One the directory's default ACL gave the new file: the target had none.
    return failed(io::NewPathError("removexattr", tempPath_, errno));
  }
  return {};
}

Error FSDataDestination::commit(int fd, const std::string& leaf, const std::string& path,
                                WorkerErrorCodeType code, const PutOptions& options) {
  auto syncFailed = [&](Error cause, WorkerErrorCodeType c) {
    wlog::Logger.Warn("[logid:%d] sync file to disk failed, path: %s, err: %s", logID_, path,
                      cause.Text());
    return fail(c, errors::Errorf("sync file to disk failed: %s", cause.Text()));
  };
  auto notWritten = [&](const std::string& what) {
    wlog::Logger.Warn("[logid:%d] commit file failed, path: %s, err: %s", logID_, path, what);
    return fail(code, errors::Errorf("commit file failed: %s", what));
  };
  // Taken before the flush, so that the new mode and owner are on disk with the bytes.
  if (Error err = adoptTarget(fd, leaf, path, code)) return err;
  if (::fsync(fd) != 0) return syncFailed(io::NewPathError("fsync", tempPath_, errno), code);
  // An unnamed file gets its name only now, for the rename that follows at once.
  if (tempName_.empty()) {
    bool foreign = false;
    if (Error err = nameTemp(leaf, path, foreign)) {
      return foreign ? notWritten(err.Text()) : syncFailed(err, code);
    }
  }
  if (commitHook_) commitHook_(CommitPoint::kNamed, tempPath_, path);
  // The last moment before the file replaces the target: the lease must still hold for it.
  if (Error refused = fenceCommit(options)) return refused;
  // A file put under the temporary name since (a rename onto it) must not become the target.
  if (!tempNamed()) {
    return notWritten(strfmt::Sprintf("%s is no longer the written file", tempPath_));
  }
  if (::renameat(tempDir_.get(), tempName_.c_str(), tempDir_.get(), leaf.c_str()) != 0) {
    int e = errno;
    Error cause = io::NewPathError("rename", path, e);
    if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) {
      // A directory stands at the target.
      wlog::Logger.Warn("[logid:%d] create destination file failed, path: %s, err: %s", logID_,
                        path, cause.Text());
      return fail(DEST_PREPARE_ERROR,
                  errors::Errorf("create destination file failed: %s", cause.Text()));
    }
    return syncFailed(cause, code);
  }
  const std::string temp = tempPath_;
  OwnedFd written = std::move(tempFd_);
  OwnedFd dir = std::move(tempDir_);
  forgetTemp();
  if (commitHook_) commitHook_(CommitPoint::kRenamed, temp, path);
  // What the rename put at the target must be this file (a name swapped in between the check
  // and the rename is not): otherwise nothing of it is reported written. What stands there now
  // is not this task's to remove, nor is whatever name the written file may still have; the next
  // attempt writes the target again.
  if (!nameIs(dir.get(), leaf, written.get())) {
    staged_.reset();
    return notWritten(strfmt::Sprintf("%s is not the written file after the rename", path));
  }
  if (Error err = syncDir(dir.get(), filepath::Dir(path))) return syncFailed(err, code);
  return {};
}

Error FSDataDestination::PutObject(DataSource& source, const std::string& name,
                                   ruk::api::PutObjectArgs& args, const PutOptions& options) {
  Error err = putObject(source, name, args, options);
  if (!err) {
    // The directories hold the target now: they are the copy's, and those other tasks made
    // hold what this one reported written.
    for (DirClaim& c : claims_) c.Written();
    claims_.clear();
    madeDirs_.clear();
  } else if (madeDirs_.empty()) {
    claims_.clear();
  } else {
    // A failed attempt leaves no directory it made, also a refused one (which gets no Cleanup):
    // its temporary file goes at once (a named one keeps them from being empty, and no later
    // step uses it), and with it the directories that are still empty.
    dropTemp();
  }
  return err;
}

Error FSDataDestination::putObject(DataSource& source, const std::string& name,
                                   ruk::api::PutObjectArgs& args, const PutOptions& options) {
  // An earlier attempt's temporary file (and the directories made for it) goes before this
  // attempt makes its own.
  dropTemp();
  auto refusedName = [&](const Error& err) {
    wlog::Logger.Warn("[logid:%d] refused destination path, path: %s, err: %s", logID_, name,
                      err.Text());
    return fail(DEST_PREPARE_ERROR, err);
  };
  auto [rel, perr] = relativeName(name);
  if (perr) return refusedName(perr);
  auto [r, rerr] = root(true);
  if (rerr) {
    wlog::Logger.Warn("[logid:%d] ensure dir failed, path: %s, err: %s", logID_, basePath_,
                      rerr.Text());
    return fail(DEST_PREPARE_ERROR, errors::Errorf("ensure directory failed: %s", rerr.Text()));
  }
  // A name the file system cannot hold fails here, before a directory is made or a byte read.
  if (Error err = nameFits(rel)) return refusedName(err);
  const std::string path = pathOf(rel);
  const size_t slash = rel.rfind('/');
  const std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // The parent's descriptor is the directory the file is made and renamed in, whatever its path
  // comes to name meanwhile.
  auto [parent, derr] = ensureClaimedDir(*r, parentRel);
  if (derr) {
    wlog::Logger.Warn("[logid:%d] ensure dir failed, path: %s, err: %s", logID_, pathOf(parentRel),
                      derr.Text());
    return fail(DEST_PREPARE_ERROR, errors::Errorf("ensure directory failed: %s", derr.Text()));
  }
  if (isDirName(name)) {
    // A directory holds no bytes: an object with bytes under such a name fails its size check
    // before anything is made.
    if (Error err = checkBeforeCommit(options, StagedObject{0, "", "", {1, {}}})) return err;
    if (Error err = fenceCommit(options)) return err;
    if (auto [made, err] = ensureClaimedDir(*r, rel); err) {
      wlog::Logger.Warn("[logid:%d] create directory failed, path: %s, err: %s", logID_, path,
                        err.Text());
      return fail(DEST_PREPARE_ERROR, errors::Errorf("create directory failed: %s", err.Text()));
    }
    wlog::Logger.Info("[logid:%d] directory created successfully, path: %s", logID_, path);
    return {};
  }
  if (leaf.empty()) {
    // The prefix itself, without a "/" to make it a directory object.
    Error cause = io::NewPathError("open", path, EISDIR);
    wlog::Logger.Warn("[logid:%d] create destination file failed, path: %s, err: %s", logID_, path,
                      cause.Text());
    return fail(DEST_PREPARE_ERROR,
                errors::Errorf("create destination file failed: %s", cause.Text()));
  }
  // The parent may be another file system (a mount below the prefix) with names of its own length.
  if (Error err = nameTooLong(parent.get(), leaf, pathOf(parentRel))) return refusedName(err);
  if (args.ContentLength > MultipartUploadThreshold) {
    return chunkedWrite(source, parent.get(), leaf, path, args.ContentLength, options);
  }
  return singleWrite(source, parent.get(), leaf, path, args.ContentLength, options);
}

Error FSDataDestination::singleWrite(DataSource& source, int dir, const std::string& leaf,
                                     const std::string& path, int64_t length,
                                     const PutOptions& options) {
  wlog::Logger.Info("[logid:%d] start single file write, path: %s, size: %d", logID_, path, length);
  const auto start = std::chrono::steady_clock::now();
  PartInfo whole;
  whole.IsMultipart = false;
  whole.ContentLength = length;
  auto [stream, serr] = source.getBodyStream(whole);
  if (!serr && !stream.Reader) serr = errors::New("the source gave no stream");
  if (serr) {
    wlog::Logger.Warn("[logid:%d] get source body stream failed: %s", logID_, serr.Text());
    return fail(DEST_GET_SOURCE_ERROR,
                errors::Errorf("get source body stream failed: %s", serr.Text()));
  }
  auto body = io::CloseOnExit(stream.Reader);

  auto [fd, cerr] = createTemp(dir, leaf, path, length);
  if (cerr) return cerr;
  auto copyFailed = [&](const std::string& cause) {
    wlog::Logger.Warn("[logid:%d] copy data to file failed, path: %s, err: %s", logID_, path,
                      cause);
    return fail(DEST_SINGLE_UPLOAD_ERROR, errors::Errorf("copy data to file failed: %s", cause));
  };
  auto [copied, werr] =
      copyAt(*stream.Reader, fd, 0,
             static_cast<size_t>(std::clamp<int64_t>(length, 1, static_cast<int64_t>(kCopyBuffer))),
             tempPath_);
  if (werr) return copyFailed(werr.Text());
  // The file would otherwise be renamed into place short (or long) of what the source announced.
  if (copied != length) {
    return copyFailed(strfmt::Sprintf("copied %d bytes, %d expected", copied, length));
  }
  if (Error err = stageAndCheck(fd, path, options, DEST_SINGLE_UPLOAD_ERROR)) return err;
  if (Error err = commit(fd, leaf, path, DEST_SINGLE_UPLOAD_ERROR, options)) return err;
  wlog::Logger.Info("[logid:%d] single file write success, path: %s, size: %d, cost: %dms", logID_,
                    path, copied, msSince(start));
  return {};
}

Error FSDataDestination::chunkedWrite(DataSource& source, int dir, const std::string& leaf,
                                      const std::string& path, int64_t length,
                                      const PutOptions& options) {
  const int64_t p = options.PartSize > 0 ? options.PartSize : BlockSize;
  if (p < 1) {
    return fail(DEST_UPLOAD_PART_ERROR,
                errors::Errorf("chunked write failed: part size %d is below 1", p));
  }
  const int64_t n = length / p + (length % p != 0 ? 1 : 0);
  wlog::Logger.Info(
      "[logid:%d] start chunked file write, path: %s, size: %d, partSize: %d, totalParts: %d",
      logID_, path, length, p, n);
  const auto start = std::chrono::steady_clock::now();

  auto [fd, cerr] = createTemp(dir, leaf, path, length);
  if (cerr) return cerr;

  const int64_t w = options.Concurrency > 0 ? options.Concurrency : MultiMaxConcurrency;
  // A concurrency below 1 would start no chunk at all; more threads than chunks would idle.
  const int64_t threads = std::clamp<int64_t>(w, 1, std::max<int64_t>(n, 1));
  const std::string temp = tempPath_;
  Mutex errMu;
  // The error a chunk stored last; guarded by errMu (a local, which GUARDED_BY cannot mark).
  Error recorded;
  auto record = [&](Error err) {
    MutexLock lk(errMu);
    recorded = std::move(err);
  };

  // The memory floor in chunk order: a chunk behind must not take the memory the one ahead waits
  // for (with the MD5 wanted, what the chunks behind read is kept for the one ahead).
  TurnGate floor(static_cast<size_t>(std::max<int64_t>(n, 0)));
  // Chunk k (from 1) covers (k-1)*p .. min(k*p, length)-1.
  auto writeChunk = [&](int64_t k) -> bool {
    PartInfo part;
    part.IsMultipart = true;
    part.RangeStart = (k - 1) * p;
    part.RangeEnd = std::min(k * p, length) - 1;
    part.ContentLength = part.RangeEnd - part.RangeStart + 1;
    PartRoom room;
    floor.InTurn(static_cast<size_t>(k - 1), [&] {
      room = CheckSystemMemory(logID_, part.ContentLength, [&] { return source.GiveBackMemory(); });
    });
    const auto chunkStart = std::chrono::steady_clock::now();
    auto [stream, serr] = source.getBodyStream(part);
    if (!serr && !stream.Reader) serr = errors::New("the source gave no stream");
    if (serr) {
      wlog::Logger.Warn("[logid:%d] get chunk body stream failed, part: %d, err: %s", logID_, k,
                        serr.Text());
      record(fail(DEST_GET_SOURCE_ERROR,
                  errors::Errorf("get chunk body stream failed: %s", serr.Text())));
      return false;
    }
    auto body = io::CloseOnExit(stream.Reader);
    wlog::Logger.Trace("[logid:%d] get chunk %d cost: %dms, size: %d", logID_, k,
                       msSince(chunkStart), part.ContentLength);
    auto [written, werr] =
        copyAt(*stream.Reader, fd, part.RangeStart,
               static_cast<size_t>(std::min<int64_t>(part.ContentLength, kCopyBuffer)), temp);
    std::string cause;
    if (werr) {
      cause = werr.Text();
    } else if (written != part.ContentLength) {
      // A chunk that is short (or long) would leave a hole or overwrite its neighbour.
      cause = strfmt::Sprintf("wrote %d bytes, %d expected", written, part.ContentLength);
    }
    if (!cause.empty()) {
      wlog::Logger.Warn("[logid:%d] write chunk to file failed, part: %d, err: %s", logID_, k,
                        cause);
      record(fail(DEST_UPLOAD_PART_ERROR, errors::Errorf("write chunk to file failed: %s", cause)));
      return false;
    }
    wlog::Logger.Trace("[logid:%d] chunk %d write success, size: %d, total cost: %dms", logID_, k,
                       written, msSince(chunkStart));
    return true;
  };

  // Room for every chunk's result, so a chunk thread never waits to post it. Chunks start in
  // order, at most `threads` at once; a failing chunk stops none of the others.
  Chan<bool> results(static_cast<size_t>(std::max<int64_t>(n, 1)));
  std::atomic<int64_t> next{1};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int64_t i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (int64_t k; (k = next.fetch_add(1)) <= n;) results.Send(writeChunk(k));
    });
  }
  int64_t succeeded = 0;
  for (int64_t i = 0; i < n; ++i) {
    std::optional<bool> ok = results.Recv();
    if (ok && *ok) ++succeeded;
  }
  for (auto& t : pool) t.join();

  if (succeeded < n) {
    Error err;
    {
      MutexLock lk(errMu);
      err = recorded;
    }
    wlog::Logger.Warn("[logid:%d] chunked write failed, path: %s, success: %d/%d, err: %v", logID_,
                      path, succeeded, n, err ? err.Text() : std::string("<nil>"));
    if (err) return err;
    return fail(DEST_UPLOAD_PART_ERROR,
                errors::Errorf("chunked write failed: %d/%d parts succeeded", succeeded, n));
  }
  if (Error err = stageAndCheck(fd, path, options, DEST_UPLOAD_PART_ERROR)) return err;
  if (Error err = commit(fd, leaf, path, DEST_UPLOAD_PART_ERROR, options)) return err;
  wlog::Logger.Info(
      "[logid:%d] chunked file write success, path: %s, size: %d, parts: %d, cost: %dms", logID_,
      path, length, n, msSince(start));
  return {};
}

}  // namespace tarnwell::mig_worker
