/*
 * Reads source objects through the worker's shared HTTP client in two ways: from an object service
 * by its access URL, and from WebHDFS by file status and OPEN requests. Each builder looks the
 * object up first, fills the task and the upload arguments, and leaves what it saw in the source
 * for later reads to be checked against. Object service reads are checked by their reply headers,
 * or take their ranges from one shared response when no header can tie them together. WebHDFS
 * reads record the byte ranges they covered, and a second status request confirms the file once
 * nothing is left unread.
 */
#include "mig_worker/sources/tavorix_source.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "http/secrets.h"
#include "mig_worker/configure.h"
#include "mig_worker/static_var.h"
#include "vendor_clients/common/document.h"
#include "vendor_clients/common/request.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

// A request for url. The address may carry a bearer query, so a refusal names it without one.
Result<std::shared_ptr<http::HttpRequest>> newRequest(const std::string& method,
                                                      const std::string& url) {
  // The parse is only a check: its result is dropped and the request is built from the original
  // text.
  if (auto [u, perr] = http::Url::ParseSecret(url); perr) {
    return {nullptr, errors::Errorf("parse %q: %s", http::CutQuery(url), perr.Text())};
  }
  return http::NewRequest(method, url);
}

// The client's error with the address it names cut before its query.
Error withoutQuery(const Error& err) {
  // The UrlError is rebuilt from its parts with the query cut off, and %w keeps its inner cause
  // reachable for typed checks. An error of another type passes through unchanged.
  if (auto u = errors::As<http::UrlError>(err)) {
    return errors::Errorf("%s \"%s\": %w", u->Op(), http::CutQuery(u->Url()), u->Err());
  }
  return err;
}

// The HEAD, GET, status and OPEN requests all go through here, so their errors reach the logs and
// the callers with the query already cut. On success the caller has to close the reply's body.
Result<std::shared_ptr<http::HttpResponse>> send(safehttp::Client& client,
                                                 const std::shared_ptr<http::HttpRequest>& req) {
  auto [resp, err] = client.Do(req);
  if (err) return {nullptr, withoutQuery(err)};
  return {resp, {}};
}

// Set on the object service's HEAD and GET alike; the WebHDFS requests go without them.
void setFixedHeaders(http::HttpRequest& req) {
  req.Header.Set("X-Qz-Client-Force", "true");
  req.Header.Set("X-Qz-Deep-Archive-Force", "true");
  req.Header.Set("User-Agent", "ruk-tavorix-migration");
  req.Header.Set("Service", "ruk-tavorix-migration");
}

// Null until the worker has set the client up, which both builders check before use. A source
// keeps its own shared pointer, so the client lives at least as long as the source does.
std::shared_ptr<safehttp::Client> workerSafeClient() { return SafeHTTPClient; }

// The backup endpoint as the new host part: a host that names its own port keeps it.
std::string backupHostPart(const std::string& backup, const std::string& port) {
  // An old address without a port leaves nothing to carry over, so backup is used as given.
  if (port.empty()) return backup;
  if (!backup.empty() && backup[0] == '[') {
    // "[v6]" or "[v6]:port".
    size_t close = backup.find(']');
    if (close != std::string::npos && close + 1 < backup.size()) return backup;
    return backup + ":" + port;
  }
  // The count tells "host:90" (one colon, kept as it is) from "host" (none) and a bare IPv6
  // address such as "::1" (two), which both still need the port. With port 8080, "host" becomes
  // "host:8080".
  size_t colons = std::count(backup.begin(), backup.end(), ':');
  if (colons == 1) return backup;  // "host:port"
  return http::JoinHostPort(backup, port);
}

}  // namespace

// ---- Object service ----

Result<std::string> replaceEndpoint(const std::string& objectURL, const std::string& backup) {
  std::string url = objectURL;
  // An address without a scheme gets one, because the search for "://" below counts on finding it.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = "http://" + url;
  auto [u, perr] = http::Url::ParseSecret(url);
  if (perr) return {"", errors::Errorf("failed to parse URL: %w", perr)};
  // Rewritten in the text itself, so path, query and fragment stay byte for byte.
  const size_t start = url.find("://") + 3;
  // The authority ends at the first "/", "?" or "#", or at the end of the text when none follows.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  std::string userPart;
  // The last "@" ends the user part, and the "@" itself is kept with it, so the new host can be
  // appended directly.
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    userPart = authority.substr(0, at + 1);
  }
  return {url.substr(0, start) + userPart + backupHostPart(backup, u.Port()) + url.substr(end), {}};
}

