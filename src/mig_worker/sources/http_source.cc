/*
 * Looks up an object by a plain GET of its link and builds the source that later reads it. The
 * lookup's status decides whether there is an object at all; its headers then fill both the upload
 * arguments and the task. The source receives the same client, through sendWith, and the version
 * taken from that reply, so its reads can be held to it.
 */
#include "mig_worker/sources/http_source.h"

#include "base/errors.h"
#include "http/secrets.h"
#include "mig_worker/sources/link_reads.h"
#include "mig_worker/static_var.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

// The lambda holds its own shared_ptr, so the client lives as long as any source that sends
// through it.
SendFunc sendWith(const std::shared_ptr<safehttp::Client>& client) {
  return [client](std::shared_ptr<http::HttpRequest> req) { return client->Do(req); };
}

}  // namespace

Error httpStatusError(int status, const std::string& name) {
  // Tested before the 4xx range, which would otherwise take 404 too.
  if (status == 404) return errors::Errorf("source object: %s not exits", name);
  if (status >= 400 && status <= 499) {
    return errors::Errorf("http request error, status code: %d", status);
  }
  if (status >= 500) return errors::Errorf("resource server error, status code: %d", status);
  return {};
}

SourceBuild NewHTTPDataSource(common::TaskInfo& task, uint32_t logID) {
  const std::string& url = task.SrcObjectURL;
  wlog::Logger.Trace("[logid:%d] object url is %s, object name is %s", logID, http::CutQuery(url),
                     task.SrcObjectName);
  std::shared_ptr<safehttp::Client> client = SafeHTTPClient;
  if (!client) return {nullptr, false, errors::New("the worker's safe HTTP client is not set up")};
  LinkGet got = openLink(sendWith(client), url, logID);
  // got.res is used only after both errors are ruled out.
  if (Error err = got.build ? got.build : got.send) return {nullptr, false, err};
  // Only the status and the headers are wanted: the body is closed unread.
  auto closer = closeReplyOnExit(got.res);
  const http::HttpResponse& res = *got.res;
  wlog::Logger.Trace("[logid:%d] res.contentlenth:%d", logID, res.ContentLength);
  Error err = httpStatusError(res.StatusCode, task.SrcObjectName);
  // Statuses such as 204 or 206 have no text in httpStatusError and are stopped here; a 206 would
  // give the length of a range as the object's size.
  if (!err && res.StatusCode != 200) err = unexpectedStatus(res.StatusCode);
  if (err) {
    wlog::Logger.Warn("[logid:%d] %s", logID, err.Text());
    return {nullptr, false, err};
  }
  wlog::Logger.Debug("[logid:%d] head object success", logID);

  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  if (std::string v = res.Header.Get("Content-Disposition"); !v.empty()) args->ContentDisposition = v;
  if (std::string v = res.Header.Get("Content-Type"); !v.empty()) args->ContentType = v;
  const std::string md5 = res.Header.Get("Content-Md5");
  // The ruk destination sends this field as the upload's Content-MD5, which must be Base64.
  args->ContentMD5 = md5Base64(md5);
  args->ContentLength = res.ContentLength;
  task.ObjectSize = res.ContentLength;
  task.ObjectMD5 = md5;
  wlog::Logger.Debug("[logid:%d] get object Content-Md5: %s", logID, md5);
  return {
      std::make_unique<HTTPDataSource>(logID, task.SrcObjectName, res.Header.Get("Last-Modified"),
                                       url, args, sendWith(client), linkVersion(res)),
      false,
      {}};
}

// Gives the base class the same status texts as the lookup, naming the object and not its URL.
Error HTTPDataSource::statusError(http::HttpResponse& res) const {
  return httpStatusError(res.StatusCode, objectName_);
}

}  // namespace tarnwell::mig_worker
