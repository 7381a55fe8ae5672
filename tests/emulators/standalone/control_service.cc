// The control server as a standalone service: its scenario section is a control-server scenario
// document, and every call it answers is appended to <data dir>/control-calls.jsonl.
#include "emulators/control_emulator.h"
#include "emulators/object_store/object_store_emulator.h"
#include "services.h"

namespace tarnwell::emulators::standalone {
namespace {

class ControlService : public StandaloneService {
 public:
  bool Start(int port, std::string* why) override {
    if (emu_.Start(port)) return true;
    *why = "control server: cannot bind 127.0.0.1:" + std::to_string(port);
    return false;
  }
  std::vector<std::pair<std::string, std::string>> Endpoints() const override {
    return {{"control", emu_.Endpoint()}, {"control-files", emu_.FilesEndpoint()}};
  }
  // The call log and listing fetcher are set before the scenario is looked at, so they are in
  // place even when the section is "null" or fails to load.
  bool Load(const std::string& section_json, const std::string& data_dir,
            std::string* why) override {
    if (!data_dir.empty()) emu_.SetCallLog(data_dir + "/control-calls.jsonl");
    // The store has to be running before this call; on null no fetcher is installed here. The
    // lambda keeps a bare pointer without owning it, so the store must outlive every fetch.
    if (ObjectStoreEmulator* store = RunningObjectStore()) {
      emu_.SetListingFetcher(
          [store](const std::string& bucket, const std::string& object, std::string* out) {
            auto content = store->Content(bucket, object);
            // A failed lookup leaves *out untouched.
            if (!content) return false;
            *out = std::move(*content);
            return true;
          });
    }
    // Only the exact text "null" skips loading and counts as success.
    if (section_json == "null") return true;
    // On failure the loader's own reason is kept behind the prefix: "x" becomes "control scenario:
    // x".
    if (emu_.LoadScenario(section_json, data_dir, why)) return true;
    *why = "control scenario: " + *why;
    return false;
  }
  void Stop() override { emu_.Stop(); }

 private:
  ControlEmulator emu_;
};

}  // namespace

std::unique_ptr<StandaloneService> MakeControlService() {
  return std::make_unique<ControlService>();
}

}  // namespace tarnwell::emulators::standalone
