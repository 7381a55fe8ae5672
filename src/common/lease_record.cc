#include "common/lease_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "util/crc.h"

namespace tarnwell::common {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMagic = "lease-record 1 ";
// A line longer than this is not one of ours.
constexpr size_t kMaxLine = 128;
// Beyond this a span is no setting of ours (TaskExpireTime and the grace are clamped far below).
constexpr int64_t kMaxSpanSeconds = int64_t{1} << 40;

// The write-ahead step: a tenth of the span, at least 1 s (a write a second at most) and at most
// 30 s (the most a restart may wait for nothing beyond the real end; the wait's cap at the span
// makes even that rare, see ReadEarlier).
int64_t stepOf(int64_t spanMs) { return std::clamp<int64_t>(spanMs / 10, 1000, 30000); }

std::string utcText(int64_t unixMs) {
  std::time_t s = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

bool number(std::string_view& s, std::string_view key, int64_t& out) {
  if (s.substr(0, key.size()) != key) return false;
  s.remove_prefix(key.size());
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

// Parses one record line; the reason when it is not one.
std::string parse(std::string_view line, int64_t& untilMs, int64_t& spanS) {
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
  if (body.substr(0, kMagic.size()) != kMagic) return "unknown format";
  body.remove_prefix(kMagic.size());
  if (!number(body, "until=", untilMs) || body.substr(0, 1) != " ") return "bad until field";
  body.remove_prefix(1);
  if (!number(body, "span=", spanS) || !body.empty()) return "bad span field";
  if (untilMs < 0 || spanS < 0 || spanS > kMaxSpanSeconds) return "field out of range";
  return "";
}

}  // namespace

LeaseRecord::LeaseRecord(std::string path, std::chrono::seconds span, Clock* clock)
    : path_(std::move(path)),
      spanMs_(std::clamp<int64_t>(span.count(), 0, kMaxSpanSeconds) * 1000),
      stepMs_(stepOf(spanMs_)),
      clock_(clock) {}

int64_t LeaseRecord::nowMs() const {
  return std::chrono::floor<milliseconds>(clock_->Now().time_since_epoch()).count();
}

std::string LeaseRecord::Format(int64_t untilUnixMs, int64_t spanSeconds) {
  std::string body = strfmt::Sprintf("%suntil=%d span=%d", kMagic, untilUnixMs, spanSeconds);
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", util::Crc32Checksum(body));
  return body + " crc32=" + sum + "\n";
}

LeaseRecord::Earlier LeaseRecord::ReadEarlier() const {
  Earlier e;
  const int64_t now = nowMs();
  // Whatever an earlier process granted ended by now + its span, unknown here: ours stands in.
  auto distrust = [&](const std::string& why) {
    e.wait = milliseconds(spanMs_);
    e.warn = true;
    e.line = strfmt::Sprintf(
        "lease record %s %s: no task is leased for %d s (TaskExpireTime + TaskExpireGraceTime), "
        "in case a worker of the earlier process still holds a lease",
        path_, why, spanMs_ / 1000);
  };
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      e.line = strfmt::Sprintf(
          "no lease record at %s: no earlier process leased a task to another process's worker",
          path_);
      return e;
    }
    distrust(strfmt::Sprintf("cannot be opened (%s)", io::NewPathError("open", path_, errno)));
    return e;
  }
  std::string text(kMaxLine + 1, '\0');
  size_t got = 0;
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
  text.resize(got);
  int64_t until = 0, span = 0;
  if (got > kMaxLine) {
    distrust("is not valid (too long)");
    return e;
  }
  if (std::string why = parse(text, until, span); !why.empty()) {
    distrust("is not valid (" + why + ")");
    return e;
  }
  const int64_t left = until - now;
  if (left <= 0) {
    e.line = strfmt::Sprintf(
        "lease record %s: every lease of the earlier process ended by %s, none to wait for", path_,
        utcText(until));
    return e;
  }
  // Every lease was granted before the earlier process ended, which was before now: none lasts
  // past now + its span, whatever the record's step ahead adds.
  const int64_t spanMs = span * 1000;
  if (left > spanMs + stepOf(spanMs)) {
    e.wait = milliseconds(spanMs);
    e.warn = true;
    e.line = strfmt::Sprintf(
        "lease record %s ends at %s, %d s from now, further than a lease of the earlier process "
        "could last (%d s): the wall clock was set back? No task is leased for %d s",
        path_, utcText(until), left / 1000, span, span);
    return e;
  }
  e.wait = milliseconds(std::min(left, spanMs));
  e.line = strfmt::Sprintf(
      "lease record %s: a worker of the earlier process may hold a lease until %s; no task is "
      "leased for %d ms",
      path_, utcText(now + e.wait.count()), e.wait.count());
  return e;
}

Error LeaseRecord::Cover() {
  const int64_t need = nowMs() + spanMs_;
  if (need <= covered_.load()) return {};
  MutexLock l(mu_);
  if (need <= covered_.load()) return {};
  const int64_t until = need + stepMs_;
  if (Error err = write(until)) return err;
  covered_.store(until);
  writes_.fetch_add(1);
  return {};
}

Error LeaseRecord::write(int64_t untilMs) {
  const std::string line = Format(untilMs, spanMs_ / 1000);
  const std::string temp = path_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return io::NewPathError("open", temp, errno);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = io::NewPathError("write", temp, n < 0 ? errno : EIO);
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // On disk before it replaces the old record, and the rename on disk before a lease goes out.
  if (::fsync(fd) != 0) {
    Error err = io::NewPathError("sync", temp, errno);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return io::NewPathError("close", temp, errno);
  if (::rename(temp.c_str(), path_.c_str()) != 0) return io::NewPathError("rename", path_, errno);
  const std::string dir = filepath::Dir(path_);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return io::NewPathError("open", dir, errno);
  const int rc = ::fsync(dfd);
  const int syncErr = errno;
  ::close(dfd);
  if (rc != 0) return io::NewPathError("sync", dir, syncErr);
  return {};
}

}  // namespace tarnwell::common
