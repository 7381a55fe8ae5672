// Keeps the messages a worker-side logger is given (at DEBUG and above by default), for the tests
// that read log lines. Installed on the logger for the life of one LoggerCapture; the logger is
// emptied again afterwards. Lines may come from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker::testing {

class LoggerCapture {
 public:
  explicit LoggerCapture(worker_log::filterlog::ProcessLogger& logger = worker_log::Logger,
                         worker_log::filterlog::LevelType level = worker_log::filterlog::DEBUG)
      : logger_(logger), sink_(std::make_shared<Sink>()) {
    logger_.Set("capture", worker_log::filterlog::Filter{level, sink_});
  }
  ~LoggerCapture() { logger_ = worker_log::filterlog::Logger(); }
  LoggerCapture(const LoggerCapture&) = delete;
  LoggerCapture& operator=(const LoggerCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  // The lines that hold the text.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : worker_log::filterlog::LogWriter {
    void Close() override {}
    void LogWrite(const worker_log::filterlog::RecordPtr& rec) override {
      std::lock_guard lk(mu);
      lines.emplace_back(rec->Message);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  worker_log::filterlog::ProcessLogger& logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarnwell::mig_worker::testing
