// Keeps the messages the worker's loggers are given, for the tests that read access lines or
// warnings. Installed for the life of one capture; the logger is emptied again afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker::testing {

// The messages of one logger at level and above.
class LogCapture {
 public:
  LogCapture(worker_log::filterlog::Logger& logger, worker_log::filterlog::LevelType level)
      : logger_(logger), sink_(std::make_shared<Sink>()) {
    logger_.Set("capture", worker_log::filterlog::Filter{level, sink_});
  }
  ~LogCapture() { logger_ = worker_log::filterlog::Logger(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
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
  worker_log::filterlog::Logger& logger_;
  std::shared_ptr<Sink> sink_;
};

// The access lines.
class AccessCapture : public LogCapture {
 public:
  AccessCapture() : LogCapture(worker_log::AccessLogger, worker_log::filterlog::INFO) {}
};

// The worker logger's warnings and errors.
class WarnCapture : public LogCapture {
 public:
  WarnCapture() : LogCapture(worker_log::Logger, worker_log::filterlog::WARNING) {}
};

}  // namespace tarnwell::mig_worker::testing
