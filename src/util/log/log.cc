/*
 * Formats log records on the calling thread and writes them on one background thread, with a
 * bounded queue between the two. For each record the writer refreshes its set of outputs, which
 * may mean choosing, creating or switching the log file, and then writes to each of them. The
 * mutex guards the directory, the format, the current file name and the written count, while
 * handler and rotation settings are atomics. The open file belongs to the writer thread alone
 * until that thread has been joined.
 */
#include "util/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "base/filepath.h"
#include "base/io.h"
#include "base/mutex.h"

namespace tarnwell::util::log {

namespace {

using SysTime = std::chrono::system_clock::time_point;

struct LocalTime {
  struct tm tm {};
  int micros = 0;
};

LocalTime toLocal(SysTime t) {
  LocalTime lt;
  auto since = t.time_since_epoch();
  // floor rounds down even before the epoch, so the remainder is never negative: -0.25 s gives
  // second -1 and 750000 microseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  time_t tt = static_cast<time_t>(secs.count());
  // The _r form fills the caller's own struct, since logging threads and the writer convert times
  // concurrently.
  localtime_r(&tt, &lt.tm);
  lt.micros =
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count());
  return lt;
}

std::string formatDate(const struct tm& tm) {
  return strfmt::Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Exists as a directory entry of any kind. A planted link counts as existing, so it is never
// "created" over; the open then refuses to follow it.
bool entryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Opens a log file without following a link and without blocking: a FIFO or device planted
// under the fixed name would otherwise hang the writer thread in open() or write(), and with it
// every caller once the queue is full. Only a regular file is kept; -1 otherwise.
int openLogFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  struct stat st;
  // Checks the descriptor and not the path, so what is tested is exactly what was opened.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Non-blocking mode was needed only for the open; ordinary blocking writes are wanted from here
  // on.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// A time by a layout of LOG_FMT_STR.
void appendTime(std::string& out, std::string_view layout, const LocalTime& lt) {
  const struct tm& tm = lt.tm;
  struct Token {
    std::string_view text;
    const char* format;
    int value;
  };
  const Token tokens[] = {
      {"2006", "%04d", tm.tm_year + 1900}, {".000000", ".%06d", lt.micros},
      {"01", "%02d", tm.tm_mon + 1},       {"02", "%02d", tm.tm_mday},
      {"15", "%02d", tm.tm_hour},          {"04", "%02d", tm.tm_min},
      {"05", "%02d", tm.tm_sec},
  };
  // At each position a matching token is replaced by its value and any other character is copied:
  // in February 2024 "2006-01" becomes "2024-02". Near the end substr returns a shorter piece,
  // which simply fails to match.
  for (size_t i = 0; i < layout.size();) {
    const Token* hit = nullptr;
    for (const Token& t : tokens) {
      if (layout.substr(i, t.text.size()) == t.text) {
        hit = &t;
        break;
      }
    }
    if (hit == nullptr) {
      out += layout[i++];
      continue;
    }
    strfmt::Appendf(out, hit->format, hit->value);
    i += hit->text.size();
  }
}

// The layout of a record part key; empty for a key the table does not know.
std::string_view layoutOf(std::string_view key) {
  for (const auto& [k, layout] : LOG_FMT_STR) {
    if (k == key) return layout;
  }
  return {};
}

}  // namespace

// Division drops the remainder, so 1536 gives "1kB" and 1048576 gives "1MB". The text becomes part
// of the names of size-rotated files.
std::string getSizeString(int64_t size) {
  if (size < 0) return std::to_string(size);
  if (size < 1024) return std::to_string(size) + "B";
  if (size < 1048576) return std::to_string(size / 1024) + "kB";
  if (size < 1073741824) return std::to_string(size / 1048576) + "MB";
  if (size >= 1099511627776) return "SUPER-LARGE";
  return std::to_string(size / 1073741824) + "GB";
}

// Raises the number between the first two dots: "rotating-1MB.0.log" becomes "rotating-1MB.1.log".
// Without a number there, counting starts from 0, so "default.log" becomes "default.1.log".
std::string getNextFileName(std::string_view name) {
  size_t first = name.find('.');
  std::string_view head = name.substr(0, first);
  int64_t n = 0;
  if (first != std::string_view::npos) {
    std::string_view rest = name.substr(first + 1);
    std::string_view num = rest.substr(0, rest.find('.'));
    bool ok = !num.empty() && num.size() < 19;
    int64_t v = 0;
    for (char c : num) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (ok) n = v;
  }
  return std::string(head) + "." + std::to_string(n + 1) + ".log";
}

// Any lstat failure reports the file as missing with size -1, so callers must test the flag before
// using the size.
std::pair<int64_t, bool> getFileInfo(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {-1, false};
  return {static_cast<int64_t>(st.st_size), true};
}

// "std::vector<a::b> ns::get(int)" gives "get": the "::" inside the angle brackets is skipped, the
// blank moves the start to "ns", the next "::" moves it to "get", and the parenthesis ends the
// name.
std::string shortFunctionName(std::string_view sig) {
  if (size_t with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // Scan to the parameter list at depth 0; the name starts after the last "::" or blank before
  // it (a blank separates the return type).
  int paren = 0, angle = 0;
  size_t start = 0, end = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '(') {
      if (paren == 0 && angle == 0) {
        bool isOperator = i >= 8 && sig.substr(i - 8, 8) == "operator";
        if (isOperator && i + 1 < sig.size() && sig[i + 1] == ')') {
          ++i;  // "operator()" is a name, its parameters come next
          continue;
        }
        end = i;
        break;
      }
      // Reached only inside template arguments, as in std::function<void(int)>, where a
      // parenthesis does not open the parameter list.
      ++paren;
    } else if (c == ')') {
      if (paren > 0) --paren;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (paren == 0 && angle == 0) {
      if (c == ' ') start = i + 1;
      if (c == ':' && i + 1 < sig.size() && sig[i + 1] == ':') start = i + 2;
    }
  }
  std::string_view name = start <= end ? sig.substr(start, end - start) : std::string_view();
  if (name.empty()) return "???";
  return std::string(name);
}

std::unique_ptr<logger> NewLogger(Clock* clock) {
  std::unique_ptr<logger> l(new logger(clock));
  // The thread starts only once the object is fully constructed. It holds the raw pointer, which
  // stays valid when the unique_ptr is moved, and the destructor joins it before the memory goes.
  l->thread_ = std::thread([p = l.get()] { p->writerLoop(); });
  return l;
}

logger::logger(Clock* clock)
    : writerChan_(kWriterQueueCapacity),
      logFormat_(gDefaultLogFormat.begin(), gDefaultLogFormat.end()),
      levelThreshold_(static_cast<uint8_t>(Level::DEBUG)),
      handler_(kHandlerNone),
      rotateType_(kRotateOneFile),
      rotateSize_(0),
      clock_(clock) {}

logger::~logger() {
  // The writer must have ended before the file is closed, or it could still be using the
  // descriptor.
  Stop();
  closeFile();
}

// The flag is set before the queue closes, so the woken writer sees it and returns. A record it
// receives after that is dropped; call WaitWritten first when queued records matter. A later call
// finds nothing to join.
void logger::Stop() {
  done_.store(true);
  writerChan_.Close();  // wakes the writer; callers no longer wait on a full queue
  if (thread_.joinable()) thread_.join();
}

void logger::SetLogDir(std::string dir) {
  MutexLock lock(mu_);
  logDir_ = std::move(dir);
}

void logger::SetLogFormat(std::vector<std::string> keys) {
  MutexLock lock(mu_);
  logFormat_ = std::move(keys);
}

// The writer reads both values again for each record, so a change needs no restart. A size of 0 is
// replaced by kDefaultRotateSize when rotation is by size.
void logger::SetRotate(RotateStrategy strategy, int64_t size) {
  rotateType_.store(strategy);
  rotateSize_.store(size);
}

// The bare name without the directory. It is empty until the writer has first chosen a file, and
// is set even if opening that file fails.
std::string logger::LogFile() const {
  MutexLock lock(mu_);
  return logFile_;
}

uint64_t logger::Written() const {
  MutexLock lock(mu_);
  return written_;
}

// n is compared with the total since the logger was made, not with records from now on. Returns
// false when the bound passes first.
bool logger::WaitWritten(uint64_t n, std::chrono::milliseconds bound) const {
  MutexLock lock(mu_);
  return written_cv_.wait_for(lock, bound, [&]() REQUIRES(mu_) { return written_ >= n; });
}

void logger::emit(Level level, const std::source_location& where, std::string message) {
  // Taken here so that the record carries the time of the call, however long it then waits in the
  // queue.
  SysTime now = clock_->Now();
  LocalTime lt = toLocal(now);
  std::string function =
      where.line() == 0 ? std::string("???") : shortFunctionName(where.function_name());
  std::string_view file =
      where.line() == 0 ? std::string_view() : filepath::Base(where.file_name());
  unsigned line = where.line();
  auto lvl = static_cast<size_t>(level);
  std::string_view levelText = lvl < gLevelString.size() ? gLevelString[lvl] : "";

  std::string record;
  record.reserve(message.size() + 64);
  {
    MutexLock lock(mu_);
    bool first = true;
    for (const std::string& key : logFormat_) {
      std::string_view layout = layoutOf(key);
      if (layout.empty()) continue;  // unknown keys produce nothing
      if (!first) record += ' ';
      first = false;
      if (key == "level") {
        strfmt::Appendf(record, layout, levelText);
      } else if (key == "ltime" || key == "time") {
        appendTime(record, layout, lt);
      } else if (key == "location") {
        strfmt::Appendf(record, layout, file, line, function);
      } else {
        strfmt::Appendf(record, layout, message);
      }
    }
  }

  writerArgs args;
  // The writer picks the file from this value: the record's length for size rotation, otherwise
  // its time, so a delayed record still goes to the file of its own hour or day. The length must
  // be read before the record is moved away.
  if (rotateType_.load() == kRotateBySize) {
    args.rotateArgs = static_cast<int64_t>(record.size());
  } else {
    args.rotateArgs = now;
  }
  args.record = std::move(record);
  queued_.fetch_add(1);
  // May wait on a full queue, so mu_ must not be held here: the writer needs it to finish a record
  // and make room.
  writerChan_.Send(std::move(args));
}

void logger::writerLoop() {
  try {
    for (;;) {
      std::optional<writerArgs> args = writerChan_.Recv();
      if (done_.load()) return;
      if (!args) {
        done_.store(true);
        writerChan_.Close();
        return;
      }
      // Done for each record, so handler and rotation changes apply from the next one written.
      buildWriter(*args);
      for (const auto& [bit, out] : writers_) {
        (void)io::WriteAll(out.fd, args->record.data(), args->record.size());  // failures ignored
      }
      {
        MutexLock lock(mu_);
        // Counts records handled, even when a write failed or no output was set; otherwise
        // WaitWritten would wait out its bound.
        ++written_;
      }
      written_cv_.notify_all();
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread function would end the whole process through std::terminate.
    std::printf("%s\n", e.what());
    std::fflush(stdout);
  } catch (...) {
    std::printf("unknown failure in the log writer\n");
    std::fflush(stdout);
  }
}

void logger::buildWriter(const writerArgs& args) {
  // Loaded once, so all three tests below see the same set of bits.
  Handler h = handler_.load();
  if (h & kHandlerStdout) {
    writers_[kHandlerStdout] = output{STDOUT_FILENO, false};
  } else {
    writers_.erase(kHandlerStdout);
  }
  if (h & kHandlerStderr) {
    writers_[kHandlerStderr] = output{STDERR_FILENO, false};
  } else {
    writers_.erase(kHandlerStderr);
  }
  if (h & kHandlerFile) {
    writers_[kHandlerFile] = buildFileWriter(args);
  } else {
    writers_.erase(kHandlerFile);
  }
}

// Standard streams are marked as not owned and are never closed here. buildFileWriter relies on
// the reset leaving fd negative when the following open fails.
void logger::closeFile() {
  if (file_.owned && file_.fd >= 0) ::close(file_.fd);
  file_ = output{};
}

logger::output logger::buildFileWriter(const writerArgs& args) {
  std::string dir;
  std::string previous;
  {
    MutexLock lock(mu_);
    // Stored and not just used locally, because buildFileWriterBySize reads logDir_ again.
    if (logDir_.empty()) logDir_ = "/tmp";
    dir = logDir_;
    previous = logFile_;
  }
  RotateStrategy strategy = rotateType_.load();
  if (strategy > kRotateBySize) {
    strategy = kRotateHourly;
    rotateType_.store(strategy);
  }
  // With a limit of 0 each non-empty record would get a file of its own.
  if (strategy == kRotateBySize && rotateSize_.load() == 0) rotateSize_.store(kDefaultRotateSize);

  std::string name;
  bool create = false;
  if (strategy == kRotateBySize) {
    // The strategy may have changed since emit filled the variant, so both branches have a
    // fallback for the other type.
    int64_t length = std::holds_alternative<int64_t>(args.rotateArgs)
                         ? std::get<int64_t>(args.rotateArgs)
                         : static_cast<int64_t>(args.record.size());
    std::tie(name, create) = buildFileWriterBySize(length);
  } else {
    SysTime t = std::holds_alternative<SysTime>(args.rotateArgs)
                    ? std::get<SysTime>(args.rotateArgs)
                    : clock_->Now();
    struct tm tm = toLocal(t).tm;
    switch (strategy) {
      case kRotateOneFile:
        name = "default.log";
        break;
      case kRotateDaily:
        name = formatDate(tm) + ".log";
        break;
      case kRotateHourly:
        name = formatDate(tm) + strfmt::Sprintf("_%02d.log", tm.tm_hour);
        break;
      default:
        name = formatDate(tm) + strfmt::Sprintf("_%02d-%02d.log", tm.tm_hour, tm.tm_min);
        break;
    }
    // Also true when the open file was deleted or moved away, which makes the writer create it
    // anew.
    create = !entryExists(dir + "/" + name);
  }
  {
    MutexLock lock(mu_);
    logFile_ = name;
  }

  std::string path = dir + "/" + name;
  if (create) {
    closeFile();
    // The directory may be /tmp with fixed names: never follow a link planted there.
    int fd = openLogFile(path, O_RDWR | O_CREAT | O_TRUNC);
    if (fd >= 0) file_ = output{fd, true};
  } else if (file_.fd < 0 || name != previous) {
    // Reuse the open file only when it is this file: an existing file of a new name (left by an
    // earlier run) is appended to, not mixed into the previous one.
    closeFile();
    int fd = openLogFile(path, O_WRONLY | O_APPEND);
    if (fd >= 0) file_ = output{fd, true};
  }
  // The record goes to stderr instead of being lost, and since fd stays negative the next record
  // tries the open again.
  if (file_.fd < 0) return output{STDERR_FILENO, false};
  return file_;
}

// Returns the name and whether to create it. With a limit of 1000 and a file of 960 bytes, a
// record of 40 still fits, while one of 41 moves on to the next number.
std::pair<std::string, bool> logger::buildFileWriterBySize(int64_t recordLength) {
  std::string dir, current;
  {
    MutexLock lock(mu_);
    dir = logDir_;
    current = logFile_;
  }
  int64_t limit = rotateSize_.load();
  if (!current.empty()) {
    auto [size, exists] = getFileInfo(dir + "/" + current);
    if (!exists) return {current, true};
    if (size + recordLength > limit) return {getNextFileName(current), true};
    return {current, false};
  }
  std::string name = strfmt::Sprintf("%s-%s.0.log", "rotating", getSizeString(limit));
  // With no current file, as after a restart, skips full files until one has room or a number is
  // unused. A record longer than the limit therefore ends up in a new file.
  for (;;) {
    auto [size, exists] = getFileInfo(dir + "/" + name);
    if (!exists) return {name, true};
    if (size + recordLength <= limit) return {name, false};
    name = getNextFileName(name);
  }
}

logger& DefaultLogger() {
  // A local static is made on first use and only once, so code that logs during static
  // initialization elsewhere also gets a working logger.
  static logger* const l = NewLogger().release();  // never destroyed
  return *l;
}

// Made when the program starts, so its writer thread is there from the beginning.
logger& gDefaultLogger = DefaultLogger();

}  // namespace tarnwell::util::log
