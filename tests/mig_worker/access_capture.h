// Keeps the messages the worker's access logger (or another worker-side logger, from a level on)
// is given, for the tests that read access or log lines. Installed for the life of one
// AccessCapture; the logger is emptied again afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker::testing {

class AccessCapture {
 public:
  explicit AccessCapture(
      worker_log::filterlog::ProcessLogger& logger = worker_log::AccessLogger,
      worker_log::filterlog::LevelType level = worker_log::filterlog::INFO)
      : logger_(logger), sink_(std::make_shared<Sink>()) {
    logger_.Set("log", worker_log::filterlog::Filter{level, sink_});
  }
  ~AccessCapture() { logger_ = worker_log::filterlog::Logger(); }
  AccessCapture(const AccessCapture&) = delete;
  AccessCapture& operator=(const AccessCapture&) = delete;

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
  worker_log::filterlog::ProcessLogger& logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarnwell::mig_worker::testing
