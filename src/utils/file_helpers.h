// Small helpers of local files: existence, removal, the random text that keeps generated local
// file names apart, and the names of the temporary files the FILESYSTEM destination writes (the
// worker makes them, the agent's local listing leaves them out). All are safe from any thread.
#pragma once

#include <string>
#include <string_view>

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

// The longest part of a target's name that its temporary names carry, so that they stay within a
// file name's 255 bytes.
inline constexpr size_t kWriteTempBaseMax = 200;
// The temporary file that the FILESYSTEM destination writes a target into, in the target's own
// directory, before it renames it over the target: "." + the target's name (its first
// kWriteTempBaseMax bytes) + ".tarnwell." + slot (decimal) + ".tmp".
std::string WriteTempName(std::string_view target, int slot);
// Whether a file name has that form, or the form that earlier versions used ("." name "." log id
// "." 16 hexadecimal digits ".tmp"), whose files a killed worker may still have left behind.
bool IsWriteTempName(std::string_view name);

}  // namespace tarnwell::utils
