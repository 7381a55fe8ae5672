/*
 * Drives the logger from the call to the bytes that come out, in files or on captured standard
 * output and error. Records are queued by the caller and written by a writer thread, so a test
 * waits with WaitWritten before it reads anything back. Two tests use the shared gDefaultLogger
 * and switch its handler off again when done. The tests of log files build their own logger and
 * temporary directory, with a FakeClock where the expected text depends on the time. The remaining
 * ones call the naming helpers directly.
 */
#include "util/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "support/files.h"

namespace tarnwell::util::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using support::List;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;
// Limit for each wait on the writer thread: if the writer gets stuck, the test fails after five
// seconds instead of hanging.
constexpr milliseconds kBound{5000};

// Counts how often it is turned into text, to show that a switched-off call formats nothing.
struct Counting {
  // Points at the test's own counter, so String() can be const and copies of the object still
  // count in one place.
  int* n;
  std::string String() const {
    ++*n;
    return "counted";
  }
};

// Sends a file descriptor (standard output or error) into a temporary file while alive.
class FdCapture {
 public:
  // Keeps a duplicate of the real descriptor, then puts the temporary file in its place, so
  // buffered stdio output and direct writes both land there. The flush comes first, or text
  // printed earlier but still buffered would end up in the capture.
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char tmpl[] = "/tmp/corelog_capture_XXXXXX";
    tmp_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(fd_);
    dup2(tmp_, fd_);
  }
  ~FdCapture() { Restore(); }
  // Reads the file before Restore() removes it, so the text can be taken only once. Records still
  // queued at this point would be missing; wait for the writer first.
  std::string Take() {
    std::fflush(nullptr);
    std::string text = ReadFile(path_);
    Restore();
    return text;
  }

 private:
  // Runs from Take() and again from the destructor. A saved_ of -1 marks the work as done; without
  // it the second run would close descriptor numbers that may by then belong to something else.
  void Restore() {
    if (saved_ < 0) return;
    // Has to come before dup2, or text still buffered would go to the real output.
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    close(tmp_);
    saved_ = -1;
    unlink(path_.c_str());
  }
  int fd_, tmp_ = -1, saved_ = -1;
  std::string path_;
};

struct tm Local(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // localtime_r fills the caller's struct, while localtime may use storage shared with the other
  // threads.
  localtime_r(&tt, &tm);
  return tm;
}

