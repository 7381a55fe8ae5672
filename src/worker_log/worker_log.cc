/*
 * Builds the three process-wide loggers of the worker side, each with its own rotated file. Init
 * creates the directory, resets the loggers, then loops over a table that pairs each logger with
 * its filter, level and format; the table index also selects the file name. The initialized flag
 * is set last, so a failed Init may be called again.
 */
#include "worker_log/worker_log.h"

#include "base/errors.h"
#include "base/filepath.h"
#include "worker_log/filterlog/time_file_writer.h"

namespace tarnwell::worker_log {

// constinit makes the compiler reject any initialisation at run time, so static initialisers
// elsewhere find these objects ready.
constinit filterlog::ProcessLogger AccessLogger;
constinit filterlog::ProcessLogger Logger;
constinit filterlog::ProcessLogger AccessWfLogger;

namespace {
bool initialized = false;
constexpr std::string_view kDiagFormat = "[%D %T] [%L] (%S) %M";
}  // namespace

Error logDirCreate(const std::string& logDir) { return filterlog::LogDirCreate(logDir); }

std::string filenameGen(std::string_view progName, std::string_view logDir, int kind) {
  std::string name(progName);
  name += kind == 0 ? ".log" : kind == 1 ? ".log.wf" : ".log.online.wf";
  return filepath::Join(logDir, name);
}

filterlog::LevelType stringToLevel(std::string_view levelStr) {
  return filterlog::StringToLevel(levelStr);
}

Error Init(std::string_view progName, std::string_view levelStr, std::string_view logDir,
           bool hasStdOut, std::string_view when, int backupCount) {
  if (initialized) return errors::New("Initialized Already");
  std::string dir(logDir);
  if (Error err = logDirCreate(dir)) {
    // The returned error value is dropped on purpose: this call is for its log line, and err goes
    // to the caller.
    filterlog::Error("Init(), in logDirCreate(%s)", dir);
    return err;
  }
  filterlog::LevelType level = stringToLevel(levelStr);
  AccessLogger = filterlog::Logger();
  Logger = filterlog::Logger();
  if (hasStdOut) Logger.Set("stdout", filterlog::Filter{level, filterlog::NewConsoleLogWriter()});

  struct Target {
    filterlog::ProcessLogger* logger;
    const char* filter;
    filterlog::LevelType level;
    std::string_view format;
  };
  // The access log stays at INFO whatever levelStr says; the other two follow it.
  const Target targets[] = {
      {&AccessLogger, "log", filterlog::INFO, "[NOTICE] %D %t %M"},
      {&Logger, "log_wf", level, kDiagFormat},
      {&AccessWfLogger, "log_online_wf", level, kDiagFormat},
  };
  for (int kind = 0; kind < 3; ++kind) {
    const Target& t = targets[kind];
    // Reset only here, so a failure on the first two files leaves this logger as it was.
    if (kind == 2) AccessWfLogger = filterlog::Logger();
    std::string path = filenameGen(progName, logDir, kind);
    auto writer = filterlog::NewTimeFileLogWriter(path, when, backupCount);
    if (!writer) return errors::Errorf("error in filterlog.NewTimeFileLogWriter(%s)", path);
    // The format has to be in place before Set makes the writer reachable for records.
    writer->SetFormat(t.format);
    t.logger->Set(t.filter, filterlog::Filter{t.level, writer});
  }
  initialized = true;
  return {};
}

}  // namespace tarnwell::worker_log
