/*
 * Turns bucket-level calls on the client into calls of the matching api functions, which get the
 * client, the call's own arguments, a context made for that one call, and the options. Two groups
 * differ in how options act. The bucket, listing and ACL methods first apply the options to the
 * context and, except in the namespace check, stop if that fails; the rest hand the options to the
 * api function only. Variants taking text, a file or a record first build a body, then join the
 * same path as the plain body variant. No state is kept here between calls.
 */
#include "services/ruk/client_bucket.h"

#include "jex/errors.h"
#include "services/ruk/api/bucket_json.h"
#include "services/ruk/client.h"

namespace tarnwell::ruk {
namespace {

using Options = BucketOperations::BucketOptions;
using BodyPtr = std::shared_ptr<jex::Body>;

// A record's JSON as a body; the JSON writer's and the digest's failures returned.
template <class T>
Result<BodyPtr> structBody(const T& record) {
  auto [text, err] = api::EncodeJson(record);
  // On an encoding failure the body is null, so callers must test the error before they use the
  // body.
  if (err) return {nullptr, err};
  // The text is not needed again here, so it is moved into the body rather than copied. A failure
  // in building the body comes back through the same Result as an encoding failure, and callers
  // need only one check.
  return jex::NewBodyFromBytes(std::move(text));
}

}  // namespace

// The downcast works because BucketOperations is a base of Client, and it is unchecked at run
// time. The object must therefore be the base part of a real Client: calling any of these methods
// on a standalone BucketOperations would be undefined behaviour.
Client& BucketOperations::self() { return static_cast<Client&>(*this); }

// Builds the context for the methods whose options act at client level. The caller gets a context
// even when applying the options failed, so it must look at the error first and give up before
// passing the context on. An absent cancel means the caller supplied no cancellation context.
Result<RukContext> BucketOperations::clientContext(std::optional<tarnwell::Context> cancel,
                                                   const Options& options) {
  Client& c = self();
  RukContext ctx = c.NewRukContext(cancel);
  // The options have to go onto the context before the next line moves it out; after the move ctx
  // must not be touched here.
  Error err = c.applyClientOptions(ctx, options);
  return {std::move(ctx), err};
}

// ---- buckets and listings: the client-level options apply

Result<std::shared_ptr<api::ListBucketsResult>> BucketOperations::ListBuckets(
    const Options& options) {
  // No cancellation context is supplied on this path; a caller who needs to cancel uses the
  // WithContext variant directly.
  return ListBucketsWithContext(std::nullopt, options);
}

Result<std::shared_ptr<api::ListBucketsResult>> BucketOperations::ListBucketsWithContext(
    std::optional<tarnwell::Context> cancel, const Options& options) {
  Client& c = self();
  // The context is a local of this call and the api function gets its address, so that pointer is
  // good only until this method returns. The same holds for the other methods here that pass &ctx.
  auto [ctx, err] = clientContext(cancel, options);
  if (err) return {nullptr, err};
  // The options are used twice in this group: once to set up the context above, and again as an
  // argument of the api call.
  return api::ListBuckets(c, &ctx, options);
}

Result<std::shared_ptr<api::ListObjectsResult>> BucketOperations::ListObjects(
    const std::string& bucket, const api::ListObjectsArgs* args, const Options& options) {
  return ListObjectsWithContext(std::nullopt, bucket, args, options);
}

// The api function's name has the plural in another place, ListObjectsVersions, which matters when
// searching for callers. Unlike ListObjects, this has no variant that accepts a cancellation
// context. The args pointer goes through as given, without a null check here.
Result<std::shared_ptr<api::ListObjectsResult>> BucketOperations::ListObjectVersions(
    const std::string& bucket, const api::ListObjectsArgs* args, const Options& options) {
  Client& c = self();
  auto [ctx, err] = clientContext(std::nullopt, options);
  if (err) return {nullptr, err};
  return api::ListObjectsVersions(c, bucket, args, &ctx, options);
}

Result<std::shared_ptr<api::ListObjectsResult>> BucketOperations::ListObjectsWithContext(
    std::optional<tarnwell::Context> cancel, const std::string& bucket,
    const api::ListObjectsArgs* args, const Options& options) {
  Client& c = self();
  auto [ctx, err] = clientContext(cancel, options);
  if (err) return {nullptr, err};
  return api::ListObjects(c, bucket, args, &ctx, options);
}

// Packs four plain values into a listing record and goes through ListObjects, so option handling
// and errors are the same as there. Fields of the record not set here keep their defaults, and
// maxKeys is passed on without a range check. Prefix, marker and delimiter are all strings, so
// swapping two of them at a call site still compiles.
Result<std::shared_ptr<api::ListObjectsResult>> BucketOperations::SimpleListObjects(
    const std::string& bucket, const std::string& prefix, int64_t maxKeys,
    const std::string& marker, const std::string& delimiter, const Options& options) {
  api::ListObjectsArgs args;
  args.Prefix = prefix;
  args.MaxKeys = maxKeys;
  args.Marker = marker;
  args.Delimiter = delimiter;
  // args lives on this stack frame and is lent by pointer, which is enough because the whole call
  // chain finishes before this returns.
  return ListObjects(bucket, &args, options);
}

Error BucketOperations::HeadBucket(const std::string& bucket, const Options& options) {
  return HeadBucketWithContext(std::nullopt, bucket, options);
}

Error BucketOperations::HeadBucketWithContext(std::optional<tarnwell::Context> cancel,
                                              const std::string& bucket,
                                              const Options& options) {
  Client& c = self();
  auto [ctx, err] = clientContext(cancel, options);
  if (err) return err;
  // The api call yields both an error and a response; only the error is kept, so callers that need
  // the response headers cannot use this method.
  return api::HeadBucket(c, bucket, &ctx, options).Err;
}

// Answers from the status of a HEAD request. Success and 403 both give true with no error, 404
// gives false with no error, and anything else, such as a 500 or a failure that is not a service
// error, gives false together with the error. A caller must therefore check the error before
// taking false to mean that the bucket is absent.
Result<bool> BucketOperations::DoesBucketExist(const std::string& bucket,
                                               const Options& options) {
  Client& c = self();
  auto [ctx, err] = clientContext(std::nullopt, options);
  if (err) return {false, err};
  Error headErr = api::HeadBucket(c, bucket, &ctx, options).Err;
  if (!headErr) return {true, {}};
  // Only a service error carries a status code. A failure of another kind, or a service error with
  // some other code, drops through to the final return with the original error intact.
  if (auto se = errors::As<jex::JexServiceError>(headErr)) {
    if (se->StatusCode == 403) return {true, {}};  // it exists, we may not look at it
    if (se->StatusCode == 404) return {false, {}};
  }
  return {false, headErr};
}

// Reports whether the bucket type header of a HEAD response says namespace. There is no error
// channel: false also covers a bucket that could not be examined, so it must not be read as proof
// of another bucket type.
bool BucketOperations::IsNsBucket(const std::string& bucket, const Options& options) {
  Client& c = self();
  RukContext ctx = c.NewRukContext();
  (void)c.applyClientOptions(ctx, options);  // a failure here does not change the question
  // The bindings here are error first and response second, the reverse of the value-then-error
  // order that clientContext and the body builders use.
  auto [err, resp] = api::HeadBucket(c, bucket, &ctx, options);
  if (err) {
    auto se = errors::As<jex::JexServiceError>(err);
    // A 403 does not end the check, because the refused response can still carry the type header.
    // For example, a 403 with the header set to "namespace" gives true, while a 404 gives false at
    // this line whatever its headers hold.
    if (!se || se->StatusCode != 403) return false;
  }
  // The response can be null, notably after an error, so it is tested before the header is read.
  // The comparison is exact: a missing header or a different value gives false.
  return resp && resp->Header("x-jex-bucket-type") == "namespace";
}

Result<std::string> BucketOperations::PutBucket(const std::string& bucket,
                                                const Options& options) {
  // Null args stand for a creation request without extra settings. PutBucketWithArgs passes the
  // pointer on as it is, so null is also something api::PutBucket receives.
  return PutBucketWithArgs(bucket, nullptr, options);
}

Result<std::string> BucketOperations::PutBucketWithArgs(const std::string& bucket,
                                                        const api::PutBucketArgs* args,
                                                        const Options& options) {
  Client& c = self();
  auto [ctx, err] = clientContext(std::nullopt, options);
  // The string is only a filler when the options fail; the error is what tells the caller that no
  // request for creation was made.
  if (err) return {"", err};
  return api::PutBucket(c, bucket, args, &ctx, options);
}

Error BucketOperations::DeleteBucket(const std::string& bucket, const Options& options) {
  Client& c = self();
  auto [ctx, err] = clientContext(std::nullopt, options);
  if (err) return err;
  return api::DeleteBucket(c, bucket, &ctx, options);
}

Result<std::string> BucketOperations::GetBucketLocation(const std::string& bucket,
                                                        const Options& options) {
  Client& c = self();
  auto [ctx, err] = clientContext(std::nullopt, options);
  if (err) return {"", err};
  return api::GetBucketLocation(c, bucket, &ctx, options);
}

// ---- ACL: the client-level options apply

Error BucketOperations::putAcl(const std::string& bucket, const std::string& cannedAcl,
                              const BodyPtr& body, const Options& options) {
  Client& c = self();
  auto [ctx, err] = clientContext(std::nullopt, options);
  if (err) return err;
  return api::PutBucketAcl(c, bucket, cannedAcl, body, &ctx, options);
}

// The body pointer is not checked here; a null one would reach the api function just as it does
// from the canned variant, only without a canned name.
Error BucketOperations::PutBucketAcl(const std::string& bucket, const BodyPtr& aclBody,
                                     const Options& options) {
  return putAcl(bucket, "", aclBody, options);
}

Error BucketOperations::PutBucketAclFromCanned(const std::string& bucket,
                                               const std::string& cannedAcl,
                                               const Options& options) {
  // The null body marks this as the variant that sends no ACL document.
  return putAcl(bucket, cannedAcl, nullptr, options);
}

Error BucketOperations::PutBucketAclFromFile(const std::string& bucket, const std::string& aclFile,
                                             const Options& options) {
  auto [body, err] = jex::NewBodyFromFile(aclFile);
  // A file that cannot be turned into a body ends the call before a context exists. If both the
  // file and the options are bad, the caller sees the file's error, because putAcl looks at the
  // options later. The string and struct variants keep the same order.
  if (err) return err;
  return putAcl(bucket, "", body, options);
}

// The text becomes the body as it stands. It is not parsed here, so a malformed document is not
// noticed at this level; the struct variant avoids that by producing the JSON itself.
Error BucketOperations::PutBucketAclFromString(const std::string& bucket,
                                               const std::string& aclString,
                                               const Options& options) {
  auto [body, err] = jex::NewBodyFromString(aclString);
  if (err) return err;
  return putAcl(bucket, "", body, options);
}

Error BucketOperations::PutBucketAclFromStruct(const std::string& bucket,
                                               const api::PutBucketAclArgs& aclObj,
                                               const Options& options) {
  auto [body, err] = structBody(aclObj);
  if (err) return err;
  return putAcl(bucket, "", body, options);
}

Result<std::shared_ptr<api::GetBucketAclResult>> BucketOperations::GetBucketAcl(
    const std::string& bucket, const Options& options) {
  Client& c = self();
  auto [ctx, err] = clientContext(std::nullopt, options);
  if (err) return {nullptr, err};
  return api::GetBucketAcl(c, bucket, &ctx, options);
}

// ---- everything else: a fresh context, the options handed on as they are

// Calls api::Fn(client, leading args..., &ctx, options) on a fresh context.
#define TW_FORWARD(Fn, ...)                       \
  Client& c = self();                             \
  RukContext ctx = c.NewRukContext();             \
  return api::Fn(c, __VA_ARGS__, &ctx, options)

// A body variant: builds the body with make (failure returned), then forwards.
#define TW_BODY_FORWARD(make, Fn, ...)            \
  auto [body, berr] = make;                       \
  if (berr) return berr;                          \
  TW_FORWARD(Fn, __VA_ARGS__)

// The forwarding macro is the whole method body: it declares c and ctx, reads a parameter that
// must be called options, and ends in a return. It can thus be used only once per scope, and no
// parameter of the method may be named c or ctx. Since it returns whatever the api function
// returns, it serves both Error and Result methods.
Error BucketOperations::PutBucketLogging(const std::string& bucket, const BodyPtr& body,
                                         const Options& options) {
  TW_FORWARD(PutBucketLogging, bucket, body);
}
Error BucketOperations::PutBucketLoggingFromString(const std::string& bucket,
                                                   const std::string& logging,
                                                   const Options& options) {
  // The name body in the last argument is the variable the macro declares, not something in this
  // method, and it must be spelled that way. A method that already has a parameter called body,
  // like PutBucketLogging, cannot use this macro, as the two would clash. The body is made first,
  // so its failure returns before a context is created.
  TW_BODY_FORWARD(jex::NewBodyFromString(logging), PutBucketLogging, bucket, body);
}
Error BucketOperations::PutBucketLoggingFromStruct(const std::string& bucket,
                                                   const api::PutBucketLoggingArgs& obj,
                                                   const Options& options) {
  TW_BODY_FORWARD(structBody(obj), PutBucketLogging, bucket, body);
}
Result<std::shared_ptr<api::GetBucketLoggingResult>> BucketOperations::GetBucketLogging(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketLogging, bucket);
}
Error BucketOperations::DeleteBucketLogging(const std::string& bucket, const Options& options) {
  TW_FORWARD(DeleteBucketLogging, bucket);
}

