/*
 * Turns a scenario section's text into a JSON object for the derived service, and words its
 * failures with the service's own names.
 */
#include <nlohmann/json.hpp>

#include "services.h"

namespace tarnwell::emulators::standalone {

bool SectionService::Load(const std::string& section_json, const std::string& data_dir,
                          std::string* why) {
  if (section_json == "null") return true;
  auto doc = nlohmann::json::parse(section_json, nullptr, false);
  // Parsing runs without exceptions: malformed text gives a discarded value, which is no object
  // either, so this one check covers both.
  if (!doc.is_object()) return Refuse(why, "the section is not a JSON object");
  return LoadSection(doc, data_dir, why);
}

bool SectionService::Started(bool started, int port, std::string* why) const {
  if (!started) *why = what_ + ": cannot bind 127.0.0.1:" + std::to_string(port);
  return started;
}

bool SectionService::Refuse(std::string* why, const std::string& text) const {
  *why = section_ + " scenario: " + text;
  return false;
}

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace tarnwell::emulators::standalone
