// The bucket-level and account-level operations of the object storage Client, kept apart from
// the object operations: Client derives from BucketOperations, and each method wraps one
// request function of ruk::api (bucket.h).
//
// Every method makes a fresh per-call context from the client's template (path style and API
// version; the caller's cancellation context for the ...WithContext methods) and passes the
// client itself as the core client. The listing, bucket and bucket-ACL methods first run the
// per-call options of the kinds "RukContext" and "JexClient" ("Handle ruk client options failed:
// %s" when they fail; nothing sent); on the others those kinds have no effect. Body variants build
// their body first (a file read whole, a text, a record's JSON); a failure there sends nothing.
//
// Thread-safety: as Client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "jex/body.h"
#include "services/ruk/api/bucket.h"
#include "services/ruk/api/bucket_types.h"
#include "services/ruk/api/options.h"

namespace tarnwell::ruk {

// Declared but not defined here because Client derives from BucketOperations: the client's header
// needs this class complete first, so including it from here would form a cycle. An incomplete
// type is enough for the reference that self() returns, but a method body that uses members of
// Client must stand where the full definition has been included.
class Client;

// The class holds no fields, so whatever a request needs from the client is reached through
// self(), and adding state here would add it to each Client. The methods are non-const, as self()
// hands out a mutable Client&, so they can't be called on a const Client. Where one operation has
// several put forms, they carry distinct names instead of overloads, since the file, string and
// canned forms take the same parameter types and couldn't be told apart by the compiler.
class BucketOperations {
 public:
  using BucketOptions = std::vector<api::Option>;

  // ---- buckets and listings
  Result<std::shared_ptr<api::ListBucketsResult>> ListBuckets(const BucketOptions& options = {});
  // The cancellation context is passed by value and comes first, ahead of the bucket. Being
  // optional, it can be given as std::nullopt, which leaves the call without a caller's context.
  // The default for options is a temporary that lives only until the calling expression ends, so
  // an implementation must not keep a reference to it for later work.
  Result<std::shared_ptr<api::ListBucketsResult>> ListBucketsWithContext(
      std::optional<tarnwell::Context> ctx, const BucketOptions& options = {});
  // Filters and paging travel in args, which is a raw pointer: the caller keeps ownership, and the
  // structure has to stay alive for the length of the call. The result is a shared_ptr the caller
  // may keep; look at the error in the Result before dereferencing it.
  Result<std::shared_ptr<api::ListObjectsResult>> ListObjects(const std::string& bucket,
                                                              const api::ListObjectsArgs* args,
                                                              const BucketOptions& options = {});
  // Takes the same argument type and returns the same result type as ListObjects, so the compiler
  // won't notice if one is called in place of the other. It has no form with a cancellation
  // context, unlike ListObjects.
  Result<std::shared_ptr<api::ListObjectsResult>> ListObjectVersions(
      const std::string& bucket, const api::ListObjectsArgs* args,
      const BucketOptions& options = {});
  Result<std::shared_ptr<api::ListObjectsResult>> ListObjectsWithContext(
      std::optional<tarnwell::Context> ctx, const std::string& bucket,
      const api::ListObjectsArgs* args, const BucketOptions& options = {});
  // Spells out the listing arguments one by one instead of taking a ListObjectsArgs. The order
  // matters: marker and delimiter are neighbouring strings, so swapping them compiles and sends a
  // different query. For example, with prefix "logs/" and maxKeys 100, a delimiter "/" belongs in
  // the last place before options, after the marker.
  Result<std::shared_ptr<api::ListObjectsResult>> SimpleListObjects(
      const std::string& bucket, const std::string& prefix, int64_t maxKeys,
      const std::string& marker, const std::string& delimiter, const BucketOptions& options = {});
  // Reports just the outcome of the request, whereas DoesBucketExist and IsNsBucket interpret it.
  // Take a bucket that answers 403: DoesBucketExist gives true, because a refusal still shows that
  // the name is in use. On 404 it gives false without an error, and on 500 false with one.
  // IsNsBucket returns a bare bool, so with it a 404 and a 500 both look like false.
  Error HeadBucket(const std::string& bucket, const BucketOptions& options = {});
  Error HeadBucketWithContext(std::optional<tarnwell::Context> ctx, const std::string& bucket,
                              const BucketOptions& options = {});
  // True on success and on 403, false on 404; any other failure is false with its error.
  Result<bool> DoesBucketExist(const std::string& bucket, const BucketOptions& options = {});
  // Whether the HEAD succeeded or was refused with 403 and "x-jex-bucket-type" is "namespace".
  bool IsNsBucket(const std::string& bucket, const BucketOptions& options = {});
  Result<std::string> PutBucket(const std::string& bucket, const BucketOptions& options = {});
  // The settings come through a pointer to a caller-owned structure, while PutBucket takes none.
  // Both return a string on success, so a caller interested only in the outcome still has to check
  // the error held in the Result.
  Result<std::string> PutBucketWithArgs(const std::string& bucket, const api::PutBucketArgs* args,
                                        const BucketOptions& options = {});
  Error DeleteBucket(const std::string& bucket, const BucketOptions& options = {});
  Result<std::string> GetBucketLocation(const std::string& bucket,
                                        const BucketOptions& options = {});

