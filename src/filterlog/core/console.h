// The console writer both variants share: a queue drained by one printing thread that prints
// "[MM/DD/YY HH:MM:SS] [LEVL] message" lines, a batch per write, to standard output (or to a
// writer given by the caller). LogWrite is safe from any thread; Close does not wait.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"
#include "filterlog/core/queue.h"

namespace tarnwell::filterlog::core {

class ConsoleLogWriter : public QueuedWriter {
 public:
  // Prints to out, or to the process's standard output when out is null. The queue capacity is
  // the variant's LogBufferLength now.
  static std::shared_ptr<ConsoleLogWriter> New(QueueSettings settings,
                                               std::shared_ptr<io::Writer> out = nullptr);

  ConsoleLogWriter(QueueSettings settings, std::shared_ptr<io::Writer> out);
  // Closes the queue; the thread prints what is still queued and ends.
  void Close() override { rec_.Close(); }

 protected:
  void WriteRecord(const RecordPtr& rec) override;
  void EndBatch() override;
  bool OnEnd(const RecordPtr&) override { return false; }

 private:
  std::shared_ptr<io::Writer> out_;  // null: file descriptor 1
  std::string buf_;                  // thread only
  int64_t last_second_ = INT64_MIN;  // thread only
  std::string time_text_;            // thread only
};

}  // namespace tarnwell::filterlog::core
