#include "child_process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarnwell::child_process {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// In the child, between fork and exec: only calls that are safe there (the test may run other
// threads, whose locks a fork copies as they were). Never returns.
[[noreturn]] void execChild(pid_t parent, const ChildOutput& output, char* const argv[],
                            int report_fd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The test may have ended before the request above: then nothing would send the signal.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (output.stdout_fd >= 0 && output.stdout_fd != 1) ::dup2(output.stdout_fd, 1);
  if (output.stderr_fd >= 0 && output.stderr_fd != 2) ::dup2(output.stderr_fd, 2);
    // The test's sockets and files stay with the test (the report pipe closes at exec, too).
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
#endif
  ::execve(argv[0], argv, environ);
  int err = errno;
  ssize_t n = ::write(report_fd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           ChildOutput output) {
  std::vector<std::string> strings = {binary};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The exec's failure comes back on a pipe that a successful exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    start_error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) execChild(parent, output, argv.data(), report[1]);
  ::close(report[1]);
  if (pid < 0) {
    start_error_ = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    return;
  }
  // Also here, so that a kill of the group cannot come before the child made it (an error once
  // the child has run exec is expected).
  ::setpgid(pid, pid);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    start_error_ = "exec " + binary + ": " + std::strerror(err);
    return;
  }
  pid_ = pid;
  pidfd_ = openPidfd(pid);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // were it not its group's leader yet
    ::waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

void ChildProcess::reap() {
  // Still a zombie, the child holds its group's id: what it left running there goes too.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return -1;
  if (ended_) return status_;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + bound;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: seen, not reaped, so that the group's id stays the child's until reap().
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      reap();
      return status_;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return -1;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

}  // namespace tarnwell::child_process
