/*
 * Writes an object to the platform as a multi-part upload and answers lookups about files already
 * there. The factory checks the task and settings, then PutObject plans the parts, finds the
 * upload domain, obtains an upload id from precreate, sends the parts through runParts and joins
 * them with create. That order is required: part requests need the domain and the id, and create
 * needs one md5 for each part. HTTP calls go through roundTrip, and the callers judge the reply's
 * content. The instance remembers the domain, the unfinished upload id, the last part count and
 * whether a part went uncompared, which later calls read.
 */
#include "mig_worker/destinations/vorda_destination.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/errors.h"
#include "base/io.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/http_date.h"
#include "mig_worker/part_threads.h"
#include "mig_worker/static_var.h"
#include "services/vorda/reply_body.h"
#include "services/vorda/upload.h"
#include "util/md5.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

// The 64-bit operand matters: 2 << 30 is 2147483648, one more than a 32-bit signed int can hold.
constexpr int64_t kTwoGiB = int64_t{2} << 30;

std::string withoutTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// One exchange with the platform: the failure to send, the failure to read the reply (which is
// read whole up to the limit), or the status and the body. The reply body is closed on every way
// out.
struct Exchange {
  // When this is set, the other fields keep their defaults, so status is 0 and the body is empty.
  // Callers therefore test it first.
  Error sendErr;
  // Can be set although status already holds the reply's code, so a status alone does not show
  // that the reply arrived whole.
  Error readErr;
  int status = 0;
  std::string body;
};

// Makes one try and does not judge the HTTP status: a 404 comes back with neither error set, and
// the caller decides from status and body.
Exchange roundTrip(const http::Client& client, const std::shared_ptr<http::HttpRequest>& req) {
  Exchange ex;
  auto [resp, err] = client.Do(req);
  if (err) {
    ex.sendErr = err;
    return ex;
  }
  ex.status = resp->StatusCode;
  // A reply without a body counts as read, with an empty string that then goes to the caller's
  // decoder.
  if (!resp->Body) return ex;
  auto [body, rerr] = vorda::ReadReplyBody(*resp->Body);
  (void)resp->Body->Close();
  ex.readErr = rerr;
  ex.body = std::move(body);
  return ex;
}

// The request body of a part upload: the form's head, the part's bytes as the source delivered
// them, the form's tail, so the part is not copied into a second buffer. It shares the part's
// stream with the part thread, which closes it.
class PartFormBody : public io::ReadCloser {
 public:
  // partSize is the exact number of bytes taken from the part between head and tail. It has to
  // agree with the length the request announces, because the body itself reports no size.
  PartFormBody(std::string head, std::shared_ptr<io::Reader> part, int64_t partSize,
               std::string tail, std::shared_ptr<util::Md5> md5)
      : head_(std::move(head)),
        part_(std::move(part)),
        partLeft_(partSize),
        tail_(std::move(tail)),
        md5_(std::move(md5)) {}

  // Each call serves one section only, so reads may be shorter than asked. With a 200-byte head
  // and n of 4096, the first call returns 200, the following calls return part bytes, and the tail
  // starts once partLeft_ is 0.
  Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return {0, Error()};
    if (headAt_ < head_.size()) return {copy(head_, headAt_, p, n), Error()};
    if (partLeft_ > 0) {
      // Caps the read at what the part still owes: with 100 bytes left and n of 4096 it asks for
      // 100, so nothing past the part is taken from the stream. The minimum is taken in 64 bits,
      // so a large remainder is not cut before the comparison.
      size_t want = static_cast<size_t>(std::min<int64_t>(partLeft_, static_cast<int64_t>(n)));
      auto [got, err] = part_->Read(p, want);
      partLeft_ -= static_cast<int64_t>(got);
      // The part's bytes as they go out, for the md5 the platform answers with.
      if (got > 0) (void)md5_->Write(p, got);
      // Bytes take precedence over an error that came with them: they are passed on, and the error
      // is dropped here. If the part still owes bytes, the next call reads the source again and
      // meets its state then.
      if (got > 0) return {got, Error()};
      if (err && !errors::Is(err, io::EOF_)) return {0, err};
      // The source ended before the size it announced.
      return {0, io::ErrUnexpectedEOF};
    }
    if (tailAt_ < tail_.size()) return {copy(tail_, tailAt_, p, n), Error()};
    return {0, io::EOF_};
  }
  // Does nothing on purpose: the closer in uploadSinglePart owns the stream, and closing here as
  // well would close it twice.
  Error Close() override { return {}; }

 private:
  // Advances the caller's offset through the reference. Read calls it only while the offset is
  // below the string's size and n is above zero, so it returns at least one byte and is not
  // mistaken for a stalled read.
  static size_t copy(const std::string& s, size_t& at, char* p, size_t n) {
    size_t k = std::min(n, s.size() - at);
    std::memcpy(p, s.data() + at, k);
    at += k;
    return k;
  }

  std::string head_;
  size_t headAt_ = 0;
  std::shared_ptr<io::Reader> part_;
  // Counts down from the part's size. The tail is held back until it reaches zero, so a short
  // source cannot yield a form that looks complete.
  int64_t partLeft_;
  std::string tail_;
  size_t tailAt_ = 0;
  // Shared with uploadSinglePart, which takes the sum after the exchange. It covers the part's
  // bytes alone, not the form's head or tail.
  std::shared_ptr<util::Md5> md5_;
};

