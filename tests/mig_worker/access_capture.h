// The captures the worker tests use most: the access lines, and the worker logger's warnings and
// errors. Both are LoggerCapture on one logger from one level on.
#pragma once

#include "mig_worker/log_capture.h"

namespace tarnwell::mig_worker::testing {

using LogCapture = LoggerCapture;

// The access lines.
class AccessCapture : public LoggerCapture {
 public:
  AccessCapture() : LoggerCapture(worker_log::AccessLogger, worker_log::filterlog::INFO) {}
};

// The worker logger's warnings and errors.
class WarnCapture : public LoggerCapture {
 public:
  WarnCapture() : LoggerCapture(worker_log::Logger, worker_log::filterlog::WARNING) {}
};

}  // namespace tarnwell::mig_worker::testing
