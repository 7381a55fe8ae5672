// Keeps the messages the worker's access logger is given, for the tests that read access lines.
// Installed for the life of one AccessCapture; the logger is emptied again afterwards.
#pragma once

#include "mig_worker/log_capture.h"

namespace tarnwell::mig_worker::testing {

class AccessCapture : public LoggerCapture {
 public:
  AccessCapture() : LoggerCapture(worker_log::AccessLogger, worker_log::filterlog::INFO) {}
};

}  // namespace tarnwell::mig_worker::testing
