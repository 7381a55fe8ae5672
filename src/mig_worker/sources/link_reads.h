// What the two sources that download from a link (HTTP URLs and VORDA download links) share: the
// request of a body (whole or one range), the read of a reply that must be exactly the bytes asked
// for, the first bytes of an error page, and the texts of their failures and traces. A link is a
// bearer credential whose parameter names no secret list can know, so no text made here holds
// its query: URLs are shown cut (http::CutQuery) and header values masked.
//
// Every body read is pinned to the version the constructor's GET saw: it carries the condition an
// origin honours (linkReadCondition), and whatever the origin did with it, a reply whose own
// ETag, Last-Modified or object length differs from the lookup's is refused before its bytes are
// used (checkReplyVersion), so one copy never holds the bytes of two versions. Where the lookup
// saw nothing a condition could carry (no strong ETag, no Last-Modified), the ranges of a copy
// come from one response of the whole object instead (OneResponseReads).
//
// Pure functions over their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/cleanup.h"
#include "base/error_value.h"
#include "http/message.h"
#include "mig_worker/contracts.h"
#include "mig_worker/sources/one_response.h"
#include "mig_worker/sources/source_version.h"

namespace tarnwell::mig_worker {

// Sends one request (the source's client).
using SendFunc =
    std::function<Result<std::shared_ptr<http::HttpResponse>>(std::shared_ptr<http::HttpRequest>)>;

// The text of a failed request to url: a failed operation's URL cut, the cause's own text, and any
// form of url the cause repeats cut as well.
std::string linkErrorText(const Error& err, const std::string& url);

// The status line and the headers of a reply, each value masked (links cut), for trace lines.
std::string replyDump(const http::HttpResponse& res);

// The condition of a body read that follows the lookup of version v. A range: "If-Range" with the
// ETag when it is a strong one, else with the Last-Modified date (a weak ETag is not allowed
// there); an origin that finds another version answers 200 with the whole new object. A whole
// read: "If-Match" with a strong ETag, else "If-Unmodified-Since" with the date; another version
// gets 412. Header empty: the lookup saw nothing that may be sent.
struct ReadCondition {
  std::string Header;
  std::string Value;
  std::string Validator;  // what a refusal names: "etag \"...\"" or "last-modified <date>"
};
ReadCondition linkReadCondition(const ObjectVersion& v, bool ranged);

// The read refused by its condition (412): sourceChanged naming the condition's validator.
Error conditionFailed(const ReadCondition& c, const http::HttpResponse& res);

// A GET of url, with "Range: bytes=<start>-<end>" for a part (IsMultipart) and the condition when
// it has a header. build: the request could not be made (its text from linkErrorText); otherwise
// the send's result.
struct LinkGet {
  std::shared_ptr<http::HttpResponse> res;
  Error build;
  Error send;
};
LinkGet getLink(const SendFunc& send, const std::string& url, const PartInfo* part,
                const ReadCondition* condition = nullptr);

// The constructors' GET of url (no range), its failures logged as "[logid:%d] new http request
// error: %s" and "[logid:%d] Do http request error: %s".
LinkGet openLink(const SendFunc& send, const std::string& url, uint32_t logID);

// At most max bytes of an error reply's body (what arrived before a read failure included).
std::string errorBodyPrefix(http::HttpResponse& res, size_t max = 1024);

// A source whose bodies are GETs of one link (the whole object or one range per call): the
// length known from its constructor, each read pinned to the version its constructor saw (a 412
// to the condition, or a reply of another version, fails with the changed-object text), only a
// 200 or 206 that is exactly the part accepted, read to that length. A kind gives the texts of its
// error statuses. An object whose lookup gave no strong ETag and no Last-Modified has its ranges
// read from one response of the whole object (OneResponseReads); a whole read is one GET as
// ever. getBodyStream may run on several part threads at once: it reads constant fields and the
// one-response state under its own lock, and the client is safe for concurrent use.
class LinkDataSource : public DataSource {
 public:
  LinkDataSource(uint32_t logID, std::string objectName, std::string lastModified,
                 std::string privateAccessURL, std::shared_ptr<ruk::api::PutObjectArgs> args,
                 SendFunc send, ObjectVersion version);
  ~LinkDataSource() override;

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {"unknown", args_}; }
  void beginAttempt() override {
    if (oneResponse_) oneResponse_->Reset();
  }

 protected:
  // The kind's error for a status that is an error page (4xx, 5xx); none for any other.
  virtual Error statusError(http::HttpResponse& res) const = 0;

  const uint32_t logID_;
  const std::string objectName_;
  const std::string lastModified_;
  const std::string privateAccessURL_;
  const int64_t objectSize_;  // as the constructor learned it; negative: unknown
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const SendFunc send_;
  const ObjectVersion version_;  // what the constructor's GET saw

 private:
  // The GET of part with condition, its reply accepted (status, version, shape) and handed over
  // with its body unread; the caller closes it.
  Result<std::shared_ptr<http::HttpResponse>> openReply(const PartInfo& part,
                                                        const ReadCondition& condition);

  // Set when the lookup saw no strong ETag and no Last-Modified: the ranged reads then come
  // from one response (see OneResponseReads). Last, so it goes first.
  std::unique_ptr<OneResponseReads> oneResponse_;
};

// What a link's reply to the constructor's GET names of the object: its ETag and Last-Modified as
// sent, and its length (-1 when it announces none).
ObjectVersion linkVersion(const http::HttpResponse& res);

// "unexpected status %d": a status that is neither an error page nor the object (a 204 or 304
// would be copied as an empty object, an unfollowed 3xx as its page).
Error unexpectedStatus(int status);

// Closes a reply's body on every way out.
[[nodiscard]] inline auto closeReplyOnExit(std::shared_ptr<http::HttpResponse> res) {
  return MakeCleanup([res = std::move(res)] {
    if (res && res->Body) (void)res->Body->Close();
  });
}

}  // namespace tarnwell::mig_worker