Error BucketOperations::PutBucketLifecycle(const std::string& bucket, const BodyPtr& lifecycle,
                                           const Options& options) {
  TW_FORWARD(PutBucketLifecycle, bucket, lifecycle);
}
// The options go to api::PutBucketLifecycle directly and not through the plain PutBucketLifecycle
// method, so a change made in that method would not reach this variant. The same is true of the
// other string, file and struct variants built with the macro.
Error BucketOperations::PutBucketLifecycleFromString(const std::string& bucket,
                                                     const std::string& lifecycle,
                                                     const Options& options) {
  TW_BODY_FORWARD(jex::NewBodyFromString(lifecycle), PutBucketLifecycle, bucket, body);
}
Result<std::shared_ptr<api::GetBucketLifecycleResult>> BucketOperations::GetBucketLifecycle(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketLifecycle, bucket);
}
Error BucketOperations::DeleteBucketLifecycle(const std::string& bucket, const Options& options) {
  TW_FORWARD(DeleteBucketLifecycle, bucket);
}

// The storage class is passed on as free text, with no check here against a list of known names.
Error BucketOperations::PutBucketStorageclass(const std::string& bucket,
                                              const std::string& storageClass,
                                              const Options& options) {
  TW_FORWARD(PutBucketStorageclass, bucket, storageClass);
}
Result<std::string> BucketOperations::GetBucketStorageclass(const std::string& bucket,
                                                            const Options& options) {
  TW_FORWARD(GetBucketStorageclass, bucket);
}

