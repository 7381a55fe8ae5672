// The object store as a standalone service ("ruk"): its scenario section names the credentials it
// accepts and the objects it holds at start; objects live in a temporary directory that goes
// when the program ends.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emulators/object_store/object_store_emulator.h"
#include "services.h"

namespace tarnwell::emulators::standalone {
namespace {

ObjectStoreEmulator* gRunning = nullptr;  // set and read on the main thread only

// A migration keeps a connection per transfer in flight (and idle ones in its pool): serve that
// many at once, or requests wait for idle connections to time out.
ObjectStoreEmulator::Options serviceOptions() {
  ObjectStoreEmulator::Options o;
  o.service.threads = 256;
  return o;
}

class ObjectStoreService : public SectionService {
 public:
  ObjectStoreService() : SectionService("object store", "ruk"), store_(serviceOptions()) {}
  bool Start(int port, std::string* why) override {
    if (!Started(store_.Start(port), port, why)) return false;
    gRunning = &store_;
    return true;
  }
  std::vector<std::pair<std::string, std::string>> Endpoints() const override {
    return {{"ruk", store_.Endpoint()}};
  }
  bool LoadSection(const nlohmann::json& doc, const std::string& data_dir,
                   std::string* why) override {
    if (auto it = doc.find("checkSignatures"); it != doc.end()) {
      if (!it->is_boolean()) return Refuse(why, "checkSignatures is true or false");
      store_.Service().SetVerifyAuth(it->get<bool>());
    }
    for (const auto& a : doc.value("accounts", nlohmann::json::array())) {
      if (!a.is_object() || Text(a, "accessKey").empty() || Text(a, "secretKey").empty()) {
        return Refuse(why, "an account needs accessKey and secretKey");
      }
      store_.Service().AddCredential(Text(a, "accessKey"), Text(a, "secretKey"),
                                     Text(a, "sessionToken"));
    }
    for (const auto& o : doc.value("objects", nlohmann::json::array())) {
      if (!o.is_object() || Text(o, "bucket").empty() || Text(o, "key").empty()) {
        return Refuse(why, "an object needs bucket and key");
      }
      std::string content, unreadable;
      if (!SeedContent(o, data_dir, &content, &unreadable)) return Refuse(why, unreadable);
      std::string type = Text(o, "contentType");
      if (!store_.Seed(Text(o, "bucket"), Text(o, "key"), content,
                       type.empty() ? "application/octet-stream" : type)) {
        return Refuse(why, "cannot store " + Text(o, "key"));
      }
    }
    return true;
  }
  void Stop() override {
    if (gRunning == &store_) gRunning = nullptr;
    store_.Stop();
  }

 private:
  ObjectStoreEmulator store_;
};

}  // namespace

std::unique_ptr<StandaloneService> MakeObjectStoreService() {
  return std::make_unique<ObjectStoreService>();
}

ObjectStoreEmulator* RunningObjectStore() { return gRunning; }

}  // namespace tarnwell::emulators::standalone
