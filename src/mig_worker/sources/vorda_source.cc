/*
 * Turns a download link into a data source for the migration worker. The builder sends one GET
 * through a client whose transport stamps the User-Agent, accepts only a 200, and takes length,
 * MD5, modification time and version from the reply's headers. The source it returns sends its
 * later requests through that same client. Error replies are condensed to one line of text for the
 * task's error. DefaultTransport must be set before the builder runs.
 */
#include "mig_worker/sources/vorda_source.h"

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "mig_worker/sources/link_reads.h"
#include "mig_worker/static_var.h"
#include "vendor_clients/common/document.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

SendFunc sendWith(const std::shared_ptr<http::Client>& client) {
  // The lambda holds its own reference, so the client outlives the builder that made it.
  return [client](std::shared_ptr<http::HttpRequest> req) { return client->Do(req); };
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The error body as the platform's JSON decoder takes it: an object (or null) whose
// "error_code" is an integer and "error_msg" a text, either absent; keys matched without regard
// to case. False for anything else.
bool decodeErrorResponse(const std::string& body, int64_t* code, std::string* msg) {
  auto doc = vendor_clients::common::ParseJsonDocument(body);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return false;
  *code = 0;
  // Absent or null fields keep these defaults. After a false return the outputs may be half filled
  // and must not be used.
  msg->clear();
  if (doc.is_null()) return true;
  for (const auto& [key, value] : doc.items()) {
    const std::string k = lower(key);
    if (k == "error_code") {
      if (value.is_null()) continue;
      // An integer beyond the 64-bit range does not decode either.
      if (!value.is_number_integer()) return false;
      // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes the
      // integer test above, and reading it as int64_t would turn it negative.
      if (value.is_number_unsigned() &&
          value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      *code = value.get<int64_t>();
    } else if (k == "error_msg") {
      if (value.is_null()) continue;
      if (!value.is_string()) return false;
      *msg = value.get<std::string>();
    }
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<http::HttpResponse>> uaRoundTripper::RoundTrip(
    const std::shared_ptr<http::HttpRequest>& req) {
  req->Header.Set("User-Agent", ua_);
  return base_->RoundTrip(req);
}

std::string formatErrorBody(const std::string& body) {
  int64_t code = 0;
  std::string msg;
  // An object with neither key still counts as decoded: {} gives "error_code=0 error_msg=".
  if (decodeErrorResponse(body, &code, &msg)) {
    return strfmt::Sprintf("error_code=%d error_msg=%s", code, msg);
  }
  std::string out = body;
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == ',') c = ';';
    if (c == '"') c = '\'';
  }
  // Trimming comes last because a trailing line break has just become a blank.
  return std::string(strings::TrimSpace(out));
}

int64_t vordaContentLength(const std::string& header) {
  if (header.empty()) return 0;
  size_t i = 0;
  bool negative = false;
  if (header[0] == '+' || header[0] == '-') {
    negative = header[0] == '-';
    i = 1;
  }
  if (i == header.size()) return 0;
  int64_t v = 0;
  bool overflow = false;
  for (; i < header.size(); ++i) {
    char c = header[i];
    // The loop goes on after an overflow so that a later non-digit still makes the whole header
    // malformed, hence 0.
    if (c < '0' || c > '9') return 0;
    // Tested before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a next digit 7 gives exactly the maximum, while 8 lowers the bound to 922337203685477579 and
    // sets overflow.
    if (!overflow && v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) overflow = true;
    if (!overflow) v = v * 10 + (c - '0');
  }
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return negative ? -v : v;
}

SourceBuild NewVORDADataSource(common::TaskInfo& task, uint32_t logID) {
  const std::string& url = task.SrcObjectURL;
  wlog::Logger.Trace("[logid:%d] object url is %s,  object name is %s", logID, http::CutQuery(url),
                     task.SrcObjectName);
  if (!DefaultTransport) return {nullptr, false, errors::New("the worker's transport is not set up")};
  // One client for the source's requests: its own redirect loop stamps every hop through the
  // wrapper, and the worker's transport checks and times each connection.
  auto client = std::make_shared<http::Client>();
  client->Transport = std::make_shared<uaRoundTripper>(kVORDAUserAgent, DefaultTransport);

  LinkGet got = openLink(sendWith(client), url, logID);
  if (Error err = got.build ? got.build : got.send) return {nullptr, false, err};
  // Must stay in scope until return: the error path below still reads the body.
  auto closer = closeReplyOnExit(got.res);
  http::HttpResponse& res = *got.res;
  wlog::Logger.Trace("[logid:%d] get vorda object response:%s", logID, replyDump(res));
  if (res.StatusCode >= 400) {
    std::string body = errorBodyPrefix(res);
    wlog::Logger.Warn("[logid:%d] source object access failed, status: %s, body: %s", logID,
                      res.Status, body);
    return {nullptr, false,
            errors::Errorf("source object access failed, status: %s, %s", res.Status,
                           formatErrorBody(body))};
  }
  // Only a 200 is the file: a 204, a 304 or a redirect not followed would be copied as another.
  if (res.StatusCode != 200) {
    wlog::Logger.Warn("[logid:%d] %s", logID, unexpectedStatus(res.StatusCode).Text());
    return {nullptr, false, unexpectedStatus(res.StatusCode)};
  }
  wlog::Logger.Debug("[logid:%d] head object success", logID);
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  const std::string md5 = res.Header.Get("Content-Md5");
  wlog::Logger.Debug("[logid:%d] get object Content-Md5: %s", logID, md5);
  // A missing length becomes 0, which Task::migrator then rejects unless the listed ObjectSize is
  // 0 too.
  args->ContentLength = vordaContentLength(res.Header.Get("Content-Length"));
  // Written only after the status checks, so a refused link leaves the record's MD5 untouched.
  task.ObjectMD5 = md5;
  return {
      std::make_unique<VORDADataSource>(logID, task.SrcObjectName, res.Header.Get("Last-Modified"),
                                        url, args, sendWith(client), linkVersion(res)),
      false,
      {}};
}

Error VORDADataSource::statusError(http::HttpResponse& res) const {
  // No error here means only a status below 400, not that the reply holds the wanted bytes.
  if (res.StatusCode < 400) return {};
  return errors::Errorf("source object access failed, status: %s, body: %s", res.Status,
                        errorBodyPrefix(res));
}

}  // namespace tarnwell::mig_worker
