/*
 * Exercises the rotating file writer against real files in a temporary directory, with a fake
 * clock deciding when a rollover is due. A record goes in through LogWrite, which only queues it;
 * Sync or Close waits until it is written, so the tests call one of them before reading a file.
 * The cases cover rollover times, backup names, retention, open failures, shutdown and several
 * threads logging during rotations.
 */
#include "worker_log/filterlog/time_file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "filterlog/capture.h"

namespace tarnwell::worker_log::filterlog {
namespace {

using namespace std::chrono_literals;
using namespace tarnwell::filterlog::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class WorkerFileWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone decides what Local returns, so a test that changes it must also set the clock
    // again, as the CST-8 tests do.
    SetTZ("UTC0");  // before any local time is computed
    clock_.Set(Local(2024, 5, 1, 9, 5, 0));
  }
  // Yields null when the log file cannot be opened, hence the check before SetFormat. The format
  // "%M" leaves just the message and a line feed in the file, so contents can be compared exactly.
  std::shared_ptr<TimeFileLogWriter> Make(std::string_view when, int backups = 0) {
    auto w = NewTimeFileLogWriter(path_, when, backups, &clock_);
    if (w) w->SetFormat("%M");
    return w;
  }
  // Waits for the write, so the caller can read the file at once.
  void Log(const std::shared_ptr<TimeFileLogWriter>& w, std::string msg) {
    w->LogWrite(Rec(INFO, clock_.Now(), std::move(msg)));
    w->Sync();
  }
  TempDir dir_;
  std::string path_ = dir_ / "worker.log";
  FakeClock clock_;
};

TEST_F(WorkerFileWriter, RotatesAtEachFullHour) {
  auto w = Make("H");
  ASSERT_TRUE(w);
  // The first edge is the next full hour, 10:00, and not one hour after the start at 09:05.
  EXPECT_EQ(w->RolloverAt(), Secs(Local(2024, 5, 1, 10, 0, 0)));
  Log(w, "a");
  // A record stamped exactly at the edge already belongs to the new file. The backup is named
  // after the hour that ended, 09.
  clock_.Set(Local(2024, 5, 1, 10, 0, 0));
  Log(w, "b");
  EXPECT_EQ(ReadFile(path_ + ".2024050109"), "a\n");
  EXPECT_EQ(ReadFile(path_), "b\n");
  EXPECT_EQ(w->RolloverAt(), Secs(Local(2024, 5, 1, 11, 0, 0)));
}

TEST_F(WorkerFileWriter, LocalHourInBackupName) {
  SetTZ("CST-8");  // 09:05 local is 01:05 UTC; hourly edges are still local full hours
  clock_.Set(Local(2024, 5, 1, 9, 5, 0));
  auto w = Make("H");
  ASSERT_TRUE(w);
  Log(w, "a");
  clock_.Set(Local(2024, 5, 1, 10, 0, 5));
  Log(w, "b");
  EXPECT_EQ(ReadFile(path_ + ".2024050109"), "a\n");
}

TEST_F(WorkerFileWriter, TakenBackupNameKeepsTheFileGrowing) {
  // Occupies the name that the 10:00 rollover will want.
  WriteFile(path_ + ".2024050109", "earlier\n");
  auto w = Make("H");
  ASSERT_TRUE(w);
  Log(w, "a");
  clock_.Set(Local(2024, 5, 1, 10, 0, 0));
  Log(w, "b");
  EXPECT_EQ(ReadFile(path_ + ".2024050109"), "earlier\n");
  // An existing backup is never overwritten: the rename is skipped and "b" joins "a" in the
  // current file.
  EXPECT_EQ(ReadFile(path_), "a\nb\n");
  // The next rollover was due at 11:00, so the backup is named for the hour before it, 10,
  // although it also holds "a" from hour 09.
  clock_.Set(Local(2024, 5, 1, 11, 30, 0));
  Log(w, "c");
  EXPECT_EQ(ReadFile(path_ + ".2024050110"), "a\nb\n");
  EXPECT_EQ(ReadFile(path_), "c\n");
}

TEST_F(WorkerFileWriter, KindsAndFirstMidnight) {
  SetTZ("CST-8");
  clock_.Set(Local(2024, 5, 1, 10, 0, 0));  // 02:00 UTC
  struct Case {
    const char* when;
    std::chrono::system_clock::time_point next;
  };
  const Case cases[] = {
      {"X", Local(2024, 5, 2, 8, 0, 0)},  // unknown kinds rotate daily, at UTC midnight
      {"D", Local(2024, 5, 2, 8, 0, 0)},
      {"NEXTHOUR", Local(2024, 5, 2, 8, 0, 0)},
      {"m", Local(2024, 5, 1, 10, 1, 0)},
      {"MIDNIGHT", Local(2024, 5, 2, 8, 0, 0)},  // the first rollover is still a UTC day edge
  };
  for (const auto& c : cases) {
    // Each kind gets a log of its own, so no writer sees another's file.
    auto w = NewTimeFileLogWriter(dir_ / (std::string(c.when) + ".log"), c.when, 0, &clock_);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->RolloverAt(), Secs(c.next)) << c.when;
  }
  auto w = NewTimeFileLogWriter(dir_ / "mid.log", "midnight", 0, &clock_);
  ASSERT_TRUE(w);
  // The first edge, 00:00 UTC, is 08:00 local on May 2. The one after it comes only 16 hours
  // later, at local midnight.
  clock_.Set(Local(2024, 5, 2, 8, 0, 0));
  w->LogWrite(Rec(INFO, clock_.Now(), "x"));
  w->Sync();
  EXPECT_TRUE(Exists(dir_ / "mid.log.2024-05-01"));
  EXPECT_EQ(w->RolloverAt(), Secs(Local(2024, 5, 3, 0, 0, 0)));  // then local midnights
}