// Fails only when the request can't be built or sent. A reply with status 404 or 500 is returned
// as a success, so the caller judges the status and closes the body.
Result<std::shared_ptr<http::HttpResponse>> doTAVORIXHeadRequest(safehttp::Client& client,
                                                                 const std::string& url,
                                                                 uint32_t logID) {
  auto [req, rerr] = newRequest("HEAD", url);
  if (rerr) {
    wlog::Logger.Warn("[logid:%d] new http request error: %s", logID, rerr.Text());
    return {nullptr, rerr};
  }
  setFixedHeaders(*req);
  auto [resp, err] = send(client, req);
  if (err) {
    wlog::Logger.Warn("[logid:%d] request failed: %s", logID, err.Text());
    return {nullptr, err};
  }
  return {resp, {}};
}

SourceBuild NewTAVORIXDataSource(common::TaskInfo& task, uint32_t logID) {
  std::shared_ptr<safehttp::Client> client = workerSafeClient();
  if (!client) return {nullptr, false, errors::New("the worker's safe HTTP client is not set up")};
  std::string url = task.SrcObjectURL;
  wlog::Logger.Trace("[logid:%d] object url is %s, object name is %s", logID, http::CutQuery(url),
                     task.SrcObjectName);

  auto [resp, err] = doTAVORIXHeadRequest(*client, url, logID);
  if (err) {
    // The backup endpoint is tried only when the first address gave no reply at all. An error
    // status from the first host is final and is handled below.
    wlog::Logger.Warn("[logid:%d] Do tavorix request error: %s", logID, err.Text());
    auto [backupURL, berr] = replaceEndpoint(url, task.SrcEndpoint);
    if (berr) {
      wlog::Logger.Warn("[logid:%d] replace endpoint error: %s", logID, berr.Text());
      return {nullptr, false, berr};
    }
    auto [bresp, bderr] = doTAVORIXHeadRequest(*client, backupURL, logID);
    if (bderr) {
      wlog::Logger.Warn("[logid:%d] Do tavorix backup endpoint request error: %s", logID,
                        bderr.Text());
      return {nullptr, false, bderr};
    }
    // The address that answered is the one the source keeps, so its body reads go to the same host
    // as the successful HEAD.
    url = backupURL;
    resp = bresp;
  }
  // Placed after the choice between the two replies, so it closes the body of whichever one is
  // used, on every return below.
  auto closer = io::CloseOnExit(resp->Body);
  wlog::Logger.Trace("[logid:%d] res.contentlenth:%d", logID, resp->ContentLength);

  const int status = resp->StatusCode;
  if (status >= 400) {
    // The second field of the result is true for a 404 alone. Other statuses below 500, such as
    // 403, and those from 500 up get different texts but the same false flag.
    Error serr = status == 404 ? errors::Errorf("source object: %s not exits", task.SrcObjectName)
                 : status < 500 ? errors::Errorf("http request error, status code: %d", status)
                                : errors::Errorf("resource server error, status code: %d", status);
    wlog::Logger.Warn("[logid:%d] %s", logID, serr.Text());
    return {nullptr, status == 404, serr};
  }
  wlog::Logger.Debug("[logid:%d] head object success", logID);
  const std::string crc64 = resp->Header.Get("x-qz-hash-crc64ecma");
  const std::string etag = resp->Header.Get("Etag");
  // These are written before the checksum comparisons, so the task holds the HEAD's values even
  // when the build fails on a mismatch below.
  task.ObjectCRC64 = crc64;
  task.ObjectMD5 = etag;
  task.ObjectSize = resp->ContentLength;

  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  args->ContentLength = resp->ContentLength;
  // A CRC-64 takes precedence: with one present, the ETag is neither compared with the listing nor
  // turned into an MD5. An empty value from the listing skips the comparison.
  if (!crc64.empty()) {
    if (!task.ListObjectCRC64.empty() && task.ListObjectCRC64 != crc64) {
      return {nullptr, false,
              errors::Errorf("source CRC64: %s and list CRC64: %s not match!", crc64,
                             task.ListObjectCRC64)};
    }
    args->ContentCrc64ECMA = crc64;
  } else if (!etag.empty()) {
    // A tag with a "-", such as "ab12-3", is the form used for multipart uploads and not a plain
    // MD5 of the content, so its difference from the listing is not held against the object.
    if (!task.ListObjectMD5.empty() && task.ListObjectMD5 != etag &&
        etag.find('-') == std::string::npos) {
      return {nullptr, false,
              errors::Errorf("source etag: %s and list etag: %s not match!", etag,
                             task.ListObjectMD5)};
    }
    auto [md5, merr] = EtagToBase64MD5(etag);
    // A tag that can't be converted costs only the ContentMD5 argument; the build goes on without
    // it.
    if (merr) {
      wlog::Logger.Error("[logid:%d] transform Etag to MD5 err: %s", logID, merr.Text());
    } else {
      args->ContentMD5 = md5;
    }
  }
  // This is what every later reply is measured against. VersionId stays empty, as the address
  // alone names the object here.
  ObjectVersion version;
  version.ETag = etag;
  version.LastModified = resp->Header.Get("Last-Modified");
  version.Length = resp->ContentLength;
  return {std::make_unique<TAVORIXDataSource>(logID, task.SrcObjectName, version.LastModified, url,
                                              args, client, version, crc64),
          false,
          {}};
}

