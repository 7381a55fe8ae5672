// The source of kind "VORDA": a file in a user's space on the file-storage platform, read through
// the download link the agent looked up for the task (SrcObjectURL). The worker sends no
// credentials of its own; every request, every redirect hop included, carries the User-Agent
// "JEX_TARNWELL". The requests go through the worker's DefaultTransport (one client per source,
// made by the constructor and shared by its part threads), so each dial passes the worker's
// address check and a stalled download ends by the transport's low-speed limit. The constructor
// learns length, MD5 and time from the headers of a GET it closes unread; a body read is one GET
// of the whole file or one range, pinned to the version that GET saw (as the HTTP source's, see
// LinkDataSource), accepted only when the reply is exactly those bytes.
//
// The download link is a bearer credential: no log line or error text shows its query.
// getBodyStream may be called from several part threads at once (see LinkDataSource).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/task_records.h"
#include "http/client.h"
#include "mig_worker/contracts.h"
#include "mig_worker/kind_types.h"
#include "mig_worker/sources/link_reads.h"

namespace tarnwell::mig_worker {

// The User-Agent of every request of this source.
inline constexpr const char* kVORDAUserAgent = "JEX_TARNWELL";

// Sets the User-Agent of every request it sends (replacing any value) and hands it to base.
class uaRoundTripper : public http::RoundTripper {
 public:
  uaRoundTripper(std::string ua, std::shared_ptr<http::RoundTripper> base)
      : ua_(std::move(ua)), base_(std::move(base)) {}
  Result<std::shared_ptr<http::HttpResponse>> RoundTrip(
      const std::shared_ptr<http::HttpRequest>& req) override;

 private:
  const std::string ua_;
  const std::shared_ptr<http::RoundTripper> base_;
};

// The platform's JSON error body ({"error_code": 2, "error_msg": "denied"}) as
// "error_code=%d error_msg=%s"; any other text on one line: line breaks become blanks, "," ";"
// and double quotes single ones, trimmed.
std::string formatErrorBody(const std::string& body);

// The Content-Length header as this source reads it: missing or malformed 0, beyond the 64-bit
// range the largest 64-bit value.
int64_t vordaContentLength(const std::string& header);

class VORDADataSource : public LinkDataSource {
 public:
  using LinkDataSource::LinkDataSource;

 protected:
  // "source object access failed, status: %s, body: %s" with the first 1024 bytes as they are.
  Error statusError(http::HttpResponse& res) const override;
};

// Source type 12. Writes ObjectMD5 (the Content-Md5 header as sent); ObjectSize stays as listed
// and the road compares it with the announced length.
SourceBuild NewVORDADataSource(common::TaskInfo& task, uint32_t logID);

}  // namespace tarnwell::mig_worker
