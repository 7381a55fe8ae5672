// Set-up of the agent side's process-wide logger: Init fills Logger with "<prog>.log" at the
// configured level and "<prog>.wf.log" at WARNING (both rotated, in LogFormat), plus "stdout"
// when asked. Init runs under its own lock and only its first success counts; Logger is then read
// by any thread without a lock and never changed again.
#pragma once

#include <string>
#include <string_view>

#include "base/error_value.h"
#include "filterlog/filterlog.h"

namespace tarnwell::log {

// Empty (logs nothing) until Init succeeds; never destroyed.
extern filterlog::ProcessLogger Logger;

// progName names the files, levelStr the level (DEBUG TRACE INFO WARNING ERROR CRITICAL in any
// case; anything else INFO), when the rotation kind (D H M MIDNIGHT NEXTHOUR in any case),
// backupCount the backups kept (0 or less keeps all). Fails with "Initialized Already" after a
// success, "invalid value of when: %s", the directory creation error, or
// "error in filterlog.NewTimeFileLogWriter(%s)".
Error Init(std::string_view progName, std::string_view levelStr, std::string_view logDir,
           bool hasStdOut, std::string_view when, int backupCount);

// ---- Steps of Init, exposed for tests ----
struct Created {
  filterlog::Logger logger;
  Error err;
};
Created create(std::string_view progName, std::string_view levelStr, std::string_view logDir,
               bool hasStdOut, std::string_view when, int backupCount, bool enableCompress);
Error logDirCreate(const std::string& logDir);
std::string filenameGen(std::string_view progName, std::string_view logDir, bool isErrLog);
filterlog::LevelType stringToLevel(std::string_view levelStr);

}  // namespace tarnwell::log
