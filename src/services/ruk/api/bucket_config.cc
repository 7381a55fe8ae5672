// Bucket ACL, logging, lifecycle, storage class, replication, encryption, website and CORS.
#include "services/ruk/api/bucket.h"

#include "services/ruk/api/bucket_request.h"

namespace tarnwell::ruk::api {
namespace {

// The replication calls address one rule by "id", or the whole configuration without one.
BucketCall replicationCall(const char* method, const char* subResource, const std::string& bucket,
                           const std::string& ruleId) {
  BucketCall call = bucketOp(method, subResource, bucket);
  // A ruleId of "r1" puts id=r1 in the query. An empty one adds no parameter at all, rather than
  // an "id" with an empty value.
  if (!ruleId.empty()) call.Params.emplace_back("id", ruleId);
  return call;
}

// A caller's configuration document, sent as JSON when there is one.
BucketCall documentPut(const char* subResource, const std::string& bucket,
                       const std::shared_ptr<jex::Body>& body) {
  BucketCall call = bucketOp("PUT", subResource, bucket);
  // A null body is passed on and not refused, so a function that can't do without a document has
  // to check for one before it calls this.
  call.Body = body;
  // A put whose content travels in a header has no body, and so must not ask for the JSON content
  // type either.
  call.JsonContentType = body != nullptr;
  return call;
}

}  // namespace

// Sets the ACL either from a canned name, sent as a header, or from a document, sent as the body.
// Both arguments are checked before a call is built, so a refused one comes back as a client error
// and no request is made.
Error PutBucketAcl(jex::Client& cli, const std::string& bucket, const std::string& cannedAcl,
                   const std::shared_ptr<jex::Body>& aclBody, const RukContext* ctx,
                   const std::vector<Option>& options) {
  if (!cannedAcl.empty() && aclBody) {
    return jex::NewJexClientError("RUK does not support cannedAcl and acl file at the same time");
  }
  // An unknown canned value would otherwise go out as a PUT carrying no ACL at all, which the
  // service may take as a request to reset the bucket's ACL.
  if (!cannedAcl.empty() && !validCannedAcl(cannedAcl)) {
    // The rejected value is part of the message: "foo" gives "invalid canned acl: foo".
    return jex::NewJexClientError(strfmt::Sprintf("invalid canned acl: %s", cannedAcl));
  }
  // When cannedAcl is set, the first check has already proved aclBody null. The call then has no
  // body, JsonContentType is false, and the header added next is what carries the ACL.
  BucketCall call = documentPut("acl", bucket, aclBody);
  if (!cannedAcl.empty()) call.Headers.emplace_back("x-jex-acl", cannedAcl);
  return callNoResult(cli, call, ctx, options);
}

Result<std::shared_ptr<GetBucketAclResult>> GetBucketAcl(jex::Client& cli,
                                                         const std::string& bucket,
                                                         const RukContext* ctx,
                                                         const std::vector<Option>& options) {
  // The template argument names the record type that is handed back. callJson returns the record
  // and the error together, so there is nothing to unwrap here.
  return callJson<GetBucketAclResult>(cli, bucketOp("GET", "acl", bucket), ctx, options);
}

// Sends the caller's logging document as it stands, without looking at its fields. The call comes
// from bucketOp and not from documentPut, so JsonContentType keeps the value bucketOp gave it.
Error PutBucketLogging(jex::Client& cli, const std::string& bucket,
                       const std::shared_ptr<jex::Body>& logging, const RukContext* ctx,
                       const std::vector<Option>& options) {
  // Returning here keeps a PUT without a logging document from reaching the service.
  if (!logging) return jex::NewJexClientError("logging config is nil");
  BucketCall call = bucketOp("PUT", "logging", bucket);
  call.Body = logging;
  return callNoResult(cli, call, ctx, options);
}

Result<std::shared_ptr<GetBucketLoggingResult>> GetBucketLogging(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  return callJson<GetBucketLoggingResult>(cli, bucketOp("GET", "logging", bucket), ctx, options);
}

Error DeleteBucketLogging(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                          const std::vector<Option>& options) {
  return callNoResult(cli, bucketOp("DELETE", "logging", bucket), ctx, options);
}

Error PutBucketLifecycle(jex::Client& cli, const std::string& bucket,
                         const std::shared_ptr<jex::Body>& lifecycle, const RukContext* ctx,
                         const std::vector<Option>& options) {
  // An empty PUT could be read as "no rules" and drop the bucket's lifecycle.
  if (!lifecycle) return jex::NewJexClientError("lifecycle config is nil");
  // As with logging, this function leaves JsonContentType alone. Switching to documentPut would
  // set it to true and so change the request.
  BucketCall call = bucketOp("PUT", "lifecycle", bucket);
  call.Body = lifecycle;
  return callNoResult(cli, call, ctx, options);
}

Result<std::shared_ptr<GetBucketLifecycleResult>> GetBucketLifecycle(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  return callJson<GetBucketLifecycleResult>(cli, bucketOp("GET", "lifecycle", bucket), ctx, options);
}

// The explicit way to drop a bucket's rules, since PutBucketLifecycle refuses a null document.
Error DeleteBucketLifecycle(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                            const std::vector<Option>& options) {
  return callNoResult(cli, bucketOp("DELETE", "lifecycle", bucket), ctx, options);
}

// Takes the bare class name and wraps it in a record, so callers don't write the JSON themselves.
// GetBucketStorageclass does the reverse and hands back the bare name.
Error PutBucketStorageclass(jex::Client& cli, const std::string& bucket,
                            const std::string& storageClass, const RukContext* ctx,
                            const std::vector<Option>& options) {
  // The name isn't checked here. "storageClass" has no kOmitEmpty in its field list, so even an
  // empty name keeps its key when the record is encoded.
  StorageClassType record{storageClass};
  auto [body, err] = jsonBody(&record);
  // A record that can't be encoded ends the put here, before a call exists.
  if (err) return err;
  BucketCall call = bucketOp("PUT", "storageClass", bucket);
  call.Body = std::move(body);
  return callNoResult(cli, call, ctx, options);
}

Result<std::string> GetBucketStorageclass(jex::Client& cli, const std::string& bucket,
                                          const RukContext* ctx,
                                          const std::vector<Option>& options) {
  // The reply is decoded into the same record type that the put encodes, and just its one string
  // is passed on.
  auto [record, err] = callJson<StorageClassType>(cli, bucketOp("GET", "storageClass", bucket), ctx,
                                                  options);
  // The error has to be tested before record is dereferenced below; on failure the caller gets an
  // empty string with the error.
  if (err) return {"", err};
  return {record->StorageClass, {}};
}

Error PutBucketReplication(jex::Client& cli, const std::string& bucket,
                           const std::shared_ptr<jex::Body>& replicationConf,
                           const std::string& replicationRuleId, const RukContext* ctx,
                           const std::vector<Option>& options) {
  // This starts from documentPut because replicationCall has no place for a body. The "id" rule of
  // replicationCall is therefore repeated on the next line, and the two should be changed
  // together.
  BucketCall call = documentPut("replication", bucket, replicationConf);
  if (!replicationRuleId.empty()) call.Params.emplace_back("id", replicationRuleId);
  return callNoResult(cli, call, ctx, options);
}

Result<std::shared_ptr<GetBucketReplicationResult>> GetBucketReplication(
    jex::Client& cli, const std::string& bucket, const std::string& replicationRuleId,
    const RukContext* ctx, const std::vector<Option>& options) {
  return callJson<GetBucketReplicationResult>(
      cli, replicationCall("GET", "replication", bucket, replicationRuleId), ctx, options);
}

Result<std::shared_ptr<ListBucketReplicationResult>> ListBucketReplication(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  BucketCall call = bucketOp("GET", "replication", bucket);
  // The method and sub-resource are the same as in GetBucketReplication. The "list" parameter,
  // with its empty value, is what tells this request apart, and the reply has a different shape: a
  // "rules" list.
  call.Params.emplace_back("list", "");
  // Of the calls built in this file, this is the only one that sets ThroughCore. It must be set
  // before callJson receives the call.
  call.ThroughCore = true;
  return callJson<ListBucketReplicationResult>(cli, call, ctx, options);
}

// An empty replicationRuleId sends the DELETE without an "id", which addresses the whole
// configuration. A caller who means to remove one rule must make sure its id isn't empty.
Error DeleteBucketReplication(jex::Client& cli, const std::string& bucket,
                              const std::string& replicationRuleId, const RukContext* ctx,
                              const std::vector<Option>& options) {
  return callNoResult(cli, replicationCall("DELETE", "replication", bucket, replicationRuleId),
                      ctx, options);
}

Result<std::shared_ptr<GetBucketReplicationProgressResult>> GetBucketReplicationProgress(
    jex::Client& cli, const std::string& bucket, const std::string& replicationRuleId,
    const RukContext* ctx, const std::vector<Option>& options) {
  // Progress is a sub-resource of its own, but it addresses a rule in the same way as the
  // configuration, so replicationCall serves both.
  return callJson<GetBucketReplicationProgressResult>(
      cli, replicationCall("GET", "replicationProgress", bucket, replicationRuleId), ctx, options);
}

// Wraps the algorithm name in a record, as PutBucketStorageclass does with its class, but sends it
// through documentPut, which also marks a non-null body as JSON.
Error PutBucketEncryption(jex::Client& cli, const std::string& bucket,
                          const std::string& algorithm, const RukContext* ctx,
                          const std::vector<Option>& options) {
  BucketEncryptionType record{algorithm};
  auto [body, err] = jsonBody(&record);
  if (err) return err;
  return callNoResult(cli, documentPut("encryption", bucket, body), ctx, options);
}

Result<std::string> GetBucketEncryption(jex::Client& cli, const std::string& bucket,
                                        const RukContext* ctx,
                                        const std::vector<Option>& options) {
  auto [record, err] = callJson<BucketEncryptionType>(cli, bucketOp("GET", "encryption", bucket), ctx,
                                                      options);
  // On failure the record isn't touched, and the empty algorithm returned has no meaning of its
  // own: callers must look at the error first.
  if (err) return {"", err};
  return {record->EncryptionAlgorithm, {}};
}

Error DeleteBucketEncryption(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                             const std::vector<Option>& options) {
  return callNoResult(cli, bucketOp("DELETE", "encryption", bucket), ctx, options);
}

Error PutBucketStaticWebsite(jex::Client& cli, const std::string& bucket,
                             const std::shared_ptr<jex::Body>& confBody, const RukContext* ctx,
                             const std::vector<Option>& options) {
  // The website document is sent as the caller encoded it. No field is checked at this level, so
  // mistakes in it surface as the error callNoResult returns.
  return callNoResult(cli, documentPut("website", bucket, confBody), ctx, options);
}

Result<std::shared_ptr<GetBucketStaticWebsiteResult>> GetBucketStaticWebsite(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  return callJson<GetBucketStaticWebsiteResult>(cli, bucketOp("GET", "website", bucket), ctx, options);
}

Error DeleteBucketStaticWebsite(jex::Client& cli, const std::string& bucket,
                                const RukContext* ctx, const std::vector<Option>& options) {
  return callNoResult(cli, bucketOp("DELETE", "website", bucket), ctx, options);
}

Error PutBucketCors(jex::Client& cli, const std::string& bucket,
                    const std::shared_ptr<jex::Body>& confBody, const RukContext* ctx,
                    const std::vector<Option>& options) {
  // The CORS rules follow the same path as the website document: an encoded body from the caller,
  // marked as JSON when there is one.
  return callNoResult(cli, documentPut("cors", bucket, confBody), ctx, options);
}

Result<std::shared_ptr<GetBucketCorsResult>> GetBucketCors(jex::Client& cli,
                                                           const std::string& bucket,
                                                           const RukContext* ctx,
                                                           const std::vector<Option>& options) {
  return callJson<GetBucketCorsResult>(cli, bucketOp("GET", "cors", bucket), ctx, options);
}

Error DeleteBucketCors(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                       const std::vector<Option>& options) {
  return callNoResult(cli, bucketOp("DELETE", "cors", bucket), ctx, options);
}

}  // namespace tarnwell::ruk::api
