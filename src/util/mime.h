// The fixed table from a file extension (with its dot, lower case: ".jpg") to a MIME type, from
// which an object gets its content type when the caller names none. The table is built once per
// process, on the first lookup, and only read afterwards: any thread may look up at any time,
// the first lookups included (one thread builds, the others wait for it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwell::util {

struct MimeKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using MimeMap = std::unordered_map<std::string, std::string, MimeKeyHash, std::equal_to<>>;

// Exactly this many extensions.
inline constexpr size_t kMimeMapSize = 647;

// The table, built on the first call. Keys compare exactly: ".JPG" and "jpg" are not keys.
const MimeMap& DefaultMimeMap();

// The MIME type of an extension with its leading dot, letter case as given; nullopt when the
// extension is not in the table. An extension without a leading dot is never a key and does not
// build the table.
std::optional<std::string_view> LookupMimeType(std::string_view ext);

// How many times the table has been built in this process (0 before the first lookup, then 1).
int MimeMapLoadCount();

}  // namespace tarnwell::util
