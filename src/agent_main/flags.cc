/*
 * Turns the command line into a Flags record and builds the help, version and path strings that go
 * with it. ParseFlags walks the arguments once, left to right, and returns at the first error with
 * a default record; a repeated flag keeps its last value. The functions share no state.
 */
#include "agent_main/flags.h"

#include <string_view>

#include "agent/conf/build_settings.h"
#include "base/errors.h"

namespace tarnwell::agent_main {

Result<Flags> ParseFlags(int argc, const char* const* argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      if (i + 1 < argc) return {{}, errors::Errorf("unexpected argument %q", argv[i + 1])};
      break;
    }
    // A lone "-" is rejected here too, so arg[1] exists below.
    if (arg.size() < 2 || arg[0] != '-') {
      return {{}, errors::Errorf("unexpected argument %q", arg)};
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits: "-c=a=b" gives the name "c" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "v") {
      bool on = true;
      if (has_value) {
        if (value == "true" || value == "1") {
          on = true;
        } else if (value == "false" || value == "0") {
          on = false;
        } else {
          return {{}, errors::Errorf("invalid boolean value %q for -%s", value, name)};
        }
      }
      (name == "h" ? f.help : f.version) = on;
    } else if (name == "c") {
      if (!has_value) {
        if (i + 1 >= argc) return {{}, errors::New("flag needs an argument: -c")};
        // The next argument is taken whatever it looks like: "-c -h" sets conf_dir to "-h" and
        // shows no help.
        value = argv[++i];
      }
      f.conf_dir = std::string(value);
    } else {
      return {{}, errors::Errorf("flag provided but not defined: -%s", name)};
    }
  }
  return {f, {}};
}

std::string FlagHelp(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -c string\n"
         "        root path of config file (default \"../conf\")\n"
         "  -h    to show help\n"
         "  -v    to show version of agent\n";
}

std::string VersionLine() {
  return std::string("tarnwell agent ") + agent::kVersion + " from " + agent::kProductWebAddress +
         "\n";
}

std::string ConfPath(const std::string& conf_dir) {
  // Without this case an empty directory would give "/agent.conf", in the root.
  if (conf_dir.empty()) return "agent.conf";
  if (conf_dir.back() == '/') return conf_dir + "agent.conf";
  return conf_dir + "/agent.conf";
}

}  // namespace tarnwell::agent_main
