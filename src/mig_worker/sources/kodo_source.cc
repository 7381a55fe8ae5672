/*
 * Reads a Kodo object through signed download addresses, while its size, hash and storage type
 * come from a separate stat call. The build signs an address, probes it with a one-byte GET for
 * the headers, then stats the object and maps its type to a destination class. Each body read
 * signs again, sends through the worker's safe client and compares the reply with the stored hash
 * and version before taking any bytes. Error texts pass through withoutToken wherever they could
 * quote a signed address.
 */
#include "mig_worker/sources/kodo_source.h"

#include "base/errors.h"
#include "base/io.h"
#include "base/strings.h"
#include "http/header_url.h"
#include "http/secrets.h"
#include "mig_worker/configure.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/vendor_source.h"
#include "mig_worker/static_var.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

// Whole seconds since the epoch, the unit in which the address's expiry is reckoned.
int64_t unixOf(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// A transport's error text with the signed address, in whatever form it quotes it (whole or with
// its token masked), cut to its part before the query.
std::string withoutToken(const Error& err, const std::string& url) {
  std::string text = err.Text();
  const std::string base = http::CutQuery(url);
  // With base B, the text 'Get "B?e=9&token=t": timeout' becomes 'Get "B": timeout'. The search
  // resumes one character further on, so repeated quotes of the address are cut as well.
  for (size_t at = text.find(base); at != std::string::npos; at = text.find(base, at + 1)) {
    size_t q = at + base.size();
    // An occurrence with no query after it has nothing to hide and stays as it is.
    if (q >= text.size() || text[q] != '?') continue;
    // The query ends at a space or a quote; if neither follows, the rest of the text goes, which
    // may lose some wording but leaves no part of the token.
    size_t end = text.find_first_of(" \"'", q);
    text.erase(q, end == std::string::npos ? std::string::npos : end - q);
  }
  return text;
}

// The GET request of a signed address; the parse error names the address without its query.
Result<std::shared_ptr<http::HttpRequest>> newSignedRequest(const std::string& url,
                                                            const std::string& range) {
  auto [u, perr] = http::Url::Parse(url);
  if (perr) return {nullptr, errors::New(withoutToken(perr, url))};
  auto req = std::make_shared<http::HttpRequest>();
  req->Method = "GET";
  req->URL = u;
  req->Host = u.Host;
  // Without this header the GET asks for the whole object.
  if (!range.empty()) req->Header.Set("Range", range);
  return {req, {}};
}

// Whether a download reply is of the file the lookup saw. Its ETag is the file's hash, quoted (a
// cache may pass it on bare); the rest is compared as for every source.
Error kodoReplyVersion(const std::string& hash, const ObjectVersion& v, int status,
                       const http::Header& h) {
  const std::string etag = h.Get("ETag");
  std::string_view tag = etag;
  // The weak mark must go before the quotes: W/"abc" becomes "abc" and then abc. Trimmed the other
  // way round, the opening quote would survive and an unchanged file would look changed.
  if (strings::HasPrefix(tag, "W/")) tag.remove_prefix(2);
  tag = strings::Trim(tag, "\"");
  // When either side is empty there is nothing to compare, and the decision rests with
  // checkReplyVersion alone.
  if (!hash.empty() && !etag.empty() && tag != hash) {
    return sourceChanged("etag \"" + hash + "\"", "the read found etag " + etag);
  }
  return checkReplyVersion(v, status, h);
}

// Sends through the worker's safe client; the reply with its body open.
Result<std::shared_ptr<http::HttpResponse>> sendSafe(const std::shared_ptr<http::HttpRequest>& req) {
  if (!SafeHTTPClient) return {nullptr, errors::New("the safe HTTP client is not set up")};
  return SafeHTTPClient->Do(req);
}

}  // namespace