// The settings' own checks: an origin (http or https, the operator's choice) for the fallback and
// a URL without query for the locating call.
Error checkOrigin(const std::string& key, const std::string& value, bool pathAllowed) {
  auto [u, err] = http::Url::Parse(value);
  if (err || (u.Scheme != "http" && u.Scheme != "https") || u.Host.empty() || !u.RawQuery.empty() ||
      value.find_first_of("#@") != std::string::npos ||
      (!pathAllowed && !u.Path.empty() && u.Path != "/")) {
    return errors::Errorf("agent.conf Worker.%s is not an http or https %s: %q", key,
                          pathAllowed ? "URL without a query" : "origin", value);
  }
  return {};
}

}  // namespace

// The part count and the largest part size together set the ceiling for one object: 1024 times 2
// GiB is 2 TiB.
UploadConstraints vordaConstraints() { return UploadConstraints{1024, 4 * kMiB, kTwoGiB, 0}; }

namespace {
// Parts above 2 GiB (objects above 1024 of them) would each be held in memory whole: refused.
Error refuseOversized(const PartPlan& plan, int64_t length) {
  // The limit itself is allowed. An object of 2 TiB split into 1024 parts of 2 GiB passes, and a
  // plan needing larger parts is refused. The length serves the message only; the decision rests
  // on the planned part size.
  if (plan.PartSize <= vordaConstraints().MaxPartSize) return {};
  return errors::Errorf("object of %d bytes is larger than the platform's 1024 parts of 2 GiB",
                        length);
}
}  // namespace

// Takes the same two steps as PutObject, so a plan made ahead of time is refused for the same
// sizes. A plan is returned beside the error in both failure cases, so the caller has to test the
// error before using it.
Result<PartPlan> vordaPartPlan(int64_t length, int64_t configured, int64_t blockSize) {
  auto [plan, err] = calculatePartSize(length, configured, blockSize, vordaConstraints());
  if (err) return {plan, err};
  return {plan, refuseOversized(plan, length)};
}

// Stores its arguments without checking them; NewVORDADataDestination does that beforehand. The
// endpoint loses its trailing slash here, while the fallback domain keeps its own until
// locateUploadDomain uses it.
VORDADataDestination::VORDADataDestination(std::string appID, std::string spaceToken,
                                           std::string endpoint, std::string targetPath,
                                           VordaSettings settings,
                                           std::shared_ptr<http::Client> httpClient, uint32_t logID)
    : appID_(std::move(appID)),
      spaceToken_(std::move(spaceToken)),
      endpoint_(withoutTrailingSlash(std::move(endpoint))),
      targetPath_(std::move(targetPath)),
      settings_(std::move(settings)),
      httpClient_(std::move(httpClient)),
      logID_(logID) {}

// "a/b" becomes "/a/b", "/a/b" stays as it is and an empty name becomes "/". The lookups and the
// write all build their path here, so they address the same file.
std::string VORDADataDestination::fullPath(const std::string& name) {
  return strings::HasPrefix(name, "/") ? name : "/" + name;
}

Error VORDADataDestination::checkPath(const std::string& path) {
  // The platform is not asked what "." or ".." would mean in a user's space: such a name could
  // reach a file the prefix does not cover.
  for (const std::string& element : strings::Split(path, "/")) {
    // Compares whole elements, not substrings: "/a/../b" is refused, while "/a/..b" and "/a.b"
    // pass. Empty elements, as in "/a//b", pass too.
    if (element == "." || element == "..") {
      return NewDestinationError(
          DEST_PREPARE_ERROR, "VORDA",
          errors::Errorf("object path %s holds a \"%s\" element", path, element));
    }
  }
  return {};
}

// Reply text bound for an error or a log line passes through here together with the space token.
// Use it for new messages too, instead of the raw body.
std::string VORDADataDestination::bodyText(const std::string& body) const {
  return vorda::BodyText(body, spaceToken_);
}

