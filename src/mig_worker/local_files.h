// What the file-system destination and the file-system source share: the time text of a local
// file (its modification time as an HTTP date in GMT, whatever the worker's time zone) and the
// lexical test of whether a cleaned path stays below a directory. Pure functions, any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::mig_worker {

// "Mon, 02 Jan 2006 15:04:05 GMT" for seconds since the epoch, in UTC and in English (no locale).
std::string httpDateOf(int64_t unixSeconds);
// The modification time of a stat record as httpDateOf gives it.
inline std::string fileTimeText(const struct stat& st) { return httpDateOf(st.st_mtim.tv_sec); }

// Whether the cleaned absolute path is base itself or lies below it (base cleaned and absolute
// too). Lexical: symbolic links are not looked at.
bool pathWithin(std::string_view path, std::string_view base);

}  // namespace tarnwell::mig_worker
