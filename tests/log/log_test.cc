// Init sets process-wide state: every TEST here runs in its own process under ctest.
#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "filterlog/capture.h"
#include "filterlog/time_file_writer.h"
#include "support/reader_lines.h"

namespace tarnwell::log {
namespace {

using namespace tarnwell::filterlog::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The result is null both when no filter has that name and when its writer is of another kind, so
// callers assert the pointer before they use it.
std::shared_ptr<filterlog::TimeFileLogWriter> FileWriterOf(const filterlog::Logger& l,
                                                           const char* name) {
  const filterlog::Filter* f = l.Get(name);
  return f ? std::dynamic_pointer_cast<filterlog::TimeFileLogWriter>(f->Writer) : nullptr;
}

TEST(LogInit, FilesLevelsFormatAndOnce) {
  SetTZ("UTC0");
  TempDir dir;
  std::string logDir = dir / "a/b";  // missing, with a missing parent
  // Init takes the format and the queue length from these globals, so both are set before the
  // call. The format set after Init below must have no effect: the lines read back still carry
  // "[WARN]" in this layout.
  filterlog::LogFormat = "[%t %d] [%L] %M";
  filterlog::LogBufferLength = 10240;
  // The directory comes with a trailing slash and the kind in lower case. The names expected below
  // hold a single slash before the file name, and When() gives "H".
  ASSERT_FALSE(Init("agent", "critical", logDir + "/", false, "h", 2));
  filterlog::LogFormat = "changed after Init";
  EXPECT_EQ(Logger.Names(), (std::vector<std::string>{"log", "log_wf"}));
  EXPECT_EQ(Logger.Get("log")->Level, filterlog::CRITICAL);
  EXPECT_EQ(Logger.Get("log_wf")->Level, filterlog::WARNING);
  auto log = FileWriterOf(Logger, "log");
  auto wf = FileWriterOf(Logger, "log_wf");
  ASSERT_TRUE(log && wf);
  EXPECT_EQ(log->Name(), logDir + "/agent.log");
  EXPECT_EQ(wf->Name(), logDir + "/agent.wf.log");
  EXPECT_EQ(log->QueueCap(), 10240u);
  EXPECT_EQ(log->When(), "H");
  EXPECT_EQ(filterlog::Program, "agent");

  // Info is below both thresholds and is dropped. Warn and Error pass the WARNING filter of
  // "log_wf" but not the CRITICAL one of "log", which is why agent.log is expected to be empty.
  Logger.Info("not at critical");
  Logger.Warn("warned %d", 1);
  Logger.Error("failed");
  // Records go through the writer's queue, so the file is read only after Sync.
  Logger.Sync();
  std::string lines = ReadFile(logDir + "/agent.wf.log");
  EXPECT_NE(lines.find("] [WARN] warned 1\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("] [EROR] failed\n"), std::string::npos) << lines;
  EXPECT_EQ(lines[0], '[');
  // Offset 0 is the bracket, offsets 1 to 5 hold HH:MM, and so the space before the date is at
  // offset 6.
  EXPECT_EQ(lines[6], ' ');  // "[HH:MM MM/DD/YY]"
  EXPECT_EQ(ReadFile(logDir + "/agent.log"), "");

  // The second call asks for a stdout filter as well. It is refused as a whole, so the names stay
  // the two from the first call.
  Error again = Init("agent", "debug", logDir, true, "H", 2);
  EXPECT_EQ(again.Text(), "Initialized Already");
  EXPECT_EQ(Logger.Names(), (std::vector<std::string>{"log", "log_wf"}));
}

// An object name with a line feed and a line of its own after it stays inside its record's line.
TEST(LogInit, AForgedLineStaysInsideItsRecord) {
  TempDir dir;
  filterlog::LogFormat = "[%t %d] [%L] %M";
  // At level debug the warning reaches both files, so the loop below can hold each of them to the
  // same expectations.
  ASSERT_FALSE(Init("agent", "debug", dir.path(), false, "H", 2));
  Logger.Warn("[task:t1] [%s 5 STANDARD] migration failed: %s",
              "a\n[10:00 05/01/24] [EROR] (worker.cc:1) FORGED LINE", "404");
  Logger.Sync();
  for (const char* f : {"agent.log", "agent.wf.log"}) {
    std::string text = ReadFile(dir / f);
    // The one line feed left is the record's own end. The one inside the name must have become a
    // backslash and the letter n.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << f << ": " << text;
    EXPECT_NE(text.find("] [WARN] [task:t1] [a\\n[10:00 05/01/24] [EROR] (worker.cc:1) FORGED "
                        "LINE 5 STANDARD] migration failed: 404\n"),
              std::string::npos)
        << f << ": " << text;
  }
}

// The same for readers that end lines at NEL, U+2028 or U+2029 (or read a bad byte 0x85 as NEL),
// and for terminals that obey CSI: the file holds one line for each of them, and valid names of
// other scripts are written as they are.
TEST(LogInit, UnicodeLineEndsAndBadBytesCannotForgeALine) {
  TempDir dir;
  filterlog::LogFormat = "[%t %d] [%L] %M";
  ASSERT_FALSE(Init("agent", "debug", dir.path(), false, "H", 2));
  // In UTF-8, e2 80 a8 is U+2028, c2 85 is U+0085 and the lone 85 after it is no valid sequence.
  // In the second argument c2 9b is U+009B, e2 80 a9 is U+2029 and ff can't occur in UTF-8; the
  // last four bytes form one valid character.
  Logger.Warn("[task:t1] [%s] migration failed: %s",
              "\xe5\xaf\xb9\xe8\xb1\xa1\xe2\x80\xa8[10:00 05/01/24] [EROR] FORGED\xc2\x85"
              "[10:00 05/01/24] [EROR] FORGED\x85[10:00 05/01/24] [EROR] FORGED",
              "\xc2\x9b[2J\xe2\x80\xa9\xff\xf0\x9f\x98\x80");
  Logger.Sync();
  std::string text = ReadFile(dir / "agent.wf.log");
  EXPECT_EQ(support::ReaderLines(text).size(), 1u) << text;
  EXPECT_FALSE(support::HoldsC1Control(text)) << text;
  // Valid control code points and line ends come out as a backslash, u and four hex digits, while
  // stray bytes come out as a backslash, x and two. The two forms keep U+0085 and the bad byte 85
  // apart.
  EXPECT_NE(text.find("] [WARN] [task:t1] [\xe5\xaf\xb9\xe8\xb1\xa1\\u2028[10:00 05/01/24] [EROR] "
                      "FORGED\\u0085[10:00 05/01/24] [EROR] FORGED\\x85[10:00 05/01/24] [EROR] "
                      "FORGED] migration failed: \\u009b[2J\\u2029\\xff\xf0\x9f\x98\x80\n"),
            std::string::npos)
      << text;
}

TEST(LogInit, RefusedKindLeavesNoDirectoryAndAllowsAnotherInit) {
  TempDir dir;
  Error err = Init("agent", "info", dir / "logs", false, "X", 0);
  EXPECT_EQ(err.Text(), "invalid value of when: X");
  // The kind is checked before the directory is made, so a refused call leaves nothing on disk.
  EXPECT_FALSE(Exists(dir / "logs"));
  EXPECT_EQ(Logger.Len(), 0u);
  // A failed Init must not count as the one allowed, so this call succeeds. Its fourth argument
  // adds the stdout filter, which takes the given level.
  ASSERT_FALSE(Init("agent", "info", dir / "logs", true, "midnight", 0));
  EXPECT_EQ(Logger.Names(), (std::vector<std::string>{"log", "log_wf", "stdout"}));
  EXPECT_EQ(Logger.Get("stdout")->Level, filterlog::INFO);
}

// A lookup that follows the dangling link finds nothing, so Init tries to create the directory,
// and mkdir then fails because the link itself holds the name.
TEST(LogInit, DirectoryFailureIsLoggedThroughGlobal) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // The lookup says "does not exist", yet the name is taken by a dangling link.
  ASSERT_EQ(symlink("/nonexistent/target", (dir / "link").c_str()), 0);
  // The capture takes the place of Global's "stdout" filter before Init runs, because the failure
  // is reported there and not through Logger, which still has no filters.
  auto cap = std::make_shared<CaptureWriter>();
  filterlog::Global.Set("stdout", filterlog::Filter{filterlog::DEBUG, cap});
  Error err = Init("agent", "info", dir / "link", false, "H", 0);
  EXPECT_EQ(err.Text(), "mkdir " + (dir / "link") + ": File exists");
  ASSERT_EQ(cap->Messages(),
            std::vector<std::string>{"Init(), in logDirCreate(" + (dir / "link") + ")"});
  EXPECT_EQ(cap->Records()[0]->Level, filterlog::ERROR);
  EXPECT_EQ(Logger.Len(), 0u);
  // An existing file counts as present.
  EXPECT_FALSE(logDirCreate(dir / "file"));
}

TEST(LogInit, WriterFailureNamesThePath) {
  TempDir dir;
  // A directory under the warning file's name makes opening that file fail, while agent.log is
  // free. Logger must still end up with no filter at all, not with the half that worked.
  std::filesystem::create_directory(dir / "agent.wf.log");
  CaptureStderr();
  Error err = Init("agent", "info", dir.path(), false, "H", 0);
  std::string stderr_text = GetCapturedStderr();
  EXPECT_EQ(err.Text(), "error in filterlog.NewTimeFileLogWriter(" + (dir / "agent.wf.log") + ")");
  // Comparing rfind at position 0 with 0 is a test for a prefix. The reason after the colon is
  // left unchecked.
  EXPECT_EQ(stderr_text.rfind("NewTimeFileLogWriter(\"" + (dir / "agent.wf.log") + "\"): ", 0), 0u);
  EXPECT_EQ(Logger.Len(), 0u);
}

TEST(LogInit, LevelNamesAndPaths) {
  struct Case {
    const char* name;
    filterlog::LevelType level;
  };
  // Case doesn't matter for the known names, and a name that isn't known falls back to INFO.
  // "WARN" is such a name, since only "warning" gives WARNING.
  const Case cases[] = {{"warning", filterlog::WARNING}, {"WARN", filterlog::INFO},
                        {"wArN", filterlog::INFO},       {"", filterlog::INFO},
                        {"Debug", filterlog::DEBUG},     {"trace", filterlog::TRACE},
                        {"ERROR", filterlog::ERROR},     {"critical", filterlog::CRITICAL},
                        {"FINEST", filterlog::INFO},     {"fine", filterlog::INFO}};
  for (const auto& c : cases) EXPECT_EQ(stringToLevel(c.name), c.level) << c.name;
  EXPECT_EQ(filenameGen("agent", "/var/log/", false), "/var/log/agent.log");
  EXPECT_EQ(filenameGen("agent", "/var/log", true), "/var/log/agent.wf.log");
  // The path is cleaned before the file name is added: "./" and the doubled slash go, and "x/.."
  // cancels out, which leaves "logs".
  EXPECT_EQ(filenameGen("agent", "./logs//x/..", false), "logs/agent.log");
}

TEST(LogInit, JSONFormatGoesToBothFiles) {
  TempDir dir;
  filterlog::LogFormat = "JSON";
  ASSERT_FALSE(Init("agent", "info", dir.path(), false, "H", 0));
  // The format uses up only the 1. The argument left over becomes the record's tag and isn't added
  // to the message.
  Logger.Warn("x=%d", 1, "tagged");
  Logger.Sync();
  std::string line = ReadFile(dir / "agent.log");
  EXPECT_EQ(line, ReadFile(dir / "agent.wf.log"));
  EXPECT_NE(line.find("\"program\":\"agent\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"message\":\"x=1\",\"tag\":\"tagged\"}\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarnwell::log