// Leaves the arguments untouched and reports success, so a storage class asked for by the task
// does not stop the copy.
Error VORDADataDestination::ApplyStorageClass(ruk::api::PutObjectArgs&, const common::TaskInfo&) {
  return {};
}

void VORDADataDestination::Cleanup(const std::string&) {
  // The id is set between a successful precreate and a successful create, so this acts after an
  // upload that did not finish. A second call finds it empty and does nothing.
  if (lastUploadID_.empty()) return;
  // The platform has no call to drop an upload: it expires by itself.
  wlog::Logger.Info("[logid:%d] cleanup: vorda uploadid %s will expire naturally", logID_,
                    lastUploadID_);
  lastUploadID_.clear();
}

// ---- The file API calls ----

Error VORDADataDestination::locateUploadDomain() {
  // The first outcome, located or fallback, is kept for the life of the instance. It has to be
  // settled before the part threads start, since they read uploadDomain_ without asking again. If
  // the request cannot even be built, the field stays empty and the next call tries anew.
  if (!uploadDomain_.empty()) return {};
  const std::string fallback = withoutTrailingSlash(settings_.FallbackUploadDomain);
  auto [req, err] = http::NewRequest(
      "GET", settings_.LocateURL + "?" + vorda::LocateQuery(settings_.LocateAppID));
  if (err) return errors::Errorf("create request failed: %s", err.Text());
  // The HTTP status is not consulted. An error page that does not decode ends in the fallback like
  // a failed request, so trouble with locating does not fail the copy.
  Exchange ex = roundTrip(*httpClient_, req);
  if (ex.sendErr) {
    wlog::Logger.Warn("[logid:%d] locate upload domain request failed: %s, using fallback", logID_,
                      ex.sendErr.Text());
    uploadDomain_ = fallback;
    return {};
  }
  if (ex.readErr) {
    wlog::Logger.Warn("[logid:%d] locate upload domain read body failed: %s, using fallback",
                      logID_, ex.readErr.Text());
    uploadDomain_ = fallback;
    return {};
  }
  auto [reply, derr] = vorda::DecodeLocateUploadResponse(ex.body);
  if (derr) {
    wlog::Logger.Warn("[logid:%d] locate upload domain unmarshal failed: %s, using fallback",
                      logID_, derr.Text());
    uploadDomain_ = fallback;
    return {};
  }
  // Only an https origin: the part uploads carry the space token.
  for (const vorda::vordaServer& s : reply.servers) {
    // The reply's order decides: if the first entry gives no https origin and the next two do, the
    // second entry is taken and the third is not looked at.
    std::string origin = vorda::HTTPSOrigin(s.server);
    if (origin.empty()) continue;
    uploadDomain_ = origin;
    wlog::Logger.Info("[logid:%d] vorda upload domain: %s", logID_, uploadDomain_);
    return {};
  }
  wlog::Logger.Warn("[logid:%d] no https upload domain found, using fallback", logID_);
  uploadDomain_ = fallback;
  return {};
}

// Turns each kind of failure, from sending to a reply without an id, into an error, so the
// caller's loop can repeat them alike. The parts announced here must be the number later listed in
// create.
Result<std::string> VORDADataDestination::precreate(const std::string& path, int64_t size,
                                                    int64_t parts) {
  auto [req, err] =
      http::NewRequest("POST",
                       endpoint_ + std::string(vorda::kPrecreatePath) + "?" +
                           vorda::AccountQuery(appID_, spaceToken_),
                       std::make_shared<io::BytesReader>(vorda::PrecreateForm(path, size, parts)));
  if (err) return {"", errors::Errorf("create request failed: %s", err.Text())};
  req->Header.Set("Content-Type", std::string(vorda::kFormContentType));
  wlog::Logger.Debug("[logid:%d] vorda precreate request, path: %s, size: %d, totalPartNum: %d",
                     logID_, path, size, parts);
  Exchange ex = roundTrip(*httpClient_, req);
  if (ex.sendErr) return {"", errors::Errorf("request failed: %s", ex.sendErr.Text())};
  if (ex.readErr) return {"", errors::Errorf("read response body failed: %s", ex.readErr.Text())};
  auto [reply, derr] = vorda::DecodePrecreateResponse(ex.body);
  if (derr) {
    return {"", errors::Errorf("unmarshal response failed: %s, body: %s", derr.Text(),
                               bodyText(ex.body))};
  }
  if (reply.errno_ != 0) {
    return {"", errors::Errorf("precreate errno: %d, body: %s", reply.errno_, bodyText(ex.body))};
  }
  // An id is required even with errno 0: the part requests are addressed with it, and an empty
  // lastUploadID_ means to Cleanup that no upload is open.
  if (reply.uploadid.empty()) {
    return {"", errors::Errorf("precreate returned empty uploadid, body: %s", bodyText(ex.body))};
  }
  return {reply.uploadid, Error()};
}

