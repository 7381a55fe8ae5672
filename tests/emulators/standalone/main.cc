// The emulators as one program, for the end-to-end test and the demo, which run it as a process
// of its own:
//
//   emulator [--port=N] [--data-dir=DIR] [--scenario=FILE]
//
// It starts every service of the registry on 127.0.0.1 (the control server on --port, 0 or absent
// for an ephemeral one; other services by their own port flags), loads the scenario, then prints
// one line "<name> 127.0.0.1:<port>" per address and a last line "ready", and serves until SIGINT
// or SIGTERM. In the scenario, "${<name>}" stands for that address (so a task can name the object
// store's endpoint before its port is known). A fault in the flags or the scenario prints one line
// on standard error and ends with status 2.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "services.h"

namespace standalone = tarnwell::emulators::standalone;

namespace {

int usage(const std::string& why) {
  if (!why.empty()) std::cerr << "emulator: " << why << "\n";
  std::cerr << "usage: emulator [--port=N] [--data-dir=DIR] [--scenario=FILE]";
  for (const auto& s : standalone::Registry()) {
    if (s.port_flag != "port") std::cerr << " [--" << s.port_flag << "=N]";
  }
  std::cerr << "\n";
  return 2;
}

bool parsePort(const std::string& text, int* port) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage("");
    if (arg.rfind("--", 0) != 0) return usage("unexpected argument " + arg);
    size_t eq = arg.find('=');
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (eq != std::string::npos) {
      flags[name] = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      flags[name] = argv[++i];
    } else {
      return usage("flag --" + name + " needs a value");
    }
  }
  std::string data_dir = flags.count("data-dir") ? flags["data-dir"] : "";
  std::string scenario_file = flags.count("scenario") ? flags["scenario"] : "";
  flags.erase("data-dir");
  flags.erase("scenario");

  std::map<std::string, int> ports;
  for (const auto& s : standalone::Registry()) {
    auto it = flags.find(s.port_flag);
    if (it == flags.end()) continue;
    if (!parsePort(it->second, &ports[s.name])) return usage("bad port " + it->second);
    flags.erase(it);
  }
  if (!flags.empty()) return usage("unknown flag --" + flags.begin()->first);

  std::string scenario = "{}";
  if (!scenario_file.empty()) {
    std::ifstream in(scenario_file, std::ios::binary);
    if (!in) return usage("cannot read scenario " + scenario_file);
    std::ostringstream ss;
    ss << in.rdbuf();
    scenario = ss.str();
  }

  // The servers' threads inherit this mask, so the signals reach sigwait below only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<standalone::StandaloneService>> running;
  std::vector<std::pair<std::string, std::string>> endpoints;
  auto fail = [&](const std::string& why) {
    std::cerr << "emulator: " << why << "\n";
    for (auto& s : running) s->Stop();
    return 2;
  };
  for (const auto& entry : standalone::Registry()) {
    auto service = entry.make();
    std::string why;
    if (!service->Start(ports.count(entry.name) ? ports[entry.name] : 0, &why)) return fail(why);
    for (auto& e : service->Endpoints()) endpoints.push_back(e);
    running.push_back(std::move(service));
  }

  for (const auto& [name, address] : endpoints) {
    scenario = replaceAll(scenario, "${" + name + "}", address);
  }
  auto doc = nlohmann::json::parse(scenario, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the scenario is not a JSON object");
  if (std::string why; !standalone::ApplyDataSetSection(doc, data_dir, &why)) return fail(why);
  const auto& registry = standalone::Registry();
  for (size_t i = 0; i < registry.size(); ++i) {
    auto it = doc.find(registry[i].name);
    std::string section = it == doc.end() ? "null" : it->dump();
    std::string why;
    if (!running[i]->Load(section, data_dir, &why)) return fail(why);
  }

  for (const auto& [name, address] : endpoints) std::cout << name << " " << address << "\n";
  std::cout << "ready" << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  for (auto& s : running) s->Stop();
  return 0;
}
