// Splitters of object-list lines into their fields, one for each of the three line formats. Pure
// functions of their argument; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error_value.h"

namespace tarnwell::utils {

// Default format: trimmed; "line is null" when empty; split at every single space when the line
// holds one, else at every comma; "line has insufficient number of elements" below 3 fields.
Result<std::vector<std::string>> SplitDefaultObjectList(std::string_view line);
// TAVORIX format: trimmed, split at commas, at least 7 fields.
Result<std::vector<std::string>> SplitTAVORIXObjectList(std::string_view line);
// TAVORIXHDFS format: trimmed, split at commas, at least 5 fields.
Result<std::vector<std::string>> SplitTAVORIXHDFSObjectList(std::string_view line);

}  // namespace tarnwell::utils
