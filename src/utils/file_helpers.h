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

// The random part of a temporary name: 128 bits from the crypto random source, written as this
// many lower-case hexadecimal digits.
inline constexpr size_t kWriteTempRandomDigits = 32;
// The fewest digits (64 bits) a temporary name is made with where names must be short.
inline constexpr size_t kWriteTempMinRandomDigits = 16;
// The shortest name limit that leaves room for a temporary name: "..tarnwell." + the fewest
// digits + ".tmp".
inline constexpr size_t kWriteTempMinNameMax = 15 + kWriteTempMinRandomDigits;
// A name for a temporary file of the FILESYSTEM destination, in the target's own directory: "." +
// the target's name + ".tarnwell." + a fresh random part + ".tmp", the target's name cut (at a
// character boundary) so that the whole stays within nameMax bytes. Where nameMax leaves no room
// for the whole random part, the target's name goes and the random part is shortened to what fits
// ("..tarnwell." + 16 to 31 digits + ".tmp"); below kWriteTempMinNameMax the result is empty: no
// name of this form fits. No two calls give the same name, so no user's file has it by chance and
// no two writers share one; the worker deletes such a file only when it made it itself.
std::string WriteTempName(std::string_view target, size_t nameMax = 255);
// Whether a file name has that form (the random part kWriteTempRandomDigits lower-case
// hexadecimal digits, or kWriteTempMinRandomDigits to one less with no target's name): the only
// names a worker's copy can leave behind when it is killed.
bool IsWriteTempName(std::string_view name);

}  // namespace tarnwell::utils
