// A program that a test runs as a child process, made to die with the test. The child asks the
// kernel for SIGKILL when the thread that started it ends, so a test binary that is killed (a
// ctest time-out) takes its children along; it runs in a process group of its own, and that
// whole group (whatever the child started in turn) is killed when the child is reaped or the
// object is destroyed.
//
// Threads: an object is used by one thread at a time. Start it on a thread that outlives the
// child (the test's own): the kernel ties the death signal to the starting thread, not to its
// process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnwell::child_process {

// Where the child's standard output and error go: descriptors of the test, duplicated onto 1 and
// 2 in the child (the test keeps and closes its own); -1 leaves the test's own. Every other
// descriptor of the test is closed in the child at exec.
struct ChildOutput {
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class ChildProcess {
 public:
  // Starts `binary` (a path) with the arguments after the program name. Started() tells whether
  // it ran; StartError() why not (the fork or the exec failed).
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               ChildOutput output = {});
  // SIGKILL to the child's group unless it was reaped already, then reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  const std::string& StartError() const { return start_error_; }
  pid_t Pid() const { return pid_; }
  // Sends sig to the child alone (not its group), while it was not reaped.
  void Signal(int sig);
  // Waits at most bound for the child to end and reaps it (its group is killed then): its exit
  // status, 128 + the signal that ended it, or -1 when it is still running. Once reaped, the
  // same status again.
  int Wait(std::chrono::milliseconds bound);
  bool Ended() const { return ended_; }

 private:
  void reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child has ended; -1 where the kernel has none
  bool ended_ = false;
  int status_ = -1;
  std::string start_error_;
};

}  // namespace tarnwell::child_process
