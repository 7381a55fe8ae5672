/*
 * Turns log calls into records and hands them to a filter table. AgentVariant::Log passes its
 * three builder functions to shared dispatch code, while Report also returns the message as an
 * error. For text messages the builders make either a plain record, whose line FormatLogRecord can
 * render from a pattern, or a JSON record whose text is complete at once. LogFormat decides
 * between them and has no lock, so it has to be set before logging begins.
 */
#include "filterlog/filterlog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/json_text.h"
#include "filterlog/core/pattern.h"

namespace tarnwell::filterlog {

std::atomic<int> LogBufferLength{1024};
std::atomic<bool> LogWithBlocking{true};
std::string LogFormat = "[%D %T] [%L] (%S) %M";
std::atomic<bool> EnableSrcForBinLog{true};

namespace {

// The process id text, made on first use and never destroyed: %P reads it from writer threads,
// also while the process ends.
const std::string& processId() {
  static const std::string* const text = new std::string(std::to_string(::getpid()));
  return *text;
}

std::string programName() {
  const char* argv0 = program_invocation_name;
  if (argv0 == nullptr || *argv0 == 0) return {};
  return std::string(filepath::Base(argv0));
}

std::string hostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // gethostname may cut a long name without ending it, so the last byte is forced to zero before
  // buf is read as a C string.
  buf[sizeof buf - 1] = 0;
  return buf;
}

const core::QueueSettings kSettings{&LogBufferLength, &LogWithBlocking};

}  // namespace

// This is a copy, and the JSON records read it; the %P text comes from processId() itself, so
// assigning a new value here changes JSON records but not pattern lines.
std::string LogProcessId = processId();
std::string Program = programName();
std::string Hostname = hostName();

// ---- time texts ----

