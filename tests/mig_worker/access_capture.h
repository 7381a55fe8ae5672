// Keeps the messages the worker's access logger is given, for the tests that read access lines.
// Installed for the life of one AccessCapture; the logger is emptied again afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker::testing {

class AccessCapture {
 public:
  AccessCapture() : sink_(std::make_shared<Sink>()) {
    worker_log::AccessLogger.Set("log",
                                 worker_log::filterlog::Filter{worker_log::filterlog::INFO, sink_});
  }
  ~AccessCapture() { worker_log::AccessLogger = worker_log::filterlog::Logger(); }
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
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarnwell::mig_worker::testing