// The rule id travels beside the configuration, not inside it as far as this layer is concerned:
// it is a separate argument after the body, and nothing here compares it with an id the document
// may contain.
Error BucketOperations::PutBucketReplication(const std::string& bucket,
                                             const BodyPtr& replicationConf,
                                             const std::string& replicationRuleId,
                                             const Options& options) {
  TW_FORWARD(PutBucketReplication, bucket, replicationConf, replicationRuleId);
}
Error BucketOperations::PutBucketReplicationFromFile(const std::string& bucket,
                                                     const std::string& confFile,
                                                     const std::string& replicationRuleId,
                                                     const Options& options) {
  // The order of the trailing arguments must match the api function: bucket, then body, then rule
  // id. The macro adds the client in front and the context and options behind.
  TW_BODY_FORWARD(jex::NewBodyFromFile(confFile), PutBucketReplication, bucket, body,
                  replicationRuleId);
}
Error BucketOperations::PutBucketReplicationFromString(const std::string& bucket,
                                                       const std::string& confString,
                                                       const std::string& replicationRuleId,
                                                       const Options& options) {
  TW_BODY_FORWARD(jex::NewBodyFromString(confString), PutBucketReplication, bucket, body,
                  replicationRuleId);
}
Error BucketOperations::PutBucketReplicationFromStruct(
    const std::string& bucket, const api::PutBucketReplicationArgs& confObj,
    const std::string& replicationRuleId, const Options& options) {
  TW_BODY_FORWARD(structBody(confObj), PutBucketReplication, bucket, body, replicationRuleId);
}
Result<std::shared_ptr<api::GetBucketReplicationResult>> BucketOperations::GetBucketReplication(
    const std::string& bucket, const std::string& replicationRuleId, const Options& options) {
  TW_FORWARD(GetBucketReplication, bucket, replicationRuleId);
}
// Takes no rule id, unlike the other replication calls, so it is the one to use when the ids are
// not yet known.
Result<std::shared_ptr<api::ListBucketReplicationResult>> BucketOperations::ListBucketReplication(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(ListBucketReplication, bucket);
}
Error BucketOperations::DeleteBucketReplication(const std::string& bucket,
                                                const std::string& replicationRuleId,
                                                const Options& options) {
  TW_FORWARD(DeleteBucketReplication, bucket, replicationRuleId);
}
Result<std::shared_ptr<api::GetBucketReplicationProgressResult>>
BucketOperations::GetBucketReplicationProgress(const std::string& bucket,
                                               const std::string& replicationRuleId,
                                               const Options& options) {
  TW_FORWARD(GetBucketReplicationProgress, bucket, replicationRuleId);
}

