// The services the standalone emulator can run, behind one small interface, and the registry
// that lists them. Adding a service: implement StandaloneService (SectionService when its section
// is a JSON object) in a file of its own and add one line to the registry (registry.cc).
// Everything here runs on the program's main thread, except what the services' own servers do.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell::emulators {
class ObjectStoreEmulator;
}

namespace tarnwell::emulators::standalone {

class StandaloneService {
 public:
  virtual ~StandaloneService() = default;
  // Binds 127.0.0.1 and starts serving; port 0: ephemeral. False with the reason in why.
  virtual bool Start(int port, std::string* why) = 0;
  // The addresses it serves, by name ("control", "control-files"): "127.0.0.1:<port>".
  virtual std::vector<std::pair<std::string, std::string>> Endpoints() const = 0;
  // Loads the service's section of the scenario (JSON text; "null" when the scenario has
  // none); relative file names are taken under data_dir, where the service may also write.
  virtual bool Load(const std::string& section_json, const std::string& data_dir,
                    std::string* why) = 0;
  virtual void Stop() = 0;
};

// What the services with a JSON-object section share: Load parses the section ("null": nothing to
// load) and hands the object to LoadSection, and the texts of their failures: "<what>: cannot
// bind 127.0.0.1:<port>" for a start, "<section> scenario: <text>" for a refused scenario.
class SectionService : public StandaloneService {
 public:
  SectionService(std::string what, std::string section)
      : what_(std::move(what)), section_(std::move(section)) {}
  bool Load(const std::string& section_json, const std::string& data_dir,
            std::string* why) override;

 protected:
  virtual bool LoadSection(const nlohmann::json& doc, const std::string& data_dir,
                           std::string* why) = 0;
  // started, or false with the start's text in why.
  bool Started(bool started, int port, std::string* why) const;
  bool Refuse(std::string* why, const std::string& text) const;

 private:
  const std::string what_;
  const std::string section_;
};

// The text under key of a JSON object; "" when it is missing or not a text.
std::string Text(const nlohmann::json& j, const char* key);

struct ServiceEntry {
  std::string name;       // the scenario's section
  std::string port_flag;  // "--<port_flag>=N" chooses its port
  std::function<std::unique_ptr<StandaloneService>()> make;
};

// Every service of the program, in start order.
const std::vector<ServiceEntry>& Registry();

// The control server with its slice-file server.
std::unique_ptr<StandaloneService> MakeControlService();
// The object store ("ruk").
std::unique_ptr<StandaloneService> MakeObjectStoreService();
// A plain HTTP origin ("origin"): files served with ranges, scripted statuses.
std::unique_ptr<StandaloneService> MakeOriginService();
// The file-storage platform ("vorda"): file API and TLS upload host.
std::unique_ptr<StandaloneService> MakeVordaService();
// The customer's object service ("tavorix") and its WebHDFS cluster ("webhdfs").
std::unique_ptr<StandaloneService> MakeTavorixService();
std::unique_ptr<StandaloneService> MakeWebHDFSService();
// The object store this program runs once it has started, else null (the control server reads
// uploaded listings from it).
ObjectStoreEmulator* RunningObjectStore();

// The bytes a seeded entry of a section names: its "file" (read under data_dir when relative),
// else its "content" text. False with the reason in why when the file cannot be read.
bool SeedContent(const nlohmann::json& entry, const std::string& data_dir, std::string* content,
                 std::string* why);

// The scenario's "dataset" section, applied once the services run and before their sections are
// loaded: seeds the generated objects into the running object store, sets the slices of the
// control tasks it names (in `scenario`) and writes <data_dir>/dataset.json. True when there is
// no such section.
bool ApplyDataSetSection(nlohmann::json& scenario, const std::string& data_dir, std::string* why);

}  // namespace tarnwell::emulators::standalone
