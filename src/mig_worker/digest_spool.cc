/*
 * Keeps byte ranges in an unlinked temporary file and counts its growth against a budget shared
 * per device. Take hands out an offset, Write and Read move bytes there without holding the
 * spool's lock, and Give makes the range reusable or shortens the file. Growth has to pass
 * SpoolBudget::Reserve first; shrinking and the destructor settle both of the budget's counters,
 * the bytes reserved and the blocks fstat reports. After a failed open or a Close, Take answers
 * -1, while ranges handed out earlier stay usable until they are given back.
 */
#include "mig_worker/digest_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace {

// What was said about spools that are off: per directory and reason, and the directories the
// start-up said it for. Process-wide, never destroyed.
struct SpoolsOff {
  Mutex mu;
  std::set<std::string> said GUARDED_BY(mu);
  std::set<std::string> atStart GUARDED_BY(mu);
};
SpoolsOff& spoolsOff() {
  static auto* off = new SpoolsOff();
  return *off;
}

std::string spoolOffText(const std::string& dir, const std::string& why) {
  return strfmt::Sprintf(
      "no spool for the md5 under %q: %s; bytes beyond the memory bound wait for room or are read "
      "again after the upload",
      dir, why);
}

// The spool is off for this directory: said once per directory and reason, not per attempt, and
// not again when the start-up said it.
void spoolOff(uint32_t logID, const std::string& dir, const std::string& why) {
  SpoolsOff& off = spoolsOff();
  {
    MutexLock lk(off.mu);
    // A path cannot contain a NUL, so the separator keeps two different pairs from forming the
    // same key. The insert doubles as the test: second is false when the pair was there already.
    if (off.atStart.count(dir) != 0 || !off.said.insert(dir + '\0' + why).second) return;
  }
  // Logged after the lock's scope has ended, so a slow log does not hold up other spools.
  worker_log::Logger.Warn("[logid:%d] %s", logID, spoolOffText(dir, why));
}

// Why dir cannot hold a spool, or nothing when it can.
Error spoolDirUnusable(const std::string& dir) {
  if (dir.empty()) return errors::New("DataPath is not set");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Only a missing name leads to creation; any other stat failure is itself the reason returned.
    if (errno != ENOENT) return io::NewPathError("stat", dir, errno);
    const std::string parent = filepath::Dir(dir);
    if (Error err = filepath::MkdirAll(parent, 0755)) return err;
    // A name that came into being meanwhile (a link included) is not made again, nor followed
    // to make anything: it is judged below as it stands.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return io::NewPathError("mkdir", dir, errno);
    }
    // A link that points to nothing gives ENOENT above, EEXIST from mkdir and ENOENT again here,
    // so it ends as an error.
    if (::stat(dir.c_str(), &st) != 0) return io::NewPathError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return io::NewPathError("stat", dir, ENOTDIR);
  // Making a file in a directory takes both write and search permission.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return io::NewPathError("access", dir, errno);
  return {};
}

}  // namespace

Error PrepareSpoolDir(const std::string& dir) {
  Error why = spoolDirUnusable(dir);
  if (!why) return {};
  SpoolsOff& off = spoolsOff();
  {
    MutexLock lk(off.mu);
    // Mutes spoolOff for this directory whatever reason comes up later, not just for the one found
    // now.
    off.atStart.insert(dir);
  }
  return errors::New(spoolOffText(dir, why.Text()));
}

SpoolBudget::SpoolBudget(FreeSpace free) : free_(std::move(free)) {}

Result<std::shared_ptr<SpoolBudget>> SpoolBudget::ForDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return {nullptr, errors::New(std::strerror(errno))};
  }
  if (!S_ISDIR(st.st_mode)) return {nullptr, errors::New("not a directory")};
  // Process-wide, never destroyed.
  static auto* mu = new Mutex();
  static auto* budgets = new std::map<dev_t, std::shared_ptr<SpoolBudget>>();
  MutexLock lk(*mu);
  // Keyed by device, so two directories on one file system get the same budget. A new device's
  // entry starts null and is filled under the same lock, so two first callers cannot end up with
  // separate budgets.
  std::shared_ptr<SpoolBudget>& b = (*budgets)[st.st_dev];
  if (!b) {
    // The spooled amount goes unused here: f_bavail has already lost the blocks the spool files
    // occupy. It counts in units of f_frsize, hence the product.
    b = std::make_shared<SpoolBudget>([](int fd, int64_t) -> Result<int64_t> {
      struct statvfs fs {};
      if (::fstatvfs(fd, &fs) != 0) {
        return {0, errors::Errorf("fstatvfs: %s", std::strerror(errno))};
      }
      return {static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize), Error()};
    });
  }
  return {b, Error()};
}

// Grants or refuses at once, and refuses when the disk cannot be measured. With 700 bytes free and
// 100 on disk in spools, the disk would have 800 without them and the share is 200; with 150
// reserved, 50 more are granted and 51 are not. Leaving out onDisk_ would charge written bytes
// twice, as a reservation and as lost free space.
bool SpoolBudget::Reserve(int64_t n, int fd) {
  MutexLock lk(mu_);
  if (n <= 0) return true;
  auto [free, err] = free_(fd, onDisk_);
  if (err) return false;
  // The disk as it would be without the spools: what they hold there is free space they took.
  const int64_t without = std::max<int64_t>(free, 0) + onDisk_;
  if (reserved_ + n > without / kShareDivisor) return false;
  reserved_ += n;
  mostReserved_ = std::max(mostReserved_, reserved_);
  return true;
}

