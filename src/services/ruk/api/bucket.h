// Bucket-level and account-level requests of the object storage client, one function per
// operation: bucket and object listings, bucket creation, inspection and removal, and the bucket
// sub-resources (ACL, logging, lifecycle, storage class, replication, encryption, static website,
// CORS, copyright protection, trash, notification, mirroring, tags, versioning, inventory, quota,
// request payment, object lock), the account's user quota and share links.
//
// Every function builds one request ("/" + bucket, or the endpoint's root for account-level
// operations; the sub-resource as a bare query key), applies the per-call options (headers and
// query parameters; an option failure is a JexClientError "Handle options occur error: %s" and
// nothing is sent), sends through SendRequest of this namespace under ctx (the default context
// when ctx is null), returns a status of 400 or more as the response's JexServiceError and reads
// the JSON result (bucket_json.h) or closes the reply. A record that cannot be written as JSON is
// refused before anything is sent. Options of the kinds "RukContext" and "JexClient" have no
// effect here: the client's methods apply those.
//
// Thread-safety: the functions keep no state; every call owns its request, response and context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "jex/body.h"
#include "jex/client.h"
#include "services/ruk/api/bucket_types.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api {

// ---- buckets and listings

Result<std::shared_ptr<ListBucketsResult>> ListBuckets(jex::Client& cli, const RukContext* ctx,
                                                       const std::vector<Option>& options = {});
// Query: "prefix", "marker", "delimiter" when not empty, "maxKeys" (1000 when args is null or
// its MaxKeys is 0).
Result<std::shared_ptr<ListObjectsResult>> ListObjects(jex::Client& cli, const std::string& bucket,
                                                       const ListObjectsArgs* args,
                                                       const RukContext* ctx,
                                                       const std::vector<Option>& options = {});
// As ListObjects with the bare key "versions" and "versionIdMarker" when not empty.
Result<std::shared_ptr<ListObjectsResult>> ListObjectsVersions(
    jex::Client& cli, const std::string& bucket, const ListObjectsArgs* args,
    const RukContext* ctx, const std::vector<Option>& options = {});

// The response is returned beside the error in every case but an option failure (then null):
// with status and headers after a failed status, empty when nothing was received.
struct HeadBucketOutput {
  Error Err;
  std::shared_ptr<RukResponse> Response;
};
HeadBucketOutput HeadBucket(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                            const std::vector<Option>& options = {});

// With args: header "x-jex-tag-list" when its TagList is not empty and the JSON of args as body;
// without: neither. Returns the response's "Location" (empty when absent).
Result<std::string> PutBucket(jex::Client& cli, const std::string& bucket,
                              const PutBucketArgs* args, const RukContext* ctx,
                              const std::vector<Option>& options = {});
Error DeleteBucket(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                   const std::vector<Option>& options = {});
Result<std::string> GetBucketLocation(jex::Client& cli, const std::string& bucket,
                                      const RukContext* ctx,
                                      const std::vector<Option>& options = {});

// ---- ACL, logging, lifecycle, storage class, replication, encryption, website, CORS

// cannedAcl ("private", "public-read" or "public-read-write") as "x-jex-acl", or aclBody as the
// JSON document; both, or a canned value outside the three, is a JexClientError and nothing is
// sent. With neither, the PUT carries no ACL and the service's answer decides.
Error PutBucketAcl(jex::Client& cli, const std::string& bucket, const std::string& cannedAcl,
                   const std::shared_ptr<jex::Body>& aclBody, const RukContext* ctx,
                   const std::vector<Option>& options = {});
Result<std::shared_ptr<GetBucketAclResult>> GetBucketAcl(jex::Client& cli,
                                                         const std::string& bucket,
                                                         const RukContext* ctx,
                                                         const std::vector<Option>& options = {});

// A null body is the JexClientError "logging config is nil".
Error PutBucketLogging(jex::Client& cli, const std::string& bucket,
                       const std::shared_ptr<jex::Body>& logging, const RukContext* ctx,
                       const std::vector<Option>& options = {});
