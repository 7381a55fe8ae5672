// The agent-side leveled logging library: levels, records, the Logger of named filters, the
// record builders (with the tag rule and the JSON record), the pattern formatter, the console
// writer, the default logger Global and the package-level Error. The time-rotated file writer is
// in filterlog/time_file_writer.h.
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

namespace tarnwell::filterlog {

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

// Queue capacity of each writer made from now on; also the count at which a non-blocking
// LogWrite drops records, read at each call.
extern std::atomic<int> LogBufferLength;  // 1024
// true: LogWrite waits while a queue is full; false: it drops the record.
extern std::atomic<bool> LogWithBlocking;  // true
// The line format set-up gives its file writers; exactly "JSON" makes text records JSON records.
extern std::string LogFormat;  // "[%D %T] [%L] (%S) %M"
// Whether binary records carry a source text.
extern std::atomic<bool> EnableSrcForBinLog;  // true

// ---- Start-up values ----
extern std::string LogProcessId;  // the process id in decimal
extern std::string Program;       // last path element of the executable; set-up may replace it
extern std::string Hostname;      // empty when it cannot be read

// ---- Logger ----

// The dispatch rules of this variant (used through Logger).
struct AgentVariant {
  static void Log(const core::FilterTable& t, LevelType level, const core::First& first,
                  core::ArgList args, bool bytes_as_binary);
  static ::tarnwell::Error Report(const core::FilterTable& t, LevelType level,
                                  const core::First& first, core::ArgList args);
};

// Debug/Trace/Info/Warn/Error(first, args...): see core/logger.h. With a format, the last
// argument beyond the format's directives is a tag: left out of the line, kept in JSON records.
using Logger = core::BasicLogger<AgentVariant>;

// ---- Record builders ----

// The JSON form of a record (LogFormat "JSON"): eleven texts, written in this order under the
// keys "version", "time", "level", "hostname", "pid", "program", "filename", "lineno", "func",
// "message", "tag".
struct LogRecordExtend {
  std::string Version = "1.0";
  std::string Time;
  std::string Level;
  std::string Hostname;
  std::string Pid;
  std::string ProgramName;
  std::string FileName;
  std::string Lineno;
  std::string FuncName;
  std::string Message;
  std::string Tag;

  // Compact JSON followed by "\n".
  std::string JSON() const;
};

struct MsgAndTag {
  std::string msg;
  std::string tag;
};

MsgAndTag getMsgAndTag(std::string_view format, core::ArgList args);
RecordPtr getLogRecordCommon(LevelType level, const core::FormatAt& format, core::ArgList args);
RecordPtr getLogRecordExtend(LevelType level, const core::FormatAt& format, core::ArgList args);
RecordPtr getLogRecord(LevelType level, const core::FormatAt& format, core::ArgList args);

// The message and tag of a format and its arguments by the tag rule.
template <class... A>
MsgAndTag GetMsgAndTag(std::string_view format, const A&... args) {
  strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
  return getMsgAndTag(format, core::ArgList{list, sizeof...(A)});
}
// A record from a format: JSON when LogFormat is "JSON", else the common form.
template <class... A>
RecordPtr GetLogRecord(LevelType level, core::FormatAt format, const A&... args) {
  strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
  return getLogRecord(level, format, core::ArgList{list, sizeof...(A)});
}
template <class... A>
RecordPtr GetLogRecordCommon(LevelType level, core::FormatAt format, const A&... args) {
  strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
  return getLogRecordCommon(level, format, core::ArgList{list, sizeof...(A)});
}
template <class... A>
RecordPtr GetLogRecordExtend(LevelType level, core::FormatAt format, const A&... args) {
  strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
  return getLogRecordExtend(level, format, core::ArgList{list, sizeof...(A)});
}

// Escapes a text for a JSON string the way the JSON records do (<, >, &, U+2028, U+2029 and the
// C1 controls U+0080..U+009F as \u escapes; invalid UTF-8 as U+FFFD).
void AppendJSONString(std::string& out, std::string_view text);

// ---- Pattern formatter ----

// The record's line by a pattern: %D "YYYY/MM/DD", %T "HH:MM:SS ZONE", %d "MM/DD/YY", %t "HH:MM",
// %L level, %M message, %S source, %P process id; ends with "\n". "<nil>" for an absent record,
// "" for an empty format.
std::string FormatLogRecord(std::string_view format, const LogRecord* rec);
inline std::string FormatLogRecord(std::string_view format, const RecordPtr& rec) {
  return FormatLogRecord(format, rec.get());
}
// How this variant renders time texts (shared with the file writer).
const core::TimeStyle& LineTimeStyle();

// ---- Console writer ----

using ConsoleLogWriter = core::ConsoleLogWriter;
// A console writer whose thread prints to standard output (or to out, for tests).
std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(std::shared_ptr<io::Writer> out = nullptr);

// ---- Default logger ----

// A process-wide logger: never destroyed, usable from any static initialiser.
using ProcessLogger = core::ProcessLogger<AgentVariant>;

// One filter "stdout" at DEBUG printing to the console; built at its first use.
extern ProcessLogger Global;

::tarnwell::Error packageError(const core::First& first, core::ArgList args);

// Logs at ERROR through Global and returns the message as an error value.
template <class... A>
::tarnwell::LoggedError Error(core::First first, const A&... args) {
  strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
  return packageError(first, core::ArgList{list, sizeof...(A)});
}

}  // namespace tarnwell::filterlog