TAVORIXDataSource::TAVORIXDataSource(uint32_t logID, std::string objectName,
                                     std::string lastModified, std::string privateAccessURL,
                                     std::shared_ptr<ruk::api::PutObjectArgs> args,
                                     std::shared_ptr<safehttp::Client> client,
                                     ObjectVersion version, std::string crc64)
    : logID_(logID),
      objectName_(std::move(objectName)),
      lastModified_(std::move(lastModified)),
      privateAccessURL_(std::move(privateAccessURL)),
      args_(std::move(args)),
      client_(std::move(client)),
      version_(std::move(version)),
      crc64_(std::move(crc64)) {
  // Nothing ties two ranged replies of such an object to one version (no strong ETag, no
  // Last-Modified, no CRC-64): its ranges come from one response of the whole object.
  if (!pinsRangedReads(version_) && crc64_.empty() && args_->ContentLength >= 0) {
    // The callback captures this, so the source must stay at its address for as long as
    // oneResponse_ exists. It describes the whole object by length, without a range, and openReply
    // checks that single response like any other read.
    oneResponse_ = std::make_unique<OneResponseReads>(logID_, args_->ContentLength, [this] {
      PartInfo whole;
      whole.ContentLength = args_->ContentLength;
      return openReply(whole);
    });
  }
}

TAVORIXDataSource::~TAVORIXDataSource() = default;

// Acts only on a source that serves its ranges from one shared response. The others send a new
// request for each read and have nothing to reset.
void TAVORIXDataSource::beginAttempt() {
  if (oneResponse_) oneResponse_->Reset();
}

