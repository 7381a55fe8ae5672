#include "mig_worker/sources/source_version.h"

#include "base/errors.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "mig_worker/copy_stop.h"
#include "mig_worker/http_date.h"

namespace tarnwell::mig_worker {

namespace {

std::string_view opaqueTag(std::string_view etag) {
  return strings::HasPrefix(etag, "W/") ? etag.substr(2) : etag;
}

// Two HTTP dates name the same second; a text that does not parse as one is compared as it is.
bool sameTime(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto [ta, ea] = parseGMTToUnix(a);
  auto [tb, eb] = parseGMTToUnix(b);
  return !ea && !eb && ta == tb;
}

// The object's length as a reply gives it: a 206's Content-Range total, a 200's Content-Length;
// -1 when it gives none.
int64_t replyObjectLength(int status, const http::Header& h) {
  if (status == 206) return parseContentRange(h.Get("Content-Range")).total;
  if (status != 200 || !h.Has("Content-Length") ||
      strings::Contains(strings::ToLower(h.Get("Transfer-Encoding")), "chunked")) {
    return -1;
  }
  // A length that is no number is the shape check's to refuse.
  auto [n, err] = strings::ParseInt(strings::TrimSpace(h.Get("Content-Length")));
  return err || n < 0 ? -1 : n;
}

}  // namespace

bool isStrongETag(std::string_view etag) {
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

bool sameETag(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return opaqueTag(a) == opaqueTag(b);
}

Error sourceChanged(const std::string& what, const std::string& detail) {
  // Typed, so that the road ends every read of the lease at once (copy_stop.h).
  return NewSourceChanged(strfmt::Sprintf(
      "get source object error: the source object changed after it was looked up (%s no longer "
      "matches): %s",
      what, detail));
}

Error conditionRefused(const ObjectVersion& v, const std::string& refusal) {
  if (!v.ETag.empty()) return sourceChanged("etag " + v.ETag, refusal);
  return sourceChanged("last-modified " + v.LastModified, refusal);
}

Error checkReplyVersion(const ObjectVersion& v, int status, const http::Header& h) {
  const std::string etag = h.Get("ETag");
  if (!v.ETag.empty() && !etag.empty() && !sameETag(v.ETag, etag)) {
    return sourceChanged("etag " + v.ETag, "the read found etag " + etag);
  }
  const std::string modified = h.Get("Last-Modified");
  if (!v.LastModified.empty() && !modified.empty() && !sameTime(v.LastModified, modified)) {
    return sourceChanged("last-modified " + v.LastModified,
                         "the read found last-modified " + modified);
  }
  const int64_t length = replyObjectLength(status, h);
  if (v.Length >= 0 && length >= 0 && length != v.Length) {
    return sourceChanged(strfmt::Sprintf("length %d", v.Length),
                         strfmt::Sprintf("the read found an object of %d bytes", length));
  }
  return {};
}

}  // namespace tarnwell::mig_worker