// Reports failure through an empty md5 rather than an error, having logged the cause, and runParts
// then keeps the part for another pass. It runs on several part threads at once; partUnchecked_ is
// the one member it assigns.
vordaPartResult VORDADataDestination::uploadSinglePart(DataSource& source, const std::string& path,
                                                       const std::string& uploadID, int64_t partSeq,
                                                       const PartInfo& part) const {
  vordaPartResult result{partSeq, ""};
  const auto start = std::chrono::steady_clock::now();
  auto [stream, serr] = source.getBodyStream(part);
  if (serr) {
    wlog::Logger.Warn("[logid:%d] vorda getBodyStream error: %s, cost: %d, partSeq: %d", logID_,
                      serr.Text(), msSince(start), partSeq);
    return result;
  }
  // Closes the stream on each return below. It has to outlive roundTrip, because the request body
  // reads from this stream while it is being sent.
  auto closer = io::CloseOnExit(stream.Reader);
  wlog::Logger.Trace("[logid:%d] vorda get partSeq %d cost: %d, size: %d", logID_, partSeq,
                     msSince(start), part.ContentLength);
  // The request's length is computed from part.ContentLength, so a stream of another size would
  // break the announced length. It is turned away before anything is sent.
  if (!stream.Reader || stream.Size != part.ContentLength) {
    wlog::Logger.Warn("[logid:%d] vorda copy to form file error: %s, partSeq: %d", logID_,
                      strfmt::Sprintf("the source gave %d bytes for a part of %d",
                                      stream.Reader ? stream.Size : 0, part.ContentLength),
                      partSeq);
    return result;
  }
  vorda::PartForm form = vorda::NewPartForm();
  // Must equal what PartFormBody delivers: a head of 180, a tail of 40 and a part of 4194304 bytes
  // make 4194524. It is computed before Head and Tail are moved out below, after which their sizes
  // can no longer be relied on.
  const int64_t length =
      static_cast<int64_t>(form.Head.size() + form.Tail.size()) + part.ContentLength;
  // A new sum for each try, so a part sent again is not hashed on top of the bytes of its failed
  // try.
  auto sent = std::make_shared<util::Md5>();
  auto body = std::make_shared<PartFormBody>(std::move(form.Head), stream.Reader,
                                             part.ContentLength, std::move(form.Tail), sent);
  auto [req, rerr] = http::NewRequest(
      "POST", uploadDomain_ + std::string(vorda::kSuperfilePath) + "?" +
                  vorda::UploadQuery(appID_, spaceToken_, path, partSeq, uploadID));
  if (rerr) {
    wlog::Logger.Warn("[logid:%d] vorda create upload request error: %s, partSeq: %d", logID_,
                      rerr.Text(), partSeq);
    return result;
  }
  req->Body = body;
  // Set by hand because PartFormBody is a plain stream with no size for the request to discover.
  req->ContentLength = length;
  req->Header.Set("Content-Type", form.ContentType);
  Exchange ex = roundTrip(*httpClient_, req);
  if (ex.sendErr) {
    wlog::Logger.Warn("[logid:%d] vorda upload request error: %s, partSeq: %d, cost: %d", logID_,
                      ex.sendErr.Text(), partSeq, msSince(start));
    return result;
  }
  if (ex.readErr) {
    wlog::Logger.Warn("[logid:%d] vorda upload read response error: %s, partSeq: %d", logID_,
                      ex.readErr.Text(), partSeq);
    return result;
  }
  // Fails the part before decoding, so a server error whose body happens to parse cannot pass as
  // success.
  if (ex.status >= 500) {
    wlog::Logger.Warn("[logid:%d] vorda upload server error, status: %d, partSeq: %d, body: %s",
                      logID_, ex.status, partSeq, bodyText(ex.body));
    return result;
  }
  // Below 500 (4xx included) the reply's content decides.
  auto [reply, derr] = vorda::DecodeUploadResponse(ex.body);
  if (derr) {
    wlog::Logger.Warn("[logid:%d] vorda upload unmarshal error: %s, partSeq: %d, body: %s", logID_,
                      derr.Text(), partSeq, bodyText(ex.body));
    return result;
  }
  if (reply.error_code != 0) {
    wlog::Logger.Warn("[logid:%d] vorda upload error_code: %d, error_msg: %s, partSeq: %d", logID_,
                      reply.error_code, bodyText(reply.error_msg), partSeq);
    return result;
  }
  // An empty md5 is this function's own mark of failure, so it cannot stand for a part that went
  // up.
  if (reply.md5.empty()) {
    wlog::Logger.Warn("[logid:%d] vorda upload returned empty md5, partSeq: %d", logID_, partSeq);
    return result;
  }
  // Three outcomes: a comparable md5 that matches is accepted, one that differs fails the part,
  // and one for which md5Base64 yields nothing is accepted but noted as uncompared.
  if (!md5Base64(reply.md5).empty()) {
    if (!sameMD5(reply.md5, sent->SumHex())) {
      // Damaged on the way: the part goes again in the next pass.
      wlog::Logger.Warn("[logid:%d] vorda upload md5 %s differs from the part's %s, partSeq: %d",
                        logID_, reply.md5, sent->SumHex(), partSeq);
      return result;
    }
  } else {
    // One such part is enough to withhold the vouch for the whole object. It stays set until the
    // next PutObject has its upload id.
    partUnchecked_ = true;
  }
  // Kept exactly as the platform wrote it, because create sends this string back in the list of
  // parts.
  result.md5 = reply.md5;
  wlog::Logger.Trace("[logid:%d] vorda partSeq %d upload success, md5: %s, cost: %d", logID_,
                     partSeq, result.md5, msSince(start));
  return result;
}

