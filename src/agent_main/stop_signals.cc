#include "agent_main/stop_signals.h"

#include <thread>

#include "base/strfmt.h"

namespace tarnwell::agent_main {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockStopSignals() {
  sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return strfmt::Sprintf("signal %d", sig);
  }
}

StopWatcher::StopWatcher(sigset_t set) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  // The thread starts with the set blocked (it inherits the mask), so a signal sent to it at
  // once waits for its sigwait instead of taking the default action.
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread watcher([this, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      int none = 0;
      if (sig_.compare_exchange_strong(none, sig)) cancel_();
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  thread_ = watcher.native_handle();
  pthread_setname_np(thread_, kStopWatcherName);
  watcher.detach();
}

int StopWatcher::Wait() const {
  ctx_.Wait();
  return sig_.load();
}

StopWatcher& StopSignals() {
  static StopWatcher& w = *new StopWatcher();  // never destroyed: its thread outlives main
  return w;
}

}  // namespace tarnwell::agent_main