// Gives the expected text in the machine's own time zone, so the tests hold in any zone. With
// Fixed() and "%Y-%m-%d_%H.log", a machine on UTC gets 2024-03-05_14.log. The result must fit in
// 63 characters, since strftime leaves the buffer unspecified when it does not.
std::string Strftime(const char* layout, std::chrono::system_clock::time_point t) {
  struct tm tm = Local(t);
  char buf[64];
  strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

// A fixed instant: 2024-03-05 at 14:07:09.123456 UTC.
std::chrono::system_clock::time_point Fixed() {
  // A time_t holds whole seconds, so the microseconds are added separately; the ltime key has to
  // show them as .123456.
  return std::chrono::system_clock::from_time_t(1709647629) + std::chrono::microseconds(123456);
}

// Expects gDefaultLogger as the process starts with it: switched off, with nothing queued or
// written. The next test writes through the same logger, so this one has to run before it.
TEST(UtilLog, SwitchedOffByDefaultBuildsNothing) {
  logger& l = gDefaultLogger;
  ASSERT_FALSE(l.Enabled(Level::DEBUG));
  int formatted = 0;
  Counting c{&formatted};
  Debug(c, 1);
  Info(c);
  Warn(c);
  Error(c);
  Fatal(c);  // logs only; the process goes on
  Debugf("%v", c);
  Infof("%v %d", c, 2);
  Warnf("%v", c);
  Errorf("%v", c);
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(l.Queued(), 0u);
  EXPECT_EQ(l.Written(), 0u);

  // Switched on but below the threshold: still nothing is formatted.
  l.SetHandler(kHandlerStdout);
  // With a handler set, only the level can stop the next two calls: INFO and WARN both lie below
  // ERROR.
  l.SetLevelThreshold(Level::ERROR);
  Info(c);
  Warnf("%v", c);
  // Puts the shared logger back as it was for later tests in the same process.
  l.SetHandler(kHandlerNone);
  l.SetLevelThreshold(Level::DEBUG);
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(l.Queued(), 0u);
}

TEST(UtilLog, StdoutRecordsAtAndAboveThreshold) {
  logger& l = gDefaultLogger;
  // The capture starts before the handler is switched on and ends after the wait, so no record can
  // slip past it.
  FdCapture out(STDOUT_FILENO);
  l.SetHandler(kHandlerStdout);
  l.SetLevelThreshold(Level::INFO);
  Debug("hidden");
  // Keep this call and the next line together: __LINE__ - 1 must be the line of the call, because
  // it is compared with the number in the record.
  Info("a", 1);
  int line = __LINE__ - 1;
  Warnf("x=%d", 5);
  Errorf("extra %d", 1, 2);
  // Three and not four: the Debug call is below the threshold and is never counted.
  ASSERT_TRUE(l.WaitWritten(3, kBound));
  l.SetHandler(kHandlerNone);
  std::string text = out.Take();

  EXPECT_EQ(text.find("hidden"), std::string::npos);
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string s; std::getline(lines, s);) got.push_back(s);
  // Three records make four lines, because the marker for the surplus argument of Errorf lands on
  // a line of its own.
  ASSERT_EQ(got.size(), 4u) << text;
  std::regex first(
      R"(\[INFO\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} log_test\.cc:(\d+):TestBody: a 1)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, first)) << got[0];
  EXPECT_EQ(std::stoi(m[1]), line);
  EXPECT_TRUE(got[1].starts_with("[WARN] ")) << got[1];
  EXPECT_TRUE(got[1].ends_with(":TestBody: x=5")) << got[1];
  // The line feed is part of the format, so an extra argument's marker follows it.
  EXPECT_TRUE(got[2].ends_with(":TestBody: extra 1")) << got[2];
  EXPECT_EQ(got[3], "%!(EXTRA int=2)");
}

TEST(UtilLog, FormatKeysAndFixedTime) {
  FakeClock clock(Fixed());
  auto l = NewLogger(&clock);
  TempDir dir;
  l->SetLogDir(dir.path());
  l->SetHandler(kHandlerFile);
  l->SetLogFormat({"time", "bogus", "level", "msg"});
  // logging() adds no line feed, so the two records of this test run together in the file; the bar
  // shows where the first one ends.
  l->logging(Level::WARN, std::source_location::current(), "n=%d|", 7);
  // The first record may still be queued here, yet it has to come out in the format that was set
  // when it was logged.
  l->SetLogFormat({"bogus", "ltime", "location"});
  l->logging(Level::ERROR, std::source_location(), "lost");
  ASSERT_TRUE(l->WaitWritten(2, kBound));
  std::string t = Strftime("%Y-%m-%d %H:%M:%S", Fixed());
  EXPECT_EQ(ReadFile(dir / "default.log"), t + " [WARN] n=7|" + t + ".123456 :0:???:");
}

TEST(UtilLog, FunctionNames) {
  struct Case {
    const char* sig;
    const char* want;
  } cases[] = {
      {"void tarnwell::jex::JexClient::SendRequest(const tarnwell::jex::JexRequest&)",
       "SendRequest"},
      {"int main()", "main"},
      {"main", "main"},
      {"std::vector<std::pair<int, int> > ns::A<x::y>::g(int) const", "g"},
      {"auto ns::f(T) [with T = int]", "f"},
      {"void ns::Obj::operator()(int) const", "operator()"},
      {"ns::Run()::<lambda(int)>", "Run"},
      {"", "???"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortFunctionName(c.sig), c.want) << c.sig;
}

TEST(UtilLog, SizeTextsAndNextNames) {
  // Sizes are cut down to whole units, not rounded: 1048575 is one byte short of 1MB and gives
  // 1023kB. From 1024GB on there is one fixed text, and a negative size is printed without a unit.
  struct {
    int64_t size;
    const char* want;
  } sizes[] = {{-5, "-5"},
               {0, "0B"},
               {1023, "1023B"},
               {1024, "1kB"},
               {1048575, "1023kB"},
               {1048576, "1MB"},
               {1073741824, "1GB"},
               {1099511627775, "1023GB"},
               {1099511627776, "SUPER-LARGE"}};
  for (const auto& c : sizes) EXPECT_EQ(getSizeString(c.size), c.want) << c.size;

  // The number before .log goes up by one as a number, so 9 becomes 10. Where it cannot be read,
  // as in x, the next name gets 1, and a name without such a part gets .1.log added.
  struct {
    const char* name;
    const char* want;
  } names[] = {{"rotating-1GB.0.log", "rotating-1GB.1.log"},
               {"rotating-1MB.9.log", "rotating-1MB.10.log"},
               {"rotating-1MB.x.log", "rotating-1MB.1.log"},
               {"plain", "plain.1.log"}};
  for (const auto& c : names) EXPECT_EQ(getNextFileName(c.name), c.want) << c.name;

  // A file that cannot be looked up reports -1, which sets it apart from an empty one of size 0.
  EXPECT_EQ(getFileInfo("/nonexistent/corelog"), std::make_pair(int64_t{-1}, false));
}

TEST(UtilLog, TimeStrategiesNameFiles) {
  struct {
    RotateStrategy strategy;
    const char* layout;
  } cases[] = {{kRotateOneFile, "default.log"},
               {kRotateDaily, "%Y-%m-%d.log"},
               {kRotateHourly, "%Y-%m-%d_%H.log"},
               {kRotateMinutely, "%Y-%m-%d_%H-%M.log"},
               {9, "%Y-%m-%d_%H.log"}};  // unknown strategies name files by the hour
  for (const auto& c : cases) {
    FakeClock clock(Fixed());
    auto l = NewLogger(&clock);
    TempDir dir;
    l->SetLogDir(dir.path());
    l->SetLogFormat({"msg"});
    l->SetRotate(c.strategy, 0);
    l->SetHandler(kHandlerFile);
    l->logging(Level::INFO, std::source_location::current(), "r1\n");
    ASSERT_TRUE(l->WaitWritten(1, kBound));
    // LogFile() gives the bare name, so the directory is added for reading. default.log has no %
    // in it and passes through Strftime unchanged.
    std::string want = Strftime(c.layout, Fixed());
    EXPECT_EQ(l->LogFile(), want) << int(c.strategy);
    EXPECT_EQ(ReadFile(dir / want), "r1\n") << int(c.strategy);
  }
}

TEST(UtilLog, HourlyFileMovesWithTheHourAndAppendsWithinIt) {
  FakeClock clock(Fixed());
  auto l = NewLogger(&clock);
  TempDir dir;
  l->SetLogDir(dir.path());
  l->SetLogFormat({"msg"});
  l->SetRotate(kRotateHourly, 0);
  // Seen in UTC, the clock starts at 14:07:09. One minute later it is still hour 14, and another
  // hour makes it 15:08:09, so only the third record belongs in this file.
  std::string next = Strftime("%Y-%m-%d_%H.log", Fixed() + std::chrono::hours(1));
  // A file of the next hour left by an earlier run is appended to, not replaced.
  WriteFile(dir / next, "old\n");
  l->SetHandler(kHandlerFile);
  auto log = [&](const char* text) {
    l->logging(Level::INFO, std::source_location::current(), "%s", text);
  };
  log("a\n");
  // The clock moves without waiting for the writer: a record goes to the file of the hour in which
  // it was logged, however late it is written.
  clock.Advance(std::chrono::minutes(1));
  log("b\n");
  clock.Advance(std::chrono::hours(1));
  log("c\n");
  ASSERT_TRUE(l->WaitWritten(3, kBound));
  EXPECT_EQ(ReadFile(dir / Strftime("%Y-%m-%d_%H.log", Fixed())), "a\nb\n");
  EXPECT_EQ(ReadFile(dir / next), "old\nc\n");
}

TEST(UtilLog, SizeStrategyRotatesBeforeOverflow) {
  auto l = NewLogger();
  TempDir dir;
  l->SetLogDir(dir.path());
  l->SetLogFormat({"msg"});
  l->SetRotate(kRotateBySize, 1048576);
  l->SetHandler(kHandlerFile);
  // Two such records make 1200000 bytes, more than the limit of 1048576, so each needs a file of
  // its own. The change has to come before the write that would overflow; done afterwards, the
  // first file would hold two records.
  std::string big(600000, 'x');
  for (int i = 0; i < 3; ++i) l->logging(Level::INFO, std::source_location::current(), "%s", big);
  ASSERT_TRUE(l->WaitWritten(3, kBound));
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"rotating-1MB.0.log", "rotating-1MB.1.log",
                                                        "rotating-1MB.2.log"}));
  EXPECT_EQ(getFileInfo(dir / "rotating-1MB.0.log").first, 600000);
  EXPECT_EQ(l->LogFile(), "rotating-1MB.2.log");
}

