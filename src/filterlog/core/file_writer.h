// The time-rotated file writer both variants share: queue and thread, rotation steps, retention of
// backups, batched writes, the end handshake and the report of failures on standard error. The
// variant supplies its rotation table, rollover arithmetic, backup move and message prefix.
// A file removed while the writer runs (alone or with its directory) is opened again at the next
// batch, the directory made again with the permission bits it had at start; records that find no
// file are counted (LostLines).
// Callers only enqueue (LogWrite, Sync, Close from any thread); the writer's thread alone owns the
// file and the rollover time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error_value.h"
#include "base/mutex.h"
#include "filterlog/core/pattern.h"
#include "filterlog/core/queue.h"

namespace tarnwell::filterlog::core {

class TimeFileWriterBase : public QueuedWriter {
 public:
  // Queues the end marker, waits until the thread has taken it (every record queued before is
  // then written), then closes the queue. The thread closes the file afterwards.
  void Close() override;

  const std::string& FileName() const { return filename_; }
  const std::string& BaseFilename() const { return baseFilename_; }
  const std::string& When() const { return when_; }
  // The next rollover time in seconds since the epoch (a copy kept for inspection).
  int64_t RolloverAt() const { return rollover_copy_.load(std::memory_order_relaxed); }
  // Records handed to the writer's thread that never reached the file (no file could be opened,
  // or a failed write cut them off). Records a full queue drops are not among them.
  uint64_t LostLines() const { return lost_.load(std::memory_order_relaxed); }

 protected:
  TimeFileWriterBase(std::string fname, std::string when_upper, int backup_count,
                     QueueSettings settings, const TimeStyle* style, Clock* clock,
                     std::string_view message_prefix);

  // Construction steps from the absolute path to the started thread; on failure prints
  // "<prefix>(%q): %s\n" and returns false (no thread is started).
  bool Open();
  void SetFormatText(std::string_view format);

  // ---- Variant hooks ----
  // Sets interval_, suffix_, fileFilter_ and rolloverAt_ from a start time t.
  virtual void prepare(int64_t t) = 0;
  // The rollover time after a rotation at now (always later than now).
  virtual int64_t nextRollover(int64_t now) = 0;
  // Moves the current file to its backup (the file may still be open); "Rotate: %s\n" on failure.
  virtual ::tarnwell::Error moveToBackup() = 0;

  // ---- Helpers for the variants ----
  int64_t nowSeconds() const;
  // Whether a file of that name exists (a final symbolic link is not followed).
  static bool lexists(const std::string& path);
  // "<message_prefix>(%q): %s\n" with the file name, in one write to standard error.
  void report(const std::string& text) const;

  // Set before the thread starts, then read-only.
  const std::string filename_;
  std::string baseFilename_;
  const std::string when_;
  const int backupCount_;
  int64_t interval_ = 0;
  std::string suffix_;
  std::regex fileFilter_;
  // Thread only after construction.
  int64_t rolloverAt_ = 0;

 private:
  void WriteRecord(const RecordPtr& rec) override;
  void EndBatch() override;
  bool OnEnd(const RecordPtr& marker) override;
  void OnQueueClosed() override;

  ::tarnwell::Error intRotate();
  void rotateInThread(int64_t now);
  ::tarnwell::Error openFile();
  void closeFile();
  // Whether the open file has been removed (on its own or with its directory): lines written to
  // it would reach no file anyone can read.
  bool fileGone() const;
  // The log directory made again, with the permission bits it had when the writer started;
  // false before the writer has started or when it cannot be made.
  bool remakeDir();
  // Opens the file again after it was removed; a failure is reported like any other.
  void reopenGone();
  // Counts n records lost for want of a file; the next successful open reports how many.
  void lose(size_t n);
  // Backups beyond backupCount, oldest first.
  std::vector<std::string> getFilesToDelete();
  void setRollover(int64_t t);
  void failed(const ::tarnwell::Error& err);
  void flush();
  // After a failed write of which `written` bytes reached the file: cuts the file back to the
  // end of the last whole record, so that the next write never continues a cut line.
  void cutBack(size_t written);

  const TimeStyle* style_;
  Clock* clock_;
  const std::string prefix_;
  LogCloser closer_;
  std::atomic<int64_t> rollover_copy_{0};

  Mutex format_mu_;
  std::shared_ptr<const Pattern> format_ GUARDED_BY(format_mu_);
  std::atomic<uint64_t> format_version_{0};

  // Permission bits of the log directory once the writer has started (-1 before).
  int dirMode_ = -1;
  std::atomic<uint64_t> lost_{0};

  // Thread only.
  int file_ = -1;         // the open file, or -1
  uint64_t lostSinceReport_ = 0;
  bool failing_ = false;  // a failure was reported and nothing has succeeded since
  std::string buf_;
  std::vector<size_t> ends_;  // where each record of buf_ ends
  bool cut_line_ = false;     // the file ends inside a record that could not be cut off
  std::shared_ptr<const Pattern> pattern_;
  uint64_t pattern_version_ = UINT64_MAX;
};

// The set-up's directory step: created with its parents (0777 before the umask) only when the
// lookup says it does not exist; other lookup failures are ignored, an existing file counts.
::tarnwell::Error LogDirCreate(const std::string& dir);

}  // namespace tarnwell::filterlog::core