TEST_F(WorkerFileWriter, RetentionIgnoresSiblingLogs) {
  // Makes five backups, for hours 01 to 05 of April 30.
  for (int h = 1; h <= 5; ++h) WriteFile(path_ + ".202404300" + std::to_string(h), "b");
  WriteFile(path_ + ".wf", "diagnostics");
  WriteFile(path_ + ".online.wf", "online");
  // Old backups are pruned as soon as the writer is made: with a limit of 3, hours 01 and 02 go.
  // The .wf files share the prefix but have no time suffix, so they are neither counted nor
  // deleted.
  ASSERT_TRUE(Make("H", 3));
  EXPECT_EQ(
      List(dir_.path()),
      (std::vector<std::string>{"worker.log", "worker.log.2024043003", "worker.log.2024043004",
                                "worker.log.2024043005", "worker.log.online.wf", "worker.log.wf"}));
}

TEST_F(WorkerFileWriter, FailuresUseTheWorkerPrefix) {
  // A directory in the log's place makes the open fail, whatever the user's rights.
  std::filesystem::create_directory(path_);
  CaptureStderr();
  EXPECT_EQ(Make("H"), nullptr);
  std::string err = GetCapturedStderr();
  // Searching backwards from position 0 tests for a prefix, which leaves the system's error text
  // after "open " unchecked.
  EXPECT_EQ(err.rfind("FileLogWriter(\"" + path_ + "\"): open ", 0), 0u) << err;
}

TEST_F(WorkerFileWriter, CloseWritesEverythingQueuedBefore) {
  auto w = Make("H");
  ASSERT_TRUE(w);
  // No Sync here, so Close alone has to drain the queue.
  for (int i = 0; i < 1000; ++i) w->LogWrite(Rec(INFO, clock_.Now(), std::to_string(i)));
  w->Close();
  std::string data = ReadFile(path_);
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 1000);
  EXPECT_EQ(data.substr(data.size() - 4), "999\n");
  w->Sync();  // after Close nothing waits
}

// Several callers, a tiny queue and rotations while they log: every line arrives once, whole,
// and in each caller's order across the backups and the current file.
TEST_F(WorkerFileWriter, ConcurrentCallersAcrossRotationsLoseNothing) {
  const size_t fds = OpenFds();
  // The length is read when a writer is made, so it is lowered just around Make. With 8 slots the
  // callers often meet a full queue.
  LogBufferLength = 8;
  auto w = Make("M");
  LogBufferLength = 1024;
  ASSERT_TRUE(w);
  constexpr int kThreads = 4, kEach = 3000, kMinutes = 12;
  std::vector<std::thread> callers;
  for (int p = 0; p < kThreads; ++p) {
    callers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        w->LogWrite(Rec(INFO, clock_.Now(), std::to_string(p) + ":" + std::to_string(i)));
        if (i % 1000 == 999) w->Sync();
      }
    });
  }
  // Each step crosses a minute edge and so makes a rotation due while the callers are still
  // logging.
  for (int m = 0; m < kMinutes; ++m) {
    clock_.Advance(1min);
    w->LogWrite(Rec(INFO, clock_.Now(), "tick"));
  }
  for (auto& t : callers) t.join();
  w->Close();
  w->Sync();  // after Close: returns once the thread has closed the file
  EXPECT_EQ(OpenFds(), fds) << "every rotated file is closed";
  std::vector<std::string> files = List(dir_.path());  // the file, then backups oldest first
  ASSERT_EQ(files.front(), "worker.log");
  ASSERT_GT(files.size(), 1u);
  // Moves the current file behind its backups, so that lines are read from oldest to newest.
  std::rotate(files.begin(), files.begin() + 1, files.end());
  // Holds the number expected next from each caller; a lost, repeated or swapped line breaks the
  // match.
  std::vector<int> next(kThreads, 0);
  int ticks = 0;
  for (const auto& f : files) {
    std::istringstream in(ReadFile(dir_ / f));
    std::string line;
    while (std::getline(in, line)) {
      if (line == "tick") {
        ++ticks;
        continue;
      }
      // The shortest valid line is "0:0". One digit is enough for the caller because kThreads is
      // below 10.
      ASSERT_GE(line.size(), 3u) << f << ": " << line;
      int p = line[0] - '0';
      ASSERT_TRUE(p >= 0 && p < kThreads && line[1] == ':') << f << ": " << line;
      ASSERT_EQ(line.substr(2), std::to_string(next[p])) << f;
      ++next[p];
    }
  }
  EXPECT_EQ(ticks, kMinutes);
  for (int p = 0; p < kThreads; ++p) EXPECT_EQ(next[p], kEach) << p;
}

}  // namespace
}  // namespace tarnwell::worker_log::filterlog
