// The agent side's time-rotated file writer: rotation kinds D, H, M, MIDNIGHT and NEXTHOUR counted
// from the moment the file was started, backups named "<file>.YYYY-MM-DD_HH" (by kind), a taken
// backup name leaves the file growing (no backup is ever replaced), retention of backupCount
// backups and optional tar.gz compression of each backup; and the process-wide
// list of these writers. LogWrite/Sync/Close may be called from any thread; one thread per
// writer does all file work.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error_value.h"
#include "filterlog/core/file_writer.h"
#include "filterlog/filterlog.h"

namespace tarnwell::filterlog {

// The set-up's log directory, created with its parents only when it does not exist yet.
using core::LogDirCreate;

// What the process-wide list tells of each file writer.
class WriterInfo {
 public:
  virtual ~WriterInfo() = default;
  virtual std::string Name() const = 0;
  virtual size_t QueueLen() const = 0;
};

class TimeFileLogWriter : public core::TimeFileWriterBase, public WriterInfo {
 public:
  TimeFileLogWriter(std::string fname, std::string when_upper, int backupCount, bool enableCompress,
                    Clock* clock);

  // Sets the line format (before records are sent) and returns the same writer.
  std::shared_ptr<TimeFileLogWriter> SetFormat(std::string_view format);

  std::string Name() const override { return FileName(); }
  size_t QueueLen() const override { return core::QueuedWriter::QueueLen(); }
  bool EnableCompress() const { return enableCompress_; }

  // Construction steps after the registry (exposed for NewTimeFileLogWriter).
  bool start() { return Open(); }

 protected:
  void prepare(int64_t t) override;
  int64_t nextRollover(int64_t now) override;
  ::tarnwell::Error moveToBackup() override;

 private:
  int64_t rolloverFrom(int64_t t) const;

  const bool enableCompress_;
};

// A running writer with its file open, or null after printing the reason on standard error.
// when is one of D, H, M, MIDNIGHT, NEXTHOUR in any case; backupCount 0 or less keeps all
// backups. The clock is for tests (rollover times); null is the real clock.
std::shared_ptr<TimeFileLogWriter> NewTimeFileLogWriter(std::string_view fname,
                                                        std::string_view when, int backupCount,
                                                        bool enableCompress,
                                                        Clock* clock = nullptr);

// Every writer whose rotation kind was accepted, in order of construction.
std::vector<std::shared_ptr<WriterInfo>> WriterInfos();

// Compresses a backup into "<backup>.tar.gz" (one entry named like the backup) and removes the
// backup only once the archive is complete; on failure the partial archive is removed and the
// backup stays. The error text is "Compress file: %s\n".
::tarnwell::Error compressArchiveFile(const std::string& backup);

}  // namespace tarnwell::filterlog
