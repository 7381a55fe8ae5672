#include "common/lease_record.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/cleanup.h"
#include "base/errors.h"
#include "base/filepath.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "util/crc.h"

namespace tarnwell::common {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMagicV1 = "lease-record 1 ";
constexpr std::string_view kMagic = "lease-record 2 ";
// A line longer than this is not one of ours.
constexpr size_t kMaxLine = 256;
constexpr size_t kMaxBootId = 64;

// The write-ahead step: a tenth of the span, at least 1 s (a write a second at most) and at most
// 30 s (the most a restart may wait for nothing beyond the real end; the wait's cap at the span
// makes even that rare, see ReadEarlier).
int64_t stepOf(int64_t spanMs) { return std::clamp<int64_t>(spanMs / 10, 1000, 30000); }

// What a boot id may hold: the kernel's is a UUID; anything else could not be told apart in the
// record's line.
bool bootIdText(std::string_view id) {
  if (id.empty() || id.size() > kMaxBootId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

class SystemBoot : public BootClock {
 public:
  SystemBoot() : id_(readId()) {}
  std::string Id() const override { return id_; }
  int64_t NowMs() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  }

 private:
  static std::string readId() {
    const int fd =
        ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[kMaxBootId + 2];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return "";
    std::string_view id(buf, static_cast<size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.remove_suffix(1);
    return bootIdText(id) ? std::string(id) : "";
  }
  const std::string id_;
};

bool number(std::string_view& s, std::string_view key, int64_t& out) {
  if (s.substr(0, key.size()) != key) return false;
  s.remove_prefix(key.size());
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

bool word(std::string_view& s, std::string_view key, std::string_view& out) {
  if (s.substr(0, key.size()) != key) return false;
  s.remove_prefix(key.size());
  out = s.substr(0, s.find(' '));
  s.remove_prefix(out.size());
  return true;
}

bool space(std::string_view& s) {
  if (s.substr(0, 1) != " ") return false;
  s.remove_prefix(1);
  return true;
}

struct Parsed {
  int version = 0;
  std::string boot;   // version 2
  int64_t until = 0;  // boot-clock ms (2), Unix ms (1)
  int64_t span = 0;
  bool quiet = false;
};

// Parses one record line; the reason when it is not one.
std::string parse(std::string_view line, Parsed& p) {
  if (line.empty() || line.back() != '\n') return "no line end";
  line.remove_suffix(1);
  const size_t sum = line.rfind(" crc32=");
  if (sum == std::string_view::npos) return "no checksum";
  std::string_view body = line.substr(0, sum), hex = line.substr(sum + 7);
  uint32_t want = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), want, 16);
  if (hex.size() != 8 || ec != std::errc() || end != hex.data() + hex.size()) {
    return "bad checksum field";
  }
  if (util::Crc32Checksum(body) != want) return "checksum mismatch";
  if (body.substr(0, kMagic.size()) == kMagic) {
    body.remove_prefix(kMagic.size());
    p.version = 2;
    std::string_view boot, leases;
    if (!word(body, "boot=", boot) || !bootIdText(boot) || !space(body)) return "bad boot field";
    p.boot = std::string(boot);
    if (!number(body, "until=", p.until) || !space(body)) return "bad until field";
    if (!number(body, "span=", p.span) || !space(body)) return "bad span field";
    if (!word(body, "leases=", leases) || !body.empty()) return "bad leases field";
    if (leases != "open" && leases != "none") return "bad leases field";
    p.quiet = leases == "none";
  } else if (body.substr(0, kMagicV1.size()) == kMagicV1) {
    body.remove_prefix(kMagicV1.size());
    p.version = 1;
    if (!number(body, "until=", p.until) || !space(body)) return "bad until field";
    if (!number(body, "span=", p.span) || !body.empty()) return "bad span field";
  } else {
    return "unknown format";
  }
  if (p.until < 0 || p.span < 0 || p.span > LeaseRecord::kMaxSpanSeconds) {
    return "field out of range";
  }
  return "";
}

// DataPath as agent.conf names it (an operator may well point it at another disk through a link);
// every name inside it is then taken without following one.
int openDir(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A record's line: its body, the body's checksum, the line end.
std::string withChecksum(std::string body) {
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", util::Crc32Checksum(body));
  return body + " crc32=" + sum + "\n";
}

std::string tempName(const std::string& name) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // Still unpredictable enough to others for a name opened O_EXCL: a clash only retries.
    r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 40);
  }
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
  return name + "." + text + ".tmp";
}

}  // namespace

