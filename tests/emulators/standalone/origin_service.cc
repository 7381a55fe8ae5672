// A plain HTTP origin as a standalone service ("origin"): the files its scenario section names,
// served with ranges, and scripted answers (statuses, redirects) for the first requests to a path.
#include <nlohmann/json.hpp>

#include "emulators/origin_emulator.h"
#include "services.h"

namespace tarnwell::emulators::standalone {
namespace {

// Appends the entry's "headers" to out. No such key is fine and adds nothing; a value that is not
// a text gives false, with the headers before it already appended, so callers drop the whole entry
// on false.
bool Headers(const nlohmann::json& j, HeaderList* out) {
  auto it = j.find("headers");
  if (it == j.end()) return true;
  if (!it->is_object()) return false;
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) return false;
    out->emplace_back(name, value.get<std::string>());
  }
  return true;
}

class OriginService : public SectionService {
 public:
  OriginService() : SectionService("origin", "origin") {}
  bool Start(int port, std::string* why) override {
    return Started(origin_.Start(port), port, why);
  }
  std::vector<std::pair<std::string, std::string>> Endpoints() const override {
    return {{"origin", origin_.Endpoint()}};
  }
  bool LoadSection(const nlohmann::json& doc, const std::string& data_dir,
                   std::string* why) override {
    for (const auto& f : doc.value("files", nlohmann::json::array())) {
      // An entry that is not an object yields an empty path, so the check below refuses it before
      // the lookups that need an object.
      std::string path = f.is_object() ? Text(f, "path") : "";
      if (path.empty() || path[0] != '/') return Refuse(why, "a file needs a path beginning with /");
      OriginFile file;
      std::string unreadable;
      if (!SeedContent(f, data_dir, &file.body, &unreadable)) return Refuse(why, unreadable);
      // Without a contentType the default of OriginFile stays.
      if (std::string type = Text(f, "contentType"); !type.empty()) file.content_type = type;
      if (!Headers(f, &file.headers)) return Refuse(why, "headers is an object of texts");
      file.chunked = f.value("chunked", false);
      // Files go in one by one, so those before a refused entry are already served when the load
      // fails.
      origin_.Put(path, std::move(file));
    }
    for (const auto& s : doc.value("scripts", nlohmann::json::array())) {
      std::string path = s.is_object() ? Text(s, "path") : "";
      if (path.empty()) return Refuse(why, "a script needs a path");
      std::vector<Reply> replies;
      for (const auto& r : s.value("replies", nlohmann::json::array())) {
        // The order matters: r is const, and indexing a const object with a missing key is
        // undefined, so contains has to come before r["status"].
        if (!r.is_object() || !r.contains("status") || !r["status"].is_number_integer()) {
          return Refuse(why, "a scripted reply needs a status");
        }
        Reply reply;
        reply.status = r["status"].get<int>();
        reply.body = Text(r, "body");
        reply.content_type = "text/plain";
        // A reply scripted without a body, such as {"status": 503}, is marked to go out with none.
        reply.no_error_body = reply.body.empty();
        if (!Headers(r, &reply.headers)) return Refuse(why, "headers is an object of texts");
        replies.push_back(std::move(reply));
      }
      // Called once per script entry, with the replies in the order listed and only after each of
      // them has been checked, so a bad reply leaves this path's script unset.
      origin_.Service().Script(path, std::move(replies));
    }
    return true;
  }
  void Stop() override { origin_.Stop(); }

 private:
  OriginEmulator origin_;
};

}  // namespace

std::unique_ptr<StandaloneService> MakeOriginService() { return std::make_unique<OriginService>(); }

}  // namespace tarnwell::emulators::standalone
