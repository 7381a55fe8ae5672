// The worker-side leveled logging library: levels, records, the Logger of named filters, the
// pattern formatter, the console writer, the default logger Global and the package-level Error.
// It shares its machinery with the agent side but has its own settings, loggers and rules: a
// format's message is always formatted with all arguments, sources are "file:line", times carry
// milliseconds. The time-rotated file writer is in worker_log/filterlog/time_file_writer.h.
// Settings are process-wide and set before set-up; loggers are filled once and then read by any
// thread without a lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error_value.h"
#include "base/io.h"
#include "filterlog/core/call.h"
#include "filterlog/core/console.h"
#include "filterlog/core/logger.h"
#include "filterlog/core/pattern.h"
#include "filterlog/core/record.h"

namespace tarnwell::worker_log::filterlog {

namespace core = ::tarnwell::filterlog::core;

using core::LevelType;
using enum core::LevelType;
using core::Filter;
using core::LogRecord;
using core::LogWriter;
using core::RecordPtr;
using core::String;
// A level by its name, for set-up: DEBUG, TRACE, INFO, WARNING, ERROR, CRITICAL in any case;
// everything else INFO.
using core::StringToLevel;

// ---- Library settings (set before set-up; read without a lock) ----
extern std::atomic<int> LogBufferLength;   // 1024
extern std::atomic<bool> LogWithBlocking;  // true

// ---- Logger ----

struct WorkerVariant {
  static void Log(const core::FilterTable& t, LevelType level, const core::First& first,
                  core::ArgList args, bool bytes_as_binary);
  static ::tarnwell::Error Report(const core::FilterTable& t, LevelType level,
                                  const core::First& first, core::ArgList args);
};

// Debug/Trace/Info/Warn/Error(first, args...): see filterlog/core/logger.h.
using Logger = core::BasicLogger<WorkerVariant>;

// ---- Pattern formatter ----

// %D "YYYY-MM-DD", %T "HH:MM:SS.mmm" (milliseconds without leading zeros), %d "MM/DD/YY",
// %t "HH:MM:SS", %L level, %M message, %S source, %P nothing; ends with "\n".
std::string FormatLogRecord(std::string_view format, const LogRecord* rec);
inline std::string FormatLogRecord(std::string_view format, const RecordPtr& rec) {
  return FormatLogRecord(format, rec.get());
}
const core::TimeStyle& LineTimeStyle();

// ---- Console writer ----

using ConsoleLogWriter = core::ConsoleLogWriter;
std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(std::shared_ptr<io::Writer> out = nullptr);

// ---- Default logger ----

// A process-wide logger: never destroyed, usable from any static initialiser.
using ProcessLogger = core::ProcessLogger<WorkerVariant>;

// One filter "stdout" at DEBUG printing to the console; built at its first use.
extern ProcessLogger Global;

::tarnwell::Error packageError(const core::First& first, core::ArgList args);

// Logs at ERROR through Global and returns the message as an error value.
template <class... A>
::tarnwell::LoggedError Error(core::First first, const A&... args) {
  strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
  return packageError(first, core::ArgList{list, sizeof...(A)});
}

}  // namespace tarnwell::worker_log::filterlog