Error VORDADataDestination::create(const Context& ctx, const std::string& path, int64_t size,
                                   const std::string& uploadID, const Md5s& md5s) {
  // The count comes from the map itself, so keys 0, 1 and 3 fail at 2, but a missing last part
  // would go unnoticed here. PutObject rules that out by calling this only once no part is left in
  // failed.
  const int64_t total = static_cast<int64_t>(md5s.size());
  std::vector<std::string> list;
  list.reserve(md5s.size());
  for (int64_t k = 0; k < total; ++k) {
    auto it = md5s.find(k);
    if (it == md5s.end())
      return errors::Errorf("missing md5 for partSeq %d, total %d parts", k, total);
    list.push_back(it->second);
  }
  // Unlike precreate and the part uploads, this request carries the caller's context, because it
  // is the step that makes the file appear and must be stoppable.
  auto [req, err] = http::NewRequestWithContext(
      ctx, "POST",
      endpoint_ + std::string(vorda::kCreatePath) + "?" + vorda::AccountQuery(appID_, spaceToken_),
      std::make_shared<io::BytesReader>(vorda::CreateForm(path, size, uploadID, list)));
  if (err) return errors::Errorf("create request failed: %s", err.Text());
  req->Header.Set("Content-Type", std::string(vorda::kFormContentType));
  wlog::Logger.Debug("[logid:%d] vorda create request, path: %s, uploadID: %s", logID_, path,
                     uploadID);
  Exchange ex = roundTrip(*httpClient_, req);
  if (ex.sendErr) return errors::Errorf("request failed: %s", ex.sendErr.Text());
  if (ex.readErr) return errors::Errorf("read response body failed: %s", ex.readErr.Text());
  auto [reply, derr] = vorda::DecodeCreateResponse(ex.body);
  if (derr) {
    return errors::Errorf("unmarshal response failed: %s, body: %s", derr.Text(),
                          bodyText(ex.body));
  }
  if (reply.errno_ != 0) {
    return errors::Errorf("create errno: %d, body: %s", reply.errno_, bodyText(ex.body));
  }
  wlog::Logger.Info("[logid:%d] vorda create success, path: %s, fsID: %d, size: %d", logID_,
                    reply.path, reply.fs_id, reply.size);
  return {};
}

// Has three outcomes: a value when the file is there, an empty optional without error when it is
// absent, and an error when the question could not be answered. Callers must test the error before
// the optional.
Result<std::optional<vorda::vordaFileMeta>> VORDADataDestination::getFileMetas(
    const std::string& path) {
  using Found = std::optional<vorda::vordaFileMeta>;
  vorda::FileMetasQuery q{endpoint_, appID_, spaceToken_, path, 0};
  auto [req, err] = vorda::NewFileMetasRequest(q);
  if (err) return {Found(), errors::Errorf("create request failed: %s", err.Text())};
  // The query includes the space token, so the address is logged in its masked form.
  wlog::Logger.Debug("[logid:%d] vorda file metas request: %s", logID_,
                     http::MaskUrl(vorda::FileMetasURL(q)));
  Exchange ex = roundTrip(*httpClient_, req);
  if (ex.sendErr) return {Found(), errors::Errorf("request failed: %s", ex.sendErr.Text())};
  if (ex.readErr) {
    return {Found(), errors::Errorf("read response body failed: %s", ex.readErr.Text())};
  }
  auto [reply, derr] = vorda::DecodeFileMetasResponse(ex.body, vorda::MetasKeys::kFileMeta);
  if (derr) {
    return {Found(), errors::Errorf("unmarshal response failed: %s, body: %s", derr.Text(),
                                    bodyText(ex.body))};
  }
  wlog::Logger.Debug("[logid:%d] vorda file metas response: %s", logID_, bodyText(ex.body));
  if (reply.Errno == 0) {
    // Success with an empty list counts as absent, the same as the platform's own "no such file"
    // number. It also guards front(), which is undefined on an empty list.
    if (reply.Info.empty()) return {Found(), Error()};
    return {Found(std::move(reply.Info.front())), Error()};
  }
  if (reply.Errno == vorda::kErrnoNoSuchFile) return {Found(), Error()};
  return {Found(), errors::Errorf("vorda file metas errno: %d", reply.Errno)};
}

