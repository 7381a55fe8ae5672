// The stop signals (SIGINT, SIGQUIT, SIGTERM). They are blocked on every thread from before main,
// so no thread is ever interrupted by one, and one thread of their own takes them with sigwait
// from the start of the run: a stop is then seen during start-up as well as after it. The first
// signal cancels the watcher's context; later ones are taken and dropped.
// A StopWatcher is never destroyed (its thread runs until the process ends); every method may be
// called from any thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>

#include "base/context.h"

namespace tarnwell::agent_main {

// SIGINT, SIGQUIT and SIGTERM.
sigset_t StopSignalSet();

// Blocks the stop signals on the calling thread, so on every thread started from it later, and
// ignores SIGPIPE (a peer that closes its connection must not end the process). The program
// calls it before any other thread exists.
void BlockStopSignals();

// "SIGINT", "SIGQUIT", "SIGTERM", or "signal N".
std::string SignalName(int sig);

// The watcher thread's name, as /proc and debuggers show it.
inline constexpr char kStopWatcherName[] = "stop-signals";

class StopWatcher {
 public:
  // Starts the thread that waits for the signals of `set`; it blocks them on itself, but a
  // signal sent to the process reaches it only when every other thread blocks them too.
  explicit StopWatcher(sigset_t set = StopSignalSet());
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  // Cancelled by the first signal: start-up steps that wait (signing in with retries) take it.
  const Context& Ctx() const { return ctx_; }
  // The first signal's number; 0 while none came.
  int Received() const { return sig_.load(); }
  // Waits for the first signal and returns its number.
  int Wait() const;
  // The watching thread, for tests that send it a signal of its own set.
  pthread_t Thread() const { return thread_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int> sig_{0};
  pthread_t thread_{};
};

// The process's watcher of the stop signals, started by the first call.
StopWatcher& StopSignals();

}  // namespace tarnwell::agent_main
