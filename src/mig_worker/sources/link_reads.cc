/*
 * Makes GET requests to a link, checks the replies and turns failures into texts without the
 * link's query. Constructors of link sources fetch through openLink, while body reads go through
 * getBodyStream, which either opens one reply per part or hands ranges to the one-response reader.
 * Both ways meet in openReply, where status, version and shape are checked before a body byte is
 * used. A reply that passes belongs to the caller, who must close it; a refused one is closed on
 * the way out.
 */
#include "mig_worker/sources/link_reads.h"

#include "base/errors.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "http/header_url.h"
#include "http/secrets.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text
// cannot loop: "a" to "aa" turns "aba" into "aabaa". An empty search text would match at each
// position, hence the early return.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Any form of url a text may repeat (as given, or masked as the error texts of the http package
// show it), cut.
std::string scrub(std::string text, const std::string& url) {
  const std::string cut = http::CutQuery(url);
  replaceAll(text, url, cut);
  replaceAll(text, http::MaskUrl(url), cut);
  return text;
}

}  // namespace

// A UrlError may name a redirect's target instead of url, so its own URL is cut separately and
// only the cause is searched for url. No error gives an empty text.
std::string linkErrorText(const Error& err, const std::string& url) {
  if (!err) return {};
  if (auto ue = errors::As<http::UrlError>(err)) {
    // The URL of the hop that failed (a redirect's target included), without its query.
    return strfmt::Sprintf("%s \"%s\": %s", ue->Op(), http::CutQuery(ue->Url()),
                           scrub(ue->Err() ? ue->Err().Text() : std::string(), url));
  }
  return scrub(err.Text(), url);
}

std::string replyDump(const http::HttpResponse& res) {
  std::string out = res.Proto + " " + res.Status;
  for (const auto& [name, value] : res.Header) {
    out += ", " + name + ": ";
    // A value with "://" counts as a link whatever its header is called, since a Location can
    // carry a credential in its query; other values are masked by header name.
    out += strings::Contains(value, "://") ? http::CutQuery(value)
                                           : http::MaskHeaderValue(name, value);
  }
  return out;
}

ReadCondition linkReadCondition(const ObjectVersion& v, bool ranged) {
  // For a range, a strong ETag "abc" gives If-Range with that tag. With W/"abc" and a date, the
  // date is sent instead; with W/"abc" alone the result is empty, the same case in which the
  // constructor sets up one-response reads.
  if (isStrongETag(v.ETag)) return {ranged ? "If-Range" : "If-Match", v.ETag, "etag " + v.ETag};
  if (!v.LastModified.empty()) {
    return {ranged ? "If-Range" : "If-Unmodified-Since", v.LastModified,
            "last-modified " + v.LastModified};
  }
  return {};
}

Error conditionFailed(const ReadCondition& c, const http::HttpResponse& res) {
  return sourceChanged(c.Validator, strfmt::Sprintf("the read with %s was refused: status %s",
                                                    c.Header, res.Status));
}

ObjectVersion linkVersion(const http::HttpResponse& res) {
  ObjectVersion v;
  v.ETag = res.Header.Get("ETag");
  v.LastModified = res.Header.Get("Last-Modified");
  v.Length = res.ContentLength;
  return v;
}

// At most one of build and send is set, and res is filled only when both are empty, so callers
// test the errors before touching the reply. A null part or condition adds no header.
LinkGet getLink(const SendFunc& send, const std::string& url, const PartInfo* part,
                const ReadCondition* condition) {
  LinkGet out;
  auto [req, err] = http::NewRequest("GET", url);
  if (err) {
    out.build = errors::New(linkErrorText(err, url));
    return out;
  }
  if (part && part->IsMultipart) {
    // Both ends are inclusive, as HTTP counts them: start 0 and end 4 ask for five bytes.
    req->Header.Set("Range", strfmt::Sprintf("bytes=%d-%d", part->RangeStart, part->RangeEnd));
  }
  if (condition && !condition->Header.empty()) req->Header.Set(condition->Header, condition->Value);
  auto [res, serr] = send(req);
  if (serr) {
    // The caller gets only the error, so a reply that came along with it has to be closed here or
    // its body would stay open.
    if (res && res->Body) (void)res->Body->Close();
    out.send = errors::New(linkErrorText(serr, url));
    return out;
  }
  out.res = res;
  return out;
}

LinkGet openLink(const SendFunc& send, const std::string& url, uint32_t logID) {
  LinkGet got = getLink(send, url, nullptr);
  if (got.build) {
    worker_log::Logger.Warn("[logid:%d] new http request error: %s", logID, got.build.Text());
  } else if (got.send) {
    worker_log::Logger.Warn("[logid:%d] Do http request error: %s", logID, got.send.Text());
  }
  return got;
}