// Sends one GET and returns the reply with its body still open, once status, version and shape
// have passed. Both getBodyStream and the shared whole-object response get their replies from
// here.
Result<std::shared_ptr<http::HttpResponse>> TAVORIXDataSource::openReply(const PartInfo& part) {
  auto [req, rerr] = newRequest("GET", privateAccessURL_);
  if (rerr) return {nullptr, errors::Errorf("new http request error: %s", rerr.Text())};
  setFixedHeaders(*req);
  if (part.IsMultipart) {
    // Both ends are inclusive: RangeStart 0 and RangeEnd 1023 ask for 1024 bytes.
    req->Header.Set("Range", strfmt::Sprintf("bytes=%d-%d", part.RangeStart, part.RangeEnd));
  }
  // Pinned to the HEAD's version; If-Match compares strongly, so a weak ETag is not sent.
  const bool pinned = isStrongETag(version_.ETag);
  if (pinned) req->Header.Set("If-Match", version_.ETag);
  auto [resp, err] = send(*client_, req);
  if (err) return {nullptr, errors::Errorf("http GET privateAccessURL error: %s", err.Text())};
  auto closer = io::CloseOnExit(resp->Body);
  if (resp->StatusCode == 404) {
    return {nullptr, errors::Errorf("source object: %s not exits", objectName_)};
  }
  // A 412 means a changed object only when the condition was really sent. Without it, the status
  // falls through to checkObjectReply like any other.
  if (pinned && resp->StatusCode == 412) {
    return {nullptr, conditionRefused(version_, "the read with If-Match was refused: status " +
                                                    resp->Status)};
  }
  if (resp->StatusCode == 200 || resp->StatusCode == 206) {
    // Whatever the service did with the condition, a reply of another version is refused first.
    if (Error verr = checkReplyVersion(version_, resp->StatusCode, resp->Header)) {
      return {nullptr, verr};
    }
    const std::string crc64 = resp->Header.Get("x-qz-hash-crc64ecma");
    // This catches a new version even where ETag and Last-Modified are absent. When either side
    // has no CRC-64 there is nothing to compare and the reply goes on.
    if (!crc64_.empty() && !crc64.empty() && crc64 != crc64_) {
      return {nullptr, sourceChanged("crc64 " + crc64_, "the read found crc64 " + crc64)};
    }
  }
  // The shape is judged after the version, so a changed object is reported as changed and not as a
  // malformed reply. If the HEAD saw 100 bytes and a 200 now announces 120, the error above names
  // length 100.
  if (Error cerr = checkObjectReply(resp->StatusCode, resp->Header, part, args_->ContentLength)) {
    return {nullptr, errors::Errorf("init bodyStream error: %s", cerr.Text())};
  }
  if (!resp->Body) return {nullptr, errors::New("init bodyStream error: the reply has no body")};
  // From here the open body belongs to the caller; each earlier return after the send succeeded
  // has closed it.
  closer.Cancel();
  return {resp, {}};
}

Result<StreamBody> TAVORIXDataSource::getBodyStream(const PartInfo& part) {
  // An unknown size (a HEAD without length) can never be met: refused before any request.
  if (part.ContentLength < 0) {
    return {{}, errors::New("init bodyStream error: the object's size is unknown")};
  }
  // Only ranged reads share the one response. A read of the whole object needs no second reply to
  // agree with, so it opens its own.
  if (part.IsMultipart && oneResponse_) return oneResponse_->Read(part);
  auto [resp, err] = openReply(part);
  if (err) return {{}, err};
  auto closer = io::CloseOnExit(resp->Body);
  // Exactly ContentLength bytes have to arrive, so a short body is an error and not a smaller
  // part. The reading is done before closer shuts the reply on return.
  auto [body, berr] = readBodyExactly(*resp->Body, part.ContentLength);
  if (berr) return {{}, errors::Errorf("init bodyStream error: %s", berr.Text())};
  return {body, {}};
}

// ---- WebHDFS ----

std::string webHDFSUser() {
  return Cfg.Worker.WebHDFSUser.empty() ? std::string("hdfs") : Cfg.Worker.WebHDFSUser;
}

std::string WebHDFSAddress::With(const std::string& op, const std::string& user,
                                 const std::string& more) const {
  std::string s = Path + "?op=" + http::QueryEscape(op) + "&user.name=" + http::QueryEscape(user);
  s += more;
  if (!Query.empty()) s += "&" + Query;
  return s;
}

WebHDFSAddress webHDFSAddressOf(const std::string& endpoint, const std::string& objectName) {
  WebHDFSAddress a;
  a.Path = endpoint;
  if (size_t q = endpoint.find('?'); q != std::string::npos) {
    a.Path = endpoint.substr(0, q);
    a.Query = endpoint.substr(q + 1);
  }
  // EscapePath keeps "/" and turns "%", "?", "#" and blanks into %XX; "&" and "=" stay, harmless
  // in a path now that the query is built apart.
  a.Path += http::EscapePath(objectName);
  return a;
}

Result<std::shared_ptr<http::HttpResponse>> doTAVORIXHDFSHeadRequest(safehttp::Client& client,
                                                                     const std::string& url,
                                                                     uint32_t logID) {
  // WebHDFS serves the file status as a GET operation with a JSON body, so the lookup is no HEAD
  // request. As with the object service, an error status is returned as a reply and not as an
  // error.
  auto [req, rerr] = newRequest("GET", url);
  if (rerr) return {nullptr, errors::Errorf("create request error: %w", rerr)};
  wlog::Logger.Trace("[logid:%d] HDFS request URL: %s", logID, http::MaskUrl(url));
  auto [resp, err] = send(client, req);
  if (err) return {nullptr, errors::Errorf("do request error: %w", err)};
  return {resp, {}};
}

