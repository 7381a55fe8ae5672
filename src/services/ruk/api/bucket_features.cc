// Copyright protection, trash, notification, mirroring, tags, versioning, inventory, quota and
// request payment.
#include "services/ruk/api/bucket.h"

#include "services/ruk/api/bucket_request.h"

namespace tarnwell::ruk::api {
namespace {

// A put of a record. optionsFirst: the body's digest and length win over option headers.
template <class T>
Error putRecord(jex::Client& cli, const char* subResource, const std::string& bucket,
                const T* record, bool optionsFirst, const RukContext* ctx,
                const std::vector<Option>& options,
                std::vector<std::pair<std::string, std::string>> params = {}) {
  // The record is encoded before the call is built, so a record that can't be encoded returns its
  // error and nothing is sent.
  auto [body, err] = jsonBody(record);
  if (err) return err;
  BucketCall call = bucketOp("PUT", subResource, bucket);
  // The parameters were taken by value, so they can be moved into the call. Most puts here leave
  // them out and get an empty list.
  call.Params = std::move(params);
  call.Body = std::move(body);
  // This flag settles who wins when an option sets a header that the body also sets, so each
  // caller has to choose its order deliberately.
  call.OptionsBeforeBody = optionsFirst;
  return callNoResult(cli, call, ctx, options);
}

// Reads one sub-resource into a T. T appears in the return type and not in the parameters, so it
// can't be deduced and each caller must name it, as in getRecord<GetBucketTrashResult>(...).
template <class T>
Result<std::shared_ptr<T>> getRecord(jex::Client& cli, const char* subResource,
                                     const std::string& bucket, const RukContext* ctx,
                                     const std::vector<Option>& options,
                                     std::vector<std::pair<std::string, std::string>> params = {}) {
  BucketCall call = bucketOp("GET", subResource, bucket);
  // The query goes in as given. Without parameters the request addresses the sub-resource as a
  // whole, which is how the inventory list differs from a single inventory get.
  call.Params = std::move(params);
  return callJson<T>(cli, call, ctx, options);
}

// Removes one sub-resource's configuration. The shared path means that a delete differs from the
// next one just in its sub-resource name and, for inventory, in its "id" parameter.
Error deleteConfig(jex::Client& cli, const char* subResource, const std::string& bucket,
                   const RukContext* ctx, const std::vector<Option>& options,
                   std::vector<std::pair<std::string, std::string>> params = {}) {
  BucketCall call = bucketOp("DELETE", subResource, bucket);
  call.Params = std::move(params);
  return callNoResult(cli, call, ctx, options);
}

// Names for putRecord's optionsFirst argument, so that a call doesn't show a bare true or false.
// With this one the options are applied after the body, and a caller's header option can replace
// what the body set.
constexpr bool kBodyThenOptions = false;
// Used by the inventory, quota and request payment puts. Swapping the two constants at a call
// changes which headers are sent as soon as the caller's options touch the body's digest or
// length.
constexpr bool kOptionsThenBody = true;

}  // namespace

// Builds its call by hand and not through putRecord, because it also has to set JsonContentType,
// which putRecord leaves alone. It takes no options.
Error PutBucketCopyrightProtection(jex::Client& cli, const RukContext* ctx,
                                   const std::string& bucket,
                                   const std::vector<std::string>& resources) {
  // An empty list is refused before encoding. BucketStyle writes empty lists as null, so the body
  // would otherwise be {"resource":null} and name nothing to protect.
  if (resources.empty()) {
    return jex::NewJexClientError("the resource to set copyright protection is empty");
  }
  // The list is copied into the record, so the caller's vector stays as it was.
  CopyrightProtectionType record{resources};
  auto [body, err] = jsonBody(&record);
  if (err) return err;
  BucketCall call = bucketOp("PUT", "copyrightProtection", bucket);
  call.Body = std::move(body);
  call.JsonContentType = true;
  // The braces stand for an empty option list, as the signature offers the caller no way to pass
  // one.
  return callNoResult(cli, call, ctx, {});
}

// Unwraps the record, so that callers get the plain list that PutBucketCopyrightProtection takes.
Result<std::vector<std::string>> GetBucketCopyrightProtection(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  auto [record, err] = getRecord<CopyrightProtectionType>(cli, "copyrightProtection", bucket, ctx,
                                                          options);
  // The record may be read only once the error is ruled out; a failure gives an empty list along
  // with the error.
  if (err) return {{}, err};
  // The decoded record is of no further use here, so its list is moved out instead of copied.
  return {std::move(record->Resource), {}};
}

Error DeleteBucketCopyrightProtection(jex::Client& cli, const std::string& bucket,
                                      const RukContext* ctx, const std::vector<Option>& options) {
  return deleteConfig(cli, "copyrightProtection", bucket, ctx, options);
}

Error PutBucketTrash(jex::Client& cli, const std::string& bucket,
                     const PutBucketTrashReq& trashReq, const RukContext* ctx,
                     const std::vector<Option>& options) {
  // trashReq is a reference, so the pointer handed to putRecord is never null.
  return putRecord(cli, "trash", bucket, &trashReq, kBodyThenOptions, ctx, options);
}

Result<std::shared_ptr<GetBucketTrashResult>> GetBucketTrash(jex::Client& cli,
                                                             const std::string& bucket,
                                                             const RukContext* ctx,
                                                             const std::vector<Option>& options) {
  return getRecord<GetBucketTrashResult>(cli, "trash", bucket, ctx, options);
}

Error DeleteBucketTrash(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                        const std::vector<Option>& options) {
  return deleteConfig(cli, "trash", bucket, ctx, options);
}

Error PutBucketNotification(jex::Client& cli, const std::string& bucket,
                            const PutBucketNotificationReq& putBucketNotificationReq,
                            const RukContext* ctx, const std::vector<Option>& options) {
  return putRecord(cli, "notification", bucket, &putBucketNotificationReq, kBodyThenOptions, ctx,
                   options);
}

// The reply is read into the request type. A caller can therefore fetch the notifications, change
// one and pass the same record back to PutBucketNotification.
Result<std::shared_ptr<PutBucketNotificationReq>> GetBucketNotification(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  return getRecord<PutBucketNotificationReq>(cli, "notification", bucket, ctx, options);
}

Error DeleteBucketNotification(jex::Client& cli, const std::string& bucket,
                               const RukContext* ctx, const std::vector<Option>& options) {
  return deleteConfig(cli, "notification", bucket, ctx, options);
}

Error PutBucketMirror(jex::Client& cli, const std::string& bucket,
                      const PutBucketMirrorArgs* putBucketMirrorArgs, const RukContext* ctx,
                      const std::vector<Option>& options) {
  return putRecord(cli, "mirroring", bucket, putBucketMirrorArgs, kBodyThenOptions, ctx, options);
}

// Reads into the same type that PutBucketMirror sends, so a configuration can be fetched, edited
// and put back.
Result<std::shared_ptr<PutBucketMirrorArgs>> GetBucketMirror(jex::Client& cli,
                                                             const std::string& bucket,
                                                             const RukContext* ctx,
                                                             const std::vector<Option>& options) {
  return getRecord<PutBucketMirrorArgs>(cli, "mirroring", bucket, ctx, options);
}

Error DeleteBucketMirror(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                         const std::vector<Option>& options) {
  return deleteConfig(cli, "mirroring", bucket, ctx, options);
}

// The tag records for writing and reading aren't interchangeable. This one is sent as "tags" with
// "tagKey" and "tagValue", while GetBucketTag expects "tag" with "tag_key" and "tag_value".
Error PutBucketTag(jex::Client& cli, const std::string& bucket,
                   const PutBucketTagArgs* putBucketTagArgs, const RukContext* ctx,
                   const std::vector<Option>& options) {
  return putRecord(cli, "tagging", bucket, putBucketTagArgs, kBodyThenOptions, ctx, options);
}

Result<std::shared_ptr<GetBucketTagResult>> GetBucketTag(jex::Client& cli,
                                                         const std::string& bucket,
                                                         const RukContext* ctx,
                                                         const std::vector<Option>& options) {
  // GetBucketTagResult is a separate type because the reply's keys differ from the put's. To put
  // fetched tags back, copy them into a PutBucketTagArgs.
  return getRecord<GetBucketTagResult>(cli, "tagging", bucket, ctx, options);
}

Error DeleteBucketTag(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                      const std::vector<Option>& options) {
  return deleteConfig(cli, "tagging", bucket, ctx, options);
}

// Versioning is a single "status" member, and the same record type serves the put and the get.
Error PutBucketVersioning(jex::Client& cli, const std::string& bucket,
                          const BucketVersioningArgs* putBucketVersioningArgs,
                          const RukContext* ctx, const std::vector<Option>& options) {
  return putRecord(cli, "versioning", bucket, putBucketVersioningArgs, kBodyThenOptions, ctx,
                   options);
}

Result<std::shared_ptr<BucketVersioningArgs>> GetBucketVersioning(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  return getRecord<BucketVersioningArgs>(cli, "versioning", bucket, ctx, options);
}

Error PutBucketInventory(jex::Client& cli, const std::string& bucket,
                         const PutBucketInventoryArgs* args, const RukContext* ctx,
                         const std::vector<Option>& options) {
  // The rule's id is the query's "id": without a rule there is nothing to address.
  if (!args) return jex::NewJexClientError("inventory args is nil");
  // The null check above must come first, since the query is built from args->Rule.Id. The id
  // travels twice: for a rule "inv1" the query has id=inv1 and the body, which is the rule itself,
  // has "id":"inv1" as well.
  return putRecord(cli, "inventory", bucket, args, kOptionsThenBody, ctx, options,
                   {{"id", args->Rule.Id}});
}

Result<std::shared_ptr<PutBucketInventoryArgs>> GetBucketInventory(
    jex::Client& cli, const std::string& bucket, const std::string& id, const RukContext* ctx,
    const std::vector<Option>& options) {
  // The reply is the bare rule. The DecodeJson specialization for PutBucketInventoryArgs puts it
  // into the record's Rule.
  return getRecord<PutBucketInventoryArgs>(cli, "inventory", bucket, ctx, options, {{"id", id}});
}

Result<std::shared_ptr<ListBucketInventoryResult>> ListBucketInventory(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  // The same sub-resource as GetBucketInventory, but without "id", so the reply is a list of rules
  // and needs a different record type.
  return getRecord<ListBucketInventoryResult>(cli, "inventory", bucket, ctx, options);
}

Error DeleteBucketInventory(jex::Client& cli, const std::string& bucket, const std::string& id,
                            const RukContext* ctx, const std::vector<Option>& options) {
  // The id is added to the query whatever its value. Unlike replication, where an empty id leaves
  // the parameter out, an empty one here still goes out as "id" with no value.
  return deleteConfig(cli, "inventory", bucket, ctx, options, {{"id", id}});
}

Error PutBucketQuota(jex::Client& cli, const std::string& bucket, const BucketQuotaArgs* args,
                     const RukContext* ctx, const std::vector<Option>& options) {
  // Here the options come before the body, as for inventory and request payment.
  return putRecord(cli, "quota", bucket, args, kOptionsThenBody, ctx, options);
}

Result<std::shared_ptr<BucketQuotaArgs>> GetBucketQuota(jex::Client& cli,
                                                        const std::string& bucket,
                                                        const RukContext* ctx,
                                                        const std::vector<Option>& options) {
  // Reads back the record type that PutBucketQuota sends, with the object count and the capacity
  // in megabytes.
  return getRecord<BucketQuotaArgs>(cli, "quota", bucket, ctx, options);
}

Error DeleteBucketQuota(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                        const std::vector<Option>& options) {
  return deleteConfig(cli, "quota", bucket, ctx, options);
}

Error PutBucketRequestPayment(jex::Client& cli, const std::string& bucket,
                              const RequestPaymentArgs* args, const RukContext* ctx,
                              const std::vector<Option>& options) {
  // Another put where the body's digest and length win over the caller's headers.
  return putRecord(cli, "requestPayment", bucket, args, kOptionsThenBody, ctx, options);
}

Result<std::shared_ptr<RequestPaymentArgs>> GetBucketRequestPayment(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  return getRecord<RequestPaymentArgs>(cli, "requestPayment", bucket, ctx, options);
}

}  // namespace tarnwell::ruk::api