std::string errorBodyPrefix(http::HttpResponse& res, size_t max) {
  if (!res.Body) return {};
  std::string buf(max, '\0');
  // The read error is dropped on purpose: a page shorter than max ends early and is still wanted.
  // With max 1024, a 300-byte page gives 300 characters. The body stays open for its owner to
  // close.
  auto [n, err] = io::ReadFull(*res.Body, buf.data(), buf.size());
  buf.resize(n);
  return buf;
}

Error unexpectedStatus(int status) { return errors::Errorf("unexpected status %d", status); }

// The size is read from args before args is moved into its member. That order follows the
// declarations in the class, so swapping objectSize_ and args_ there would dereference an emptied
// pointer.
LinkDataSource::LinkDataSource(uint32_t logID, std::string objectName, std::string lastModified,
                               std::string privateAccessURL,
                               std::shared_ptr<ruk::api::PutObjectArgs> args, SendFunc send,
                               ObjectVersion version)
    : logID_(logID),
      objectName_(std::move(objectName)),
      lastModified_(std::move(lastModified)),
      privateAccessURL_(std::move(privateAccessURL)),
      objectSize_(args->ContentLength),
      args_(std::move(args)),
      send_(std::move(send)),
      version_(std::move(version)) {
  // Nothing ties two ranged replies of such an object to one version: its ranges come from one
  // response of the whole object.
  if (!pinsRangedReads(version_) && objectSize_ >= 0) {
    // The callback holds this, so it is valid only while the source stays at its address. It asks
    // for the whole object with an empty condition, there being no validator to send. An unknown
    // size is left out because ranges could not be checked against an end.
    oneResponse_ = std::make_unique<OneResponseReads>(logID_, objectSize_, [this] {
      PartInfo whole;
      whole.ContentLength = objectSize_;
      return openReply(whole, ReadCondition{});
    });
  }
}

LinkDataSource::~LinkDataSource() = default;

Result<std::shared_ptr<http::HttpResponse>> LinkDataSource::openReply(
    const PartInfo& part, const ReadCondition& condition) {
  LinkGet got = getLink(send_, privateAccessURL_, &part, &condition);
  if (got.build) return {nullptr, errors::Errorf("new http request error: %s", got.build.Text())};
  if (got.send) {
    return {nullptr, errors::Errorf("http GET privateAccessURL error: %s", got.send.Text())};
  }
  auto closer = closeReplyOnExit(got.res);
  http::HttpResponse& res = *got.res;
  // A 412 means a changed object only if a condition was sent; without one it is handled as an
  // ordinary error status below.
  if (res.StatusCode == 412 && !condition.Header.empty()) {
    return {nullptr, conditionFailed(condition, res)};
  }
  if (Error err = statusError(res)) return {nullptr, err};
  if (res.StatusCode != 200 && res.StatusCode != 206) {
    return {nullptr, unexpectedStatus(res.StatusCode)};
  }
  // The version before the shape: an origin that honours If-Range answers a changed object with
  // 200 and the whole new object, and one that ignores conditions with the new bytes.
  if (Error err = checkReplyVersion(version_, res.StatusCode, res.Header)) return {nullptr, err};
  if (Error err = checkObjectReply(res.StatusCode, res.Header, part, objectSize_)) {
    return {nullptr, err};
  }
  if (!res.Body) return {nullptr, errors::New("init bodyStream error: the reply has no body")};
  // From here the caller owns the open body; each earlier return leaves the closing to closer.
  closer.Cancel();
  return {got.res, {}};
}

Result<StreamBody> LinkDataSource::getBodyStream(const PartInfo& part) {
  // A length the constructor could not learn gives nothing a read could be checked against.
  if (part.ContentLength < 0) {
    return {{}, errors::New("init bodyStream error: the object's size is unknown")};
  }
  // Only ranges take this way. A whole read comes from a single response anyway, so it goes on
  // below even when no validator is known.
  if (part.IsMultipart && oneResponse_) return oneResponse_->Read(part);
  auto [res, err] = openReply(part, linkReadCondition(version_, part.IsMultipart));
  if (err) return {{}, err};
  auto closer = closeReplyOnExit(res);
  auto [body, rerr] = readBodyExactly(*res->Body, part.ContentLength);
  if (rerr) return {{}, errors::Errorf("init bodyStream error: %s", rerr.Text())};
  return {body, {}};
}

}  // namespace tarnwell::mig_worker
