#include "filterlog/time_file_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/clock.h"
#include "filterlog/capture.h"

namespace tarnwell::filterlog {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class AgentFileWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTZ("UTC0");  // before any local time is computed
    clock_.Set(Local(2024, 5, 1, 10, 17, 30));
  }
  std::shared_ptr<TimeFileLogWriter> Make(std::string_view when, int backups = 0,
                                          bool compress = false) {
    auto w = NewTimeFileLogWriter(path_, when, backups, compress, &clock_);
    if (w) w->SetFormat("%M");
    return w;
  }
  // An hourly writer of agent.log in the directory sub, made first when missing.
  std::shared_ptr<TimeFileLogWriter> MakeIn(const std::string& sub, int backups = 0) {
    std::filesystem::create_directory(sub);
    auto w = NewTimeFileLogWriter(sub + "/agent.log", "H", backups, false, &clock_);
    if (w) w->SetFormat("%M");
    return w;
  }
  void Log(const std::shared_ptr<TimeFileLogWriter>& w, std::string msg) {
    w->LogWrite(Rec(INFO, clock_.Now(), std::move(msg)));
    w->Sync();
  }
  TempDir dir_;
  std::string path_ = dir_ / "agent.log";
  FakeClock clock_;
};

TEST_F(AgentFileWriter, WhenKinds) {
  auto w = Make("h");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->When(), "H");
  CaptureStderr();
  EXPECT_EQ(NewTimeFileLogWriter(dir_ / "x.log", "X", 0, false, &clock_), nullptr);
  EXPECT_EQ(GetCapturedStderr(),
            "NewTimeFileLogWriter(\"" + (dir_ / "x.log") + "\"): invalid value of when:X \n");
  EXPECT_FALSE(Exists(dir_ / "x.log"));
}

TEST_F(AgentFileWriter, HourlyRolloverCountsFromFileStart) {
  auto w = Make("H");
  ASSERT_TRUE(w);
  Log(w, "a");
  clock_.Set(Local(2024, 5, 1, 11, 17, 29));
  Log(w, "b");
  EXPECT_EQ(List(dir_.path()), std::vector<std::string>{"agent.log"});
  clock_.Set(Local(2024, 5, 1, 11, 17, 30));
  Log(w, "c");
  EXPECT_EQ(ReadFile(path_ + ".2024-05-01_10"), "a\nb\n");
  EXPECT_EQ(ReadFile(path_), "c\n");
  EXPECT_EQ(w->RolloverAt(), Secs(Local(2024, 5, 1, 12, 17, 30)));
  // A writer that receives nothing keeps its file; the next record rotates first.
  clock_.Set(Local(2024, 5, 1, 15, 0, 0));
  Log(w, "d");
  EXPECT_EQ(ReadFile(path_ + ".2024-05-01_11"), "c\n");
  EXPECT_EQ(w->RolloverAt(), Secs(Local(2024, 5, 1, 16, 0, 0)));
}

TEST_F(AgentFileWriter, RolloverTable) {
  struct Case {
    const char* when;
    std::chrono::system_clock::time_point next;
  };
  const Case cases[] = {
      {"D", Local(2024, 5, 2, 10, 17, 30)},
      {"MIDNIGHT", Local(2024, 5, 2, 0, 0, 0)},
      {"NEXTHOUR", Local(2024, 5, 1, 11, 0, 0)},
      {"M", Local(2024, 5, 1, 10, 18, 30)},
  };
  for (const auto& c : cases) {
    auto w = NewTimeFileLogWriter(dir_ / (std::string(c.when) + ".log"), c.when, 0, false, &clock_);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->RolloverAt(), Secs(c.next)) << c.when;
  }
}

TEST_F(AgentFileWriter, ExistingFileByAge) {
  WriteFile(path_, "old\n");
  SetMtime(path_, Local(2024, 5, 1, 8, 5, 0));  // more than an hour ago
  ASSERT_TRUE(Make("H"));
  EXPECT_EQ(ReadFile(path_ + ".2024-05-01_08"), "old\n");
  EXPECT_EQ(ReadFile(path_), "");

  std::string recent = dir_ / "recent.log";
  WriteFile(recent, "kept\n");
  SetMtime(recent, Local(2024, 5, 1, 9, 40, 0));
  auto w = NewTimeFileLogWriter(recent, "H", 0, false, &clock_);
  ASSERT_TRUE(w);
  w->SetFormat("%M");
  w->LogWrite(Rec(INFO, clock_.Now(), "more"));
  w->Close();  // everything queued before Close is written when it returns
  EXPECT_EQ(ReadFile(recent), "kept\nmore\n");
  EXPECT_EQ(List(dir_.path()).size(), 3u);
}