  // ---- ACL
  Error PutBucketAcl(const std::string& bucket, const std::shared_ptr<jex::Body>& aclBody,
                     const BucketOptions& options = {});
  // Names a predefined ACL instead of supplying an ACL document. The parameters have the same
  // types as in the file and string forms below, so a path or JSON text passed here by mistake
  // still compiles.
  Error PutBucketAclFromCanned(const std::string& bucket, const std::string& cannedAcl,
                               const BucketOptions& options = {});
  // The second argument is a path, not the ACL text. The file is read in full before the request
  // goes out, so an unreadable file shows up as a local error and leaves the bucket's ACL as it
  // was.
  Error PutBucketAclFromFile(const std::string& bucket, const std::string& aclFile,
                             const BucketOptions& options = {});
  Error PutBucketAclFromString(const std::string& bucket, const std::string& aclString,
                               const BucketOptions& options = {});
  // The record comes by reference, so unlike the pointer-taking methods it has no null case, and
  // being const it is left unchanged when it is turned into JSON.
  Error PutBucketAclFromStruct(const std::string& bucket, const api::PutBucketAclArgs& aclObj,
                               const BucketOptions& options = {});
  Result<std::shared_ptr<api::GetBucketAclResult>> GetBucketAcl(
      const std::string& bucket, const BucketOptions& options = {});

