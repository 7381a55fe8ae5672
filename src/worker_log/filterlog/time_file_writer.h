// The worker side's time-rotated file writer: rollovers aligned to the clock (every full hour for
// "H", minute for "M", UTC day for "D", any other kind daily; "MIDNIGHT" local midnight after the
// first), backups named with timefmt ("<file>.YYYYMMDDHH" for "H"), a taken backup name leaves
// the file growing, retention of backupCount backups. LogWrite/Sync/Close may be called from any
// thread; one thread per writer does all file work.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "filterlog/core/file_writer.h"
#include "worker_log/filterlog/filterlog.h"

namespace tarnwell::worker_log::filterlog {

// The set-up's log directory, created with its parents only when it does not exist yet.
using core::LogDirCreate;

class TimeFileLogWriter : public core::TimeFileWriterBase {
 public:
  TimeFileLogWriter(std::string fname, std::string when_upper, int backupCount, Clock* clock);

  // Sets the line format (before records are sent) and returns the same writer.
  std::shared_ptr<TimeFileLogWriter> SetFormat(std::string_view format);
  bool start() { return Open(); }

 protected:
  void prepare(int64_t t) override;
  int64_t nextRollover(int64_t now) override;
  ::tarnwell::Error moveToBackup() override;

 private:
  bool firstRollover_ = true;  // thread only after construction
};

// A running writer with its file open, or null after printing the reason on standard error.
// Every rotation kind is accepted. The clock is for tests; null is the real clock.
std::shared_ptr<TimeFileLogWriter> NewTimeFileLogWriter(std::string_view fname,
                                                        std::string_view when, int backupCount,
                                                        Clock* clock = nullptr);

}  // namespace tarnwell::worker_log::filterlog