Result<WebHDFSFileStatus> parseWebHDFSFileStatus(const std::string& body,
                                                 const std::string& objectName) {
  nlohmann::json doc = vendor_clients::common::ParseJsonDocument(body);
  if (doc.is_discarded()) return {{}, errors::New("the reply is not valid JSON")};
  auto noLength = [&] {
    return Result<WebHDFSFileStatus>{
        {}, errors::Errorf("webhdfs status of %s has no file length", objectName)};
  };
  if (!doc.is_object() || !doc.contains("FileStatus") || !doc["FileStatus"].is_object()) {
    return noLength();
  }
  const nlohmann::json& fs = doc["FileStatus"];
  // A reply without a type is taken for a file; one that names anything but "FILE", such as
  // "DIRECTORY", is refused.
  if (fs.contains("type") && !(fs["type"].is_string() && fs["type"] == "FILE")) {
    return {{}, errors::Errorf("%s is not a file", objectName)};
  }
  // The length is required and has to be a whole number of 0 or more: 12.5, "12" and -1 are all
  // refused. The modification time below is optional and keeps its default when missing.
  if (!fs.contains("length") || !fs["length"].is_number_integer() || fs["length"].get<int64_t>() < 0) {
    return noLength();
  }
  WebHDFSFileStatus st;
  st.Length = fs["length"].get<int64_t>();
  if (fs.contains("modificationTime") && fs["modificationTime"].is_number_integer()) {
    st.ModificationTime = fs["modificationTime"].get<int64_t>();
  }
  return {st, {}};
}

// Used for the first lookup and again by confirmUnchanged. At most one of sendErr, readErr and
// parseErr is set, and st counts only when all three are empty and the status is below 400.
WebHDFSStatusReply getWebHDFSFileStatus(safehttp::Client& client, const WebHDFSAddress& address,
                                        const std::string& user, const std::string& objectName,
                                        uint32_t logID) {
  WebHDFSStatusReply out;
  auto [resp, err] = doTAVORIXHDFSHeadRequest(client, address.With("GETFILESTATUS", user), logID);
  if (err) {
    out.sendErr = err;
    return out;
  }
  auto closer = io::CloseOnExit(resp->Body);
  out.status = resp->StatusCode;
  // An error status returns with no error set and the body unread, so callers have to look at
  // status before they trust st.
  if (out.status >= 400) return out;
  std::string body;
  if (resp->Body) {
    // A name node's status is a few hundred bytes; one that never ends must not grow the process.
    auto [text, rerr] = vendor_clients::common::ReadDocument(*resp->Body, kMaxWebHDFSStatusBytes);
    if (rerr) {
      out.readErr = rerr;
      return out;
    }
    body = std::move(text);
  }
  auto [st, perr] = parseWebHDFSFileStatus(body, objectName);
  out.parseErr = perr;
  out.st = st;
  return out;
}

