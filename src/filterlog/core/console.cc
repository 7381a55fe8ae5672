/*
 * Turns queued records into text lines in one buffer and prints them in batches. The printing
 * thread passes each record to WriteRecord, and EndBatch writes the buffer out and empties it.
 * Buffer and cached time text need no lock, as that thread alone uses them.
 */
#include "filterlog/core/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "filterlog/core/pattern.h"

namespace tarnwell::filterlog::core {

std::shared_ptr<ConsoleLogWriter> ConsoleLogWriter::New(QueueSettings settings,
                                                        std::shared_ptr<io::Writer> out) {
  auto w = std::make_shared<ConsoleLogWriter>(settings, std::move(out));
  // Started only after construction, because the thread calls the virtual WriteRecord.
  w->Start();
  return w;
}

// A negative length becomes 0; cast directly, -1 would be a huge capacity.
ConsoleLogWriter::ConsoleLogWriter(QueueSettings settings, std::shared_ptr<io::Writer> out)
    : QueuedWriter(static_cast<size_t>(std::max(settings.buffer_length->load(), 0)), settings),
      out_(std::move(out)) {}

void ConsoleLogWriter::WriteRecord(const RecordPtr& rec) {
  using namespace std::chrono;
  int64_t second = floor<seconds>(rec->Created.time_since_epoch()).count();
  // The time text is rebuilt only when the second changes.
  if (second != last_second_) {
    struct tm tm;
    LocalTime(rec->Created, tm);
    char text[32];
    // A tm_year of 124 prints as 24.
    snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
             (tm.tm_year + 1900) % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    time_text_ = text;
    last_second_ = second;
  }
  buf_ += '[';
  buf_ += time_text_;
  buf_ += "] [";
  buf_ += String(rec->Level);
  buf_ += "] ";
  AppendMessage(buf_, rec->Message);
  buf_ += '\n';
  // Bounds the buffer within a long batch.
  if (buf_.size() >= 64 * 1024) EndBatch();
}

void ConsoleLogWriter::EndBatch() {
  if (buf_.empty()) return;
  // Failures to print are ignored: the lines are lost and the thread goes on.
  if (out_) {
    (void)out_->Write(buf_.data(), buf_.size());
  } else {
    (void)io::WriteAll(1, buf_.data(), buf_.size(), "/dev/stdout");
  }
  buf_.clear();
}

}  // namespace tarnwell::filterlog::core