// No backup is ever replaced: with the name taken the file stays and keeps growing until a
// later rotation finds a free name.
TEST_F(AgentFileWriter, TakenBackupNameKeepsTheBackupAndTheFileGrows) {
  WriteFile(path_ + ".2024-05-01_10", "earlier\n");
  auto w = Make("H");
  ASSERT_TRUE(w);
  w->LogWrite(core::NewRecord(INFO, clock_.Now(), {}, "not this", "{\"raw\":1}"));
  Log(w, "line");
  clock_.Advance(1h);
  Log(w, "next");
  EXPECT_EQ(ReadFile(path_ + ".2024-05-01_10"), "earlier\n");
  EXPECT_EQ(ReadFile(path_), "{\"raw\":1}line\nnext\n");
  clock_.Advance(1h);
  Log(w, "later");
  EXPECT_EQ(ReadFile(path_ + ".2024-05-01_11"), "{\"raw\":1}line\nnext\n");
  EXPECT_EQ(ReadFile(path_), "later\n");
}

// The autumn change makes two local hours of one name: the second keeps the first one's backup.
TEST_F(AgentFileWriter, AutumnHourTwiceLosesNoBackup) {
  SetTZ("CET-1CEST,M3.5.0,M10.5.0/3");  // 2024-10-27 03:00 CEST becomes 02:00 CET
  auto utc = [](int day, int hour, int min) {
    struct tm tm {};
    tm.tm_year = 2024 - 1900, tm.tm_mon = 9, tm.tm_mday = day, tm.tm_hour = hour, tm.tm_min = min;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  clock_.Set(utc(26, 23, 30));  // 01:30 CEST
  auto w = Make("H");
  ASSERT_TRUE(w);
  const std::pair<int, const char*> steps[] = {{26 * 24 + 23, "a"}, {27 * 24 + 0, "b"},
                                               {27 * 24 + 1, "c"},  {27 * 24 + 2, "d"},
                                               {27 * 24 + 3, "e"}};
  for (const auto& [h, msg] : steps) {
    clock_.Set(utc(h / 24, h % 24, 30));
    Log(w, msg);
  }
  EXPECT_EQ(ReadFile(path_ + ".2024-10-27_01"), "a\n");
  EXPECT_EQ(ReadFile(path_ + ".2024-10-27_02"), "b\n");  // 02:30 CEST; 02:30 CET found it taken
  EXPECT_EQ(ReadFile(path_ + ".2024-10-27_03"), "c\nd\n");
  EXPECT_EQ(ReadFile(path_), "e\n");
}

TEST_F(AgentFileWriter, RetentionKeepsNewestMatchingBackups) {
  const char* backups[] = {"agent.log.2024-04-30_01", "agent.log.2024-04-30_02",
                           "agent.log.2024-04-30_03", "agent.log.2024-04-30_04",
                           "agent.log.2024-04-30_05"};
  const char* others[] = {"agent.wf.log", "agent.log.2024-04-30_1x", "agent.log.junk",
                          "agent.log.2024-04-30_06.tar.gz"};
  for (auto b : backups) WriteFile(dir_ / b, "b");
  for (auto o : others) WriteFile(dir_ / o, "o");
  auto keepAll = Make("H", 0);
  ASSERT_TRUE(keepAll);
  EXPECT_EQ(List(dir_.path()).size(), 10u);
  auto w = NewTimeFileLogWriter(path_, "H", 3, false, &clock_);
  ASSERT_TRUE(w);
  auto left = List(dir_.path());
  EXPECT_EQ(std::count(left.begin(), left.end(), "agent.log.2024-04-30_01"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "agent.log.2024-04-30_02"), 0);
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(Exists(dir_ / backups[i]));
  for (auto o : others) EXPECT_TRUE(Exists(dir_ / o)) << o;
}

// Reads every entry of a .tar.gz back: name -> bytes.
std::map<std::string, std::string> ReadArchive(const std::string& path) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, n);
    out[archive_entry_pathname(e)] = data;
  }
  archive_read_free(a);
  return out;
}