TEST(UtilLog, SizeStrategyStartsAfterFullFilesAndDefaultsToOneGiB) {
  TempDir dir;
  {
    // The record of 100 bytes would bring this file to 1100, over the limit of 1024. The second
    // file holds 2 bytes, so it takes the record and ends at 102.
    WriteFile(dir / "rotating-1kB.0.log", std::string(1000, 'o'));
    WriteFile(dir / "rotating-1kB.1.log", "ab");
    auto l = NewLogger();
    l->SetLogDir(dir.path());
    l->SetLogFormat({"msg"});
    l->SetRotate(kRotateBySize, 1024);
    l->SetHandler(kHandlerFile);
    l->logging(Level::INFO, std::source_location::current(), "%s", std::string(100, 'n'));
    ASSERT_TRUE(l->WaitWritten(1, kBound));
    EXPECT_EQ(l->LogFile(), "rotating-1kB.1.log");  // the first with room is kept
    EXPECT_EQ(getFileInfo(dir / "rotating-1kB.1.log").first, 102);
  }
  TempDir other;
  auto l = NewLogger();
  l->SetLogDir(other.path());
  // A size of 0 stands for the default of 1 GiB, which shows in the file name.
  l->SetRotate(kRotateBySize, 0);
  l->SetHandler(kHandlerFile);
  l->logging(Level::INFO, std::source_location::current(), "one");
  ASSERT_TRUE(l->WaitWritten(1, kBound));
  EXPECT_EQ(l->LogFile(), "rotating-1GB.0.log");
}