  // ---- logging, lifecycle, storage class
  Error PutBucketLogging(const std::string& bucket, const std::shared_ptr<jex::Body>& body,
                         const BucketOptions& options = {});
  Error PutBucketLoggingFromString(const std::string& bucket, const std::string& logging,
                                   const BucketOptions& options = {});
  // Logging can be set from a ready body, a text or a record, but has no file form; lifecycle
  // below offers only the body and text forms.
  Error PutBucketLoggingFromStruct(const std::string& bucket,
                                   const api::PutBucketLoggingArgs& obj,
                                   const BucketOptions& options = {});
  Result<std::shared_ptr<api::GetBucketLoggingResult>> GetBucketLogging(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketLogging(const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketLifecycle(const std::string& bucket, const std::shared_ptr<jex::Body>& lifecycle,
                           const BucketOptions& options = {});
  Error PutBucketLifecycleFromString(const std::string& bucket, const std::string& lifecycle,
                                     const BucketOptions& options = {});
  Result<std::shared_ptr<api::GetBucketLifecycleResult>> GetBucketLifecycle(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketLifecycle(const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketStorageclass(const std::string& bucket, const std::string& storageClass,
                              const BucketOptions& options = {});
  // Yields a plain string, the same shape PutBucketStorageclass accepts, so no result structure
  // has to be unpacked.
  Result<std::string> GetBucketStorageclass(const std::string& bucket,
                                            const BucketOptions& options = {});

  // ---- replication
  Error PutBucketReplication(const std::string& bucket,
                             const std::shared_ptr<jex::Body>& replicationConf,
                             const std::string& replicationRuleId,
                             const BucketOptions& options = {});
  Error PutBucketReplicationFromFile(const std::string& bucket, const std::string& confFile,
                                     const std::string& replicationRuleId,
                                     const BucketOptions& options = {});
  // The configuration text and the rule id are adjacent strings, as are the path and the rule id
  // in the file form. Exchanging them compiles, so check the order at each call: bucket,
  // configuration, then id.
  Error PutBucketReplicationFromString(const std::string& bucket, const std::string& confString,
                                       const std::string& replicationRuleId,
                                       const BucketOptions& options = {});
  Error PutBucketReplicationFromStruct(const std::string& bucket,
                                       const api::PutBucketReplicationArgs& confObj,
                                       const std::string& replicationRuleId,
                                       const BucketOptions& options = {});
  Result<std::shared_ptr<api::GetBucketReplicationResult>> GetBucketReplication(
      const std::string& bucket, const std::string& replicationRuleId,
      const BucketOptions& options = {});
  // Takes no rule id, unlike the other replication calls, which each address a single rule.
  Result<std::shared_ptr<api::ListBucketReplicationResult>> ListBucketReplication(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketReplication(const std::string& bucket, const std::string& replicationRuleId,
                                const BucketOptions& options = {});
  Result<std::shared_ptr<api::GetBucketReplicationProgressResult>> GetBucketReplicationProgress(
      const std::string& bucket, const std::string& replicationRuleId,
      const BucketOptions& options = {});

  // ---- encryption, website, CORS
  Error PutBucketEncryption(const std::string& bucket, const std::string& algorithm,
                            const BucketOptions& options = {});
  Result<std::string> GetBucketEncryption(const std::string& bucket,
                                          const BucketOptions& options = {});
  Error DeleteBucketEncryption(const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketStaticWebsite(const std::string& bucket, const std::shared_ptr<jex::Body>& config,
                               const BucketOptions& options = {});
  Error PutBucketStaticWebsiteFromString(const std::string& bucket, const std::string& jsonConfig,
                                         const BucketOptions& options = {});
  Error PutBucketStaticWebsiteFromStruct(const std::string& bucket,
                                         const api::PutBucketStaticWebsiteArgs& confObj,
                                         const BucketOptions& options = {});
  // Takes the two page names directly in place of a configuration. Both are strings, index first
  // and notFound second, and the compiler won't catch a swap.
  Error SimplePutBucketStaticWebsite(const std::string& bucket, const std::string& index,
                                     const std::string& notFound,
                                     const BucketOptions& options = {});
  Result<std::shared_ptr<api::GetBucketStaticWebsiteResult>> GetBucketStaticWebsite(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketStaticWebsite(const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketCors(const std::string& bucket, const std::shared_ptr<jex::Body>& config,
                      const BucketOptions& options = {});
  Error PutBucketCorsFromFile(const std::string& bucket, const std::string& filename,
                              const BucketOptions& options = {});
  Error PutBucketCorsFromString(const std::string& bucket, const std::string& jsonConfig,
                                const BucketOptions& options = {});
  Error PutBucketCorsFromStruct(const std::string& bucket, const api::PutBucketCorsArgs& confObj,
                                const BucketOptions& options = {});
  Result<std::shared_ptr<api::GetBucketCorsResult>> GetBucketCors(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketCors(const std::string& bucket, const BucketOptions& options = {});

  // ---- copyright protection, trash, notification, mirroring, tags, versioning, inventory,
  // quota, request payment
  Error PutBucketCopyrightProtection(const std::string& bucket,
                                     const std::vector<std::string>& resources);
  // Accepts per-call options although the matching put above does not: that one has only the
  // bucket and the resource list, so a setting meant for a single call can't be handed to it.
  Result<std::vector<std::string>> GetBucketCopyrightProtection(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketCopyrightProtection(const std::string& bucket,
                                        const BucketOptions& options = {});
  Error PutBucketTrash(const std::string& bucket, const api::PutBucketTrashReq& trashReq,
                       const BucketOptions& options = {});
  Result<std::shared_ptr<api::GetBucketTrashResult>> GetBucketTrash(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketTrash(const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketNotification(const std::string& bucket,
                              const api::PutBucketNotificationReq& putBucketNotificationReq,
                              const BucketOptions& options = {});
  // Returns the very type PutBucketNotification accepts, which allows reading the configuration,
  // changing it and writing it back. The put takes a reference, so dereference the pointer after
  // checking the error.
  Result<std::shared_ptr<api::PutBucketNotificationReq>> GetBucketNotification(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketNotification(const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketMirror(const std::string& bucket, const api::PutBucketMirrorArgs* args,
                        const BucketOptions& options = {});
  // Mirroring, versioning, inventory, quota and request payment also share one type between get
  // and put. Since those puts take a pointer, the result's get() can be passed on directly,
  // provided the shared_ptr outlives the call.
  Result<std::shared_ptr<api::PutBucketMirrorArgs>> GetBucketMirror(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketMirror(const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketTag(const std::string& bucket, const api::PutBucketTagArgs* args,
                     const BucketOptions& options = {});
  Result<std::shared_ptr<api::GetBucketTagResult>> GetBucketTag(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketTag(const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketVersioning(const std::string& bucket, const api::BucketVersioningArgs* args,
                            const BucketOptions& options = {});
  Result<std::shared_ptr<api::BucketVersioningArgs>> GetBucketVersioning(
      const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketInventory(const std::string& bucket, const api::PutBucketInventoryArgs* args,
                           const BucketOptions& options = {});
  // The id selects one inventory configuration, as in DeleteBucketInventory. The put has no
  // separate id parameter, and the list call needs none.
  Result<std::shared_ptr<api::PutBucketInventoryArgs>> GetBucketInventory(
      const std::string& bucket, const std::string& id, const BucketOptions& options = {});
  Result<std::shared_ptr<api::ListBucketInventoryResult>> ListBucketInventory(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketInventory(const std::string& bucket, const std::string& id,
                              const BucketOptions& options = {});
  Error PutBucketQuota(const std::string& bucket, const api::BucketQuotaArgs* args,
                       const BucketOptions& options = {});
  Result<std::shared_ptr<api::BucketQuotaArgs>> GetBucketQuota(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketQuota(const std::string& bucket, const BucketOptions& options = {});
  Error PutBucketRequestPayment(const std::string& bucket, const api::RequestPaymentArgs* args,
                                const BucketOptions& options = {});
  Result<std::shared_ptr<api::RequestPaymentArgs>> GetBucketRequestPayment(
      const std::string& bucket, const BucketOptions& options = {});

  // ---- object lock, user quota, share links
  Error InitBucketObjectLock(const std::string& bucket, const api::InitBucketObjectLockArgs* args,
                             const BucketOptions& options = {});
  // Unlike the quota getters, this returns a type of its own and not the argument structure of
  // InitBucketObjectLock or ExtendBucketObjectLock, so there is no direct way to feed the result
  // back into them.
  Result<std::shared_ptr<api::BucketObjectLockResult>> GetBucketObjectLock(
      const std::string& bucket, const BucketOptions& options = {});
  Error DeleteBucketObjectLock(const std::string& bucket, const BucketOptions& options = {});
  Error CompleteBucketObjectLock(const std::string& bucket, const BucketOptions& options = {});
  Error ExtendBucketObjectLock(const std::string& bucket,
                               const api::ExtendBucketObjectLockArgs* args,
                               const BucketOptions& options = {});
  // The user quota calls name no bucket because they act on the account. GetUserQuota returns the
  // same structure this one accepts.
  Error PutUserQuota(const api::UserQuotaArgs* args, const BucketOptions& options = {});
  Result<std::shared_ptr<api::UserQuotaArgs>> GetUserQuota(const BucketOptions& options = {});
  Error DeleteUserQuota(const BucketOptions& options = {});
  // Bucket, prefix and share code are three strings in a row, so a wrong order compiles. The
  // result is a string, not a structure.
  Result<std::string> RukShareLinkGet(const std::string& bucket, const std::string& prefix,
                                      const std::string& shareCode, int64_t duration,
                                      const BucketOptions& options = {});

 protected:
  // Protected, so that the class can exist only as a base part of another object and nobody can
  // create one on its own, where self() would have no Client to return.
  BucketOperations() = default;
  // Not virtual, yet safe from misuse through a base pointer: because it is protected, outside
  // code that tries to delete a BucketOperations* does not compile. Making it public would require
  // making it virtual as well.
  ~BucketOperations() = default;

 private:
  // Gives the Client this object is the base part of. It relies on Client being the class that
  // derives from BucketOperations; deriving any other class from it would break that assumption
  // for each method that goes through here.
  Client& self();
  // A fresh context after the client-level options ("Handle ruk client options failed: %s").
  Result<api::RukContext> clientContext(std::optional<tarnwell::Context> cancel,
                                        const BucketOptions& options);
  // Common signature for both ways of setting an ACL: by predefined name or by document. The
  // public forms differ in how they obtain one or the other, so a change to how the ACL request is
  // prepared belongs here and not in each form.
  Error putAcl(const std::string& bucket, const std::string& cannedAcl,
               const std::shared_ptr<jex::Body>& body, const BucketOptions& options);
};

}  // namespace tarnwell::ruk
