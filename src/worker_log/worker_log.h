// Set-up of the worker side's process-wide loggers: Init fills AccessLogger ("<prog>.log", INFO,
// "[NOTICE] %D %t %M"), Logger ("<prog>.log.wf", the configured level) and AccessWfLogger
// ("<prog>.log.online.wf"), all rotated alike, plus "stdout" on Logger when asked. Init has no
// lock: call it once from one thread before others log; the loggers are then read by any thread
// without a lock.
#pragma once

#include <string>
#include <string_view>

#include "base/error_value.h"
#include "worker_log/filterlog/filterlog.h"

namespace tarnwell::worker_log {

// Empty (they log nothing) until Init fills them; never destroyed.
extern filterlog::ProcessLogger AccessLogger;
extern filterlog::ProcessLogger Logger;
extern filterlog::ProcessLogger AccessWfLogger;

// Same arguments as the agent side's Init; every rotation kind is accepted (unknown ones rotate
// daily). Fails with "Initialized Already" after a success, the directory creation error, or
// "error in filterlog.NewTimeFileLogWriter(%s)".
Error Init(std::string_view progName, std::string_view levelStr, std::string_view logDir,
           bool hasStdOut, std::string_view when, int backupCount);

// ---- Steps of Init, exposed for tests ----
Error logDirCreate(const std::string& logDir);
// kind 0: "<prog>.log", 1: "<prog>.log.wf", 2: "<prog>.log.online.wf".
std::string filenameGen(std::string_view progName, std::string_view logDir, int kind);
filterlog::LevelType stringToLevel(std::string_view levelStr);

}  // namespace tarnwell::worker_log
