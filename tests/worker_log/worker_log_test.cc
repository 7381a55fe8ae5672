// Init sets process-wide state: every TEST here runs in its own process under ctest.
#include "worker_log/worker_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "filterlog/capture.h"
#include "support/reader_lines.h"
#include "worker_log/filterlog/time_file_writer.h"

namespace tarnwell::worker_log {
namespace {

using namespace tarnwell::filterlog::testing;

// Gives null both when the logger has no filter of that name and when its writer is not a file
// writer. The result shares ownership with the filter.
std::shared_ptr<filterlog::TimeFileLogWriter> FileWriterOf(const filterlog::Logger& l,
                                                           const char* name) {
  const filterlog::Filter* f = l.Get(name);
  return f ? std::dynamic_pointer_cast<filterlog::TimeFileLogWriter>(f->Writer) : nullptr;
}

TEST(WorkerLogInit, ThreeLoggersTheirFilesAndFormats) {
  SetTZ("UTC0");
  TempDir dir;
  // Must be set before Init, because the writers' queues are sized when they are made; QueueCap
  // below confirms it.
  filterlog::LogBufferLength = 10240;
  // An Error that holds nothing converts to false, so ASSERT_FALSE means success. The fourth
  // argument adds the stdout filter to Logger.
  ASSERT_FALSE(Init("worker", "debug", dir.path() + "/", true, "H", 3));
  EXPECT_EQ(Logger.Names(), (std::vector<std::string>{"log_wf", "stdout"}));
  EXPECT_EQ(AccessLogger.Names(), std::vector<std::string>{"log"});
  EXPECT_EQ(AccessWfLogger.Names(), std::vector<std::string>{"log_online_wf"});
  // The "debug" level reaches log_wf but not the access log, which stays at INFO.
  EXPECT_EQ(AccessLogger.Get("log")->Level, filterlog::INFO);
  EXPECT_EQ(Logger.Get("log_wf")->Level, filterlog::DEBUG);
  for (const char* f : {"worker.log", "worker.log.wf", "worker.log.online.wf"}) {
    EXPECT_TRUE(Exists(dir / f)) << f;
  }
  EXPECT_EQ(FileWriterOf(AccessLogger, "log")->QueueCap(), 10240u);

  AccessLogger.Info("copied %s", "k");
  // The Debug call has to remain on the next line for the number to fit.
  int line = __LINE__ + 1;
  Logger.Debug("diag %d", 5);
  AccessLogger.Sync();
  Logger.Sync();
  std::string access = ReadFile(dir / "worker.log");
  ASSERT_EQ(access.rfind("[NOTICE] ", 0), 0u) << access;
  // Init runs on the real time, so just the length is compared. It is constant because this format
  // prints no milliseconds.
  EXPECT_EQ(access.size(), std::string("[NOTICE] 2024-05-01 13:45:10 copied k\n").size());
  std::string diag = ReadFile(dir / "worker.log.wf");
  EXPECT_NE(diag.find("] [DEBG] (worker_log_test.cc:" + std::to_string(line) + ") diag 5\n"),
            std::string::npos)
      << diag;
  // The bracket takes index 0 and the date 1 to 10, which puts the space at 11.
  EXPECT_EQ(diag[11], ' ');  // "[YYYY-MM-DD HH:MM:SS.mmm]"
  // A second Init after a successful one is refused with an error.
  EXPECT_EQ(Init("worker", "debug", dir.path(), false, "H", 3).Text(), "Initialized Already");
}

// A line feed in an object name cannot forge a line of worker.log.wf; an access line, whose fields
// are escaped already, is written as it is (nothing escaped twice).
TEST(WorkerLogInit, AForgedLineStaysInsideItsRecord) {
  TempDir dir;
  ASSERT_FALSE(Init("worker", "debug", dir.path(), false, "H", 3));
  // The %s argument holds a real line feed, which must come out as a backslash and an n.
  Logger.Warn("[logid:%d] init task occurs an error: source object: %s not exits", 7,
              "a\n[2024-05-01 13:45:10.000] [EROR] (worker.cc:1) FORGED LINE");
  // Here "\\n" is already two characters, a backslash and an n. Escaping it once more would double
  // the backslash and fail the ends_with check.
  AccessLogger.Info("%s", "src_object=a\\n[x] FORGED skipped=false err_msg=b\\tc");
  Logger.Sync();
  AccessLogger.Sync();
  std::string diag = ReadFile(dir / "worker.log.wf");
  // The one line feed allowed is the one that ends the record.
  EXPECT_EQ(std::count(diag.begin(), diag.end(), '\n'), 1) << diag;
  EXPECT_NE(diag.find("init task occurs an error: source object: a\\n[2024-05-01 13:45:10.000] "
                      "[EROR] (worker.cc:1) FORGED LINE not exits\n"),
            std::string::npos)
      << diag;
  std::string access = ReadFile(dir / "worker.log");
  EXPECT_TRUE(access.ends_with(" src_object=a\\n[x] FORGED skipped=false err_msg=b\\tc\n"))
      << access;
}

// The same for readers that end lines at NEL, U+2028 or U+2029 (or read a bad byte 0x85 as NEL),
// and for terminals that obey CSI: worker.log.wf holds one line for each of them.
TEST(WorkerLogInit, UnicodeLineEndsAndBadBytesCannotForgeALine) {
  TempDir dir;
  ASSERT_FALSE(Init("worker", "debug", dir.path(), false, "H", 3));
  Logger.Warn("[logid:%d] init task occurs an error: source object: %s not exits", 7,
              "a\xe2\x80\xa8[2024-05-01 13:45:10.000] [EROR] (worker.cc:1) FORGED\xc2\x85"
              "[2024-05-01 13:45:10.000] [EROR] FORGED\x85\xc2\x9b[2J\xff\xe4\xb8\xad");
  Logger.Sync();
  std::string diag = ReadFile(dir / "worker.log.wf");
  EXPECT_EQ(support::ReaderLines(diag).size(), 1u) << diag;
  EXPECT_FALSE(support::HoldsC1Control(diag)) << diag;
  EXPECT_NE(diag.find("source object: a\\u2028[2024-05-01 13:45:10.000] [EROR] (worker.cc:1) "
                      "FORGED\\u0085[2024-05-01 13:45:10.000] [EROR] FORGED\\x85\\u009b[2J\\xff"
                      "\xe4\xb8\xad not exits\n"),
            std::string::npos)
      << diag;
}

// The log directory removed while the worker runs: its access and diagnostic lines go on, into
// files of a directory made again.
TEST(WorkerLogInit, RemovedLogDirectoryIsMadeAgain) {
  TempDir dir;
  // The test does not create this directory; Init has to.
  const std::string logs = dir / "log";
  ASSERT_FALSE(Init("worker", "info", logs, false, "H", 3));
  AccessLogger.Info("first");
  // Makes sure "first" is in the old file before the directory goes, so it cannot turn up in the
  // new one.
  AccessLogger.Sync();
  std::filesystem::remove_all(logs);
  AccessLogger.Info("copied %s", "k");
  Logger.Warn("diag %d", 5);
  AccessLogger.Sync();
  Logger.Sync();
  std::string access = ReadFile(logs + "/worker.log");
  EXPECT_NE(access.find(" copied k\n"), std::string::npos) << access;
  EXPECT_EQ(access.find("first"), std::string::npos) << access;  // it went with the old file
  EXPECT_NE(ReadFile(logs + "/worker.log.wf").find(") diag 5\n"), std::string::npos);
  // Making the directory again must not cost the line that found it gone.
  EXPECT_EQ(FileWriterOf(AccessLogger, "log")->LostLines(), 0u);
}

TEST(WorkerLogInit, UnknownKindRotatesDaily) {
  TempDir dir;
  ASSERT_FALSE(Init("worker", "info", dir.path(), false, "X", 0));
  auto w = FileWriterOf(Logger, "log_wf");
  ASSERT_TRUE(w);
  // RolloverAt is in seconds since the epoch, so a multiple of 86400 is a UTC midnight on whatever
  // day the test runs.
  EXPECT_EQ(w->RolloverAt() % 86400, 0);
  EXPECT_EQ(Logger.Names(), std::vector<std::string>{"log_wf"});
}

TEST(WorkerLogInit, FailedWriterKeepsWhatWasAddedAndAllowsRetry) {
  TempDir dir;
  // Blocks the diagnostics file, whose writer is made after the access log's, so Init fails
  // halfway.
  std::filesystem::create_directory(dir / "worker.log.wf");
  ::testing::internal::CaptureStderr();
  Error err = Init("worker", "info", dir.path(), false, "H", 0);
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Text(), "error in filterlog.NewTimeFileLogWriter(" + (dir / "worker.log.wf") + ")");
  EXPECT_EQ(text.rfind("FileLogWriter(\"" + (dir / "worker.log.wf") + "\"): ", 0), 0u) << text;
  // The access filter added before the failure stays, while Logger gets none.
  EXPECT_EQ(AccessLogger.Names(), std::vector<std::string>{"log"});
  EXPECT_EQ(Logger.Len(), 0u);
  std::filesystem::remove(dir / "worker.log.wf");
  // A failed Init does not count as initialized, so the retry succeeds once the path is free.
  EXPECT_FALSE(Init("worker", "info", dir.path(), false, "H", 0));
}

TEST(WorkerLogInit, NonBlockingBurstNeverWaits) {
  TempDir dir;
  // Eight slots against 20000 records, with blocking off: a full queue may cost lines but must not
  // hold up the caller.
  filterlog::LogBufferLength = 8;
  filterlog::LogWithBlocking = false;
  ASSERT_FALSE(Init("worker", "info", dir.path(), false, "H", 0));
  EXPECT_EQ(FileWriterOf(AccessLogger, "log")->QueueCap(), 8u);
  for (int i = 0; i < 20000; ++i) AccessLogger.Info("burst %d", i);
  AccessLogger.Sync();
  std::string data = ReadFile(dir / "worker.log");
  size_t lines = std::count(data.begin(), data.end(), '\n');
  // How many lines survive depends on timing, so only the bounds are checked: at least one, and no
  // more than were logged.
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, 20000u);
}

TEST(WorkerLogInit, PathsAndLevels) {
  // A directory with or without its final slash gives a single separator. The number picks the
  // suffix: 0 none, 1 ".wf", 2 ".online.wf".
  EXPECT_EQ(filenameGen("worker", "/l/", 0), "/l/worker.log");
  EXPECT_EQ(filenameGen("worker", "/l", 1), "/l/worker.log.wf");
  EXPECT_EQ(filenameGen("worker", "/l", 2), "/l/worker.log.online.wf");
  EXPECT_EQ(stringToLevel("Warning"), filterlog::WARNING);
  // The short form is not a known level name, and unknown names fall back to INFO.
  EXPECT_EQ(stringToLevel("warn"), filterlog::INFO);
}

}  // namespace
}  // namespace tarnwell::worker_log