// The algorithm name is forwarded unchanged, and no check is made here that it is a supported one.
Error BucketOperations::PutBucketEncryption(const std::string& bucket,
                                            const std::string& algorithm,
                                            const Options& options) {
  TW_FORWARD(PutBucketEncryption, bucket, algorithm);
}
Result<std::string> BucketOperations::GetBucketEncryption(const std::string& bucket,
                                                          const Options& options) {
  TW_FORWARD(GetBucketEncryption, bucket);
}
Error BucketOperations::DeleteBucketEncryption(const std::string& bucket,
                                               const Options& options) {
  TW_FORWARD(DeleteBucketEncryption, bucket);
}

Error BucketOperations::PutBucketStaticWebsite(const std::string& bucket, const BodyPtr& config,
                                               const Options& options) {
  TW_FORWARD(PutBucketStaticWebsite, bucket, config);
}
Error BucketOperations::PutBucketStaticWebsiteFromString(const std::string& bucket,
                                                         const std::string& jsonConfig,
                                                         const Options& options) {
  TW_BODY_FORWARD(jex::NewBodyFromString(jsonConfig), PutBucketStaticWebsite, bucket, body);
}
Error BucketOperations::PutBucketStaticWebsiteFromStruct(
    const std::string& bucket, const api::PutBucketStaticWebsiteArgs& confObj,
    const Options& options) {
  TW_BODY_FORWARD(structBody(confObj), PutBucketStaticWebsite, bucket, body);
}
Error BucketOperations::SimplePutBucketStaticWebsite(const std::string& bucket,
                                                     const std::string& index,
                                                     const std::string& notFound,
                                                     const Options& options) {
  // The braces fill the website record by position, so index and notFound depend on the order in
  // which that type takes them. For example, "index.html" and "404.html" would change places
  // without a compile error if the two string fields were reordered.
  return PutBucketStaticWebsiteFromStruct(bucket, {index, notFound}, options);
}
Result<std::shared_ptr<api::GetBucketStaticWebsiteResult>>
BucketOperations::GetBucketStaticWebsite(const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketStaticWebsite, bucket);
}
Error BucketOperations::DeleteBucketStaticWebsite(const std::string& bucket,
                                                  const Options& options) {
  TW_FORWARD(DeleteBucketStaticWebsite, bucket);
}

