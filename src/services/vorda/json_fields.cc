/*
 * Reads integers and strings from nlohmann JSON values, testing the type before each get so that a
 * wrong type returns false instead of throwing, and writing out only when a value was accepted.
 */
#include "services/vorda/json_fields.h"

#include <nlohmann/json.hpp>

namespace tarnwell::vorda {

bool intValue(const nlohmann::json& v, int64_t& out) {
  // A number written as 5.0 is a float to the parser and is refused.
  if (!v.is_number_integer()) return false;
  // Above the signed range it would come out negative.
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{INT64_MAX}) return false;
  out = v.get<int64_t>();
  return true;
}

bool readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  return intValue(*it, out);
}

bool readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace tarnwell::vorda
