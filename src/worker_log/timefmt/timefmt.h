// The worker side's small date formatter for backup names: percent directives %Y %y %m %B %b %d
// %A %a %H %I %M %S %p %Z %z; text before the first percent sign is copied, a piece led by a
// character that is no directive is kept with its percent sign. Pure and thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace tarnwell::worker_log::timefmt {

// Renders t in the zone it carries (tm_zone, tm_gmtoff).
std::string Format(std::string_view format, const struct tm& t);
// Renders a point in time in the local zone.
std::string Format(std::string_view format, std::chrono::system_clock::time_point t);

}  // namespace tarnwell::worker_log::timefmt
