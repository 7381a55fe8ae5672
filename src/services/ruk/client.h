// The object storage client: Client (built by NewClient or NewClientWithConfig) holds the core
// client, the settings of the parallel transfers and a template per-call context, answers the
// core's jex::Client interface by forwarding, and offers the object and multipart operations
// over the request functions of ruk::api (client_object.cc, client_multipart.cc; the form
// uploads, presigned URLs, copies, appends, fetches, selects, deletions, ACL writes, restores,
// symlinks and tags in client_object_ops.cc and client_object_attrs.cc).
//
// Thread-safety: one Client serves any number of threads at once. The core client it forwards to
// is an immutable snapshot; SetCredentials, SetHTTPClient and an HTTP_CLIENT per-call option
// publish a new snapshot, so a replacement while other threads send is safe (a call
// already under way finishes with the snapshot it started with). The record GetJexClientConfig
// returns is read by the calls in flight without a lock: write into it (for example its
// Credentials) only before the client is first used or shared; afterwards use SetCredentials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credentials.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/sync.h"
#include "jex/body.h"
#include "jex/client.h"
#include "services/ruk/api/multipart.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/object_attrs.h"
#include "services/ruk/api/object_ops.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/post_object.h"
#include "services/ruk/api/request.h"
#include "services/ruk/client_bucket.h"

namespace tarnwell::ruk {

namespace api {
struct MultiCopyObjectArgs;  // parallel.h
}

using api::RukContext;

struct RukClientConfiguration {
  std::string Ak;
  std::string Sk;
  std::string Endpoint;  // empty: the default endpoint
  bool RedirectDisabled = false;
  bool PathStyleEnable = false;
  bool DisableKeepAlives = false;
  bool NoVerifySSL = false;
  bool ExclusiveHTTPClient = false;
  std::shared_ptr<const jex::RetryPolicy> retryPolicy;  // absent: DEFAULT_RUK_RETRY_POLICY
  std::optional<std::chrono::nanoseconds> DialTimeout;
  std::optional<std::chrono::nanoseconds> KeepAlive;
  std::optional<std::chrono::nanoseconds> ReadTimeout;
  std::optional<std::chrono::nanoseconds> WriteTimeOut;
  std::optional<std::chrono::nanoseconds> TLSHandshakeTimeout;
  std::optional<std::chrono::nanoseconds> IdleConnectionTimeout;
  std::optional<std::chrono::nanoseconds> ResponseHeaderTimeout;
  std::optional<std::chrono::nanoseconds> HTTPClientTimeout;  // also the per-request time-out
  std::shared_ptr<http::Client> HTTPClient;
  std::optional<int64_t> UploadRatelimit;    // KiB per second
  std::optional<int64_t> DownloadRatelimit;  // KiB per second
  std::string ApiVersion;                    // "v1" or "v2"; empty: "v1"

  // The settings without the secret key.
  std::string String() const;
};

// The host of the service's default (Beijing) region, used when a configuration names none.
std::string DefaultEndpoint();
inline constexpr const char* DEFAULT_REGION = "bj";
inline constexpr int64_t DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS = 1200000;

RukClientConfiguration NewRukClientConfig(std::string ak, std::string sk, std::string endpoint);

class Client : public jex::Client, public BucketOperations {
 public:
  // The bucket and account methods (client_bucket.h) apply client-level options as the others do.
  friend class BucketOperations;

  Client(std::shared_ptr<jex::JexClient> core, RukContext templateContext);

  // jex::Client, forwarded to the current core client.
  std::shared_ptr<jex::JexClientConfiguration> GetJexClientConfig() const override;
  Error SendRequest(jex::JexRequest& req, jex::JexResponse& resp) override;
  Error SendRequestFromBytes(jex::JexRequest& req, jex::JexResponse& resp,
                             std::string_view content) override;
  Error SendRequestV2(jex::JexRequest& req, jex::JexResponse& resp) override;

