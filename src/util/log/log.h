// The cloud API core's own small leveled logger, apart from filterlog: one process-wide logger
// (`gDefaultLogger`), a queue of finished records and one writer thread that sends each record to
// the switched-on outputs (standard output, standard error, a file rotated by time or by size).
// With no output switched on (the default) every call returns before any record is built or any
// argument formatted. Any thread may log and change settings; only the writer thread touches the
// outputs and the log files. Loggers from `NewLogger` own their writer thread; `gDefaultLogger`
// lives until the process ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/strfmt.h"

namespace tarnwell::util::log {

enum class Level : uint8_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, FATAL = 4, PANIC = 5 };
inline constexpr std::array<std::string_view, 6> gLevelString = {"DEBUG", "INFO",  "WARN",
                                                                 "ERROR", "FATAL", "PANIC"};

// Bit set of outputs; 0 switches the logger off.
using Handler = uint8_t;
inline constexpr Handler kHandlerNone = 0;
inline constexpr Handler kHandlerStdout = 1;
inline constexpr Handler kHandlerStderr = 2;
inline constexpr Handler kHandlerFile = 4;

// How the file output is named and rotated. Values above kRotateBySize are taken as kRotateHourly.
using RotateStrategy = uint8_t;
inline constexpr RotateStrategy kRotateOneFile = 0;   // "default.log"
inline constexpr RotateStrategy kRotateDaily = 1;     // "2006-01-02.log"
inline constexpr RotateStrategy kRotateHourly = 2;    // "2006-01-02_15.log"
inline constexpr RotateStrategy kRotateMinutely = 3;  // "2006-01-02_15-04.log"
inline constexpr RotateStrategy kRotateBySize = 4;    // "rotating-1GB.0.log", ".1.log", ...

inline constexpr int64_t kDefaultRotateSize = 1073741824;  // 1 GiB
inline constexpr size_t kWriterQueueCapacity = 100;

// Record part key → layout. The time layouts are local time in the reference-time notation
// (2006 year, 01 month, 02 day, 15 hour, 04 minute, 05 second, .000000 microseconds); the others
// are formats filled with the level text, with file, line and function, and with the message.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> LOG_FMT_STR = {{
    {"level", "[%s]"},
    {"ltime", "2006-01-02 15:04:05.000000"},
    {"time", "2006-01-02 15:04:05"},
    {"location", "%s:%d:%s:"},
    {"msg", "%s"},
}};
inline constexpr std::array<std::string_view, 4> gDefaultLogFormat = {"level", "ltime", "location",
                                                                   "msg"};

// One queued record: the finished text, and what rotation needs to know about it (its length in
// bytes under kRotateBySize, otherwise the time it was made).
struct writerArgs {
  std::string record;
  std::variant<std::chrono::system_clock::time_point, int64_t> rotateArgs;
};

class logger;
// Makes a logger that is switched off and starts its writer thread. The clock gives record times.
std::unique_ptr<logger> NewLogger(Clock* clock = &RealClock());

class logger {
 public:
  ~logger();  // stops the writer thread; records still queued are dropped
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // The fast-path check every call makes first: two relaxed loads, nothing else.
  bool Enabled(Level level) const noexcept {
    return handler_.load(std::memory_order_relaxed) != 0 &&
           static_cast<uint8_t>(level) >= levelThreshold_.load(std::memory_order_relaxed);
  }

  // Builds and queues one record with the format filled with the arguments. A full queue makes
  // the caller wait.
  template <class... A>
  void logging(Level level, const std::source_location& where, std::string_view format,
               const A&... args) {
    if (!Enabled(level)) return;
    emit(level, where, strfmt::Sprintf(format, args...));
  }

  // The message is already finished (the package operations build it after their own check).
  void emit(Level level, const std::source_location& where, std::string message);

  // Settings. Nothing in the system switches the logger on; these exist for whoever does.
  void SetHandler(Handler handler) { handler_.store(handler, std::memory_order_relaxed); }
  void SetLevelThreshold(Level level) {
    levelThreshold_.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
  }
  void SetLogDir(std::string dir);
  void SetLogFormat(std::vector<std::string> keys);
  void SetRotate(RotateStrategy strategy, int64_t size);

  // The current file name, as the writer thread last chose it.
  std::string LogFile() const;
  // Records queued by callers, and records the writer thread has finished writing.
  uint64_t Queued() const { return queued_.load(); }
  uint64_t Written() const;
  // Waits at most `bound` until at least n records have been written.
  bool WaitWritten(uint64_t n, std::chrono::milliseconds bound) const;
  // Ends the writer thread (also done by the destructor).
  void Stop();

 private:
  friend std::unique_ptr<logger> NewLogger(Clock* clock);
  struct output {
    int fd = -1;
    bool owned = false;  // a file we opened, as opposed to standard output or error
  };

  explicit logger(Clock* clock);
  void writerLoop();
  void buildWriter(const writerArgs& args);
  output buildFileWriter(const writerArgs& args);
  std::pair<std::string, bool> buildFileWriterBySize(int64_t recordLength);
  void closeFile();