Error BucketOperations::PutBucketCors(const std::string& bucket, const BodyPtr& config,
                                      const Options& options) {
  TW_FORWARD(PutBucketCors, bucket, config);
}
Error BucketOperations::PutBucketCorsFromFile(const std::string& bucket,
                                              const std::string& filename,
                                              const Options& options) {
  TW_BODY_FORWARD(jex::NewBodyFromFile(filename), PutBucketCors, bucket, body);
}
Error BucketOperations::PutBucketCorsFromString(const std::string& bucket,
                                                const std::string& jsonConfig,
                                                const Options& options) {
  TW_BODY_FORWARD(jex::NewBodyFromString(jsonConfig), PutBucketCors, bucket, body);
}
Error BucketOperations::PutBucketCorsFromStruct(const std::string& bucket,
                                                const api::PutBucketCorsArgs& confObj,
                                                const Options& options) {
  TW_BODY_FORWARD(structBody(confObj), PutBucketCors, bucket, body);
}
Result<std::shared_ptr<api::GetBucketCorsResult>> BucketOperations::GetBucketCors(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketCors, bucket);
}
Error BucketOperations::DeleteBucketCors(const std::string& bucket, const Options& options) {
  TW_FORWARD(DeleteBucketCors, bucket);
}

// Written out by hand because it does not fit the macro: the method has no options parameter, and
// the api function takes the context before the bucket instead of after the leading arguments.
Error BucketOperations::PutBucketCopyrightProtection(const std::string& bucket,
                                                     const std::vector<std::string>& resources) {
  Client& c = self();
  RukContext ctx = c.NewRukContext();
  return api::PutBucketCopyrightProtection(c, &ctx, bucket, resources);
}
Result<std::vector<std::string>> BucketOperations::GetBucketCopyrightProtection(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketCopyrightProtection, bucket);
}
Error BucketOperations::DeleteBucketCopyrightProtection(const std::string& bucket,
                                                        const Options& options) {
  TW_FORWARD(DeleteBucketCopyrightProtection, bucket);
}