void SpoolBudget::Release(int64_t n) {
  MutexLock lk(mu_);
  reserved_ -= n;
}

void SpoolBudget::Allocated(int64_t delta) {
  MutexLock lk(mu_);
  onDisk_ += delta;
}

SpoolBudget::Use SpoolBudget::Used() const {
  MutexLock lk(mu_);
  return {reserved_, mostReserved_, onDisk_};
}

DigestSpool::DigestSpool(std::string dir, int64_t bound, uint32_t logID,
                         std::shared_ptr<SpoolBudget> budget)
    : dir_(std::move(dir)), bound_(bound), logID_(logID), budget_(std::move(budget)) {}

// Without a file nothing was reserved, since Take opens it before it asks the budget. Otherwise
// all of end_ goes back, including ranges that were never given back.
DigestSpool::~DigestSpool() {
  MutexLock lk(mu_);
  if (fd_ < 0) return;
  ::close(fd_);
  budget_->Release(end_);
  budget_->Allocated(-allocated_);
}

int64_t DigestSpool::Take(int64_t n) {
  MutexLock lk(mu_);
  if (closed_ || n <= 0 || !open()) return -1;
  int64_t at = -1;
  // The map is ordered by offset, so the lowest range that fits wins. With free ranges 0 (4 long)
  // and 10 (8 long), a Take of 6 returns 10 and leaves 2 bytes free at 16.
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < n) continue;
    at = it->first;
    const int64_t rest = it->second - n;
    free_.erase(it);
    if (rest > 0) free_.emplace(at + n, rest);
    break;
  }
  if (at < 0) {
    // The file grows only by room the disk's share has now.
    if (end_ + n > bound_ || !budget_->Reserve(n, fd_)) return -1;
    at = end_;
    end_ += n;
  }
  used_ += n;
  mostUsed_ = std::max(mostUsed_, used_);
  return at;
}

// Merges the range with free neighbours on both sides, so no two entries in free_ touch and free
// room at the file's end is a single entry. With end_ 30 and 0 to 10 free, Give(10, 10) leaves one
// entry of 20; Give(20, 10) then makes it 30, which reaches end_, so 30 bytes are released and the
// file is cut to 0.
void DigestSpool::Give(int64_t at, int64_t n) {
  MutexLock lk(mu_);
  used_ -= n;
  auto it = free_.emplace(at, n).first;
  if (auto next = std::next(it); next != free_.end() && at + n == next->first) {
    it->second += next->second;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == it->first) {
      prev->second += it->second;
      free_.erase(it);
      it = prev;
    }
  }
  if (it->first + it->second == end_) {
    budget_->Release(end_ - it->first);
    end_ = it->first;
    free_.erase(it);
    (void)::ftruncate(fd_, end_);
    noteAllocated();
  }
}

// The range must come from Take and still be held. pwrite carries its own offset, so threads
// writing different ranges share no file position, and a short write continues where it stopped.
Error DigestSpool::Write(int64_t at, std::string_view bytes) {
  const int fd = file();
  size_t done = 0;
  Error err;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(at) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errors::Errorf("write the md5 spool: %s", std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Also a refused write may have taken blocks.
  MutexLock lk(mu_);
  noteAllocated();
  return err;
}

Error DigestSpool::Read(int64_t at, char* p, size_t n) {
  const int fd = file();
  size_t done = 0;
  while (done < n) {
    const ssize_t r =
        ::pread(fd, p + done, n - done, static_cast<off_t>(at) + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errors::Errorf("read the md5 spool: %s", std::strerror(errno));
    // End of file before n bytes; without this exit the loop would never finish.
    if (r == 0) return errors::New("read the md5 spool: the file is shorter than written");
    done += static_cast<size_t>(r);
  }
  return {};
}

void DigestSpool::Close() {
  MutexLock lk(mu_);
  // Only Take looks at this flag. The descriptor stays open, so bytes already spooled can still be
  // read.
  closed_ = true;
}

int64_t DigestSpool::MostUsed() const {
  MutexLock lk(mu_);
  return mostUsed_;
}

int DigestSpool::file() const {
  MutexLock lk(mu_);
  return fd_;
}

// Reports the change since the last call, in st_blocks units of 512 bytes: with allocated_ at 8192
// and 40 blocks now (20480), the budget hears +12288. If fstat fails, both sides keep the old
// figure and still agree.
void DigestSpool::noteAllocated() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
  const int64_t now = static_cast<int64_t>(st.st_blocks) * 512;
  budget_->Allocated(now - allocated_);
  allocated_ = now;
}

// Each failure sets closed_, so later calls to Take return at once instead of trying the disk
// again.
bool DigestSpool::open() {
  if (fd_ >= 0) return true;
  if (dir_.empty()) {
    closed_ = true;
    spoolOff(logID_, dir_, "DataPath is not set");
    return false;
  }
  if (!budget_) {
    auto [b, err] = SpoolBudget::ForDirectory(dir_);
    if (err) {
      closed_ = true;
      spoolOff(logID_, dir_, err.Text());
      return false;
    }
    budget_ = std::move(b);
  }
#ifdef O_TMPFILE
  fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd_ < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = dir_ + "/.md5-spool-XXXXXX";
    // mkostemp replaces the X's in this buffer with the name it chose, which is the name unlink
    // needs.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(name.c_str());
  }
  if (fd_ < 0) {
    closed_ = true;
    spoolOff(logID_, dir_, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace tarnwell::mig_worker
