// Multipart upload requests of the object storage client: initiate, upload a part (from a body
// or bytes), copy a part from another object, complete (with the CRC-32C comparison), abort and
// the two listings, with their argument and result records. A part's CRC-64 is computed from
// the bytes as they are sent and compared with the service's answer.
//
// Thread-safety: the functions keep no state; parts of one upload may be sent from many threads
// at once, each with its own Body and records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "jex/body.h"
#include "jex/client.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api {

struct InitiateMultipartUploadArgs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string Expires;
  std::string StorageClass;
  std::string ObjectTagging;
  std::string TaggingDirective;  // "copy" or "replace"
  std::string CannedAcl;
  std::string CopySource;
  std::vector<std::string> GrantRead;
  std::vector<std::string> GrantFullControl;
  int ObjectExpires = 0;
  std::string ContentEncoding;
  std::string IfMatch;      // carried to the completion, never sent by the initiation
  std::string IfNoneMatch;  // likewise
};

struct InitiateMultipartUploadResult {
  std::string Bucket;    // "bucket"
  std::string Key;       // "key"
  std::string UploadId;  // "uploadId"
};

struct UploadPartArgs {
  std::string ContentMD5;
  std::string ContentSha256;
  std::string ContentCrc32;
  int64_t TrafficLimit = 0;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  std::string ContentCrc64ECMA;
};

struct UploadPartCopyArgs {
  std::string SourceRange;
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string IfModifiedSince;
  std::string IfUnmodifiedSince;
  int64_t TrafficLimit = 0;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  std::string ContentCrc64ECMA;
};

struct UploadInfoType {
  int PartNumber = 0;  // "partNumber"
  std::string ETag;    // "eTag"
};

struct CompleteMultipartUploadArgs {
  std::vector<UploadInfoType> Parts;  // "parts": the only member of the request body
  std::map<std::string, std::string> UserMeta;
  std::string Process;
  std::string ContentCrc32;
  std::string ContentCrc32c;  // also compared with the service's answer
  bool ContentCrc32cFlag = false;
  int ObjectExpires = 0;
  std::string ContentCrc64ECMA;
  std::string IfMatch;
  std::string IfNoneMatch;
};

struct CompleteMultipartUploadResult {
  std::string Location;  // "location"
  std::string Bucket;    // "bucket"
  std::string Key;       // "key"
  std::string ETag;      // "eTag"
  std::string ContentCrc32;
  std::string ContentCrc32c;
  std::string VersionId;
  std::string ContentCrc64ECMA;
};

struct ListPartsArgs {
  int64_t MaxParts = 0;
  std::string PartNumberMarker;
};

struct OwnerType {
  std::string Id;           // "id"
  std::string DisplayName;  // "displayName"
};

struct ListPartType {
  int64_t PartNumber = 0;    // "partNumber"
  std::string LastModified;  // "lastModified"
  std::string ETag;          // "eTag"
  int64_t Size = 0;          // "size"
};

struct ListPartsResult {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::string Initiated;
  OwnerType Owner;
  std::string StorageClass;
  int64_t PartNumberMarker = 0;
  int64_t NextPartNumberMarker = 0;
  int64_t MaxParts = 0;
  bool IsTruncated = false;
  std::vector<ListPartType> Parts;
};

struct ListMultipartUploadsArgs {
  std::string Delimiter;
  std::string KeyMarker;
  int64_t MaxUploads = 0;
  std::string Prefix;
};

struct PrefixType {
  std::string Prefix;  // "prefix"
};

struct ListMultipartUploadsType {
  std::string Key;
  std::string UploadId;
  OwnerType Owner;
  std::string Initiated;
  std::string StorageClass;
};

struct ListMultipartUploadsResult {
  std::string Bucket;
  std::vector<PrefixType> CommonPrefixes;
  std::string Delimiter;
  std::string Prefix;
  bool IsTruncated = false;
  std::string KeyMarker;
  int64_t MaxUploads = 0;
  std::string NextKeyMarker;
  std::vector<ListMultipartUploadsType> Uploads;
};

struct CopyObjectResult {
  std::string LastModified;  // "lastModified"
  std::string ETag;          // "eTag"
  std::string VersionId;     // "versionId"
  std::string Code;          // "code": an error reported inside a successful reply
  std::string Message;       // "message"
  std::string RequestId;     // "requestId"
};

// The JSON body of a completion: {"parts":[{"partNumber":n,"eTag":"e"},...]} in list order
// (null for no list), compact.
std::string CompleteMultipartUploadBody(const CompleteMultipartUploadArgs* args);

// Read as DecodeReply in object.h says.
Error DecodeReply(std::string_view text, InitiateMultipartUploadResult* r);
Error DecodeReply(std::string_view text, CompleteMultipartUploadResult* r);
Error DecodeReply(std::string_view text, ListPartsResult* r);
Error DecodeReply(std::string_view text, ListMultipartUploadsResult* r);
Error DecodeReply(std::string_view text, CopyObjectResult* r);

tarnwell::Result<std::shared_ptr<InitiateMultipartUploadResult>> InitiateMultipartUpload(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& contentType, const InitiateMultipartUploadArgs* args, const RukContext* ctx,
    const std::vector<Option>& options = {});

tarnwell::Result<std::string> UploadPart(jex::Client& cli, const std::string& bucket,
                                         const std::string& object, const std::string& uploadId,
                                         int partNumber, const std::shared_ptr<jex::Body>& content,
                                         const UploadPartArgs* args, const RukContext* ctx,
                                         const std::vector<Option>& options = {});

// content null: no buffer (refused); an empty buffer is an empty part.
tarnwell::Result<std::string> UploadPartFromBytes(jex::Client& cli, const std::string& bucket,
                                                  const std::string& object,
                                                  const std::string& uploadId, int partNumber,
                                                  const std::string* content,
                                                  const UploadPartArgs* args, const RukContext* ctx,
                                                  const std::vector<Option>& options = {});

// source: "/" + source bucket + "/" + source key.
tarnwell::Result<std::shared_ptr<CopyObjectResult>> UploadPartCopy(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const std::string& uploadId, int partNumber,
    const UploadPartCopyArgs* args, const RukContext* ctx, const std::vector<Option>& options = {});

// On a CRC-32C disagreement the result comes back together with the error.
tarnwell::Result<std::shared_ptr<CompleteMultipartUploadResult>> CompleteMultipartUpload(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, const std::shared_ptr<jex::Body>& body,
    const CompleteMultipartUploadArgs* args, const RukContext* ctx,
    std::vector<Option> options = {});

Error AbortMultipartUpload(jex::Client& cli, const std::string& bucket, const std::string& object,
                           const std::string& uploadId, const RukContext* ctx,
                           const std::vector<Option>& options = {});

tarnwell::Result<std::shared_ptr<ListPartsResult>> ListParts(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, const ListPartsArgs* args, const RukContext* ctx,
    const std::vector<Option>& options = {});

tarnwell::Result<std::shared_ptr<ListMultipartUploadsResult>> ListMultipartUploads(
    jex::Client& cli, const std::string& bucket, const ListMultipartUploadsArgs* args,
    const RukContext* ctx, const std::vector<Option>& options = {});

}  // namespace tarnwell::ruk::api