// The request is taken by reference, so it cannot be absent, in contrast to the setters further
// down that take a pointer.
Error BucketOperations::PutBucketTrash(const std::string& bucket,
                                       const api::PutBucketTrashReq& trashReq,
                                       const Options& options) {
  TW_FORWARD(PutBucketTrash, bucket, trashReq);
}
Result<std::shared_ptr<api::GetBucketTrashResult>> BucketOperations::GetBucketTrash(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketTrash, bucket);
}
Error BucketOperations::DeleteBucketTrash(const std::string& bucket, const Options& options) {
  TW_FORWARD(DeleteBucketTrash, bucket);
}

Error BucketOperations::PutBucketNotification(
    const std::string& bucket, const api::PutBucketNotificationReq& putBucketNotificationReq,
    const Options& options) {
  TW_FORWARD(PutBucketNotification, bucket, putBucketNotificationReq);
}
// Returns the same record type that PutBucketNotification accepts, so a caller can read the
// settings, change them and send the dereferenced result back.
Result<std::shared_ptr<api::PutBucketNotificationReq>> BucketOperations::GetBucketNotification(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketNotification, bucket);
}
Error BucketOperations::DeleteBucketNotification(const std::string& bucket,
                                                 const Options& options) {
  TW_FORWARD(DeleteBucketNotification, bucket);
}

// The args pointer is only borrowed and is not checked for null here. GetBucketMirror hands out
// the same type in a shared_ptr, so when writing back a changed result, that shared_ptr must stay
// alive until this call returns.
Error BucketOperations::PutBucketMirror(const std::string& bucket,
                                        const api::PutBucketMirrorArgs* args,
                                        const Options& options) {
  TW_FORWARD(PutBucketMirror, bucket, args);
}
Result<std::shared_ptr<api::PutBucketMirrorArgs>> BucketOperations::GetBucketMirror(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketMirror, bucket);
}
Error BucketOperations::DeleteBucketMirror(const std::string& bucket, const Options& options) {
  TW_FORWARD(DeleteBucketMirror, bucket);
}

// Tags use different types for writing and reading, so a result of GetBucketTag cannot be passed
// straight back here as the mirror settings can.
Error BucketOperations::PutBucketTag(const std::string& bucket, const api::PutBucketTagArgs* args,
                                     const Options& options) {
  TW_FORWARD(PutBucketTag, bucket, args);
}
Result<std::shared_ptr<api::GetBucketTagResult>> BucketOperations::GetBucketTag(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketTag, bucket);
}
Error BucketOperations::DeleteBucketTag(const std::string& bucket, const Options& options) {
  TW_FORWARD(DeleteBucketTag, bucket);
}

Error BucketOperations::PutBucketVersioning(const std::string& bucket,
                                            const api::BucketVersioningArgs* args,
                                            const Options& options) {
  TW_FORWARD(PutBucketVersioning, bucket, args);
}
Result<std::shared_ptr<api::BucketVersioningArgs>> BucketOperations::GetBucketVersioning(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketVersioning, bucket);
}