// The file output may sit in /tmp under a fixed name: a link planted under that name is never
// followed, whether it points at a file or at nothing; the record goes to standard error.
TEST(UtilLog, PlantedLinkIsNotFollowed) {
  for (bool targetExists : {true, false}) {
    TempDir dir;
    std::string victim = dir / "victim";
    if (targetExists) WriteFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (dir / "default.log").c_str()), 0);
    auto l = NewLogger();
    l->SetLogDir(dir.path());
    l->SetLogFormat({"msg"});
    l->SetHandler(kHandlerFile);
    FdCapture err(STDERR_FILENO);
    l->logging(Level::INFO, std::source_location::current(), "secret\n");
    // A record that ends up on standard error still counts as written, so the wait does not run
    // into its limit.
    ASSERT_TRUE(l->WaitWritten(1, kBound));
    EXPECT_EQ(err.Take(), "secret\n");
    // Creating a file through a dangling link would make its target appear, so the target must
    // exist afterwards only if it did before.
    EXPECT_EQ(fs::exists(victim), targetExists);
    if (targetExists) {
      EXPECT_EQ(ReadFile(victim), "keep");
    }
    EXPECT_TRUE(fs::is_symlink(dir / "default.log"));
  }
}

// A FIFO planted under the fixed name has no reader: opening or writing it would block the
// writer thread for good. The record goes to standard error instead, and the FIFO stays.
TEST(UtilLog, PlantedFifoDoesNotBlockTheWriter) {
  for (RotateStrategy strategy : {kRotateOneFile, kRotateBySize}) {
    TempDir dir;
    // Has to be the first name the strategy picks, or the FIFO would not be in its way: a size of
    // 1024 gives 1kB, and numbering starts at 0.
    const std::string name = strategy == kRotateOneFile ? "default.log" : "rotating-1kB.0.log";
    ASSERT_EQ(mkfifo((dir / name).c_str(), 0666), 0);
    auto l = NewLogger();
    l->SetLogDir(dir.path());
    l->SetLogFormat({"msg"});
    l->SetRotate(strategy, 1024);
    l->SetHandler(kHandlerFile);
    FdCapture err(STDERR_FILENO);
    l->logging(Level::INFO, std::source_location::current(), "record\n");
    ASSERT_TRUE(l->WaitWritten(1, kBound)) << name;
    EXPECT_EQ(err.Take(), "record\n") << name;
    struct stat st;
    // lstat looks at the entry itself, so a link put in place of the FIFO would not pass.
    ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
  }
}

TEST(UtilLog, UnopenableDirectoryFallsBackToStderr) {
  auto l = NewLogger();
  l->SetLogDir("/nonexistent/corelog");
  l->SetLogFormat({"level", "msg"});
  // The outputs are independent: the file part falls back to standard error while standard output
  // gets its own copy. The one record thus appears on both but counts once.
  l->SetHandler(kHandlerFile | kHandlerStdout);
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  l->logging(Level::FATAL, std::source_location::current(), "gone\n");
  ASSERT_TRUE(l->WaitWritten(1, kBound));
  EXPECT_EQ(err.Take(), "[FATAL] gone\n");
  EXPECT_EQ(out.Take(), "[FATAL] gone\n");
}

}  // namespace
}  // namespace tarnwell::util::log
