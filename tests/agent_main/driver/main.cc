// The agent program's entry with the seams the program tests need, as a program of its own so
// that the shipped binary carries none of them. Leading options, then the program's own flags:
//   --test-reload-ms=N      the reload's first pause and its interval unit are N ms
//   --test-block-startup    the agent role's start-up prints "start-up waits" and then waits
//                           until a stop signal cancels it
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "agent_main/entry.h"
#include "agent_main/stop_signals.h"
#include "base/strings.h"

__attribute__((constructor(101))) static void blockStopSignalsFirst() {
  tarnwell::agent_main::BlockStopSignals();
}

int main(int argc, char** argv) {
  using namespace tarnwell;
  agent_main::EntryOptions options;
  std::vector<char*> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--test-reload-ms=")) {
      auto [ms, err] = strings::ParseInt(a.substr(17));
      if (err || ms <= 0) {
        std::fprintf(stderr, "bad %s\n", argv[i]);
        return 2;
      }
      options.reload.first_pause = std::chrono::milliseconds(ms);
      options.reload.interval_unit = std::chrono::milliseconds(ms);
    } else if (a == "--test-block-startup") {
      options.agent_startup_step = [](const Context& ctx) -> Error {
        std::fputs("start-up waits\n", stdout);
        std::fflush(stdout);
        ctx.Wait();
        return ctx.Err();
      };
    } else {
      args.push_back(argv[i]);
    }
  }
  args.push_back(nullptr);
  int status = agent_main::Run(static_cast<int>(args.size()) - 1, args.data(), options);
  std::fflush(nullptr);
  std::_Exit(status);
}