  // The core client now in use (never changed in place).
  std::shared_ptr<jex::JexClient> Core() const { return core_.Load(); }
  // Every later request is signed with creds (session credentials carry their token).
  void SetCredentials(std::shared_ptr<auth::JexCredentials> creds);
  // Every later request goes through hc.
  void SetHTTPClient(std::shared_ptr<http::Client> hc);

  // A fresh per-call context: path style and API version of the template, ctx or the
  // background context, no body MD5.
  RukContext NewRukContext(std::optional<tarnwell::Context> ctx = std::nullopt) const;
  const RukContext& TemplateContext() const { return template_; }

  std::atomic<int64_t> MaxParallel{10};
  std::atomic<int64_t> MultipartSize{12582912};

  using Options = std::vector<api::Option>;
  using Overrides = std::map<std::string, std::string>;

  // ---- put family: one PUT of a whole object (ETag without quotes, or the error)
  Result<std::string> PutObject(const std::string& bucket, const std::string& object,
                                const std::shared_ptr<jex::Body>& body,
                                const api::PutObjectArgs* args, const Options& options = {});
  Result<std::string> PutObjectWithContext(const tarnwell::Context& ctx, const std::string& bucket,
                                           const std::string& object,
                                           const std::shared_ptr<jex::Body>& body,
                                           const api::PutObjectArgs* args,
                                           const Options& options = {});
  Result<std::string> BasicPutObject(const std::string& bucket, const std::string& object,
                                     const std::shared_ptr<jex::Body>& body,
                                     const Options& options = {});
  api::PutObjectOutput PutObjectWithCallback(const std::string& bucket, const std::string& object,
                                             const std::shared_ptr<jex::Body>& body,
                                             const api::PutObjectArgs* args,
                                             const Options& options = {});
  // The caller's bytes are sent in place: keep them unchanged until the call returns.
  Result<std::string> PutObjectFromBytes(const std::string& bucket, const std::string& object,
                                         std::string_view bytesArr, const api::PutObjectArgs* args,
                                         const Options& options = {});
  Result<std::string> PutObjectFromBytesWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      std::string_view bytesArr, const api::PutObjectArgs* args, const Options& options = {});
  Result<std::string> PutObjectFromString(const std::string& bucket, const std::string& object,
                                          std::string content, const api::PutObjectArgs* args,
                                          const Options& options = {});
  Result<std::string> PutObjectFromStringWithContext(const tarnwell::Context& ctx,
                                                     const std::string& bucket,
                                                     const std::string& object, std::string content,
                                                     const api::PutObjectArgs* args,
                                                     const Options& options = {});
  Result<std::string> PutObjectFromFile(const std::string& bucket, const std::string& object,
                                        const std::string& fileName, const api::PutObjectArgs* args,
                                        const Options& options = {});
  Result<std::string> PutObjectFromFileWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const std::string& fileName, const api::PutObjectArgs* args, const Options& options = {});
  api::PutObjectOutput PutObjectFromFileWithCallback(const std::string& bucket,
                                                     const std::string& object,
                                                     const std::string& fileName,
                                                     const api::PutObjectArgs* args,
                                                     const Options& options = {});
  // Reads the whole stream into memory first.
  Result<std::string> PutObjectFromStream(const std::string& bucket, const std::string& object,
                                          io::Reader& reader, const api::PutObjectArgs* args,
                                          const Options& options = {});
  Result<std::string> PutObjectFromStreamWithContext(const tarnwell::Context& ctx,
                                                     const std::string& bucket,
                                                     const std::string& object, io::Reader& reader,
                                                     const api::PutObjectArgs* args,
                                                     const Options& options = {});

  // ---- get family; options add request headers and parameters (conditions such as IfMatch)
  Result<std::shared_ptr<api::GetObjectResult>> GetObject(const std::string& bucket,
                                                          const std::string& object,
                                                          const Overrides* args = nullptr,
                                                          const std::vector<int64_t>& ranges = {},
                                                          const Options& options = {});
  Result<std::shared_ptr<api::GetObjectResult>> GetObjectWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const Overrides* args = nullptr, const std::vector<int64_t>& ranges = {},
      const Options& options = {});
  Result<std::shared_ptr<api::GetObjectResult>> BasicGetObject(const std::string& bucket,
                                                               const std::string& object);
  // Streams the whole object into filePath (created 0644 or truncated). When the reply declares
  // a CRC-64 that differs from the bytes written, the file is removed and the download fails
  // with "crc64 is not consistent, ..."; after other failures a partial file stays.
  Error BasicGetObjectToFile(const std::string& bucket, const std::string& object,
                             const std::string& filePath);
  Error GetObjectToFileWithContext(const tarnwell::Context& ctx, const std::string& bucket,
                                   const std::string& object, const std::string& filePath);

  // ---- metadata and ACL
  Result<std::shared_ptr<api::GetObjectMetaResult>> GetObjectMeta(const std::string& bucket,
                                                                  const std::string& object,
                                                                  const Options& options = {});
  Result<std::shared_ptr<api::GetObjectMetaResult>> GetObjectMetaWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const Options& options = {});
  Result<std::shared_ptr<api::GetObjectAclResult>> GetObjectAcl(const std::string& bucket,
                                                                const std::string& object,
                                                                const Options& options = {});

  // ---- multipart
  Result<std::shared_ptr<api::InitiateMultipartUploadResult>> InitiateMultipartUpload(
      const std::string& bucket, const std::string& object, const std::string& contentType,
      const api::InitiateMultipartUploadArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::InitiateMultipartUploadResult>> BasicInitiateMultipartUpload(
      const std::string& bucket, const std::string& object, const Options& options = {});
  Result<std::string> UploadPart(const std::string& bucket, const std::string& object,
                                 const std::string& uploadId, int partNumber,
                                 const std::shared_ptr<jex::Body>& content,
                                 const api::UploadPartArgs* args, const Options& options = {});
  Result<std::string> UploadPartWithContext(const tarnwell::Context& ctx, const std::string& bucket,
                                            const std::string& object, const std::string& uploadId,
                                            int partNumber,
                                            const std::shared_ptr<jex::Body>& content,
                                            const api::UploadPartArgs* args,
                                            const Options& options = {});
  Result<std::string> BasicUploadPart(const std::string& bucket, const std::string& object,
                                      const std::string& uploadId, int partNumber,
                                      const std::shared_ptr<jex::Body>& content,
                                      const Options& options = {});
  Result<std::string> UploadPartWithArgs(const std::string& bucket, const std::string& object,
                                         const std::string& uploadId, int partNumber,
                                         const std::shared_ptr<jex::Body>& content,
                                         const api::UploadPartArgs* args,
                                         const Options& options = {});
  // size bytes of the caller's open file from offset.
  Result<std::string> UploadPartFromSectionFile(const std::string& bucket,
                                                const std::string& object,
                                                const std::string& uploadId, int partNumber,
                                                std::shared_ptr<io::File> file, int64_t offset,
                                                int64_t size, const api::UploadPartArgs* args,
                                                const Options& options = {});
  Result<std::string> UploadPartFromSectionFileWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const std::string& uploadId, int partNumber, std::shared_ptr<io::File> file, int64_t offset,
      int64_t size, const api::UploadPartArgs* args, const Options& options = {});
  Result<std::string> UploadPartFromBytes(const std::string& bucket, const std::string& object,
                                          const std::string& uploadId, int partNumber,
                                          const std::string* content,
                                          const api::UploadPartArgs* args,
                                          const Options& options = {});
  Result<std::string> UploadPartFromBytesWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const std::string& uploadId, int partNumber, const std::string* content,
      const api::UploadPartArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::CopyObjectResult>> UploadPartCopy(
      const std::string& bucket, const std::string& object, const std::string& srcBucket,
      const std::string& srcObject, const std::string& uploadId, int partNumber,
      const api::UploadPartCopyArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::CopyObjectResult>> UploadPartCopyWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const std::string& srcBucket, const std::string& srcObject, const std::string& uploadId,
      int partNumber, const api::UploadPartCopyArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::CopyObjectResult>> BasicUploadPartCopy(
      const std::string& bucket, const std::string& object, const std::string& srcBucket,
      const std::string& srcObject, const std::string& uploadId, int partNumber,
      const Options& options = {});
  Result<std::shared_ptr<api::CompleteMultipartUploadResult>> CompleteMultipartUpload(
      const std::string& bucket, const std::string& object, const std::string& uploadId,
      const std::shared_ptr<jex::Body>& body, const api::CompleteMultipartUploadArgs* args,
      const Options& options = {});
  // The body is the JSON of args.Parts in list order (sorting is the caller's).
  Result<std::shared_ptr<api::CompleteMultipartUploadResult>> CompleteMultipartUploadFromStruct(
      const std::string& bucket, const std::string& object, const std::string& uploadId,
      const api::CompleteMultipartUploadArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::CompleteMultipartUploadResult>>
  CompleteMultipartUploadFromStructWithContext(const tarnwell::Context& ctx,
                                               const std::string& bucket, const std::string& object,
                                               const std::string& uploadId,
                                               const api::CompleteMultipartUploadArgs* args,
                                               const Options& options = {});
  Error AbortMultipartUpload(const std::string& bucket, const std::string& object,
                             const std::string& uploadId, const Options& options = {});
  Result<std::shared_ptr<api::ListPartsResult>> ListParts(const std::string& bucket,
                                                          const std::string& object,
                                                          const std::string& uploadId,
                                                          const api::ListPartsArgs* args,
                                                          const Options& options = {});
  Result<std::shared_ptr<api::ListPartsResult>> ListPartsWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const std::string& uploadId, const api::ListPartsArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::ListPartsResult>> BasicListParts(const std::string& bucket,
                                                               const std::string& object,
                                                               const std::string& uploadId,
                                                               const Options& options = {});
  Result<std::shared_ptr<api::ListMultipartUploadsResult>> ListMultipartUploads(
      const std::string& bucket, const api::ListMultipartUploadsArgs* args,
      const Options& options = {});
  Result<std::shared_ptr<api::ListMultipartUploadsResult>> ListMultipartUploadsWithContext(
      const tarnwell::Context& ctx, const std::string& bucket,
      const api::ListMultipartUploadsArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::ListMultipartUploadsResult>> BasicListMultipartUploads(
      const std::string& bucket, const Options& options = {});

  // ==== further object operations (client_object_ops.cc, client_object_attrs.cc) ===============
  // Each is one request function of ruk::api on a fresh context; only the form uploads and
  // GetObjectWithArgs run the per-call options first. The ...WithContext forms pass the caller's
  // cancellation context and hand the options on as the plain forms do.

  // ---- form uploads: the content is held in memory whole, then posted as one signed form.
  // FromFile reads exactly the file's size; FromStream reads to the end of the stream.
  // The caller's bytes are posted in place: keep them unchanged until the call returns.
  Result<std::shared_ptr<api::PostObjectResult>> PostObjectFromBytes(
      const std::string& bucket, const std::string& object, std::string_view content,
      const api::PostObjectArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::PostObjectResult>> PostObjectFromString(
      const std::string& bucket, const std::string& object, std::string content,
      const api::PostObjectArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::PostObjectResult>> PostObjectFromFile(const std::string& bucket,
                                                                    const std::string& object,
                                                                    const std::string& fileName,
                                                                    const api::PostObjectArgs* args,
                                                                    const Options& options = {});
  Result<std::shared_ptr<api::PostObjectResult>> PostObjectFromStream(
      const std::string& bucket, const std::string& object, io::Reader& content,
      const api::PostObjectArgs* args, const Options& options = {});

  // ---- presigned URLs, signed with the client's current credentials; nothing is sent. The
  // empty text when the bucket or key is refused. expireInSeconds 0: 1800 seconds; method
  // empty: GET. The headers are signed, not carried: whoever uses the URL sends them.
  std::string GeneratePresignedUrl(const std::string& bucket, const std::string& object,
                                   int64_t expireInSeconds, const std::string& method,
                                   const Overrides& headers = {}, const Overrides& params = {});
  std::string GeneratePresignedUrlPathStyle(const std::string& bucket, const std::string& object,
                                            int64_t expireInSeconds, const std::string& method,
                                            const Overrides& headers = {},
                                            const Overrides& params = {});
  std::string BasicGeneratePresignedUrl(const std::string& bucket, const std::string& object,
                                        int64_t expireInSeconds);

  // ---- preflight, copy, steered get, select, fetch
  Result<std::shared_ptr<api::OptionsObjectResult>> OptionsObject(
      const std::string& bucket, const std::string& object, const api::OptionsObjectArgs& args,
      const Options& options = {});
  // The source is "/" + srcBucket + "/" + srcObject.
  Result<std::shared_ptr<api::CopyObjectResult>> CopyObject(
      const std::string& bucket, const std::string& object, const std::string& srcBucket,
      const std::string& srcObject, const api::CopyObjectArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::CopyObjectResult>> CopyObjectWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const std::string& srcBucket, const std::string& srcObject, const api::CopyObjectArgs* args,
      const Options& options = {});
  Result<std::shared_ptr<api::CopyObjectResult>> BasicCopyObject(const std::string& bucket,
                                                                 const std::string& object,
                                                                 const std::string& srcBucket,
                                                                 const std::string& srcObject,
                                                                 const Options& options = {});
  // The result's stream is the caller's to close.
  Result<std::shared_ptr<api::GetObjectResult>> GetObjectWithArgs(const tarnwell::Context& ctx,
                                                                  const std::string& bucket,
                                                                  const std::string& object,
                                                                  const api::GetObjectArgs* args,
                                                                  const Options& options = {});
  // The result's stream is the caller's to close.
  Result<std::shared_ptr<api::SelectObjectResult>> SelectObject(const std::string& bucket,
                                                                const std::string& object,
                                                                const api::SelectObjectArgs& args,
                                                                const Options& options = {});
  Result<std::shared_ptr<api::SelectObjectResult>> SelectObjectWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const api::SelectObjectArgs& args, const Options& options = {});
  // source: the address the service fetches from.
  Result<std::shared_ptr<api::FetchObjectResult>> FetchObject(const std::string& bucket,
                                                              const std::string& object,
                                                              const std::string& source,
                                                              const api::FetchObjectArgs* args,
                                                              const Options& options = {});
  Result<std::shared_ptr<api::FetchObjectResult>> FetchObjectWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const std::string& source, const api::FetchObjectArgs* args, const Options& options = {});
  Result<std::shared_ptr<api::FetchObjectResult>> BasicFetchObject(const std::string& bucket,
                                                                   const std::string& object,
                                                                   const std::string& source,
                                                                   const Options& options = {});
  Result<std::shared_ptr<api::FetchObjectResult>> SimpleFetchObject(
      const std::string& bucket, const std::string& object, const std::string& source,
      const std::string& mode, const std::string& storageClass, const Options& options = {});

  // ---- appends. With args->ContentCrc32cFlag a running CRC-32C becomes the content's writer
  // (replacing the caller's): afterwards content->Crc32() is the CRC-32C of the bytes sent, to
  // compare with the result's ContentCrc32c.
  Result<std::shared_ptr<api::AppendObjectResult>> AppendObject(
      const std::string& bucket, const std::string& object,
      const std::shared_ptr<jex::Body>& content, const api::AppendObjectArgs* args,
      const Options& options = {});
  Result<std::shared_ptr<api::AppendObjectResult>> AppendObjectWithContext(
      const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
      const std::shared_ptr<jex::Body>& content, const api::AppendObjectArgs* args,
      const Options& options = {});
  Result<std::shared_ptr<api::AppendObjectResult>> SimpleAppendObject(
      const std::string& bucket, const std::string& object,
      const std::shared_ptr<jex::Body>& content, int64_t offset, const Options& options = {});
  Result<std::shared_ptr<api::AppendObjectResult>> SimpleAppendObjectFromString(
      const std::string& bucket, const std::string& object, std::string content, int64_t offset,
      const Options& options = {});
  // The whole file, read once for its MD5 before it is sent.
  Result<std::shared_ptr<api::AppendObjectResult>> SimpleAppendObjectFromFile(
      const std::string& bucket, const std::string& object, const std::string& filePath,
      int64_t offset, const Options& options = {});

  // ---- deletion
  Error DeleteObject(const std::string& bucket, const std::string& object,
                     const Options& options = {});
  Error DeleteObjectVersion(const std::string& bucket, const std::string& object,
                            const std::string& versionId, const Options& options = {});
  // objectListStream: the JSON key list, {"objects":[{"key":...},...]}.
  Result<std::shared_ptr<api::DeleteMultipleObjectsResult>> DeleteMultipleObjects(
      const std::string& bucket, const std::shared_ptr<jex::Body>& objectListStream,
      const Options& options = {});
  Result<std::shared_ptr<api::DeleteMultipleObjectsResult>> DeleteMultipleObjectsFromString(
      const std::string& bucket, std::string objectListString, const Options& options = {});
  Result<std::shared_ptr<api::DeleteMultipleObjectsResult>> DeleteMultipleObjectsFromStruct(
      const std::string& bucket, const api::DeleteMultipleObjectsArgs& objectListStruct,
      const Options& options = {});
  // An empty list is refused: "the key list to be deleted is empty".
  Result<std::shared_ptr<api::DeleteMultipleObjectsResult>> DeleteMultipleObjectsFromKeyList(
      const std::string& bucket, const std::vector<std::string>& keyList,
      const Options& options = {});

  // ---- object ACL writes: each passes exactly one ACL method (no ids: none, which is refused)
  Error PutObjectAcl(const std::string& bucket, const std::string& object,
                     const std::shared_ptr<jex::Body>& aclBody, const Options& options = {});
  Error PutObjectAclFromCanned(const std::string& bucket, const std::string& object,
                               const std::string& cannedAcl, const Options& options = {});
  Error PutObjectAclGrantRead(const std::string& bucket, const std::string& object,
                              const std::vector<std::string>& ids);
  Error PutObjectAclGrantFullControl(const std::string& bucket, const std::string& object,
                                     const std::vector<std::string>& ids);
  Error PutObjectAclFromFile(const std::string& bucket, const std::string& object,
                             const std::string& aclFile, const Options& options = {});
  Error PutObjectAclFromString(const std::string& bucket, const std::string& object,
                               std::string aclString, const Options& options = {});
  Error PutObjectAclFromStruct(const std::string& bucket, const std::string& object,
                               const api::PutObjectAclArgs& aclObj, const Options& options = {});
  Error DeleteObjectAcl(const std::string& bucket, const std::string& object,
                        const Options& options = {});

  // ---- restore: restoreTier one of VALID_RESTORE_TIER ("invalid restore tier"), restoreDays
  // above 0 ("invalid restore days"); checked before anything is sent.
  Error RestoreObject(const std::string& bucket, const std::string& object, int restoreDays,
                      const std::string& restoreTier, const Options& options = {});

  // ---- symlinks: a link under symlinkKey to the object; GetSymlink reads the target of the
  // link named by object.
  Error PutSymlink(const std::string& bucket, const std::string& object,
                   const std::string& symlinkKey, const api::PutSymlinkArgs* symlinkArgs,
                   const Options& options = {});
  Result<std::string> GetSymlink(const std::string& bucket, const std::string& object,
                                 const Options& options = {});

  // ---- object tags
  Error PutObjectTag(const std::string& bucket, const std::string& object,
                     const api::PutObjectTagArgs& putObjectTagArgs, const Options& options = {});
  Result<api::TagTable> GetObjectTag(const std::string& bucket, const std::string& object,
                                     const Options& options = {});
  Error DeleteObjectTag(const std::string& bucket, const std::string& object,
                        const Options& options = {});
  // ==== end of the further object operations ===================================================

  // ---- parallel transfers in parts, at most MaxParallel at a time (parallel.h, super_file.cc,
  // parallel_transfer.cc). The client is only read; a failed call returns at once while parts
  // in flight finish on their own.
  Error UploadSuperFile(const std::string& bucket, const std::string& object,
                        const std::string& fileName, const std::string& storageClass);
  // fileName is created 0644 or truncated; removed again when the download fails.
  Error DownloadSuperFile(const std::string& bucket, const std::string& object,
                          const std::string& fileName);
  Result<std::shared_ptr<api::CompleteMultipartUploadResult>> ParallelUpload(
      const std::string& bucket, const std::string& object, const std::string& filename,
      const std::string& contentType, const api::InitiateMultipartUploadArgs* args);
  // srcClient (null: this client) reads only the source's metadata.
  Result<std::shared_ptr<api::CompleteMultipartUploadResult>> ParallelCopy(
      const std::string& srcBucketName, const std::string& srcObjectName,
      const std::string& destBucketName, const std::string& destObjectName,
      const api::MultiCopyObjectArgs* args, Client* srcClient);

 private:
  // Runs the per-call options of kinds RukContext and JexClient (an HTTP_CLIENT one replaces the
  // core's HTTP client for this and every later call); "Handle ruk client options failed: %s".
  Error applyClientOptions(RukContext& ctx, const Options& options);
  // Builds the body of a put variant after the per-call options, then puts it.
  template <class MakeBody>
  api::PutObjectOutput putBuilt(std::optional<tarnwell::Context> ctx, const std::string& bucket,
                                const std::string& object, const api::PutObjectArgs* args,
                                const Options& options, MakeBody make);
  Result<std::string> uploadPartWith(std::optional<tarnwell::Context> ctx,
                                     const std::string& bucket, const std::string& object,
                                     const std::string& uploadId, int partNumber,
                                     const std::shared_ptr<jex::Body>& content,
                                     const api::UploadPartArgs* args, const Options& options);
  Result<std::string> uploadSection(std::optional<tarnwell::Context> ctx, const std::string& bucket,
                                    const std::string& object, const std::string& uploadId,
                                    int partNumber, std::shared_ptr<io::File> file, int64_t offset,
                                    int64_t size, const api::UploadPartArgs* args,
                                    const Options& options);
  Result<std::string> uploadBytes(std::optional<tarnwell::Context> ctx, const std::string& bucket,
                                  const std::string& object, const std::string& uploadId,
                                  int partNumber, const std::string* content,
                                  const api::UploadPartArgs* args, const Options& options);
  Error getToFile(std::optional<tarnwell::Context> ctx, const std::string& bucket,
                  const std::string& object, const std::string& filePath);
  // The per-call options, then the form upload of content (held by the caller).
  Result<std::shared_ptr<api::PostObjectResult>> postContent(const std::string& bucket,
                                                             const std::string& object,
                                                             std::string_view content,
                                                             const api::PostObjectArgs* args,
                                                             const Options& options);

  Snapshot<jex::JexClient> core_;
  const RukContext template_;
};

// A client from keys and an endpoint: its own HTTP client, redirects off, the object storage
// retry policy, API version "v1". Both keys empty: requests go unsigned.
Result<std::shared_ptr<Client>> NewClient(std::string ak, std::string sk, std::string endpoint);
// Writes the retry-policy and API-version defaults back into config.
Result<std::shared_ptr<Client>> NewClientWithConfig(RukClientConfiguration& config);

}  // namespace tarnwell::ruk