// ---- The destination ----

Result<ObjectExistence> VORDADataDestination::CheckObjectExist(const std::string& name) {
  const std::string path = fullPath(name);
  // Refused as the write refuses it, so that every strategy ends such a name with the same code.
  if (Error err = checkPath(path)) return {ObjectExistence{}, err};
  auto [meta, err] = getFileMetas(path);
  if (err) {
    wlog::Logger.Warn("[logid:%d] check vorda object exist failed, path: %s, err: %s", logID_, path,
                      err.Text());
    // A failed lookup says nothing about the target: the road must not take it for absent.
    return {ObjectExistence{}, err};
  }
  // Absence is a plain result here, with the default value and no error, whereas GetObjectMeta
  // turns the same lookup into an error.
  if (!meta) return {ObjectExistence{}, Error()};
  return {ObjectExistence{formatGMT(meta->MTime), true}, Error()};
}

Result<ruk::api::GetObjectMetaResult> VORDADataDestination::GetObjectMeta(const std::string& name) {
  const std::string path = fullPath(name);
  if (Error err = checkPath(path)) return {{}, err};
  auto [meta, err] = getFileMetas(path);
  // A failed lookup keeps its own error and is not reported as a missing object, so a caller can
  // tell the two apart.
  if (err) return {{}, err};
  if (!meta) return {{}, objectNotExistError(path)};
  ruk::api::GetObjectMetaResult r;
  r.ContentLength = meta->Size;
  r.LastModified = formatGMT(meta->MTime);
  // The platform's md5 of a file made of parts is not its content's: such a file has none here,
  // and its parts' md5s (compared as they went up) vouch for it instead.
  if (lastPutParts_ <= 1) r.ContentMD5 = meta->MD5;
  return {r, Error()};
}

Result<VordaSettings> vordaSettingsOf(const WorkerCfg& w) {
  VordaSettings s{w.VordaLocateURL, w.VordaLocateAppID, w.VordaFallbackUploadDomain};
  // The pairs hold pointers into s, so the values checked are the ones returned. This presence
  // check covers the three settings before the form of any is examined, and the key names the
  // setting at fault.
  for (auto [key, value] :
       {std::pair{"VordaLocateURL", &s.LocateURL}, std::pair{"VordaLocateAppID", &s.LocateAppID},
        std::pair{"VordaFallbackUploadDomain", &s.FallbackUploadDomain}}) {
    if (Error err = requireWorkerSetting(key, *value)) return {{}, err};
  }
  // A path is allowed, but a query is not, since locateUploadDomain appends "?" and its own
  // parameters.
  if (Error err = checkOrigin("VordaLocateURL", s.LocateURL, true)) return {{}, err};
  // Must be a bare origin because the upload path is appended directly to it.
  if (Error err = checkOrigin("VordaFallbackUploadDomain", s.FallbackUploadDomain, false)) {
    return {{}, err};
  }
  return {s, Error()};
}

// On any failed check the pointer is null and the error says why. The prefix is not among the
// required fields, so an empty one is accepted.
Result<std::unique_ptr<DataDestination>> NewVORDADataDestination(common::TaskInfo& task,
                                                                 uint32_t logID) {
  // The field's name only, never its value: the token is a secret.
  for (auto [field, value] : {std::pair{"DstBucketName (app id)", &task.DstBucketName},
                              std::pair{"DstSessionToken (space token)", &task.DstSessionToken},
                              std::pair{"DstEndpoint", &task.DstEndpoint}}) {
    if (value->empty()) return {nullptr, errors::Errorf("vorda destination: %s is empty", field)};
  }
  auto [settings, err] = vordaSettingsOf(Cfg.Worker);
  if (err) return {nullptr, err};
  if (!HTTPClient)
    return {nullptr, errors::New("vorda destination: the worker's HTTP client is not set up")};
  return {std::make_unique<VORDADataDestination>(task.DstBucketName, task.DstSessionToken,
                                                 task.DstEndpoint, task.DstPrefix, settings,
                                                 HTTPClient, logID),
          Error()};
}

