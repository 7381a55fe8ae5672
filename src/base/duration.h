// Duration texts in the usual form: "1.5s", "2m30s", "1h0m0s", "150ms", "0s".
// Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error_value.h"

namespace tarnwell {

std::string FormatDuration(std::chrono::nanoseconds d);

// Parses "300ms", "1.5h", "2h45m", "-1.5s", "0"; units ns, us, µs, ms, s, m, h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tarnwell
