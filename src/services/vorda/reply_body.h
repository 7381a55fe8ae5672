// The bounded read of the file platform's reply bodies, one for every reader of them: the
// worker's VORDA destination (locating, precreate, part upload, create, file metas) and the
// agent's download-link lookup of a VORDA source. Replies are small JSON documents; the endpoint
// is the task's, so one that never ends must not take the process's memory. Safe from any thread
// (the stream is the caller's).
#pragma once

#include <cstdint>
#include <string>

#include "base/error_value.h"
#include "base/io.h"

namespace tarnwell::vorda {

// Largest reply body read; a larger one fails the call.
inline constexpr int64_t kMaxReplyBytes = int64_t{1} << 20;

// The whole body, at most kMaxReplyBytes: a longer one fails with "reply larger than 1048576
// bytes" (an io::TooLargeError) once one byte more has arrived. The caller closes the body.
Result<std::string> ReadReplyBody(io::Reader& body);

}  // namespace tarnwell::vorda
