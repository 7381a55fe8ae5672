// Single-object requests of the object storage client: PutObject (one body), GetObject (whole or
// a byte range, with response-header overrides), GetObjectMeta (HEAD) and GetObjectAcl, with the
// records they take and return. A GetObjectResult hands the open response stream to the caller,
// who reads and closes it; nothing here buffers an object.
//
// Thread-safety: the functions keep no state; records, bodies and results belong to one call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "jex/body.h"
#include "jex/client.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api {

struct SSEHeaders {
  std::string SSECKey;
  std::string SSECKeyMD5;
  std::string SSEKmsKeyId;
  std::string ServerSideEncryption;
};

struct PutObjectArgs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentMD5;
  std::string ContentType;
  int64_t ContentLength = 0;  // bytes of the body to send; 0 or the body's size: all of it
  std::string Expires;
  std::map<std::string, std::string> UserMeta;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string StorageClass;
  std::string Process;
  std::string CannedAcl;
  std::string ObjectTagging;
  int64_t TrafficLimit = 0;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  int ObjectExpires = 0;
  std::string ContentEncoding;
  bool ForbidOverwrite = false;
  SSEHeaders Encryption;
  std::string ContentCrc64ECMA;
  std::string IfMatch;
  std::string IfNoneMatch;
};

struct CallbackResult {
  std::string Result;  // "result"
};

struct PutObjectResult {
  CallbackResult Callback;  // "callback"
  std::string ContentCrc32;
  std::string ContentCrc32c;
  std::string StorageClass;
  std::string VersionId;
  std::string ServerSideEncryption;
  std::string ContentCrc64ECMA;
};

struct ObjectMeta {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  int64_t ContentLength = 0;
  std::string ContentRange;
  std::string ContentType;
  std::string ContentMD5;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string Expires;
  std::string LastModified;
  std::string ETag;                             // as sent, quotes included
  std::map<std::string, std::string> UserMeta;  // keys in canonical header form
  std::string StorageClass;
  std::string NextAppendOffset;
  std::string ObjectType;
  std::string JexRestore;
  std::string JexObjectType;
  std::string VersionId;
  std::string ContentCrc32c;
  std::string ExpirationDate;
  SSEHeaders Encryption;
  std::string RetentionDate;
  int64_t objectTagCount = 0;
  std::string ContentCrc64ECMA;
  std::string ContentLanguage;
};

struct GetObjectMetaResult : ObjectMeta {};

struct GetObjectResult : ObjectMeta {
  std::shared_ptr<io::ReadCloser> Body;  // open; the caller reads and closes it
};

struct GranteeType {
  std::string Id;  // "*" is everyone
};

struct AclRefererType {
  std::vector<std::string> StringLike;
  std::vector<std::string> StringEquals;
};

struct AclTimeCond {
  std::string DateLessThan;
  std::string DateLessThanEquals;
  std::string DateGreaterThan;
  std::string DateGreaterThanEquals;
};

struct AclUserAgentType {
  std::vector<std::string> StringLike;
  std::vector<std::string> StringEquals;
};

struct AclCondType {
  std::vector<std::string> IpAddress;
  std::vector<std::string> NotIpAddress;
  AclRefererType Referer;
  bool SecureTransport = false;
  AclTimeCond CurrentTime;
  AclUserAgentType UserAgent;
  std::vector<std::string> VpcId;
};

struct GrantType {
  std::vector<GranteeType> Grantee;
  std::vector<std::string> Permission;
  std::vector<std::string> Resource;
  std::vector<std::string> NotResource;
  AclCondType Condition;
  std::string Effect;
};

struct GetObjectAclResult {
  std::vector<GrantType> AccessControlList;  // "accessControlList"
};

// The replies of the object requests, read from their text (here and in multipart.h,
// object_attrs.h and object_ops.h): the first JSON value of text (what follows it is not looked
// at); keys in any letter case, of several members of one key the last; unknown members ignored;
// absent and null members leave their field empty. A member or list item of the wrong type fails
// with "json: cannot unmarshal <key>: wrong type" (an ACL's item names "grant"), a top-level
// value that is no object with the record's name for the key; a top-level null is an empty
// record; text that is not JSON fails, text that is only white space with io::EOF_.
Error DecodeReply(std::string_view text, GetObjectAclResult* r);
Error DecodeReply(std::string_view text, PutObjectResult* r);

// (etag, result, error).
struct PutObjectOutput {
  std::string ETag;
  std::shared_ptr<PutObjectResult> Result;
  Error Err;
};

PutObjectOutput PutObject(jex::Client& cli, const std::string& bucket, const std::string& object,
                          const std::shared_ptr<jex::Body>& body, const PutObjectArgs* args,
                          const RukContext* ctx, std::vector<Option> options = {});

// ranges: none for the whole object, {a} for "bytes=a-", {a, b, ...} for "bytes=a-b". The
// options' headers and parameters go on the request after the range (a condition such as IfMatch
// makes a changed object answer 412).
tarnwell::Result<std::shared_ptr<GetObjectResult>> GetObject(
    jex::Client& cli, const std::string& bucket, const std::string& object, const RukContext* ctx,
    const std::map<std::string, std::string>* args, const std::vector<int64_t>& ranges = {},
    const std::vector<Option>& options = {});

tarnwell::Result<std::shared_ptr<GetObjectMetaResult>> GetObjectMeta(
    jex::Client& cli, const std::string& bucket, const std::string& object, const RukContext* ctx,
    const std::vector<Option>& options = {});

tarnwell::Result<std::shared_ptr<GetObjectAclResult>> GetObjectAcl(
    jex::Client& cli, const std::string& bucket, const std::string& object, const RukContext* ctx,
    const std::vector<Option>& options = {});

}  // namespace tarnwell::ruk::api
