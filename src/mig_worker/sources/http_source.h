// The source of kind "HTTP": one object at an arbitrary http or https address (the task's
// SrcObjectURL), fetched through the worker's SafeHTTPClient, so every connection, redirect hops
// included, passes the address check when it is on. The constructor's GET learns the length,
// type, disposition and MD5 from the headers and is closed unread; each body read is one GET of
// the whole object or of one range, pinned to the version that GET saw (If-Range / If-Match /
// If-Unmodified-Since, and its reply's validators compared with the lookup's), accepted only when
// the reply is exactly those bytes (checkObjectReply) and read to that length, never to the end.
//
// The URL is a bearer link: it appears in no log line or error text with its query.
// getBodyStream may be called from several part threads at once (see LinkDataSource).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/kind_types.h"
#include "mig_worker/sources/link_reads.h"

namespace tarnwell::mig_worker {

class HTTPDataSource : public LinkDataSource {
 public:
  using LinkDataSource::LinkDataSource;

 protected:
  Error statusError(http::HttpResponse& res) const override;
};

// The texts of the origin's error statuses: 404 "source object: %s not exits" (name), other 4xx
// "http request error, status code: %d", 5xx "resource server error, status code: %d"; none for
// any other status.
Error httpStatusError(int status, const std::string& name);

// Source type 9. Writes ObjectSize (the reply's length, -1 when it announces none) and ObjectMD5
// (the Content-Md5 header as sent) into the task; only a 200 is the object.
SourceBuild NewHTTPDataSource(common::TaskInfo& task, uint32_t logID);

}  // namespace tarnwell::mig_worker
