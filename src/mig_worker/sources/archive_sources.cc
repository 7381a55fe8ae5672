/*
 * Turns what a vendor replies, or what a task names, into values the worker can act on: a restore
 * text into a state, a request's result into a body of known length, an endpoint into a region.
 * The body read checks in a fixed order, the request's error, the wanted length, the version, then
 * the reply, and only after that touches the bytes. No state is kept between calls.
 */
#include "mig_worker/sources/archive_sources.h"

#include "base/errors.h"
#include "base/io.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "mig_worker/http_date.h"
#include "mig_worker/sources/vendor_source.h"

namespace tarnwell::mig_worker {

RestoreState restoreStateOf(std::string_view text, int64_t nowUnix, bool padObsDay) {
  if (text.empty()) return RestoreState::kNone;
  std::vector<std::string> pieces = strings::Split(text, "\"");
  if (pieces.size() == 3 && pieces[1] == "true") return RestoreState::kRunning;
  if (pieces.size() != 5) return RestoreState::kOther;
  // Four quotes make five pieces, and the date lies between the last two. With padObsDay, "Wed, 1
  // Jan 2025 00:00:00 GMT" (28 characters) becomes "Wed, 01 Jan 2025 00:00:00 GMT".
  std::string expiry = pieces[3];
  // Built anew rather than with insert(), which g++ 12 warns about wrongly (-Wrestrict).
  if (padObsDay && expiry.size() == 28) expiry = expiry.substr(0, 5) + "0" + expiry.substr(5);
  auto [when, err] = parseGMTToUnix(expiry);
  return !err && when > nowUnix ? RestoreState::kFinished : RestoreState::kOther;
}

Result<StreamBody> readCheckedBody(Result<vendor_clients::common::ObjectReply> got,
                                   const PartInfo& part, int64_t knownSize, const char* failText,
                                   const ObjectVersion& v) {
  auto& [reply, err] = got;
  auto closer = io::CloseOnExit(reply.Body);
  if (err) {
    if (Error refused = pinRefusal(err, v)) return {{}, refused};
    return {{}, errors::Errorf(failText, err.Text())};
  }
  if (part.ContentLength < 0) {
    return {{}, errors::Errorf("get body stream size: %d not match the actual content length: %d",
                               0, part.ContentLength)};
  }
  // Its error goes out as it is, so a changed object stays distinct from the failText errors of
  // checkObjectReply.
  if (Error changed = checkReplyVersion(v, reply.StatusCode, reply.Header)) return {{}, changed};
  if (Error cerr = checkObjectReply(reply.StatusCode, reply.Header, part, knownSize)) {
    return {{}, errors::Errorf(failText, cerr.Text())};
  }
  if (!reply.Body) {
    // An empty part needs no body from the vendor: an empty reader stands in, so the caller still
    // gets a stream.
    if (part.ContentLength == 0) return readBodyExactly(*std::make_shared<io::BytesReader>(""), 0);
    return {{}, errors::New("init bodyStream error: the reply has no body")};
  }
  auto [body, rerr] = readBodyExactly(*reply.Body, part.ContentLength);
  if (rerr) return {{}, errors::Errorf("init bodyStream error: %s", rerr.Text())};
  return {body, {}};
}

Result<std::string> ossRegionOf(const std::string& region, const std::string& endpoint) {
  if (!region.empty()) return {region, {}};
  std::string_view host = endpoint;
  if (size_t at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  std::string_view label = host.substr(0, host.find_first_of(".:/"));
  if (!strings::HasPrefix(label, "oss-") || label.size() <= 4) {
    return {{}, errors::Errorf("cannot derive the OSS region from endpoint %s",
                               http::MaskUrl(endpoint))};
  }
  label.remove_prefix(4);
  if (strings::HasSuffix(label, "-internal")) label.remove_suffix(9);
  // "oss--internal" passes the length test above but has nothing left here.
  if (label.empty()) {
    return {{}, errors::Errorf("cannot derive the OSS region from endpoint %s",
                               http::MaskUrl(endpoint))};
  }
  return {std::string(label), {}};
}

}  // namespace tarnwell::mig_worker