std::string LeaseRecord::UtcText(int64_t unixMs) {
  std::time_t s = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

const BootClock& RealBootClock() {
  static const SystemBoot* boot = new SystemBoot();
  return *boot;
}

LeaseRecord::LeaseRecord(std::string path, std::chrono::seconds span, Clock* clock,
                         const BootClock* boot)
    : path_(std::move(path)),
      dir_(filepath::Dir(path_)),
      name_(filepath::Base(path_)),
      spanMs_(std::clamp<int64_t>(span.count(), 0, kMaxSpanSeconds) * 1000),
      stepMs_(stepOf(spanMs_)),
      clock_(clock),
      boot_(boot) {}

int64_t LeaseRecord::wallMs() const {
  return std::chrono::floor<milliseconds>(clock_->Now().time_since_epoch()).count();
}

std::string LeaseRecord::Format(const std::string& boot, int64_t untilBootMs, int64_t spanSeconds,
                                bool quiet) {
  return withChecksum(strfmt::Sprintf("%sboot=%s until=%d span=%d leases=%s", kMagic, boot,
                                      untilBootMs, spanSeconds, quiet ? "none" : "open"));
}

std::string LeaseRecord::FormatV1(int64_t untilUnixMs, int64_t spanSeconds) {
  return withChecksum(strfmt::Sprintf("%suntil=%d span=%d", kMagicV1, untilUnixMs, spanSeconds));
}

LeaseRecord::Earlier LeaseRecord::ReadEarlier() const {
  Earlier e;
  const int64_t wall = wallMs();
  // Whatever an earlier process granted ended by now + its span, unknown here: ours stands in.
  auto distrust = [&](const std::string& why) {
    e.wait = milliseconds(spanMs_);
    e.warn = true;
    e.line = strfmt::Sprintf(
        "lease record %s %s: no task is leased for %d s (TaskExpireTime + TaskExpireGraceTime), "
        "until %s, in case a worker of the earlier process still holds a lease",
        path_, why, spanMs_ / 1000, LeaseRecord::UtcText(wall + spanMs_));
  };
  const int dfd = openDir(dir_);
  if (dfd < 0) {
    if (errno == ENOENT) {
      e.line = strfmt::Sprintf("no lease record at %s: no earlier process used %s", path_, dir_);
    } else {
      distrust(strfmt::Sprintf("cannot be reached (%s)", io::NewPathError("open", dir_, errno)));
    }
    return e;
  }
  std::string text(kMaxLine + 1, '\0');
  size_t got = 0;
  {
    // Looked at before it is opened: a device is never opened, and nothing here blocks.
    struct stat st {};
    if (::fstatat(dfd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::close(dfd);
      if (err == ENOENT) {
        e.line = strfmt::Sprintf(
            "no lease record at %s: no earlier process leased a task to another process's worker",
            path_);
      } else {
        distrust(strfmt::Sprintf("cannot be read (%s)", io::NewPathError("stat", path_, err)));
      }
      return e;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(dfd);
      distrust(strfmt::Sprintf("is %s, not trusted", kindOf(st.st_mode)));
      return e;
    }
    const int fd =
        ::openat(dfd, name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    const int openErr = errno;
    ::close(dfd);
    if (fd < 0) {
      distrust(strfmt::Sprintf("cannot be opened (%s)", io::NewPathError("open", path_, openErr)));
      return e;
    }
    // Replaced between the look and the open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      distrust("is not a regular file, not trusted");
      return e;
    }
    int readErr = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readErr = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (readErr != 0) {
      distrust(strfmt::Sprintf("cannot be read (%s)", io::NewPathError("read", path_, readErr)));
      return e;
    }
  }
  text.resize(got);
  if (got > kMaxLine) {
    distrust("is not valid (too long)");
    return e;
  }
  Parsed p;
  if (std::string why = parse(text, p); !why.empty()) {
    distrust("is not valid (" + why + ")");
    return e;
  }
  // Every lease was granted before the earlier process ended, which was before now: none lasts
  // past now + its span, whatever the record's step ahead adds.
  const int64_t spanMs = p.span * 1000;
  auto waitFor = [&](int64_t ms) {
    e.wait = milliseconds(ms);
    // Longer than any lease this process grants: the operator should know why leasing stalls.
    if (ms > spanMs_) e.warn = true;
  };
  if (p.version == 2 && p.quiet) {
    e.line = strfmt::Sprintf(
        "lease record %s: no worker of another process held a lease of the earlier process when "
        "it was last written, none to wait for",
        path_);
    return e;
  }
  int64_t left = 0;
  const char* clock = "";
  if (p.version == 2) {
    const std::string boot = boot_->Id();
    if (boot.empty() || boot != p.boot) {
      // This machine rebooted, so its workers of the earlier process died; workers elsewhere
      // may still hold leases, and the boot clock no longer tells how long: the whole span.
      waitFor(spanMs);
      e.line = strfmt::Sprintf(
          "lease record %s was written in another boot (%s, this one %s): a worker of the "
          "earlier process on another machine may hold a lease; no task is leased for %d s, "
          "until %s",
          path_, p.boot, boot.empty() ? "unknown" : boot, p.span,
          LeaseRecord::UtcText(wall + e.wait.count()));
      return e;
    }
    left = p.until - boot_->NowMs();
    clock = "boot clock";
  } else {
    left = p.until - wall;
    clock = "wall clock, a record of an earlier version";
  }
  if (left <= 0) {
    e.line = strfmt::Sprintf(
        "lease record %s: every lease of the earlier process ended %d s ago (%s), none to wait "
        "for",
        path_, -left / 1000, clock);
    return e;
  }
  if (left > spanMs + stepOf(spanMs)) {
    waitFor(spanMs);
    e.warn = true;
    e.line = strfmt::Sprintf(
        "lease record %s ends %d s from now (%s), further than a lease of the earlier process "
        "could last (%d s)%s: no task is leased for %d s, until %s",
        path_, left / 1000, clock, p.span,
        p.version == 1 ? ": the wall clock was set back?" : ": not believed", p.span,
        LeaseRecord::UtcText(wall + e.wait.count()));
    return e;
  }
  waitFor(std::min(left, spanMs));
  e.line = strfmt::Sprintf(
      "lease record %s: a worker of the earlier process may hold a lease until %s (%s); no task "
      "is leased for %d ms%s",
      path_, LeaseRecord::UtcText(wall + e.wait.count()), clock, e.wait.count(),
      e.warn ? strfmt::Sprintf(", longer than this process's own TaskExpireTime + "
                               "TaskExpireGraceTime (%d s)",
                               spanMs_ / 1000)
             : std::string());
  return e;
}

Error LeaseRecord::Cover() {
  const int64_t now = boot_->NowMs();
  const int64_t need = now + spanMs_;
  if (need <= covered_.load()) return {};
  MutexLock l(mu_);
  if (need <= covered_.load()) return {};
  const int64_t until = need + stepMs_;
  if (Error err = write(Format(boot_->Id(), until, spanMs_ / 1000, false))) return err;
  covered_.store(until);
  writes_.fetch_add(1);
  return {};
}

void LeaseRecord::Opened(const std::string& token) {
  MutexLock l(openMu_);
  open_.insert(token);
  quietWanted_.store(false);
}

void LeaseRecord::Ended(const std::string& token, std::chrono::steady_clock::time_point settled) {
  MutexLock l(openMu_);
  if (open_.erase(token) == 0) return;
  quietAfter_ = std::max(quietAfter_, settled);
  if (open_.empty()) quietWanted_.store(true);
}

Error LeaseRecord::Settle() {
  if (!quietWanted_.load() || handing_.load() > 0) return {};
  const auto now = clock_->Steady();
  if (now.time_since_epoch().count() < nextQuietTry_.load()) return {};
  {
    // Not yet settled: no need to wait behind a write for the record's lock.
    MutexLock o(openMu_);
    if (!open_.empty() || now < quietAfter_) return {};
  }
  MutexLock l(mu_);
  // From here a lease being handed out finds nothing covered and writes after this (it waits for
  // the lock): a lease that goes out is never left under a quiet record.
  const int64_t saved = covered_.exchange(0);
  bool due;
  {
    MutexLock o(openMu_);
    due = quietWanted_.load() && handing_.load() == 0 && open_.empty() && now >= quietAfter_;
  }
  if (!due) {
    covered_.store(saved);
    return {};
  }
  nextQuietTry_.store((now + milliseconds(stepMs_)).time_since_epoch().count());
  // A failed write may have left either line: covered_ stays 0, so the next lease writes.
  if (Error err = write(Format(boot_->Id(), boot_->NowMs(), spanMs_ / 1000, true))) return err;
  writes_.fetch_add(1);
  MutexLock o(openMu_);
  if (open_.empty()) quietWanted_.store(false);
  return {};
}

Error LeaseRecord::write(const std::string& line) {
  const int dfd = openDir(dir_);
  if (dfd < 0) return io::NewPathError("open", dir_, errno);
  auto closeDir = MakeCleanup([dfd] { ::close(dfd); });
  // A fresh name no other process can have prepared: O_EXCL refuses anything already there,
  // a link included, so no write lands outside DataPath.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = tempName(name_);
    fd = ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return io::NewPathError("open", filepath::Join(dir_, temp), errno);
  const std::string tempPath = filepath::Join(dir_, temp);
  auto fail = [&](Error err) {
    ::unlinkat(dfd, temp.c_str(), 0);
    return err;
  };
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = io::NewPathError("write", tempPath, n < 0 ? errno : EIO);
      ::close(fd);
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  // On disk before it replaces the old record, and the rename on disk before a lease goes out.
  if (::fsync(fd) != 0) {
    Error err = io::NewPathError("sync", tempPath, errno);
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(io::NewPathError("close", tempPath, errno));
  // A rename replaces whatever entry holds the name (a link, a FIFO, a device) without opening
  // it; only a directory stands in the way, and an empty one is taken away.
  if (::renameat(dfd, temp.c_str(), dfd, name_.c_str()) != 0) {
    int err = errno;
    if ((err == EISDIR || err == ENOTEMPTY || err == EEXIST) &&
        ::unlinkat(dfd, name_.c_str(), AT_REMOVEDIR) == 0 &&
        ::renameat(dfd, temp.c_str(), dfd, name_.c_str()) == 0) {
      err = 0;
    }
    if (err != 0) {
      return fail(
          errors::Errorf("%w (a directory at the record's name is not removed while it "
                         "holds anything)",
                         io::NewPathError("rename", path_, err)));
    }
  }
  if (::fsync(dfd) != 0) return io::NewPathError("sync", dir_, errno);
  return {};
}

}  // namespace tarnwell::common
