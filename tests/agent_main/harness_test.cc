// The program tests' harness itself: a run dies with the test that started it (also when the
// test is killed) and takes what it started along; text waits read a file on from where the last
// read ended.
#include "harness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace tarnwell::agent_main_test;

// Whether the process (not a child of this one) ends within the bound; it is killed otherwise.
bool endsWithin(pid_t pid, std::chrono::seconds bound) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // gone already
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(bound.count() * 1000)) == 1;
  if (!ended) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
  return ended;
}

// A number on the first line of the file, once it is there.
pid_t pidIn(const std::string& path) {
  FileText text(path);
  if (!text.WaitFor("\n")) return -1;
  return static_cast<pid_t>(std::stol(text.Text()));
}

// A test binary that ctest kills (SIGKILL, no destructor runs) takes its runs with it. Here the
// "test" is a process forked from this one, which starts a run and is then killed.
TEST(ProgramHarness, RunDiesWithTheTestThatStartedIt) {
  TempDir dir;
  int where[2];
  ASSERT_EQ(::pipe(where), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    Program run(dir.path(), {"-c", "echo $$; exec sleep 300"}, "/bin/sh");
    const std::string path = run.OutPath() + "\n";
    if (::write(where[1], path.data(), path.size()) < 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(where[1]);
  std::string path;
  char c;
  while (::read(where[0], &c, 1) == 1 && c != '\n') path += c;
  ::close(where[0]);
  const pid_t run = path.empty() ? -1 : pidIn(path);
  ::kill(test, SIGKILL);
  ASSERT_EQ(::waitpid(test, nullptr, 0), test);
  ASSERT_GT(run, 0);
  EXPECT_TRUE(endsWithin(run, std::chrono::seconds(10)));
}

// The run's own children are in its process group: the destructor kills them too.
TEST(ProgramHarness, DestructorKillsWhatTheRunStarted) {
  TempDir dir;
  pid_t grandchild;
  {
    Program run(dir.path(), {"-c", "sleep 300 & echo $!; wait"}, "/bin/sh");
    grandchild = pidIn(run.OutPath());
    ASSERT_GT(grandchild, 0);
  }
  EXPECT_TRUE(endsWithin(grandchild, std::chrono::seconds(10)));
  // A run that ended by itself leaves nothing behind either.
  pid_t left;
  {
    Program run(dir.path(), {"-c", "sleep 300 & echo $!"}, "/bin/sh");
    EXPECT_EQ(run.Wait(), 0);
    left = pidIn(run.OutPath());
    ASSERT_GT(left, 0);
  }
  EXPECT_TRUE(endsWithin(left, std::chrono::seconds(10)));
}

TEST(ProgramHarness, WaitsGiveTheStatusOrTimeOut) {
  TempDir dir;
  Program exits(dir.path(), {"-c", "exit 7"}, "/bin/sh");
  EXPECT_EQ(exits.Wait(), 7);
  EXPECT_EQ(exits.Wait(), 7);  // reaped once, the same again
  Program sleeps(dir.path(), {"-c", "exec sleep 300"}, "/bin/sh");
  EXPECT_EQ(sleeps.Wait(std::chrono::seconds(0)), -1);
  sleeps.Signal(SIGTERM);
  EXPECT_EQ(sleeps.Wait(), 128 + SIGTERM);
  tarnwell::child_process::ChildProcess absent(dir / "no-such-program", {});
  EXPECT_FALSE(absent.Started());
  EXPECT_NE(absent.StartError().find("No such file or directory"), std::string::npos)
      << absent.StartError();
}

// Each byte of the file is read once, however many waits poll it; a text split between two
// reads is found, and so is one written before the wait began.
TEST(ProgramHarness, TextWaitsReadOnFromTheLastOffset) {
  TempDir dir;
  const std::string path = dir / "log";
  auto append = [&](const std::string& text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  };
  FileText log(path);
  EXPECT_FALSE(log.WaitFor("alpha", std::chrono::milliseconds(0)));  // no file yet
  append("alpha be");
  EXPECT_TRUE(log.WaitFor("alpha"));
  append("ta gamma\n");
  EXPECT_TRUE(log.WaitFor("beta"));
  EXPECT_TRUE(log.WaitFor("alpha"));
  EXPECT_FALSE(log.WaitFor("delta", std::chrono::milliseconds(30)));
  EXPECT_EQ(log.BytesRead(), 17u);
  EXPECT_EQ(log.Text(), "alpha beta gamma\n");
  // Replaced (a rotation): the new file is read from its start.
  fs::rename(path, path + ".1");
  append("delta\n");
  EXPECT_TRUE(log.WaitFor("delta"));
  EXPECT_EQ(log.BytesRead(), 23u);
}

}  // namespace
