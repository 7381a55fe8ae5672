/*
 * Supplies the time-based steps of a file writer whose base class runs the rotation. prepare turns
 * the kind into an interval, a name suffix and a pattern for backup names, and sets the first
 * rollover time; nextRollover gives the following one. moveToBackup relies on those values to name
 * and rename the current file, then packs it if compression is on. NewTimeFileLogWriter checks the
 * kind, enters the writer in a process-wide list under a mutex, and starts it last.
 */
#include "filterlog/time_file_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/strfmt.h"

namespace tarnwell::filterlog {

namespace {

const core::QueueSettings kSettings{&LogBufferLength, &LogWithBlocking};

// Every writer made, for WriterInfos; made on first use and never destroyed.
struct Infos {
  Mutex mu;
  std::vector<std::shared_ptr<WriterInfo>> list GUARDED_BY(mu);
};
Infos& infos() {
  static auto* const made = new Infos();
  return *made;
}

struct tm localAt(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  localtime_r(&t, &tm);
  return tm;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Expects upper case. prepare treats whatever it does not know as "M", so a new kind must be added
// in both places.
bool acceptedWhen(const std::string& w) {
  return w == "D" || w == "H" || w == "M" || w == "MIDNIGHT" || w == "NEXTHOUR";
}

}  // namespace

TimeFileLogWriter::TimeFileLogWriter(std::string fname, std::string when_upper, int backupCount,
                                     bool enableCompress, Clock* clock)
    : core::TimeFileWriterBase(std::move(fname), std::move(when_upper), backupCount, kSettings,
                               &LineTimeStyle(), clock, "NewTimeFileLogWriter"),
      enableCompress_(enableCompress) {}

std::shared_ptr<TimeFileLogWriter> TimeFileLogWriter::SetFormat(std::string_view format) {
  SetFormatText(format);
  return std::static_pointer_cast<TimeFileLogWriter>(shared_from_this());
}

// MIDNIGHT at 22:30:00 is 81000 seconds into the day, so the result is t + 5400; NEXTHOUR at
// 10:59:30 gives t + 30. The other kinds count a full interval from t, so H at 10:20 rolls over at
// 11:20.
int64_t TimeFileLogWriter::rolloverFrom(int64_t t) const {
  if (when_ == "MIDNIGHT") {
    struct tm tm = localAt(t);
    return t + 86400 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  }
  if (when_ == "NEXTHOUR") {
    struct tm tm = localAt(t);
    return t + 3600 - (tm.tm_min * 60 + tm.tm_sec);
  }
  return t + interval_;
}

void TimeFileLogWriter::prepare(int64_t t) {
  std::string filter;
  if (when_ == "D" || when_ == "MIDNIGHT") {
    interval_ = 86400;
    suffix_ = "%Y-%m-%d";
    filter = R"(^\d{4}-\d{2}-\d{2}$)";
  } else if (when_ == "H" || when_ == "NEXTHOUR") {
    interval_ = 3600;
    suffix_ = "%Y-%m-%d_%H";
    filter = R"(^\d{4}-\d{2}-\d{2}_\d{2}$)";
  } else {  // "M"
    interval_ = 60;
    suffix_ = "%Y-%m-%d_%H-%M";
    filter = R"(^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}$)";
  }
  // Goes in before the closing $, so with compression the pattern matches archives and not plain
  // backups.
  if (enableCompress_) filter.insert(filter.size() - 1, R"(\.tar\.gz)");
  // \d is an ASCII digit here, whatever the locale.
  std::string ascii;
  for (size_t i = 0; i < filter.size(); ++i) {
    if (filter.compare(i, 2, "\\d") == 0) {
      ascii += "[0-9]";
      ++i;
    } else {
      ascii += filter[i];
    }
  }
  fileFilter_ = std::regex(ascii);
  // rolloverFrom uses interval_ for D, H and M, so this must follow the choice above.
  rolloverAt_ = rolloverFrom(t);
}

int64_t TimeFileLogWriter::nextRollover(int64_t now) {
  // The loop moves a result that is not past now on by whole intervals, so the returned time is
  // strictly later than now.
  int64_t r = rolloverFrom(now);
  while (r <= now) r += interval_;
  return r;
}

::tarnwell::Error TimeFileLogWriter::moveToBackup() {
  if (!lexists(filename_)) return {};
  // The name tells the start of the period that ends, not the moment of rotation: with H and a
  // rollover at 15:20 the suffix ends in _14. rolloverAt_ must therefore still hold the old value
  // here.
  struct tm tm = localAt(rolloverAt_ - interval_);
  char suffix[64];
  size_t n = strftime(suffix, sizeof suffix, suffix_.c_str(), &tm);
  std::string backup = baseFilename_ + "." + std::string(suffix, n);
  // A taken name (the autumn hour that comes twice, a restart within the hour) keeps the backup
  // that has it: the current file stays in place and keeps growing until a later rotation finds a
  // free name. With compression, the archive of an earlier backup of that name counts as taken.
  if (lexists(backup) || (enableCompress_ && lexists(backup + ".tar.gz"))) return {};
  if (::rename(baseFilename_.c_str(), backup.c_str()) != 0) {
    // Saved first, since building the text below may change errno.
    int e = errno;
    return errors::New(strfmt::Sprintf(
        "Rotate: %s\n", io::NewPathError("rename", baseFilename_ + " " + backup, e)));
  }
  if (enableCompress_) {
    // The backup stays uncompressed on failure; the rotation itself has succeeded.
    if (::tarnwell::Error err = compressArchiveFile(backup)) report(err.Text());
  }
  return {};
}

std::shared_ptr<TimeFileLogWriter> NewTimeFileLogWriter(std::string_view fname,
                                                        std::string_view when, int backupCount,
                                                        bool enableCompress, Clock* clock) {
  std::string w = upper(when);
  if (!acceptedWhen(w)) {
    std::string line =
        strfmt::Sprintf("NewTimeFileLogWriter(%q): invalid value of when:%s \n", fname, when);
    (void)io::WriteAll(2, line.data(), line.size(), "/dev/stderr");
    return nullptr;
  }
  auto writer = std::make_shared<TimeFileLogWriter>(std::string(fname), std::move(w), backupCount,
                                                    enableCompress, clock);
  {
    // The writer is listed before start(), so it stays listed even if start() fails. The block
    // frees the lock before the file is opened.
    Infos& all = infos();
    MutexLock lk(all.mu);
    all.list.push_back(writer);
  }
  if (!writer->start()) return nullptr;
  return writer;
}

std::vector<std::shared_ptr<WriterInfo>> WriterInfos() {
  Infos& all = infos();
  MutexLock lk(all.mu);
  // Returns a copy made under the lock, so the caller can walk it while new writers are added.
  return all.list;
}

// ---- compression ----

namespace {

::tarnwell::Error compressError(const std::string& cause) {
  return errors::New(strfmt::Sprintf("Compress file: %s\n", cause));
}

std::string archiveText(struct archive* a) {
  // The library may have no message, and a std::string must not be built from null.
  const char* s = archive_error_string(a);
  return s ? s : "archive error";
}

}  // namespace

::tarnwell::Error compressArchiveFile(const std::string& backup) {
  const std::string target = backup + ".tar.gz";
  int in = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return compressError(io::NewPathError("open", backup, errno).Text());
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return compressError(io::NewPathError("stat", backup, e).Text());
  }
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return compressError(io::NewPathError("open", target, e).Text());
  }

