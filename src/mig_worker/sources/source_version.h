// What a source's lookup saw of its object (the version that every later body read of the task
// must still find), and the checks that keep the bytes of one copy from two versions: the texts
// of a read refused because the object changed, and the comparison of a reply's own validators
// with the lookup's, which holds on servers and caches that ignore conditions.
//
// A read that follows the lookup asks the service to refuse another version (a condition such
// as "If-Match"; each kind sends what its service honours), and then, whatever the service did
// with it, checks the reply with checkReplyVersion before its bytes are used. An object that
// changed fails the read ("get source object error: the source object changed after it was
// looked up (...)"): 24 for a single copy, 28 for a part, retried by the agent with a fresh
// lookup, never a success.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_value.h"
#include "http/header_url.h"
#include "mig_worker/contracts.h"

namespace tarnwell::mig_worker {

struct ObjectVersion {
  std::string ETag;          // as the service sent it, quotes and a weak mark included; empty: none
  std::string LastModified;  // the Last-Modified text as sent (an HTTP date); empty: none
  std::string VersionId;     // empty: the object has none, or the kind addresses no versions
  int64_t Length = -1;       // the object's size in bytes; negative: unknown
};

// Whether an ETag is a strong validator: a quoted text without the weak mark "W/".
bool isStrongETag(std::string_view etag);
// Whether two ETags name the same entity under the weak comparison (the weak mark ignored,
// everything else byte for byte). Empty never matches.
bool sameETag(std::string_view a, std::string_view b);

// The failure of a read that met another version than the lookup's: "get source object error:
// the source object changed after it was looked up (<what> no longer matches): <detail>". what
// names the validator and the lookup's value ("etag \"abc\"", "length 10"); detail says what the
// read found (or the service's refusal). Neither may hold a URL.
Error sourceChanged(const std::string& what, const std::string& detail);

// The read refused by its condition (a 412): sourceChanged naming the validator the condition
// carried (the ETag when the version has one, else the last-modified time), with the refusal's
// text as detail.
Error conditionRefused(const ObjectVersion& v, const std::string& refusal);

// Whether a reply to a body read is still of version v, from its status and headers alone,
// before its bytes are used: an ETag, a Last-Modified, or an object length (the total of a 206's
// Content-Range; a 200's Content-Length, which is the whole object's) that the reply carries and
// that differs from v's gives sourceChanged. A validator that either side lacks is not compared;
// the reply's shape is checkObjectReply's to judge, after this.
Error checkReplyVersion(const ObjectVersion& v, int status, const http::Header& h);

}  // namespace tarnwell::mig_worker
