// The customer's two services as standalone services: "tavorix" (the object service) and
// "webhdfs" (a WebHDFS name node with its data node). Their scenario sections name what they hold
// at start; nothing is written.
#include <nlohmann/json.hpp>

#include "emulators/tavorix/tavorix_emulators.h"
#include "services.h"

namespace tarnwell::emulators::standalone {
namespace {

// Adapts the object service to the scenario: LoadSection turns each entry of "objects" into an
// Object stored under its path. The server already runs by then, and the service guards its map
// with a lock, so storing while it serves is allowed.
class TavorixService : public SectionService {
 public:
  TavorixService() : SectionService("tavorix", "tavorix") {}
  bool Start(int port, std::string* why) override { return Started(svc_.Start(port), port, why); }
  std::vector<std::pair<std::string, std::string>> Endpoints() const override {
    return {{"tavorix", svc_.Endpoint()}};
  }
  bool LoadSection(const nlohmann::json& doc, const std::string& data_dir,
                   std::string* why) override {
    for (const auto& o : doc.value("objects", nlohmann::json::array())) {
      std::string path = o.is_object() ? Text(o, "path") : "";
      // The service looks up the request's path as it stands, so a stored path without the leading
      // "/" would not be found. Entries that are not objects fail here as well.
      if (path.empty() || path[0] != '/') return Refuse(why, "an object needs a path from \"/\"");
      TavorixObjectService::Object obj;
      std::string err;
      if (!SeedContent(o, data_dir, &obj.content, &err)) return Refuse(why, err);
      // A missing text becomes "", and the service then leaves out that response header. The etag
      // and lastModified texts also feed its precondition checks.
      obj.crc64 = Text(o, "crc64");
      obj.etag = Text(o, "etag");
      obj.last_modified = Text(o, "lastModified");
      svc_.Put(path, std::move(obj));
    }
    return true;
  }
  void Stop() override { svc_.Stop(); }

 private:
  TavorixObjectService svc_;
};

class WebHDFSService : public SectionService {
 public:
  WebHDFSService() : SectionService("webhdfs", "webhdfs") {}
  bool Start(int port, std::string* why) override {
    return Started(cluster_.Start(port), port, why);
  }
  std::vector<std::pair<std::string, std::string>> Endpoints() const override {
    // Both addresses can be named in the scenario, as "${webhdfs}" and "${webhdfs-data}". Only the
    // name node takes the chosen port; the data node's is ephemeral.
    return {{"webhdfs", cluster_.NameNodeEndpoint()},
            {"webhdfs-data", cluster_.DataNodeEndpoint()}};
  }
  bool LoadSection(const nlohmann::json& doc, const std::string& data_dir,
                   std::string* why) override {
    for (const auto& f : doc.value("files", nlohmann::json::array())) {
      std::string path = f.is_object() ? Text(f, "path") : "";
      // The path is the one inside the file system, without the REST prefix: "/a/b" is requested
      // as "/webhdfs/v1/a/b".
      if (path.empty() || path[0] != '/') return Refuse(why, "a file needs a path from \"/\"");
      WebHDFSCluster::File file;
      std::string err;
      if (!SeedContent(f, data_dir, &file.content, &err)) return Refuse(why, err);
      if (auto it = f.find("modificationTime"); it != f.end()) {
        // A fraction or a quoted number is refused rather than rounded or parsed. When the key is
        // absent, the default of File stays.
        if (!it->is_number_integer()) return Refuse(why, "modificationTime is milliseconds");
        file.modification_time = it->get<int64_t>();
      }
      cluster_.Put(path, std::move(file));
    }
    return true;
  }
  void Stop() override { cluster_.Stop(); }

 private:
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