namespace {

void computeTimeTexts(core::TimeTexts& out, std::chrono::system_clock::time_point t) {
  struct tm tm;
  core::LocalTime(t, tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  out.longDate = buf;
  snprintf(buf, sizeof buf, "%02d:%02d:%02d %s", tm.tm_hour, tm.tm_min, tm.tm_sec,
           tm.tm_zone ? tm.tm_zone : "");
  out.longTime = buf;
  snprintf(buf, sizeof buf, "%02d/%02d/%02d", tm.tm_mon + 1, tm.tm_mday, (tm.tm_year + 1900) % 100);
  out.shortDate = buf;
  snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  out.shortTime = buf;
}

}  // namespace

// Made on first use (a record may be formatted from another file's static initialiser) and never
// destroyed (writer threads may still format while the process ends).
const core::TimeStyle& LineTimeStyle() {
  static const core::TimeStyle* const style =
      new core::TimeStyle{false, &computeTimeTexts, new core::TimeTextCache(), &processId()};
  return *style;
}

std::string FormatLogRecord(std::string_view format, const LogRecord* rec) {
  return core::FormatLine(format, rec, LineTimeStyle());
}

// ---- JSON ----

void AppendJSONString(std::string& out, std::string_view s) {
  size_t from = out.size();
  jsontext::AppendQuoted(out, s);
  // JSON leaves the C1 controls raw, but NEL (U+0085) ends a line for some readers and CSI
  // (U+009B) steers terminals: written as \u escapes, the record stays one line and means the
  // same. What AppendQuoted wrote is valid UTF-8, so a 0xC2 there always leads a code point.
  size_t c1 = out.find('\xc2', from);
  if (c1 == std::string::npos) return;
  std::string tail;
  for (size_t i = c1; i < out.size(); ++i) {
    auto next = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
    if (out[i] == '\xc2' && next >= 0x80 && next <= 0x9f) {
      static constexpr char kHex[] = "0123456789abcdef";
      tail += "\\u00";
      tail += kHex[next >> 4];
      tail += kHex[next & 0xf];
      ++i;
    } else {
      tail += out[i];
    }
  }
  out.resize(c1);
  out += tail;
}

namespace {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  struct tm tm;
  core::LocalTime(t, tm);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // tm_gmtoff is seconds east of UTC. For -12600 the sign is taken first and the offset made
  // positive, so 12600 / 3600 gives 3 and 210 % 60 gives 30: "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

// The key is written as it stands, so it must need no escaping. The last field leaves out the
// comma, which JSON does not allow before the closing brace.
void jsonField(std::string& out, std::string_view key, std::string_view value, bool last = false) {
  out += '"';
  out += key;
  out += "\":";
  AppendJSONString(out, value);
  if (!last) out += ',';
}

// The JSON record of a message and tag from the given caller.
RecordPtr jsonRecord(LevelType level, const std::source_location& loc, const std::string& msg,
                     const std::string& tag, std::chrono::system_clock::time_point now) {
  bool known = loc.line() != 0;
  LogRecordExtend ext;
  ext.Time = rfc3339(now);
  ext.Level = std::string(core::FormalName(level));
  ext.Hostname = Hostname;
  ext.Pid = LogProcessId;
  ext.ProgramName = Program;
  ext.FileName = known ? std::string(filepath::Base(loc.file_name())) : ".";
  ext.Lineno = known ? std::to_string(loc.line()) : std::string();
  ext.FuncName = known ? std::string(core::FuncName(loc)) : std::string();
  ext.Message = msg;
  ext.Tag = tag;
  std::string js = ext.JSON();
  // The JSON text goes in the argument where intLogb passes its bytes. The source argument is
  // empty because the caller is already inside the JSON.
  return core::NewRecord(level, now, {}, msg, std::string_view(js));
}

bool jsonMode() { return LogFormat == "JSON"; }

}  // namespace

std::string LogRecordExtend::JSON() const {
  std::string js;
  js.reserve(160 + Message.size());
  js += '{';
  jsonField(js, "version", Version);
  jsonField(js, "time", Time);
  jsonField(js, "level", Level);
  jsonField(js, "hostname", Hostname);
  jsonField(js, "pid", Pid);
  jsonField(js, "program", ProgramName);
  jsonField(js, "filename", FileName);
  jsonField(js, "lineno", Lineno);
  jsonField(js, "func", FuncName);
  jsonField(js, "message", Message);
  jsonField(js, "tag", Tag, true);
  js += "}\n";
  return js;
}

// ---- record builders ----

MsgAndTag getMsgAndTag(std::string_view format, core::ArgList args) {
  // Without arguments the text is not treated as a format, so a message such as "100% done" keeps
  // its percent sign.
  if (args.n == 0) return {std::string(format), {}};
  size_t n = core::CountDirectives(format);
  if (args.n == n) return {core::Format(format, args), {}};
  // One argument too many makes the last one the tag: "open %s" with "a" and "T" gives message
  // "open a" and tag "T". A last argument that is not a string is still left out of the message,
  // but the tag stays empty.
  if (args.n == n + 1) {
    const strfmt::Arg& last = args.args[args.n - 1];
    std::string tag = last.kind == strfmt::Arg::Kind::kStr ? std::string(last.s) : std::string();
    return {core::Format(format, args.First(n)), std::move(tag)};
  }
  // With any other count the format is returned unexpanded.
  return {std::string(format), {}};
}

RecordPtr getLogRecordCommon(LevelType level, const core::FormatAt& format, core::ArgList args) {
  // Read before formatting, so the record carries the time of the call and not the time its text
  // was ready.
  auto now = std::chrono::system_clock::now();
  if (args.n == 0) return core::NewRecord(level, now, core::FuncLine(format.loc), format.text);
  core::Scratch msg;
  if (args.n == core::CountDirectives(format.text)) {
    core::FormatTo(msg.str(), format.text, args);
  } else {
    // Leaves out the last argument, which is the tag when there is one more argument than
    // directives; a plain record does not keep it.
    core::FormatTo(msg.str(), format.text, args.First(args.n - 1));
  }
  return core::NewRecord(level, now, core::FuncLine(format.loc), msg.str());
}

RecordPtr getLogRecordExtend(LevelType level, const core::FormatAt& format, core::ArgList args) {
  auto now = std::chrono::system_clock::now();
  MsgAndTag mt = getMsgAndTag(format.text, args);
  return jsonRecord(level, format.loc, mt.msg, mt.tag, now);
}

RecordPtr getLogRecord(LevelType level, const core::FormatAt& format, core::ArgList args) {
  return jsonMode() ? getLogRecordExtend(level, format, args)
                    : getLogRecordCommon(level, format, args);
}

// ---- dispatch ----

namespace {

// A record from a format and its arguments, by the message rule (or as JSON).
void intLogf(const core::FilterTable& t, LevelType level, std::string_view format,
             const std::source_location& loc, core::ArgList args) {
  t.Dispatch(level, getLogRecord(level, core::FormatAt(format, loc), args));
}

// A binary record; an empty list logs nothing.
void intLogb(const core::FilterTable& t, LevelType level, std::string_view bytes,
             const std::source_location& loc) {
  if (bytes.empty()) return;
  core::SourceText src;
  if (EnableSrcForBinLog.load(std::memory_order_relaxed)) src = core::FuncLine(loc);
  t.Dispatch(level, core::NewRecord(level, std::chrono::system_clock::now(), src, {}, bytes));
}

// A lazily computed message: the clock is read before the function is called.
void intLogc(const core::FilterTable& t, LevelType level, const core::First& first) {
  auto now = std::chrono::system_clock::now();
  std::string msg = first.Call();
  // msg goes in as finished text and not as a format, so percent signs from the function survive
  // in both modes.
  if (jsonMode()) return t.Dispatch(level, jsonRecord(level, first.loc(), msg, {}, now));
  t.Dispatch(level, core::NewRecord(level, now, core::FuncLine(first.loc()), msg));
}

}  // namespace

void AgentVariant::Log(const core::FilterTable& t, LevelType level, const core::First& first,
                       core::ArgList args, bool bytes_as_binary) {
  static constexpr core::RecordBuilders kBuilders{&intLogf, &intLogb, &intLogc};
  core::LogByKind(kBuilders, t, level, first, args, bytes_as_binary);
}

::tarnwell::Error AgentVariant::Report(const core::FilterTable& t, LevelType level,
                                       const core::First& first, core::ArgList args) {
  using Kind = core::First::Kind;
  // The level decides only about the record; the error is built regardless, so a function given as
  // first is called even when no filter accepts the level.
  switch (first.kind()) {
    case Kind::kText:
      if (t.Accepts(level)) intLogf(t, level, first.text(), first.loc(), args);
      return errors::New(getMsgAndTag(first.text(), args).msg);
    case Kind::kFunc: {
      std::string msg = first.Call();
      // The empty argument list makes the builders take msg as it is, so a percent sign in it is
      // not expanded.
      if (t.Accepts(level)) intLogf(t, level, msg, first.loc(), {});
      return errors::New(std::move(msg));
    }
    case Kind::kBytes:
    case Kind::kValue: {
      // There is no format text here, so ValueFormat supplies one from first and the number of
      // arguments, and args fill it.
      std::string msg = core::Format(core::ValueFormat(first, args.n), args);
      if (t.Accepts(level)) intLogf(t, level, msg, first.loc(), {});
      return errors::New(std::move(msg));
    }
  }
  return {};
}

// ---- console and Global ----

std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(std::shared_ptr<io::Writer> out) {
  return ConsoleLogWriter::New(kSettings, std::move(out));
}

// constinit requires constant initialisation, so Global exists before any static initialiser runs;
// the function given here does the real set-up later.
constinit ProcessLogger Global([](Logger& l) {
  l.Set("stdout", Filter{DEBUG, NewConsoleLogWriter()});
});

::tarnwell::Error packageError(const core::First& first, core::ArgList args) {
  return core::PackageError<AgentVariant>(Global.get(), first, args);
}

}  // namespace tarnwell::filterlog
