// HTTP dates in GMT ("Mon, 02 Jan 2006 15:04:05 GMT"), the one time text that passes between the
// road, the sources and the destinations: a source's last-modified time, a target's, an archived
// object's restore expiry. Pure functions, safe from any thread; English names whatever the locale.
#pragma once

#include <cstdint>
#include <string>

#include "base/error_value.h"

namespace tarnwell::mig_worker {

// Seconds since the epoch of an HTTP date in GMT ("Mon, 02 Jan 2006 15:04:05 GMT"), or an error
// for anything else (the zone text UTC included).
Result<int64_t> parseGMTToUnix(const std::string& text);
// The HTTP date in GMT of seconds since the epoch (the form parseGMTToUnix reads), for
// destinations and sources that learn a time as a number; empty for a time the C library cannot
// break down.
std::string formatGMT(int64_t unixSeconds);

}  // namespace tarnwell::mig_worker
