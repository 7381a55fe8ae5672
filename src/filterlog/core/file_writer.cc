#include "filterlog/core/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "filterlog/core/call.h"

namespace tarnwell::filterlog::core {

namespace {
constexpr std::string_view kDefaultFormat = "[%D %T] [%L] (%S) %M";
constexpr size_t kFlushAt = 256 * 1024;
}  // namespace

Error LogDirCreate(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return filepath::MkdirAll(dir, 0777);
  return {};
}

// ---- writer ----

TimeFileWriterBase::TimeFileWriterBase(std::string fname, std::string when_upper, int backup_count,
                                       QueueSettings settings, const TimeStyle* style, Clock* clock,
                                       std::string_view message_prefix)
    : QueuedWriter(static_cast<size_t>(std::max(settings.buffer_length->load(), 0)), settings),
      filename_(std::move(fname)),
      when_(std::move(when_upper)),
      backupCount_(backup_count),
      style_(style),
      clock_(clock ? clock : &RealClock()),
      prefix_(message_prefix),
      format_(std::make_shared<const Pattern>(kDefaultFormat)) {}

int64_t TimeFileWriterBase::nowSeconds() const {
  using namespace std::chrono;
  return floor<seconds>(clock_->Now().time_since_epoch()).count();
}

bool TimeFileWriterBase::lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void TimeFileWriterBase::report(const std::string& text) const {
  std::string line = strfmt::Sprintf("%s(%q): %s\n", prefix_, filename_, text);
  (void)io::WriteAll(2, line.data(), line.size(), "/dev/stderr");
}

void TimeFileWriterBase::setRollover(int64_t t) {
  rolloverAt_ = t;
  rollover_copy_.store(t, std::memory_order_relaxed);
}

void TimeFileWriterBase::SetFormatText(std::string_view format) {
  auto p = std::make_shared<const Pattern>(format);
  {
    MutexLock lk(format_mu_);
    format_ = std::move(p);
  }
  format_version_.fetch_add(1, std::memory_order_release);
}

bool TimeFileWriterBase::Open() {
  auto [abs, err] = filepath::Abs(filename_);
  if (err) {
    report(err.Text());
    return false;
  }
  baseFilename_ = abs;
  closer_.LogCloserInit();
  struct stat st;
  int64_t t =
      ::stat(filename_.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : nowSeconds();
  prepare(t);
  setRollover(rolloverAt_);
  if (Error rerr = intRotate()) {
    report(rerr.Text());
    return false;
  }
  struct stat dst;
  if (::stat(filepath::Dir(baseFilename_).c_str(), &dst) == 0) dirMode_ = dst.st_mode & 07777;
  Start();
  return true;
}

Error TimeFileWriterBase::openFile() {
  auto openLog = [&] {
    return ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  };
  int fd = openLog();
  // The directory removed while the process runs (a clean-up of old logs, say) would otherwise
  // lose every later line; it is made again and the open tried once more.
  if (fd < 0 && errno == ENOENT && remakeDir()) fd = openLog();
  if (fd < 0) return io::NewPathError("open", filename_, errno);
  file_ = fd;
  struct stat st;
  if (cut_line_ && ::fstat(fd, &st) == 0 && st.st_size == 0) cut_line_ = false;  // a fresh file
  if (lostSinceReport_ > 0) {
    report(strfmt::Sprintf("%d log lines lost while the file could not be written",
                           lostSinceReport_));
    lostSinceReport_ = 0;
  }
  return {};
}

bool TimeFileWriterBase::fileGone() const {
  struct stat st;
  return file_ >= 0 && ::fstat(file_, &st) == 0 && st.st_nlink == 0;
}

bool TimeFileWriterBase::remakeDir() {
  if (dirMode_ < 0) return false;
  const std::string dir = filepath::Dir(baseFilename_);
  struct stat st;
  const bool existed = ::stat(dir.c_str(), &st) == 0;
  if (filepath::MkdirAll(dir, static_cast<unsigned>(dirMode_))) return false;
  // The umask may take bits the directory had; another writer may have made it first.
  if (!existed) (void)::chmod(dir.c_str(), static_cast<mode_t>(dirMode_));
  return true;
}

void TimeFileWriterBase::reopenGone() {
  closeFile();
  if (Error err = openFile()) {
    failed(err);
    return;
  }
  failing_ = false;
}

void TimeFileWriterBase::lose(size_t n) {
  lost_.fetch_add(n, std::memory_order_relaxed);
  lostSinceReport_ += n;
}

void TimeFileWriterBase::closeFile() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

Error TimeFileWriterBase::intRotate() {
  closeFile();
  int64_t now = nowSeconds();
  if (now >= rolloverAt_) {
    if (Error err = moveToBackup()) return err;
  }
  if (backupCount_ > 0) {
    for (const auto& f : getFilesToDelete()) (void)::unlink(f.c_str());  // failures ignored
  }
  if (Error err = openFile()) return err;
  setRollover(nextRollover(now));
  return {};
}

void TimeFileWriterBase::failed(const Error& err) {
  if (failing_) return;
  failing_ = true;
  report(err.Text());
}

// Unlike a plain close-move-open, the file is moved while it is still open: when the move fails
// the lines keep going to the open file and the move is tried again at the next rollover; when
// the new file cannot be opened, the open is tried again at the next record. Each failure is
// reported once until a rotation succeeds.
void TimeFileWriterBase::rotateInThread(int64_t now) {
  if (fileGone()) {
    // Removed, so there is nothing to back up: a new file starts a new period.
    closeFile();
    if (now >= rolloverAt_) setRollover(nextRollover(now));
  }
  if (file_ >= 0) {
    if (now < rolloverAt_) return;
    if (Error err = moveToBackup()) {
      failed(err);
      setRollover(nextRollover(now));
      return;
    }
    closeFile();
    if (backupCount_ > 0) {
      for (const auto& f : getFilesToDelete()) (void)::unlink(f.c_str());  // failures ignored
    }
    setRollover(nextRollover(now));
  }
  if (Error err = openFile()) {
    failed(err);
    return;
  }
  failing_ = false;
}

std::vector<std::string> TimeFileWriterBase::getFilesToDelete() {
  std::string dir = filepath::Dir(baseFilename_);
  std::string prefix = std::string(filepath::Base(baseFilename_)) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    std::string line =
        strfmt::Sprintf("FileLogWriter(%q): %s\n", filename_, io::NewPathError("open", dir, errno).Text());
    (void)io::WriteAll(2, line.data(), line.size(), "/dev/stderr");
    return {};
  }
  std::vector<std::string> found;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string rest(name.substr(prefix.size()));
    if (std::regex_match(rest, fileFilter_)) found.push_back(filepath::Join(dir, name));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  if (found.size() < static_cast<size_t>(backupCount_)) return {};
  found.resize(found.size() - static_cast<size_t>(backupCount_));
  return found;
}

void TimeFileWriterBase::flush() {
  if (buf_.empty()) return;
  // One status call a batch: a write to a removed file succeeds, and its lines are gone.
  if (fileGone()) reopenGone();
  if (file_ >= 0) {
    auto [written, err] = io::WriteAll(file_, buf_.data(), buf_.size(), filename_);
    if (err) {
      report(err.Text());
      cutBack(written);
    } else {
      cut_line_ = false;
    }
  } else {
    lose(ends_.size());
  }
  buf_.clear();
  ends_.clear();
}

// A batch is written with one write, so a full disk or a size limit can end it in the middle of
// a line. The records that reached the file whole stay; the rest of the batch is lost, as the
// failure report says. When the file cannot be cut, the next batch begins with a line break.
void TimeFileWriterBase::cutBack(size_t written) {
  size_t keep = 0;
  size_t whole = 0;
  for (size_t end : ends_) {
    if (end > written) break;
    keep = end;
    ++whole;
  }
  // Reported with the write error already.
  lost_.fetch_add(ends_.size() - whole, std::memory_order_relaxed);
  if (keep == written) return;
  // The file is opened for appending, so its offset is its end: the batch's bytes end there.
  off_t end = ::lseek(file_, 0, SEEK_CUR);
  off_t cut = end - static_cast<off_t>(written - keep);
  if (end < 0 || cut < 0 || ::ftruncate(file_, cut) != 0) cut_line_ = true;
}

void TimeFileWriterBase::WriteRecord(const RecordPtr& rec) {
  int64_t now = nowSeconds();
  if (file_ < 0 || now >= rolloverAt_) {
    flush();
    rotateInThread(now);
    if (file_ < 0) {  // lost: there is no file to write to
      lose(1);
      return;
    }
  }
  if (cut_line_ && buf_.empty()) buf_ += '\n';
  if (rec->Binary) {
    buf_ += *rec->Binary;
  } else {
    uint64_t v = format_version_.load(std::memory_order_acquire);
    if (v != pattern_version_ || !pattern_) {
      MutexLock lk(format_mu_);
      pattern_ = format_;
      pattern_version_ = v;
    }
    AppendLine(buf_, *pattern_, *rec, *style_);
  }
  ends_.push_back(buf_.size());
  if (buf_.size() >= kFlushAt) flush();
}

void TimeFileWriterBase::EndBatch() { flush(); }

bool TimeFileWriterBase::OnEnd(const RecordPtr& marker) {
  closer_.EndNotify(marker);
  closeFile();
  return true;
}

void TimeFileWriterBase::OnQueueClosed() {
  flush();
  closeFile();
}

void TimeFileWriterBase::Close() {
  closer_.WaitForEnd(rec_);
  rec_.Close();
}

}  // namespace tarnwell::filterlog::core