Result<std::shared_ptr<GetBucketLoggingResult>> GetBucketLogging(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketLogging(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                          const std::vector<Option>& options = {});

// A null body is the JexClientError "lifecycle config is nil".
Error PutBucketLifecycle(jex::Client& cli, const std::string& bucket,
                         const std::shared_ptr<jex::Body>& lifecycle, const RukContext* ctx,
                         const std::vector<Option>& options = {});
Result<std::shared_ptr<GetBucketLifecycleResult>> GetBucketLifecycle(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketLifecycle(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                            const std::vector<Option>& options = {});

// The text goes unchecked; the service judges it.
Error PutBucketStorageclass(jex::Client& cli, const std::string& bucket,
                            const std::string& storageClass, const RukContext* ctx,
                            const std::vector<Option>& options = {});
Result<std::string> GetBucketStorageclass(jex::Client& cli, const std::string& bucket,
                                          const RukContext* ctx,
                                          const std::vector<Option>& options = {});

// "id" = replicationRuleId when it is not empty; an empty id addresses the whole configuration.
Error PutBucketReplication(jex::Client& cli, const std::string& bucket,
                           const std::shared_ptr<jex::Body>& replicationConf,
                           const std::string& replicationRuleId, const RukContext* ctx,
                           const std::vector<Option>& options = {});
Result<std::shared_ptr<GetBucketReplicationResult>> GetBucketReplication(
    jex::Client& cli, const std::string& bucket, const std::string& replicationRuleId,
    const RukContext* ctx, const std::vector<Option>& options = {});
// Sent by the core client itself: the bucket always in the path of the configured endpoint, no
// host-style rules, no "v2" sending and no backup endpoint.
Result<std::shared_ptr<ListBucketReplicationResult>> ListBucketReplication(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketReplication(jex::Client& cli, const std::string& bucket,
                              const std::string& replicationRuleId, const RukContext* ctx,
                              const std::vector<Option>& options = {});
Result<std::shared_ptr<GetBucketReplicationProgressResult>> GetBucketReplicationProgress(
    jex::Client& cli, const std::string& bucket, const std::string& replicationRuleId,
    const RukContext* ctx, const std::vector<Option>& options = {});

Error PutBucketEncryption(jex::Client& cli, const std::string& bucket,
                          const std::string& algorithm, const RukContext* ctx,
                          const std::vector<Option>& options = {});
Result<std::string> GetBucketEncryption(jex::Client& cli, const std::string& bucket,
                                        const RukContext* ctx,
                                        const std::vector<Option>& options = {});
Error DeleteBucketEncryption(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                             const std::vector<Option>& options = {});

Error PutBucketStaticWebsite(jex::Client& cli, const std::string& bucket,
                             const std::shared_ptr<jex::Body>& confBody, const RukContext* ctx,
                             const std::vector<Option>& options = {});
Result<std::shared_ptr<GetBucketStaticWebsiteResult>> GetBucketStaticWebsite(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketStaticWebsite(jex::Client& cli, const std::string& bucket,
                                const RukContext* ctx, const std::vector<Option>& options = {});

Error PutBucketCors(jex::Client& cli, const std::string& bucket,
                    const std::shared_ptr<jex::Body>& confBody, const RukContext* ctx,
                    const std::vector<Option>& options = {});
Result<std::shared_ptr<GetBucketCorsResult>> GetBucketCors(jex::Client& cli,
                                                           const std::string& bucket,
                                                           const RukContext* ctx,
                                                           const std::vector<Option>& options = {});
Error DeleteBucketCors(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                       const std::vector<Option>& options = {});

// ---- copyright protection, trash, notification, mirroring, tags, versioning, inventory,
// quota, request payment. A null record is sent as the JSON text null.

// No options; the context comes before the bucket. An empty list is refused unsent.
Error PutBucketCopyrightProtection(jex::Client& cli, const RukContext* ctx,
                                   const std::string& bucket,
                                   const std::vector<std::string>& resources);
Result<std::vector<std::string>> GetBucketCopyrightProtection(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketCopyrightProtection(jex::Client& cli, const std::string& bucket,
                                      const RukContext* ctx,
                                      const std::vector<Option>& options = {});

Error PutBucketTrash(jex::Client& cli, const std::string& bucket,
                     const PutBucketTrashReq& trashReq, const RukContext* ctx,
                     const std::vector<Option>& options = {});
Result<std::shared_ptr<GetBucketTrashResult>> GetBucketTrash(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketTrash(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                        const std::vector<Option>& options = {});

Error PutBucketNotification(jex::Client& cli, const std::string& bucket,
                            const PutBucketNotificationReq& putBucketNotificationReq,
                            const RukContext* ctx, const std::vector<Option>& options = {});
Result<std::shared_ptr<PutBucketNotificationReq>> GetBucketNotification(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketNotification(jex::Client& cli, const std::string& bucket,
                               const RukContext* ctx, const std::vector<Option>& options = {});

Error PutBucketMirror(jex::Client& cli, const std::string& bucket,
                      const PutBucketMirrorArgs* putBucketMirrorArgs, const RukContext* ctx,
                      const std::vector<Option>& options = {});
Result<std::shared_ptr<PutBucketMirrorArgs>> GetBucketMirror(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketMirror(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                         const std::vector<Option>& options = {});

Error PutBucketTag(jex::Client& cli, const std::string& bucket,
                   const PutBucketTagArgs* putBucketTagArgs, const RukContext* ctx,
                   const std::vector<Option>& options = {});
Result<std::shared_ptr<GetBucketTagResult>> GetBucketTag(jex::Client& cli,
                                                         const std::string& bucket,
                                                         const RukContext* ctx,
                                                         const std::vector<Option>& options = {});
Error DeleteBucketTag(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                      const std::vector<Option>& options = {});

Error PutBucketVersioning(jex::Client& cli, const std::string& bucket,
                          const BucketVersioningArgs* putBucketVersioningArgs,
                          const RukContext* ctx, const std::vector<Option>& options = {});
Result<std::shared_ptr<BucketVersioningArgs>> GetBucketVersioning(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});

// "id" = the rule's Id, sent even when empty (as the bare key). A null args is a JexClientError.
Error PutBucketInventory(jex::Client& cli, const std::string& bucket,
                         const PutBucketInventoryArgs* args, const RukContext* ctx,
                         const std::vector<Option>& options = {});
Result<std::shared_ptr<PutBucketInventoryArgs>> GetBucketInventory(
    jex::Client& cli, const std::string& bucket, const std::string& id, const RukContext* ctx,
    const std::vector<Option>& options = {});
Result<std::shared_ptr<ListBucketInventoryResult>> ListBucketInventory(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketInventory(jex::Client& cli, const std::string& bucket, const std::string& id,
                            const RukContext* ctx, const std::vector<Option>& options = {});

Error PutBucketQuota(jex::Client& cli, const std::string& bucket, const BucketQuotaArgs* args,
                     const RukContext* ctx, const std::vector<Option>& options = {});
Result<std::shared_ptr<BucketQuotaArgs>> GetBucketQuota(jex::Client& cli,
                                                        const std::string& bucket,
                                                        const RukContext* ctx,
                                                        const std::vector<Option>& options = {});
Error DeleteBucketQuota(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                        const std::vector<Option>& options = {});

Error PutBucketRequestPayment(jex::Client& cli, const std::string& bucket,
                              const RequestPaymentArgs* args, const RukContext* ctx,
                              const std::vector<Option>& options = {});
Result<std::shared_ptr<RequestPaymentArgs>> GetBucketRequestPayment(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});

// ---- object lock and user quota. A null record is sent as the JSON text null.

Error InitBucketObjectLock(jex::Client& cli, const std::string& bucket,
                           const InitBucketObjectLockArgs* args, const RukContext* ctx,
                           const std::vector<Option>& options = {});
Result<std::shared_ptr<BucketObjectLockResult>> GetBucketObjectLock(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options = {});
Error DeleteBucketObjectLock(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                             const std::vector<Option>& options = {});
Error CompleteBucketObjectLock(jex::Client& cli, const std::string& bucket,
                               const RukContext* ctx, const std::vector<Option>& options = {});
Error ExtendBucketObjectLock(jex::Client& cli, const std::string& bucket,
                             const ExtendBucketObjectLockArgs* args, const RukContext* ctx,
                             const std::vector<Option>& options = {});

// Account-level: the configured endpoint's root, no bucket, whatever the host-style settings.
Error PutUserQuota(jex::Client& cli, const UserQuotaArgs* args, const RukContext* ctx,
                   const std::vector<Option>& options = {});
Result<std::shared_ptr<UserQuotaArgs>> GetUserQuota(jex::Client& cli, const RukContext* ctx,
                                                    const std::vector<Option>& options = {});
Error DeleteUserQuota(jex::Client& cli, const RukContext* ctx,
                      const std::vector<Option>& options = {});

// ---- share links

// Where the share-link service is: "[scheme://]host[:port]"; without a scheme, https (and the
// core client's certificate checks). Process-wide; set it before the calls that use it.
void SetShareLinkEndpoint(std::string endpoint);
std::string ShareLinkEndpoint();

// A link to bucket/prefix for duration seconds (60 to 64800), with an optional six-byte share
// code, from the share-link service; signed and sent by the core client itself (no bucket-name
// check, no host-style rules, no "v2" sending, no backup endpoint). Returns the service's answer
// as {"shareUrl","linkExpireTime","shareCode"} and nothing else.
Result<std::string> GetRukShareLink(jex::Client& cli, const std::string& bucket,
                                    const std::string& prefix, const std::string& shareCode,
                                    int64_t duration, const RukContext* ctx,
                                    const std::vector<Option>& options = {});

}  // namespace tarnwell::ruk::api
