// The customer's two services as standalone services: "tavorix" (the object service) and
// "webhdfs" (a WebHDFS name node with its data node). Their scenario sections name what they hold
// at start; nothing is written.
#include <nlohmann/json.hpp>

#include "emulators/tavorix/tavorix_emulators.h"
#include "services.h"

namespace tarnwell::emulators::standalone {
namespace {

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

class TavorixService : public StandaloneService {
 public:
  bool Start(int port, std::string* why) override {
    if (svc_.Start(port)) return true;
    *why = "tavorix: cannot bind 127.0.0.1:" + std::to_string(port);
    return false;
  }
  std::vector<std::pair<std::string, std::string>> Endpoints() const override {
    return {{"tavorix", svc_.Endpoint()}};
  }
  bool Load(const std::string& section_json, const std::string& data_dir,
            std::string* why) override {
    if (section_json == "null") return true;
    auto doc = nlohmann::json::parse(section_json, nullptr, false);
    if (!doc.is_object()) return Refuse(why, "the section is not a JSON object");
    for (const auto& o : doc.value("objects", nlohmann::json::array())) {
      std::string path = o.is_object() ? Text(o, "path") : "";
      if (path.empty() || path[0] != '/') return Refuse(why, "an object needs a path from \"/\"");
      TavorixObjectService::Object obj;
      std::string err;
      if (!SeedContent(o, data_dir, &obj.content, &err)) return Refuse(why, err);
      obj.crc64 = Text(o, "crc64");
      obj.etag = Text(o, "etag");
      obj.last_modified = Text(o, "lastModified");
      svc_.Put(path, std::move(obj));
    }
    return true;
  }
  void Stop() override { svc_.Stop(); }

 private:
  static bool Refuse(std::string* why, const std::string& text) {
    *why = "tavorix scenario: " + text;
    return false;
  }
  TavorixObjectService svc_;
};

class WebHDFSService : public StandaloneService {
 public:
  bool Start(int port, std::string* why) override {
    if (cluster_.Start(port)) return true;
    *why = "webhdfs: cannot bind 127.0.0.1:" + std::to_string(port);
    return false;
  }
  std::vector<std::pair<std::string, std::string>> Endpoints() const override {
    return {{"webhdfs", cluster_.NameNodeEndpoint()},
            {"webhdfs-data", cluster_.DataNodeEndpoint()}};
  }
  bool Load(const std::string& section_json, const std::string& data_dir,
            std::string* why) override {
    if (section_json == "null") return true;
    auto doc = nlohmann::json::parse(section_json, nullptr, false);
    if (!doc.is_object()) return Refuse(why, "the section is not a JSON object");
    for (const auto& f : doc.value("files", nlohmann::json::array())) {
      std::string path = f.is_object() ? Text(f, "path") : "";
      if (path.empty() || path[0] != '/') return Refuse(why, "a file needs a path from \"/\"");
      WebHDFSCluster::File file;
      std::string err;
      if (!SeedContent(f, data_dir, &file.content, &err)) return Refuse(why, err);
      if (auto it = f.find("modificationTime"); it != f.end()) {
        if (!it->is_number_integer()) return Refuse(why, "modificationTime is milliseconds");
        file.modification_time = it->get<int64_t>();
      }
      cluster_.Put(path, std::move(file));
    }
    return true;
  }
  void Stop() override { cluster_.Stop(); }

 private:
  static bool Refuse(std::string* why, const std::string& text) {
    *why = "webhdfs scenario: " + text;
    return false;
  }
  WebHDFSCluster cluster_;
};

}  // namespace

std::unique_ptr<StandaloneService> MakeTavorixService() {
  return std::make_unique<TavorixService>();
}
std::unique_ptr<StandaloneService> MakeWebHDFSService() {
  return std::make_unique<WebHDFSService>();
}

}  // namespace tarnwell::emulators::standalone
