/*
 * Resolves a seeded entry to bytes, where a non-empty "file" wins over "content" and an entry with
 * neither gives empty content.
 */
#include <fstream>
#include <sstream>

#include "services.h"

namespace tarnwell::emulators::standalone {

bool SeedContent(const nlohmann::json& entry, const std::string& data_dir, std::string* content,
                 std::string* why) {
  auto text = [&](const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string file = text("file");
  if (file.empty()) {
    *content = text("content");
    return true;
  }
  // With data_dir "/d", "a/b" becomes "/d/a/b" and "/a/b" stays; without data_dir a relative name
  // is left as it is.
  std::string path = file[0] == '/' || data_dir.empty() ? file : data_dir + "/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *content = ss.str();
  return true;
}

}  // namespace tarnwell::emulators::standalone