TEST_F(AgentFileWriter, TakenArchiveNameKeepsTheArchive) {
  WriteFile(path_ + ".2024-05-01_10.tar.gz", "earlier archive");
  auto w = Make("H", 0, true);
  ASSERT_TRUE(w);
  Log(w, "a");
  clock_.Advance(1h);
  Log(w, "b");
  EXPECT_EQ(ReadFile(path_ + ".2024-05-01_10.tar.gz"), "earlier archive");
  EXPECT_FALSE(Exists(path_ + ".2024-05-01_10"));
  EXPECT_EQ(ReadFile(path_), "a\nb\n");
}

TEST_F(AgentFileWriter, CompressedBackupsAndTheirRetention) {
  WriteFile(dir_ / "agent.log.2024-04-30_01", "plain, never counted");
  for (const char* old : {"agent.log.2024-04-30_02.tar.gz", "agent.log.2024-04-30_03.tar.gz"}) {
    WriteFile(dir_ / old, "x");
  }
  const size_t fds = OpenFds();
  auto w = Make("H", 2, true);
  ASSERT_TRUE(w);
  Log(w, "hello");
  clock_.Advance(1h);
  Log(w, "world");
  EXPECT_EQ(OpenFds(), fds + 1) << "only the new file stays open";
  std::string backup = path_ + ".2024-05-01_10";
  EXPECT_FALSE(Exists(backup));
  auto entries = ReadArchive(backup + ".tar.gz");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries["agent.log.2024-05-01_10"], "hello\n");
  // Retention ran after the move, before compression: three archives then, two kept; the plain
  // backup does not match the compressed filter.
  auto left = List(dir_.path());
  EXPECT_EQ(left, (std::vector<std::string>{"agent.log", "agent.log.2024-04-30_01",
                                            "agent.log.2024-04-30_03.tar.gz",
                                            "agent.log.2024-05-01_10.tar.gz"}));
}

TEST_F(AgentFileWriter, FailedCompressionKeepsThePlainBackup) {
  // The backup's name fits a directory entry, its archive's does not: creating the archive fails.
  path_ = dir_ / (std::string(236, 'a') + ".log");
  auto w = Make("H", 0, true);
  ASSERT_TRUE(w);
  Log(w, "precious");
  std::string backup = path_ + ".2024-05-01_10";
  clock_.Advance(1h);
  CaptureStderr();
  Log(w, "after");
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Compress file: "), std::string::npos) << err;
  EXPECT_EQ(ReadFile(backup), "precious\n");
  EXPECT_FALSE(Exists(backup + ".tar.gz"));
  EXPECT_EQ(ReadFile(path_), "after\n");
}

TEST_F(AgentFileWriter, FailedRotationKeepsWritingAndRetries) {
  // The file's name fits a directory entry, its backup's does not: the move fails.
  path_ = dir_ / (std::string(245, 'a') + ".log");
  auto w = Make("H");
  ASSERT_TRUE(w);
  Log(w, "a");
  clock_.Set(Local(2024, 5, 1, 11, 17, 30));
  CaptureStderr();
  Log(w, "b");
  clock_.Advance(10min);
  Log(w, "c");
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("NewTimeFileLogWriter(\"" + path_ + "\"): Rotate: rename ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "reported once: " << err;
  EXPECT_EQ(ReadFile(path_), "a\nb\nc\n");
  // Tried again at the next rollover, an hour after the failed one.
  EXPECT_EQ(w->RolloverAt(), Secs(Local(2024, 5, 1, 12, 17, 30)));
  clock_.Set(Local(2024, 5, 1, 12, 17, 30));
  CaptureStderr();
  Log(w, "d");
  EXPECT_EQ(GetCapturedStderr(), "");  // still failing: not reported again
  EXPECT_EQ(ReadFile(path_), "a\nb\nc\nd\n");
  EXPECT_EQ(w->RolloverAt(), Secs(Local(2024, 5, 1, 13, 17, 30)));
}

// The log directory removed while the writer runs (a clean-up of old logs) is made again, with
// the permission bits it had, and the next line lands in the new file; nothing is reported and
// nothing is lost. The open file was removed with it, so writing on to it would lose every line.
TEST_F(AgentFileWriter, RemovedDirectoryIsMadeAgain) {
  std::string sub = dir_ / "logs";
  std::string path = sub + "/agent.log";
  std::filesystem::create_directory(sub);
  ::chmod(sub.c_str(), 0775);  // more than the umask lets a new directory have
  const mode_t old_mask = ::umask(022);
  auto w = MakeIn(sub);
  ASSERT_TRUE(w);
  Log(w, "before");
  std::filesystem::remove_all(sub);
  CaptureStderr();
  Log(w, "after");
  Log(w, "more");
  EXPECT_EQ(GetCapturedStderr(), "");
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(path), "after\nmore\n");
  struct stat st;
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_EQ(w->LostLines(), 0u);
  // The file alone removed: the same.
  std::filesystem::remove(path);
  Log(w, "again");
  EXPECT_EQ(ReadFile(path), "again\n");
}

