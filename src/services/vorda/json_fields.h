// Typed reads of one key of a JSON object, shared by the package's reply decoders: a missing or
// null key leaves the field as it is and counts as read; a value of another JSON type does not.
// Internal to services/vorda. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tarnwell::vorda {

// An integer within the 64-bit signed range.
bool readInt(const nlohmann::json& obj, const char* key, int64_t& out);
// The same for a value itself (an item of a list); false also for null.
bool intValue(const nlohmann::json& v, int64_t& out);
bool readText(const nlohmann::json& obj, const char* key, std::string& out);

}  // namespace tarnwell::vorda
