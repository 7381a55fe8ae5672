// Small helpers of local files: existence, removal, and the random text that keeps generated
// local file names apart. All are safe from any thread.
#pragma once

#include <string>

#include "base/error_value.h"

namespace tarnwell::utils {

// True when the path's status can be read (a directory counts).
bool FileExists(const std::string& path);
// Removes the path when it exists (a file or an empty directory); a missing path is no error.
Error DeleteLocalFile(const std::string& path);

// n (at least 1) characters, each drawn uniformly from the first 61 of
// "1234567890abcdefghijklmnopqistuvwxyzABCDEFGHIJKLMNOPQISTUVWXYZ", from one generator seeded
// once from the system's entropy source.
std::string GenRandomString(int n);

}  // namespace tarnwell::utils