// Runs one pass over the given parts and splits them into those that went up, with their md5s, and
// those still to do. Each part ends up in exactly one of the two maps.
std::pair<VORDADataDestination::Md5s, VORDADataDestination::FailedParts>
VORDADataDestination::runParts(DataSource& source, const std::string& path,
                               const std::string& uploadID, const FailedParts& parts, int w) const {
  std::vector<std::pair<int64_t, PartInfo>> items(parts.begin(), parts.end());
  Md5s md5s;
  // Starts with every part marked as failed and removes those that succeed, so a part with no
  // usable result stays due for the next pass without extra bookkeeping.
  FailedParts failed = parts;
  runPartThreads(
      items, w,
      [&](const std::pair<int64_t, PartInfo>& p, const PartTurn& turn) {
        // In part order, so that no part behind takes the memory the one ahead waits for.
        PartRoom room;
        // Only the wait for memory is in order; the uploads themselves may overlap. The result is
        // assigned to room, declared outside this inner call, so it lives until the part's upload
        // has returned.
        turn.InOrder([&] {
          room = CheckSystemMemory(logID_, p.second.ContentLength,
                                   [&] { return source.GiveBackMemory(); });
        });
        return uploadSinglePart(source, path, uploadID, p.first, p.second);
      },
      [&](vordaPartResult r) {
        // Changes both maps without a lock of its own, so it relies on runPartThreads handing over
        // results one at a time.
        if (r.md5.empty()) return;
        failed.erase(r.partSeq);
        md5s[r.partSeq] = std::move(r.md5);
      });
  return {std::move(md5s), std::move(failed)};
}