  // Holds the first error. Once it is set the later writing steps are skipped, but closing and
  // freeing still run.
  std::string failure;
  struct archive* a = archive_write_new();
  struct archive_entry* entry = nullptr;
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_open_fd(a, out) != ARCHIVE_OK) {
    failure = archiveText(a);
  }
  if (failure.empty()) {
    entry = archive_entry_new();
    archive_entry_set_pathname(entry, std::string(filepath::Base(backup)).c_str());
    // The tar header stores the size ahead of the data, so it must be known here and the loop
    // below must deliver exactly that many bytes.
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, st.st_mode & 07777);
    archive_entry_set_uid(entry, st.st_uid);
    archive_entry_set_gid(entry, st.st_gid);
    archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a, entry) != ARCHIVE_OK) failure = archiveText(a);
  }
  if (failure.empty()) {
    char buf[64 * 1024];
    int64_t left = st.st_size;
    while (left > 0 && failure.empty()) {
      ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        failure = io::NewPathError("read", backup, errno).Text();
      } else if (r == 0) {
        failure = "read " + backup + ": file shrank while compressing";
      } else {
        la_ssize_t w = archive_write_data(a, buf, static_cast<size_t>(r));
        if (w != r) failure = archiveText(a);
        left -= r;
      }
    }
  }
  if (failure.empty() && archive_write_finish_entry(a) != ARCHIVE_OK) failure = archiveText(a);
  // Closing writes the tar end blocks and the gzip trailer: a failure here is a broken archive.
  if (archive_write_close(a) != ARCHIVE_OK && failure.empty()) failure = archiveText(a);
  if (entry) archive_entry_free(entry);
  archive_write_free(a);
  ::close(in);
  // The archive has to be on disk before the backup is removed below, or a crash could lose both.
  if (failure.empty() && ::fsync(out) != 0) failure = io::NewPathError("sync", target, errno).Text();
  // Closes out even after a failure; a write error can also show up first at close, and then
  // counts as a failure.
  if (::close(out) != 0 && failure.empty()) {
    failure = io::NewPathError("close", target, errno).Text();
  }
  if (!failure.empty()) {
    (void)::unlink(target.c_str());
    return compressError(failure);
  }
  // If this fails, the complete archive and the backup both stay.
  if (::unlink(backup.c_str()) != 0) {
    return compressError(io::NewPathError("remove", backup, errno).Text());
  }
  return {};
}

}  // namespace tarnwell::filterlog
