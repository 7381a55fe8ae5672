/*
 * Supplies the rotation schedule and backup names for a time-rotated log file through the hooks of
 * a shared base writer. prepare fixes the interval, the name suffix, the matching pattern and the
 * first edge, all from when_; nextRollover gives the later edges; moveToBackup renames the file
 * after the interval that ends at rolloverAt_. The factory upper-cases the rotation kind, starts
 * the writer and hands it out only if that succeeded.
 */
#include "worker_log/filterlog/time_file_writer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/errors.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "worker_log/timefmt/timefmt.h"

namespace tarnwell::worker_log::filterlog {

namespace {

const core::QueueSettings kSettings{&LogBufferLength, &LogWithBlocking};

// The first multiple of n strictly after t: with n = 3600, 7199 gives 7200 and 7200 gives 10800.
int64_t nextMultiple(int64_t t, int64_t n) {
  // Floor division, so that edges stay multiples of n also before the epoch.
  int64_t q = t / n;
  // Division truncates toward zero: for t = -1 and n = 3600, q is 0 and must become -1 to give the
  // edge 0.
  if (t % n != 0 && t < 0) --q;
  return n * (q + 1);
}

int64_t nextLocalMidnight(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  // At 22:30:00 local time 81000 s of the day have passed, so 5400 s are added.
  return t + 86400 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

}  // namespace

TimeFileLogWriter::TimeFileLogWriter(std::string fname, std::string when_upper, int backupCount,
                                     Clock* clock)
    : core::TimeFileWriterBase(std::move(fname), std::move(when_upper), backupCount, kSettings,
                               &LineTimeStyle(), clock, "FileLogWriter") {}

std::shared_ptr<TimeFileLogWriter> TimeFileLogWriter::SetFormat(std::string_view format) {
  SetFormatText(format);
  return std::static_pointer_cast<TimeFileLogWriter>(shared_from_this());
}

void TimeFileLogWriter::prepare(int64_t t) {
  const char* filter;
  if (when_ == "H") {
    interval_ = 3600;
    suffix_ = "%Y%m%d%H";
    filter = "^[0-9]{10}$";
  } else if (when_ == "M") {
    interval_ = 60;
    suffix_ = "%Y-%m-%d_%H-%M";
    filter = "^[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}$";
  } else {  // "D", "MIDNIGHT" and every other kind
    interval_ = 86400;
    suffix_ = "%Y-%m-%d";
    filter = "^[0-9]{4}-[0-9]{2}-[0-9]{2}$";
  }
  // The pattern has to match exactly what suffix_ renders, so change the two together.
  fileFilter_ = std::regex(filter);
  rolloverAt_ = nextMultiple(t, interval_);
  firstRollover_ = true;
}

// The first call still takes a multiple of interval_, also for "MIDNIGHT"; local midnight applies
// from the second call on. The result is later than now in each case.
int64_t TimeFileLogWriter::nextRollover(int64_t now) {
  int64_t r = (when_ == "MIDNIGHT" && !firstRollover_) ? nextLocalMidnight(now)
                                                       : nextMultiple(now, interval_);
  firstRollover_ = false;
  while (r <= now) r = nextMultiple(r, interval_);
  return r;
}

::tarnwell::Error TimeFileLogWriter::moveToBackup() {
  if (!lexists(filename_)) return {};
  // An hourly rollover at 14:00 local time gets the suffix of 13:00, the hour whose lines it
  // holds.
  time_t start = static_cast<time_t>(rolloverAt_ - interval_);
  struct tm tm;
  localtime_r(&start, &tm);
  std::string backup = baseFilename_ + "." + timefmt::Format(suffix_, tm);
  // A taken name leaves the current file in place; it keeps growing until a later rotation finds
  // a free name.
  if (lexists(backup)) return {};
  if (::rename(baseFilename_.c_str(), backup.c_str()) != 0) {
    int e = errno;
    return errors::New(strfmt::Sprintf(
        "Rotate: %s\n", io::NewPathError("rename", baseFilename_ + " " + backup, e)));
  }
  return {};
}

std::shared_ptr<TimeFileLogWriter> NewTimeFileLogWriter(std::string_view fname,
                                                        std::string_view when, int backupCount,
                                                        Clock* clock) {
  std::string w(when);
  // toupper is undefined for negative values, which a plain char may hold.
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto writer =
      std::make_shared<TimeFileLogWriter>(std::string(fname), std::move(w), backupCount, clock);
  if (!writer->start()) return nullptr;
  return writer;
}

}  // namespace tarnwell::worker_log::filterlog