Error VORDADataDestination::PutObject(DataSource& source, const std::string& name,
                                      ruk::api::PutObjectArgs& args, const PutOptions& options) {
  // Cleared before the first possible return, so a put that fails cannot leave the vouch or part
  // count of an earlier one behind.
  vouch_ = {};
  lastPutParts_ = 0;
  const int64_t length = args.ContentLength;
  const std::string path = fullPath(name);
  if (Error err = checkPath(path)) {
    wlog::Logger.Warn("[logid:%d] vorda put object refused: %s", logID_, err.Text());
    return err;
  }
  auto [plan, cerr] = calculatePartSize(length, options.PartSize, vordaConstraints());
  if (cerr) {
    return NewDestinationError(DEST_INIT_UPLOAD_ERROR, GetDestType(),
                               errors::Errorf("calculate part size failed: %w", cerr));
  }
  wlog::Logger.Info(
      "[logid:%d] vorda put object start, path: %s, size: %d, partSize: %d, totalPartNum: %d",
      logID_, path, length, plan.PartSize, plan.PartCount);
  if (Error err = refuseOversized(plan, length)) {
    wlog::Logger.Warn("[logid:%d] vorda put object refused: %s", logID_, err.Text());
    return NewDestinationError(DEST_INIT_UPLOAD_ERROR, GetDestType(), err);
  }

  if (Error err = locateUploadDomain()) {
    wlog::Logger.Warn("[logid:%d] vorda locate upload domain failed: %s", logID_, err.Text());
    return NewDestinationError(DEST_PREPARE_ERROR, GetDestType(),
                               errors::Errorf("locate upload domain failed: %s", err.Text()));
  }

  // MaxRetry counts repeats, not tries: 3 gives four attempts, and a negative value still gives
  // one.
  const int64_t attempts = std::max<int64_t>(MaxRetry, 0) + 1;
  std::string uploadID;
  for (int64_t a = 1;; ++a) {
    auto [id, err] = precreate(path, length, plan.PartCount);
    if (!err) {
      uploadID = id;
      break;
    }
    if (a == attempts) {
      wlog::Logger.Warn("[logid:%d] vorda precreate failed after %d attempts: %s", logID_, attempts,
                        err.Text());
      return NewDestinationError(DEST_INIT_UPLOAD_ERROR, GetDestType(),
                                 errors::Errorf("precreate failed: %s", err.Text()));
    }
    wlog::Logger.Warn("[logid:%d] vorda precreate failed (attempt %d/%d): %s, retrying...", logID_,
                      a, attempts, err.Text());
    // The pause grows with the attempt: 1, 2, then 3 seconds for four attempts, with none after
    // the last.
    clock_->Sleep(std::chrono::seconds(a));
  }
  // Recorded as soon as the id exists, so that Cleanup knows of the upload whichever later step
  // fails.
  lastUploadID_ = uploadID;
  wlog::Logger.Info("[logid:%d] vorda precreate success, uploadID: %s", logID_, uploadID);
  // Reset before the first pass and not between passes, because a part accepted without comparison
  // is not sent again.
  partUnchecked_ = false;

  // A concurrency below 1 would leave no slot at all: one part thread still runs.
  const int64_t w = options.Concurrency > 0 ? options.Concurrency : MultiMaxConcurrency;
  // The upper bound of 65536 keeps the value within int before the cast, and the lower bound also
  // covers a default below 1.
  const int slots = static_cast<int>(std::clamp<int64_t>(w, 1, 1 << 16));
  FailedParts all;
  for (const PartRange& r : partRanges(plan, length)) {
    // Keys count from 0 while range numbers count from 1, and create expects the zero-based ones.
    // End is inclusive: a range from 0 to 4194303 holds 4194304 bytes, hence the added 1.
    all[r.Number - 1] = PartInfo{true, r.Start, r.End, r.End - r.Start + 1};
  }
  auto [md5s, failed] = runParts(source, path, uploadID, all, slots);
  // Repeats only the parts still missing, under the same upload id. With ten parts of which two
  // failed, the next pass sends two. MaxRetry of 3 allows four passes in total, and 0 leaves just
  // the first.
  for (int64_t pass = 1; !failed.empty() && pass <= MaxRetry; ++pass) {
    wlog::Logger.Warn("[logid:%d] vorda upload retry %d, totalPartNum: %d, %d success, %d failed",
                      logID_, pass, plan.PartCount, static_cast<int64_t>(md5s.size()),
                      static_cast<int64_t>(failed.size()));
    auto [more, again] = runParts(source, path, uploadID, failed, slots);
    // merge skips keys already present, which loses nothing here: this pass was given only parts
    // that had no md5 yet.
    md5s.merge(more);
    failed = std::move(again);
  }
  if (!failed.empty()) {
    wlog::Logger.Warn("[logid:%d] vorda upload failed after %d retries, %d parts still failed",
                      logID_, MaxRetry, static_cast<int64_t>(failed.size()));
    return NewDestinationError(DEST_UPLOAD_PART_ERROR, GetDestType(),
                               errors::Errorf("upload parts failed after %d retries", MaxRetry));
  }
  // Every part thread has returned: the copy is checked before the create call makes the file.
  // A refused upload is never created; Cleanup forgets it.
  // The create is tried `attempts` times, a second more of back-off before each try again.
  const CommitCall call{static_cast<int>(attempts),
                        std::chrono::seconds(attempts * (attempts - 1) / 2)};
  // The call describes the loop below: four attempts sleep 1 + 2 + 3 = 6 seconds, which is 4 * 3 /
  // 2. Change the two together. The error is returned unwrapped, and the upload id stays set for
  // Cleanup.
  if (Error err = checkBeforeCommit(options, StagedObject{length, "", "", call})) return err;

  // One context for every try: once the fence holds one back, none follows.
  const Context commit = commitContext(options);
  for (int64_t a = 1;; ++a) {
    Error err = create(commit, path, length, uploadID, md5s);
    if (!err) break;
    // Done ends the loop early even with attempts left, since a further create under the same
    // context would be held back as well.
    if (a == attempts || commit.Done()) {
      wlog::Logger.Warn("[logid:%d] vorda create failed after %d attempts: %s", logID_, attempts,
                        err.Text());
      return NewDestinationError(DEST_COMPLETE_UPLOAD_ERROR, GetDestType(),
                                 errors::Errorf("create failed: %s", err.Text()));
    }
    wlog::Logger.Warn("[logid:%d] vorda create failed (attempt %d/%d): %s, retrying...", logID_, a,
                      attempts, err.Text());
    clock_->Sleep(std::chrono::seconds(a));
  }
  // Cleared only after create succeeded: the id now belongs to a finished file, and Cleanup must
  // not report it as left to expire.
  lastUploadID_.clear();
  lastPutParts_ = plan.PartCount;
  // Given only if each accepted part was compared. Otherwise vouch_ keeps the empty value set at
  // the start, although the put still succeeds.
  if (!partUnchecked_) {
    vouch_ = {true, strfmt::Sprintf("the md5 the platform answered for each of the %d parts is "
                                    "that of the part's bytes",
                                    plan.PartCount)};
  }
  wlog::Logger.Info("[logid:%d] vorda put object success, path: %s", logID_, path);
  return {};
}

}  // namespace tarnwell::mig_worker