// An unlisted type is an error and not a default class: 1 gives STANDARD_IA, while 4 ends the
// build.
Result<std::string> kodoSourceStorageClass(int type) {
  switch (type) {
    case 0:
      return {"STANDARD", {}};
    case 1:
      return {"STANDARD_IA", {}};
    case 2:
      return {"COLD", {}};
    case 3:
      return {"ARCHIVE", {}};
    default:
      return {"", errors::Errorf("source storage class: %d not support", type)};
  }
}

// The expiry is an absolute time, nowUnix plus the lifetime, so an address is good only for a
// limited time after this call. An empty signing result counts as a failure.
Result<std::string> getPrivateAccessURL(const vendor_clients::kodo::Mac& mac,
                                        const std::string& domain, const std::string& key,
                                        int64_t nowUnix) {
  auto [pub, err] = vendor_clients::kodo::MakePublicURL(domain, key);
  if (err) return {{}, err};
  std::string signed_ =
      vendor_clients::kodo::MakePrivateURL(mac, pub, nowUnix + kKodoAddressLifetime);
  if (signed_.empty()) return {{}, errors::New("get privateAccessURL error")};
  return {signed_, {}};
}

SourceBuild NewKodoDataSource(common::TaskInfo& task, uint32_t logID) {
  return NewKodoDataSourceAt(task, logID, RealClock());
}

// The clock that dates the probe's address is also handed to the source, so later reads sign by
// the same time.
SourceBuild NewKodoDataSourceAt(common::TaskInfo& task, uint32_t logID, Clock& clock) {
  // Copied once, so that the check, the client and the stat call all use the same host.
  const std::string resourceHost = Cfg.Worker.KodoResourceHost;
  if (Error err = requireWorkerSetting("KodoResourceHost", resourceHost)) {
    return {nullptr, false, err};
  }
  auto [kodo, kerr] = getKodoClient(task.SrcAk, task.SrcSk, task.SrcEndpoint, resourceHost);
  if (kerr) {
    wlog::Logger.Warn("[logid:%d] get kodoClient error: %s", logID, kerr.Text());
    return {nullptr, false, kerr};
  }
  auto [url, uerr] =
      getPrivateAccessURL(kodo->Credentials(), task.SrcEndpoint, task.SrcObjectName, unixOf(clock));
  if (uerr) {
    wlog::Logger.Warn("[logid:%d] get privateAccessURL error: %s", logID, uerr.Text());
    return {nullptr, false, uerr};
  }
  // The probe asks for one byte: the size and type come from the stat call.
  auto [probeReq, rerr] = newSignedRequest(url, "bytes=0-0");
  if (rerr) {
    wlog::Logger.Warn("[logid:%d] new http request error: %s", logID, rerr.Text());
    return {nullptr, false, rerr};
  }
  auto [probe, derr] = sendSafe(probeReq);
  if (derr) {
    // Cut before the text is logged or returned, since the transport may quote the signed address.
    Error e = errors::New(withoutToken(derr, url));
    wlog::Logger.Warn("[logid:%d] Do http request error: %s", logID, e.Text());
    return {nullptr, false, e};
  }
  auto closer = io::CloseOnExit(probe->Body);
  // Other statuses go on to the stat call. An empty object, for one, has no byte 0 and may answer
  // 416, yet its size can still be learned there.
  if (probe->StatusCode == 404 || probe->StatusCode == 403) {
    Error e = probe->StatusCode == 404
                  ? errors::Errorf("source object: %s not exits", task.SrcObjectName)
                  : errors::Errorf("head source object: %s ret code: %s", task.SrcObjectName,
                                   probe->Status);
    wlog::Logger.Warn("[logid:%d] %s", logID, e.Text());
    return {nullptr, false, e};
  }
  wlog::Logger.Debug("[logid:%d] head object success", logID);
  const std::string md5 = probe->Header.Get("Content-Md5");
  for (const auto& [name, value] : probe->Header) {
    // Put in canonical form first, so the prefix matches in whatever case the name arrives:
    // x-qn-meta-a becomes X-Qn-Meta-A.
    const std::string canonical = http::CanonicalHeaderKey(name);
    if (strings::HasPrefix(canonical, "X-Qn-Meta")) {
      wlog::Logger.Debug("[logid:%d] resource user meta %s: X-Qn-Meta-%s", logID, canonical,
                         value);
    }
  }
  // Size, hash and type come from this one answer, so the length and hash that reads are checked
  // against belong together.
  auto [info, serr] = kodo->Stat(resourceHost, task.SrcBucketName, task.SrcObjectName);
  if (serr) {
    wlog::Logger.Warn("[logid:%d] kodo get file info error: %s", logID, serr.Text());
    return {nullptr, false, serr};
  }
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  args->ContentLength = info.Fsize;
  // The text goes to the control server as Kodo sends it; the upload needs its Base64 form.
  args->ContentMD5 = md5Base64(md5);
  task.ObjectMD5 = md5;
  // Runs after task.ObjectMD5 is written, so a build refused for its type still leaves that text
  // in the task.
  auto [cls, cerr] = kodoSourceStorageClass(info.Type);
  if (cerr) return {nullptr, false, cerr};
  args->StorageClass = cls;
  return {std::make_unique<KodoDataSource>(logID, task.SrcObjectName, kodo, task.SrcEndpoint, args,
                                           probe->Header.Get("Last-Modified"),
                                           std::to_string(info.Type), info.Hash, clock),
          false,
          {}};
}

