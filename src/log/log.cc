/*
 * Builds the process-wide logger in two stages. create checks the rotation kind, makes the
 * directory and assembles the filters in a local value; Init moves that value into Logger only
 * when every step succeeded. A failed Init therefore leaves Logger as it was and may be called
 * again.
 */
#include "log/log.h"

#include <cctype>
#include <mutex>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/mutex.h"
#include "filterlog/time_file_writer.h"

namespace tarnwell::log {

// constinit rules out dynamic initialisation, so Logger is already valid when initialisers in
// other files run.
constinit filterlog::ProcessLogger Logger;

namespace {
Mutex init_mu;
bool initialized GUARDED_BY(init_mu) = false;
}  // namespace

Error logDirCreate(const std::string& logDir) { return filterlog::LogDirCreate(logDir); }

std::string filenameGen(std::string_view progName, std::string_view logDir, bool isErrLog) {
  std::string name(progName);
  name += isErrLog ? ".wf.log" : ".log";
  return filepath::Join(logDir, name);
}

filterlog::LevelType stringToLevel(std::string_view levelStr) {
  return filterlog::StringToLevel(levelStr);
}

Created create(std::string_view progName, std::string_view levelStr, std::string_view logDir,
               bool hasStdOut, std::string_view when, int backupCount, bool enableCompress) {
  Created out;
  std::string w(when);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Checked before the directory is made, so a bad rotation kind leaves nothing on disk.
  if (w != "D" && w != "H" && w != "M" && w != "MIDNIGHT" && w != "NEXTHOUR") {
    out.err = errors::Errorf("invalid value of when: %s", when);
    return out;
  }
  std::string dir(logDir);
  if (Error err = logDirCreate(dir)) {
    filterlog::Error("Init(), in logDirCreate(%s)", dir);
    out.err = err;
    return out;
  }
  filterlog::LevelType level = stringToLevel(levelStr);
  // Program is shared by the whole process; an empty progName keeps its earlier value.
  if (!progName.empty()) filterlog::Program = std::string(progName);
  if (hasStdOut)
    out.logger.Set("stdout", filterlog::Filter{level, filterlog::NewConsoleLogWriter()});
  // For "agent" the first pass opens agent.log at the chosen level, the second agent.wf.log at
  // WARNING whatever that level is.
  for (bool wf : {false, true}) {
    std::string path = filenameGen(progName, logDir, wf);
    auto writer = filterlog::NewTimeFileLogWriter(path, w, backupCount, enableCompress);
    if (!writer) {
      // Drops the filters already set, so that an error never comes with a half-filled logger.
      out.logger = filterlog::Logger();
      out.err = errors::Errorf("error in filterlog.NewTimeFileLogWriter(%s)", path);
      return out;
    }
    writer->SetFormat(filterlog::LogFormat);
    out.logger.Set(wf ? "log_wf" : "log",
                   filterlog::Filter{wf ? filterlog::WARNING : level, writer});
  }
  return out;
}

Error Init(std::string_view progName, std::string_view levelStr, std::string_view logDir,
           bool hasStdOut, std::string_view when, int backupCount) {
  MutexLock lk(init_mu);
  if (initialized) return errors::New("Initialized Already");
  Created c = create(progName, levelStr, logDir, hasStdOut, when, backupCount, false);
  if (c.err) return c.err;
  Logger = std::move(c.logger);
  // Set last and still under init_mu: a failure above returns with the flag false, and two
  // concurrent calls cannot both fill Logger.
  initialized = true;
  return {};
}

}  // namespace tarnwell::log