// Removed before a rollover: the file is gone, so there is nothing to back up; the record that
// comes after the rollover time starts a new file and a new period, and the next rotation backs
// it up under that period's name.
TEST_F(AgentFileWriter, RemovedDirectoryAcrossARotation) {
  std::string sub = dir_ / "logs";
  std::string path = sub + "/agent.log";
  auto w = MakeIn(sub, 2);
  ASSERT_TRUE(w);
  Log(w, "a");
  std::filesystem::remove_all(sub);
  clock_.Set(Local(2024, 5, 1, 11, 20, 0));  // past the rollover at 11:17:30
  CaptureStderr();
  Log(w, "b");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(List(sub), std::vector<std::string>{"agent.log"});
  EXPECT_EQ(ReadFile(path), "b\n");
  EXPECT_EQ(w->RolloverAt(), Secs(Local(2024, 5, 1, 12, 20, 0)));
  clock_.Set(Local(2024, 5, 1, 12, 20, 0));
  Log(w, "c");
  EXPECT_EQ(ReadFile(path + ".2024-05-01_11"), "b\n");
  EXPECT_EQ(ReadFile(path), "c\n");
  EXPECT_EQ(w->LostLines(), 0u);
}

// When the directory cannot be made again (a file took its place), the lines are lost and
// counted, the failure is reported once, and the open is tried again at each record; once the
// way is clear the directory is made and the count of lost lines is reported.
TEST_F(AgentFileWriter, FailedOpenIsRetriedAtTheNextRecord) {
  std::string sub = dir_ / "sub";
  std::string path = sub + "/agent.log";
  auto w = MakeIn(sub);
  ASSERT_TRUE(w);
  std::filesystem::remove_all(sub);
  WriteFile(sub, "in the way");
  clock_.Advance(1h);
  CaptureStderr();
  Log(w, "lost");
  Log(w, "lost too");
  std::string err = GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("open " + path), std::string::npos) << err;
  EXPECT_EQ(w->LostLines(), 2u);
  std::filesystem::remove(sub);
  CaptureStderr();
  Log(w, "back");
  EXPECT_EQ(GetCapturedStderr(), "NewTimeFileLogWriter(\"" + path +
                                     "\"): 2 log lines lost while the file could not be written\n");
  EXPECT_EQ(ReadFile(path), "back\n");
  EXPECT_EQ(w->LostLines(), 2u);
}

// A batch cut by a full disk (here: the process's file-size limit) leaves only whole records in
// the file, so the next write never continues the cut line.
TEST_F(AgentFileWriter, PartialWriteLeavesNoCutLine) {
  const std::string before(1000, 'x');  // more than the report, which goes to a file too
  WriteFile(path_, before + "\n");  // recent: appended to
  auto w = Make("H");
  ASSERT_TRUE(w);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 1 + 12;  // room for "line-one\n" and three bytes more
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  CaptureStderr();
  auto t = clock_.Now();
  for (const char* m : {"line-one", "line-two", "line-three"}) w->LogWrite(Rec(INFO, t, m));
  w->Sync();
  std::string err = GetCapturedStderr();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, old_handler);
  EXPECT_NE(err.find("write " + path_ + ": File too large"), std::string::npos) << err;
  Log(w, "after");
  std::string data = ReadFile(path_);
  ASSERT_TRUE(data.starts_with(before));
  EXPECT_EQ(data.substr(before.size()), "\nline-one\nafter\n");
}

TEST_F(AgentFileWriter, UnopenableFileGivesNoWriter) {
  std::filesystem::create_directory(path_);  // a directory where the file should be
  CaptureStderr();
  EXPECT_EQ(Make("H"), nullptr);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("NewTimeFileLogWriter(\"" + path_ + "\"): open ", 0), 0u) << err;
  // The registry keeps writers whose kind was accepted, also this one.
  bool found = false;
  for (const auto& i : WriterInfos()) found |= i->Name() == path_;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tarnwell::filterlog