SourceBuild NewTAVORIXHDFSDataSource(common::TaskInfo& task, uint32_t logID) {
  std::shared_ptr<safehttp::Client> client = workerSafeClient();
  if (!client) return {nullptr, false, errors::New("the worker's safe HTTP client is not set up")};
  WebHDFSAddress address = webHDFSAddressOf(task.SrcEndpoint, task.SrcObjectName);
  const std::string user = webHDFSUser();
  wlog::Logger.Trace("[logid:%d] object name is %s, object URL is %s", logID, task.SrcObjectName,
                     http::MaskUrl(address.Path));

  auto fail = [&](const char* line, const Error& err) {
    wlog::Logger.Warn(line, logID, err.Text());
    return SourceBuild{nullptr, false, err};
  };
  WebHDFSStatusReply got = getWebHDFSFileStatus(*client, address, user, task.SrcObjectName, logID);
  // The checks follow the order in which getWebHDFSFileStatus fills its result, so the first step
  // that failed is the one reported.
  if (got.sendErr) return fail("[logid:%d] Do tavorix HDFS request error: %s", got.sendErr);
  if (got.status >= 400) {
    // Only a 404 keeps its own text and sets the second field of the result; a 403 and a 503 both
    // end with the text "400" and false.
    const bool gone = got.status == 404;
    Error serr = errors::New(gone ? "404" : "400");
    wlog::Logger.Warn("[logid:%d] %s", logID, serr.Text());
    return {nullptr, gone, serr};
  }
  if (got.readErr) return fail("[logid:%d] Read response body error: %s", got.readErr);
  if (got.parseErr) return fail("[logid:%d] Parse JSON response error: %s", got.parseErr);
  const WebHDFSFileStatus st = got.st;

  wlog::Logger.Trace("[logid:%d] actual file size: %d, expected size: %d", logID, st.Length,
                     task.ObjectSize);
  // An expected size of 0 turns this check off. Any other difference ends the build with the
  // second field true, the same flag that a 404 gives.
  if (task.ObjectSize != 0 && task.ObjectSize != st.Length) {
    wlog::Logger.Warn("[logid:%d] File size mismatch: actual=%d, expected=%d, skipping", logID,
                      st.Length, task.ObjectSize);
    return {nullptr, true,
            errors::Errorf("file size mismatch: actual=%d, expected=%d", st.Length,
                           task.ObjectSize)};
  }
  wlog::Logger.Debug("[logid:%d] HDFS file status check success, size: %d", logID, st.Length);
  task.ObjectSize = st.Length;
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  args->ContentLength = st.Length;
  // Whole seconds: the HTTP date has no finer unit; a time before 1970 is no time.
  std::string lastModified;
  // ModificationTime counts milliseconds: 1700000000123 becomes the date of second 1700000000. A
  // negative time leaves lastModified empty.
  if (st.ModificationTime >= 0) {
    lastModified = vendor_clients::common::FormatHTTPDate(st.ModificationTime / 1000);
  }
  // st goes along unrounded, because the check after the last read compares length and
  // milliseconds with it.
  return {std::make_unique<TAVORIXHDFSDataSource>(logID, task.SrcObjectName, lastModified,
                                                  std::move(address), user, args, client, st),
          false,
          {}};
}

Result<StreamBody> TAVORIXHDFSDataSource::getBodyStream(const PartInfo& part) {
  if (part.ContentLength < 0) {
    return {{}, errors::New("init bodyStream error: the object's size is unknown")};
  }
  std::string url;
  if (part.IsMultipart) {
    // RangeEnd is inclusive, while OPEN wants a count: 100 to 199 becomes offset 100 and length
    // 100.
    const int64_t length = part.RangeEnd - part.RangeStart + 1;
    wlog::Logger.Trace("[logid:%d] HDFS range request: offset=%d, length=%d", logID_,
                       part.RangeStart, length);
    url = address_.With("OPEN", user_,
                        strfmt::Sprintf("&offset=%d&length=%d", part.RangeStart, length));
  } else {
    wlog::Logger.Trace("[logid:%d] HDFS full file request", logID_);
    url = address_.With("OPEN", user_);
  }
  auto [req, rerr] = newRequest("GET", url);
  if (rerr) return {{}, errors::Errorf("new http request error: %s", rerr.Text())};
  wlog::Logger.Trace("[logid:%d] HDFS request URL: %s", logID_, http::MaskUrl(url));
  auto [resp, err] = send(*client_, req);
  if (err) return {{}, errors::Errorf("http GET HDFS URL error: %s", err.Text())};
  auto closer = io::CloseOnExit(resp->Body);
  if (resp->StatusCode == 404) {
    return {{}, errors::Errorf("source object: %s not exits", objectName_)};
  }
  if (resp->StatusCode >= 400) {
    return {{}, errors::Errorf("HDFS request error, status code: %d", resp->StatusCode)};
  }
  // OPEN with offset and length answers 200 with exactly those bytes, never 206: the part is
  // checked as the whole of what was asked.
  PartInfo asked;
  asked.ContentLength = part.ContentLength;
  if (Error cerr = checkObjectReply(resp->StatusCode, resp->Header, asked)) {
    return {{}, errors::Errorf("init bodyStream error: %s", cerr.Text())};
  }
  if (!resp->Body) return {{}, errors::New("init bodyStream error: the reply has no body")};
  auto [body, berr] = readBodyExactly(*resp->Body, part.ContentLength);
  if (berr) {
    return {{}, errors::Errorf("init bodyStream error: %s", berr.Text())};
  }
  // The read that leaves no byte of the file unread (and any read after it) is followed by one
  // more status, which must still be the lookup's: every byte handed on was read before it.
  const int64_t first = part.IsMultipart ? part.RangeStart : 0;
  // The last byte is inclusive: 10 bytes from offset 20 are noted as 20 to 29. An empty part gives
  // 20 to 19, which noteRead doesn't store.
  if (noteRead(first, first + part.ContentLength - 1)) {
    // The bytes are already in hand at this point, but they are closed and withheld when the file
    // can't be confirmed.
    if (Error cerr = confirmUnchanged()) {
      (void)body.Reader->Close();
      return {{}, cerr};
    }
  }
  wlog::Logger.Debug("[logid:%d] HDFS body stream created successfully, size: %d", logID_,
                     body.Size);
  return {body, {}};
}

