// What the OSS, OBS, TOS, FDS and KODO sources share beyond vendor_source.h: the reading of a
// vendor's restore text, the body read of the kinds that copy exactly ContentLength bytes of a
// checked reply, and the class texts of the resend. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_value.h"
#include "mig_worker/contracts.h"
#include "mig_worker/sources/source_version.h"
#include "vendor_clients/common/client.h"

namespace tarnwell::mig_worker {

// A restore text split at every double quote: five pieces are a finished restore whose fourth
// piece is the expiry (valid when it is an HTTP date in GMT strictly after now); three pieces with
// the second exactly "true" a restore still running.
enum class RestoreState {
  kNone,      // no text, or an empty one
  kRunning,   // ongoing-request="true"
  kFinished,  // finished, its expiry ahead
  kOther,     // expired, unreadable, any other shape
};
// padObsDay: an expiry of exactly 28 characters gets a "0" after its fifth character (OBS writes
// a one-digit day as one digit).
RestoreState restoreStateOf(std::string_view text, int64_t nowUnix, bool padObsDay = false);

// The body read of OSS, TOS, FDS: the request's error (a 412 of the pin as pinRefusal, any other
// as failText with "%s"), or the reply, whose validators must be v's (checkReplyVersion), checked
// with checkObjectReply against part and knownSize (failText again), then exactly
// part.ContentLength bytes ("init bodyStream error: %s"). A negative ContentLength copies nothing:
// "get body stream size: 0 not match the actual content length: %d". The body is closed on every
// way out.
Result<StreamBody> readCheckedBody(Result<vendor_clients::common::ObjectReply> reply,
                                   const PartInfo& part, int64_t knownSize, const char* failText,
                                   const ObjectVersion& v);

// The OSS region of a task: region when set; else the endpoint's host (scheme optional) by its
// first label, with a leading "oss-" and a trailing "-internal" removed; a first label without
// "oss-" fails with "cannot derive the OSS region from endpoint %s".
Result<std::string> ossRegionOf(const std::string& region, const std::string& endpoint);

}  // namespace tarnwell::mig_worker
