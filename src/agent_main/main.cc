// The agent program. Everything it does lives in the agent_main library (entry.h).
#include <cstdio>
#include <cstdlib>

#include "agent_main/entry.h"
#include "agent_main/stop_signals.h"

// The stop signals are blocked before any thread exists, so that every thread inherits the mask
// and only the watcher takes them. Static initialisers of linked libraries may start threads
// before main, so this runs ahead of all ordinary initialisers.
__attribute__((constructor(101))) static void blockStopSignalsFirst() {
  tarnwell::agent_main::BlockStopSignals();
}

int main(int argc, char** argv) {
  int status = tarnwell::agent_main::Run(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