Result<StreamBody> KodoDataSource::getBodyStream(const PartInfo& part) {
  // Refused before any address is signed or request sent.
  if (part.ContentLength < 0) {
    return {{}, errors::Errorf("get body stream size: %d not match the actual content length: %d",
                               0, part.ContentLength)};
  }
  // A fresh address for every read: one signed at construction expires under long copies.
  auto [url, uerr] = getPrivateAccessURL(kodo_->Credentials(), domain_, objectName_, unixOf(clock_));
  if (uerr) return {{}, errors::Errorf("new http request error: %s", uerr.Text())};
  auto [req, qerr] = newSignedRequest(url, rangeTextOf(part));
  if (qerr) return {{}, errors::Errorf("new http request error: %s", qerr.Text())};
  auto [reply, err] = sendSafe(req);
  if (err) {
    return {{}, errors::Errorf("http GET privateAccessURL: %s error: %s", http::CutQuery(url),
                               withoutToken(err, url))};
  }
  // Closes the reply on every way out, the successful one included, so the returned body must
  // already hold the part's bytes.
  auto closer = io::CloseOnExit(reply->Body);
  if (reply->StatusCode == 404) {
    return {{}, errors::Errorf("source object: %s not exits", objectName_)};
  }
  // An expired address, a refusal or a server failure is never copied as data.
  if (reply->StatusCode != 200 && reply->StatusCode != 206) {
    return {{}, errors::Errorf("unexpected status %d", reply->StatusCode)};
  }
  // Comes before the range check, so a file replaced by one of another size is reported as changed
  // and not as a wrong range.
  if (Error changed = kodoReplyVersion(hash_, version_, reply->StatusCode, reply->Header)) {
    return {{}, changed};
  }
  // A 200 in answer to a ranged request gets this far; here the reply must fit the part and the
  // stored size before its body is read.
  if (Error cerr = checkObjectReply(reply->StatusCode, reply->Header, part, objectSize_)) {
    return {{}, cerr};
  }
  if (!reply->Body) {
    return {{}, errors::New("init bodyStream error: the reply has no body")};
  }
  auto [body, rerr] = readBodyExactly(*reply->Body, part.ContentLength);
  if (rerr) return {{}, errors::Errorf("init bodyStream error: %s", rerr.Text())};
  return {body, {}};
}

}  // namespace tarnwell::mig_worker
