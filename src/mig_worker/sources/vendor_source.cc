/*
 * Holds the steps a vendor source strings together: a head reply becomes upload args and an
 * ObjectVersion, pinnedRead turns that version and a part into GET options, and readVendorBody
 * turns the outcome of the GET into the part's bytes or an error. Its checks run from request to
 * version to shape to bytes, so a changed object is reported as changed and not as a range or
 * length mismatch. Nothing is kept between calls.
 */
#include "mig_worker/sources/vendor_source.h"

#include <chrono>

#include "base/errors.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "vendor_clients/s3/s3.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

bool grantGivesPublicRead(const vendor_clients::common::GrantCfg& grant) {
  if (grant.Permission != "READ") return false;
  const auto& who = grant.Grantee;
  // With a URI present, the ID and display name are ignored and the group alone decides. Without
  // one, either of the two names a particular grantee, so the grant is not public.
  return who.URI.empty() ? who.ID.empty() && who.DisplayName.empty()
                         : vendor_clients::common::IsAllUsersGroup(who);
}

std::string publicReadOfGrants(const vendor_clients::common::AccessControlPolicy& policy) {
  for (const auto& g : policy.Grants) {
    if (grantGivesPublicRead(g)) return "public-read";
  }
  return "private";
}

std::string s3CannedAclOf(const vendor_clients::common::AccessControlPolicy& policy) {
  for (const auto& g : policy.Grants) {
    // All three conditions must hold within one grant; the all-users group with another
    // permission, for example, leaves the scan going.
    if (g.Grantee.Type == "Group" && g.Grantee.URI == vendor_clients::s3::kAllUsersURI &&
        g.Permission == "READ") {
      return "public-read";
    }
  }
  return "private";
}

std::shared_ptr<ruk::api::PutObjectArgs> argsOfHead(const vendor_clients::common::ObjectHead& head,
                                                    uint32_t logID) {
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  args->CacheControl = head.CacheControl.value_or("");
  args->ContentDisposition = head.ContentDisposition.value_or("");
  args->ContentType = head.ContentType.value_or("");
  // -1 keeps an unreported length apart from an empty object, whose length is 0.
  args->ContentLength = head.ContentLength.value_or(-1);
  for (const auto& [name, value] : head.Metadata) {
    worker_log::Logger.Debug("[logid:%d] resource user meta %s: %s", logID, name, value);
  }
  return args;
}

std::string lastModifiedOfHead(const vendor_clients::common::ObjectHead& head) {
  // Written anew from the parsed time, whereas versionOfHead keeps the header text as sent, for
  // comparison with later replies.
  return head.LastModified ? vendor_clients::common::FormatHTTPDate(*head.LastModified)
                           : std::string();
}

std::string rangeTextOf(const PartInfo& part) {
  if (!part.IsMultipart) return {};
  // Both ends are inclusive: RangeStart 0 and RangeEnd 1023 give "bytes=0-1023", which is 1024
  // bytes.
  return strfmt::Sprintf("bytes=%d-%d", part.RangeStart, part.RangeEnd);
}

ObjectVersion versionOfHead(const vendor_clients::common::ObjectHead& head, int64_t length) {
  // The length comes from the caller because a vendor may report it outside the parsed head, as
  // the TOS source does with its reply's ContentLength.
  return {head.ETag.value_or(""), head.LastModifiedText, head.VersionId.value_or(""), length};
}

vendor_clients::common::GetOptions pinnedRead(const PartInfo& part, const ObjectVersion& v,
                                              bool ifMatch) {
  // The version id is passed on even when ifMatch is false, so a kind that cannot send the ETag
  // still asks for the version looked up.
  return {rangeTextOf(part), ifMatch ? v.ETag : std::string(), v.VersionId};
}

Error pinRefusal(const Error& requestErr, const ObjectVersion& v) {
  auto se = errors::As<vendor_clients::common::ServiceError>(requestErr);
  // A failure that is no ServiceError, or has another status such as 404, gives an empty error,
  // which tells the caller to report the request's own failure.
  if (!se || se->StatusCode != 412) return {};
  return conditionRefused(v, requestErr.Text());
}

Result<StreamBody> readVendorBody(Result<vendor_clients::common::ObjectReply> got,
                                  const PartInfo& part, int64_t knownSize, ReplyLength length,
                                  bool wrapCauses, const ObjectVersion& v,
                                  const char* requestFail) {
  auto& [reply, err] = got;
  // Set up before the first return, so that a failed request or a refused reply also has its body
  // closed.
  auto closer = io::CloseOnExit(reply.Body);
  auto fail = [&](const char* prefix, const Error& cause) {
    return Result<StreamBody>{{},
                              wrapCauses
                                  ? errors::Errorf("%s%w", std::string(prefix), cause)
                                  : errors::Errorf("%s%s", std::string(prefix), cause.Text())};
  };
  if (err) {
    // Asked first, because a 412 means the object changed and must not be reported under
    // requestFail.
    if (Error refused = pinRefusal(err, v)) return {{}, refused};
    return fail(requestFail, err);
  }
  // Before anything of the reply is used: a server that ignored the pin may serve another version.
  if (Error changed = checkReplyVersion(v, reply.StatusCode, reply.Header)) return {{}, changed};
  if (Error cerr = checkObjectReply(reply.StatusCode, reply.Header, part, knownSize)) {
    return fail("get source object error: ", cerr);
  }
  if (!reply.Body) return fail("init bodyStream error: ", errors::New("the reply has no body"));
  auto [body, rerr] = readBodyExactly(*reply.Body, part.ContentLength);
  if (rerr) return fail("init bodyStream error: ", rerr);
  // Example: a part of 1024 bytes is read in full from a reply without Content-Length. With
  // kPartWhenAbsent replyLength becomes 1024 and the read passes; with kAsDeclared it stays -1 and
  // the comparison below fails. A declared length is used as it is in both modes.
  const int64_t replyLength = reply.ContentLength >= 0 || length == ReplyLength::kAsDeclared
                                  ? reply.ContentLength
                                  : part.ContentLength;
  if (body.Size != part.ContentLength || part.ContentLength != replyLength) {
    return {{},
            errors::Errorf("get body stream size: %d not match the actual content length: %d, or "
                           "content_length: %d",
                           body.Size, part.ContentLength, replyLength)};
  }
  return {body, {}};
}

Error thawError(const std::string& sourceClass) {
  return errors::Errorf(
      "source storage class: %s not allow download, it must be retrieved after thawing",
      sourceClass);
}

Error classNotSupported(const std::string& sourceClass) {
  return errors::Errorf("source storage class: %s not support", sourceClass);
}

int64_t nowUnixSeconds() {
  // The system clock is needed because a steady clock does not count from the epoch, and the TOS
  // source judges restore texts by this time.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarnwell::mig_worker
