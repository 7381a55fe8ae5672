/*
 * Supplies the parts that make the shared logging core into this package's logger: queue settings,
 * time texts, record builders and the process-wide logger. WorkerVariant::Log picks a builder by
 * the kind of the first argument, and the builder makes a record and dispatches it to the filter
 * table. Report takes the same arguments but also returns the message as an error.
 */
#include "worker_log/filterlog/filterlog.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/errors.h"

namespace tarnwell::worker_log::filterlog {

std::atomic<int> LogBufferLength{1024};
std::atomic<bool> LogWithBlocking{true};

namespace {

// Holds the addresses of the two atomics, not their values, so a later store is visible to whoever
// reads through it.
const core::QueueSettings kSettings{&LogBufferLength, &LogWithBlocking};

void computeTimeTexts(core::TimeTexts& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  struct tm tm;
  core::LocalTime(t, tm);
  auto ms = floor<milliseconds>(t.time_since_epoch()).count() % 1000;
  // Before 1970 the count is negative and % keeps the sign: -1 ms gives -1, which becomes 999.
  if (ms < 0) ms += 1000;
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  out.longDate = buf;
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%d", tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(ms));
  out.longTime = buf;
  // Month, day, two-digit year: 5 March 2024 is "03/05/24".
  snprintf(buf, sizeof buf, "%02d/%02d/%02d", tm.tm_mon + 1, tm.tm_mday, (tm.tm_year + 1900) % 100);
  out.shortDate = buf;
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.shortTime = buf;
}

// intLogf: with arguments the message is the format filled with all of them.
void intLogf(const core::FilterTable& t, LevelType level, std::string_view format,
             const std::source_location& loc, core::ArgList args) {
  auto now = std::chrono::system_clock::now();
  // Without arguments the text is logged as it stands, so a "%" in it is not read as a verb.
  // Report relies on this.
  if (args.n == 0)
    return t.Dispatch(level, core::NewRecord(level, now, core::FileLine(loc), format));
  core::Scratch msg;
  core::FormatTo(msg.str(), format, args);
  t.Dispatch(level, core::NewRecord(level, now, core::FileLine(loc), msg.str()));
}

// A binary record; an empty list logs nothing.
void intLogb(const core::FilterTable& t, LevelType level, std::string_view bytes,
             const std::source_location& loc) {
  if (bytes.empty()) return;
  t.Dispatch(level, core::NewRecord(level, std::chrono::system_clock::now(), core::FuncLine(loc),
                                    {}, bytes));
}

// A lazily computed message: the clock is read before the function is called.
void intLogc(const core::FilterTable& t, LevelType level, const core::First& first) {
  auto now = std::chrono::system_clock::now();
  std::string msg = first.Call();
  t.Dispatch(level, core::NewRecord(level, now, core::FuncLine(first.loc()), msg));
}

}  // namespace

// Made on first use (a record may be formatted from another file's static initialiser) and never
// destroyed (writer threads may still format while the process ends).
const core::TimeStyle& LineTimeStyle() {
  static const core::TimeStyle* const style =
      new core::TimeStyle{true, &computeTimeTexts, new core::TimeTextCache(), nullptr};
  return *style;
}

std::string FormatLogRecord(std::string_view format, const LogRecord* rec) {
  return core::FormatLine(format, rec, LineTimeStyle());
}

void WorkerVariant::Log(const core::FilterTable& t, LevelType level, const core::First& first,
                        core::ArgList args, bool bytes_as_binary) {
  // The order is positional: text, binary, lazy function.
  static constexpr core::RecordBuilders kBuilders{&intLogf, &intLogb, &intLogc};
  core::LogByKind(kBuilders, t, level, first, args, bytes_as_binary);
}

::tarnwell::Error WorkerVariant::Report(const core::FilterTable& t, LevelType level,
                                        const core::First& first, core::ArgList args) {
  using Kind = core::First::Kind;
  std::string msg;
  // The message is built even when no filter accepts the level, because the returned error needs
  // it. A function is called once here and its result serves both the log and the error.
  switch (first.kind()) {
    case Kind::kFunc:
      msg = first.Call();
      break;
    case Kind::kText:
      msg = core::Format(first.text(), args);
      break;
    case Kind::kBytes:
    case Kind::kValue:
      msg = core::Format(core::ValueFormat(first, args.n), args);
      break;
  }
  // msg is already formatted, so it goes in with an empty argument list and is not formatted
  // again.
  if (t.Accepts(level)) intLogf(t, level, msg, first.loc(), {});
  // The move comes last, since intLogf above still reads msg.
  return errors::New(std::move(msg));
}

std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(std::shared_ptr<io::Writer> out) {
  return ConsoleLogWriter::New(kSettings, std::move(out));
}

// constinit rules out dynamic initialisation, so static initialisers in other files can already
// use Global.
constinit ProcessLogger Global(
    [](Logger& l) { l.Set("stdout", Filter{DEBUG, NewConsoleLogWriter()}); });

::tarnwell::Error packageError(const core::First& first, core::ArgList args) {
  return core::PackageError<WorkerVariant>(Global.get(), first, args);
}

}  // namespace tarnwell::worker_log::filterlog