// read_ maps the first byte of each range read so far to its last; ranges that overlap or touch
// are merged, so the entries always have gaps between them. The lock covers the update and the
// verdict together and is released before the caller sends the status request.
bool TAVORIXHDFSDataSource::noteRead(int64_t first, int64_t last) {
  MutexLock lk(mu_);
  if (last >= first) {
    // upper_bound finds the first range starting after first, so only the one just before it can
    // reach into the new range from the left. With 0-9 and 20-29 stored, adding 10-19 takes in 0-9
    // here, since 9 + 1 reaches 10, and the range becomes 0-19.
    auto it = read_.upper_bound(first);
    if (it != read_.begin()) {
      auto prev = std::prev(it);
      if (prev->second + 1 >= first) {
        first = prev->first;
        last = std::max(last, prev->second);
        read_.erase(prev);
      }
    }
    // Ranges to the right are absorbed while they overlap or directly follow. Continuing the
    // example, 20 is not beyond 19 + 1, so 20-29 goes in as well and the map ends with the single
    // entry 0-29.
    while (it != read_.end() && it->first <= last + 1) {
      last = std::max(last, it->second);
      it = read_.erase(it);
    }
    read_[first] = last;
  }
  // An empty file never stores a range, so each read of it counts as complete and is confirmed.
  if (lookedUp_.Length == 0) return true;
  // Complete means one range from byte 0 to the last byte: 0-29 for a length of 30. A repeated
  // read of a part changes nothing in the map, so the answer stays true.
  return read_.size() == 1 && read_.begin()->first <= 0 &&
         read_.begin()->second >= lookedUp_.Length - 1;
}

Error TAVORIXHDFSDataSource::confirmUnchanged() {
  WebHDFSStatusReply got = getWebHDFSFileStatus(*client_, address_, user_, objectName_, logID_);
  const std::string length = strfmt::Sprintf("length %d", lookedUp_.Length);
  // A missing file is a definite change, so it is sorted out before the other error statuses,
  // which prove nothing about the file.
  if (got.status == 404) {
    return sourceChanged(length, "the file status after the read: the file no longer exists");
  }
  // Takes whichever step failed, and turns a remaining error status into an error of its own, so
  // that st is compared only after a complete reply.
  Error err = got.sendErr ? got.sendErr : got.readErr ? got.readErr : got.parseErr;
  if (!err && got.status >= 400) err = errors::Errorf("status %d", got.status);
  if (err) {
    // Not known to have changed, but not known to be the same either: the bytes are not used.
    return errors::Errorf("get source object error: the file status after the read: %s",
                          err.Text());
  }
  if (got.st.Length != lookedUp_.Length) {
    return sourceChanged(
        length, strfmt::Sprintf("the file status after the read gives length %d", got.st.Length));
  }
  // Milliseconds are compared here, so a rewrite of equal length within the same second is still
  // noticed. A negative time on either side means there is none, and then the length alone
  // decides.
  if (lookedUp_.ModificationTime >= 0 && got.st.ModificationTime >= 0 &&
      got.st.ModificationTime != lookedUp_.ModificationTime) {
    return sourceChanged(strfmt::Sprintf("modificationTime %d", lookedUp_.ModificationTime),
                         strfmt::Sprintf("the file status after the read gives modificationTime %d",
                                         got.st.ModificationTime));
  }
  wlog::Logger.Debug("[logid:%d] HDFS file unchanged after its last read", logID_);
  return {};
}

}  // namespace tarnwell::mig_worker