Error BucketOperations::PutBucketInventory(const std::string& bucket,
                                           const api::PutBucketInventoryArgs* args,
                                           const Options& options) {
  TW_FORWARD(PutBucketInventory, bucket, args);
}
// The id picks out one inventory configuration and follows the bucket in the api call;
// ListBucketInventory needs only the bucket. Both are strings, so swapping them would still
// compile.
Result<std::shared_ptr<api::PutBucketInventoryArgs>> BucketOperations::GetBucketInventory(
    const std::string& bucket, const std::string& id, const Options& options) {
  TW_FORWARD(GetBucketInventory, bucket, id);
}
Result<std::shared_ptr<api::ListBucketInventoryResult>> BucketOperations::ListBucketInventory(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(ListBucketInventory, bucket);
}
Error BucketOperations::DeleteBucketInventory(const std::string& bucket, const std::string& id,
                                              const Options& options) {
  TW_FORWARD(DeleteBucketInventory, bucket, id);
}

Error BucketOperations::PutBucketQuota(const std::string& bucket,
                                       const api::BucketQuotaArgs* args,
                                       const Options& options) {
  TW_FORWARD(PutBucketQuota, bucket, args);
}
Result<std::shared_ptr<api::BucketQuotaArgs>> BucketOperations::GetBucketQuota(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketQuota, bucket);
}
Error BucketOperations::DeleteBucketQuota(const std::string& bucket, const Options& options) {
  TW_FORWARD(DeleteBucketQuota, bucket);
}

Error BucketOperations::PutBucketRequestPayment(const std::string& bucket,
                                                const api::RequestPaymentArgs* args,
                                                const Options& options) {
  TW_FORWARD(PutBucketRequestPayment, bucket, args);
}
Result<std::shared_ptr<api::RequestPaymentArgs>> BucketOperations::GetBucketRequestPayment(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketRequestPayment, bucket);
}

// The object lock methods are independent requests. No lock state is remembered here, so calling
// Complete or Extend without an earlier Init is not caught at this level and shows only in
// whatever error the api call returns.
Error BucketOperations::InitBucketObjectLock(const std::string& bucket,
                                             const api::InitBucketObjectLockArgs* args,
                                             const Options& options) {
  TW_FORWARD(InitBucketObjectLock, bucket, args);
}
Result<std::shared_ptr<api::BucketObjectLockResult>> BucketOperations::GetBucketObjectLock(
    const std::string& bucket, const Options& options) {
  TW_FORWARD(GetBucketObjectLock, bucket);
}
Error BucketOperations::DeleteBucketObjectLock(const std::string& bucket,
                                               const Options& options) {
  TW_FORWARD(DeleteBucketObjectLock, bucket);
}
Error BucketOperations::CompleteBucketObjectLock(const std::string& bucket,
                                                 const Options& options) {
  TW_FORWARD(CompleteBucketObjectLock, bucket);
}
Error BucketOperations::ExtendBucketObjectLock(const std::string& bucket,
                                               const api::ExtendBucketObjectLockArgs* args,
                                               const Options& options) {
  TW_FORWARD(ExtendBucketObjectLock, bucket, args);
}

// Applies to the user and not to a bucket, so args alone fills the macro's list of leading
// arguments.
Error BucketOperations::PutUserQuota(const api::UserQuotaArgs* args, const Options& options) {
  TW_FORWARD(PutUserQuota, args);
}
// The macro needs at least one leading argument: with none it would expand to a call with an empty
// place between c and &ctx, which does not compile. This method and DeleteUserQuota have none, so
// they spell out the same three steps.
Result<std::shared_ptr<api::UserQuotaArgs>> BucketOperations::GetUserQuota(
    const Options& options) {
  Client& c = self();
  RukContext ctx = c.NewRukContext();
  return api::GetUserQuota(c, &ctx, options);
}
Error BucketOperations::DeleteUserQuota(const Options& options) {
  Client& c = self();
  RukContext ctx = c.NewRukContext();
  return api::DeleteUserQuota(c, &ctx, options);
}

// The method and the api function have differently ordered names, RukShareLinkGet and
// GetRukShareLink. The first three arguments are all strings and are matched by position only, so
// their order has to stay in step with the api function. The duration is passed on without a range
// check.
Result<std::string> BucketOperations::RukShareLinkGet(const std::string& bucket,
                                                      const std::string& prefix,
                                                      const std::string& shareCode,
                                                      int64_t duration, const Options& options) {
  TW_FORWARD(GetRukShareLink, bucket, prefix, shareCode, duration);
}

#undef TW_BODY_FORWARD
#undef TW_FORWARD

}  // namespace tarnwell::ruk
