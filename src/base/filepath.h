// Path helpers: the lexical ones (clean form, joining, directory and last element, as Go's
// path/filepath has them) and two that ask the file system (the absolute form, a directory with
// its parents). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error_value.h"

namespace tarnwell::filepath {

// The shortest equivalent form: no repeated or trailing "/", no "." elements, ".." resolved
// where it can be; "." for the empty path.
std::string Clean(std::string_view path);
// dir and name joined by one "/", cleaned; an empty side is left out.
std::string Join(std::string_view dir, std::string_view name);
// All but the last element, cleaned ("." when there is no "/").
std::string Dir(std::string_view path);
// The last element, trailing "/" left out: "." for the empty path, "/" for the root.
std::string_view Base(std::string_view path);

// The absolute, cleaned form (relative paths are taken from the working directory).
Result<std::string> Abs(std::string_view path);
// Creates a directory with every missing parent (mode before the umask); an existing directory is
// success. A failure is an io::PathError naming the path.
Error MkdirAll(const std::string& path, unsigned mode);

}  // namespace tarnwell::filepath