  std::map<Handler, output> writers_;  // writer thread only
  Chan<writerArgs> writerChan_;
  std::vector<std::string> logFormat_ GUARDED_BY(mu_);
  std::atomic<uint8_t> levelThreshold_;
  std::atomic<Handler> handler_;
  std::string logDir_ GUARDED_BY(mu_);
  std::string logFile_ GUARDED_BY(mu_);  // written by the writer thread only
  std::atomic<RotateStrategy> rotateType_;
  std::atomic<int64_t> rotateSize_;
  std::atomic<bool> done_{false};

  Clock* clock_;
  output file_;  // the open file output, if any (writer thread only)
  mutable Mutex mu_;
  mutable CondVar written_cv_;
  uint64_t written_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> queued_{0};
  std::thread thread_;
};

// The process-wide logger, made when the program starts and never destroyed. Code that may run
// during static initialisation goes through DefaultLogger(): the gDefaultLogger reference is bound
// by this package's own initialiser, which may run after another one's.
logger& DefaultLogger();
extern logger& gDefaultLogger;

// Helpers of the file output, exposed for tests.
std::string getSizeString(int64_t size);                        // 1024 → "1kB"
std::string getNextFileName(std::string_view name);             // "a.0.log" → "a.1.log"
std::pair<int64_t, bool> getFileInfo(const std::string& path);  // size, or -1 and false
// The unqualified function name of a compiler's function signature ("???" when empty).
std::string shortFunctionName(std::string_view signature);

namespace internal {
// The first value of a values-operation, taken by reference with the caller's location: a
// converting constructor's default argument is evaluated where the call is written. Nothing is
// looked at until the record is built.
struct FirstValue {
  const void* value;
  void (*append)(std::string& out, const void* value);
  std::source_location where;
  template <class T>
  FirstValue(const T& v, std::source_location w = std::source_location::current())
      : value(&v), append(&appendValue<T>), where(w) {}

  template <class T>
  static void appendValue(std::string& out, const void* v) {
    strfmt::Appendf(out, "%v", *static_cast<const T*>(v));
  }
};

// The values in their default text form joined by single blanks, then a line feed.
template <class... V>
std::string joinValues(const FirstValue& first, const V&... rest) {
  std::string out;
  first.append(out, first.value);
  ((out += ' ', strfmt::Appendf(out, "%v", rest)), ...);
  out += '\n';
  return out;
}

template <class... V>
void logValues(Level level, const FirstValue& first, const V&... rest) {
  logger& l = DefaultLogger();
  if (!l.Enabled(level)) return;
  l.emit(level, first.where, joinValues(first, rest...));
}

inline void logNothing(Level level, const std::source_location& where) {
  logger& l = DefaultLogger();
  if (!l.Enabled(level)) return;
  l.emit(level, where, "\n");
}

// A format that remembers where it was written, so that the f-operations learn their caller.
struct FormatAt {
  std::string_view format;
  std::source_location where;
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatAt(
      const S& f, std::source_location w = std::source_location::current())
      : format(f), where(w) {}
};

template <class... A>
void logFormat(Level level, const FormatAt& f, const A&... args) {
  logger& l = DefaultLogger();
  if (!l.Enabled(level)) return;
  std::string format(f.format);
  format += '\n';
  l.emit(level, f.where, strfmt::Sprintf(format, args...));
}
}  // namespace internal

// Debug(values...), Info, Warn, Error, Fatal: the values in their default text form joined by
// single blanks, then a line feed. Fatal only logs; the process goes on.
#define TARNWELL_LOG_VALUES_OP(Name, Lvl)                                          \
  template <class... V>                                                            \
  void Name(internal::FirstValue first, const V&... rest) {                        \
    internal::logValues(Level::Lvl, first, rest...);                               \
  }                                                                                \
  inline void Name(std::source_location where = std::source_location::current()) { \
    internal::logNothing(Level::Lvl, where);                                       \
  }
// Debugf(format, args...), Infof, Warnf, Errorf: the format with a line feed appended, filled
// with the arguments.
#define TARNWELL_LOG_FORMAT_OP(Name, Lvl)                  \
  template <class... A>                                    \
  void Name(internal::FormatAt format, const A&... args) { \
    internal::logFormat(Level::Lvl, format, args...);      \
  }

TARNWELL_LOG_VALUES_OP(Debug, DEBUG)
TARNWELL_LOG_VALUES_OP(Info, INFO)
TARNWELL_LOG_VALUES_OP(Warn, WARN)
TARNWELL_LOG_VALUES_OP(Error, ERROR)
TARNWELL_LOG_VALUES_OP(Fatal, FATAL)
TARNWELL_LOG_FORMAT_OP(Debugf, DEBUG)
TARNWELL_LOG_FORMAT_OP(Infof, INFO)
TARNWELL_LOG_FORMAT_OP(Warnf, WARN)
TARNWELL_LOG_FORMAT_OP(Errorf, ERROR)
#undef TARNWELL_LOG_VALUES_OP
#undef TARNWELL_LOG_FORMAT_OP

}  // namespace tarnwell::util::log
