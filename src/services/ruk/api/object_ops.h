// Object requests beyond a plain put and get: the cross-origin preflight (OptionsObject), a copy
// made by the service (CopyObject), a read steered by one argument record (GetObjectWithArgs), a
// query the service runs over an object (SelectObject), an object the service fetches from an
// address (FetchObject) and appends to an appendable object (AppendObject). GetObjectWithArgs
// and SelectObject hand the open response stream to the caller, who reads and closes it.
//
// Thread-safety: the functions keep no state; records, bodies and results belong to one call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "jex/body.h"
#include "jex/client.h"
#include "services/ruk/api/multipart.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api {

struct OptionsObjectArgs {
  std::string Origin;
  std::string RequestMethod;
  std::vector<std::string> RequestHeaders;
};

struct OptionsObjectResult {
  bool AllowCredentials = false;
  std::vector<std::string> AllowHeaders;
  std::vector<std::string> AllowMethods;
  std::string AllowOrigin;
  std::vector<std::string> ExposeHeaders;
  int MaxAge = 0;
};

// The metadata of the new object (ObjectMeta; the fields a copy sends are listed in CopyObject)
// and the copy's own settings. ContentCrc32c and ContentCrc64ECMA here hide those of ObjectMeta.
struct CopyObjectArgs : ObjectMeta {
  std::string MetadataDirective;  // "copy", "replace" or empty
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string IfModifiedSince;
  std::string IfUnmodifiedSince;
  int64_t TrafficLimit = 0;
  std::string CannedAcl;
  std::string TaggingDirective;  // "copy" or "replace"; anything else is not sent
  std::string ObjectTagging;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  int ObjectExpires = 0;  // days
  std::string ContentCrc64ECMA;
  std::string SrcVersionId;
};

struct GetObjectArgs {
  std::map<std::string, std::string> Params;  // response-header overrides, "x-jex-" parameters
  std::vector<int64_t> Ranges;                // {a}: "bytes=a-"; {a, b, ...}: "bytes=a-b"
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string IfModifiedSince;
  std::string IfUnModifiedSince;
};

// The JSON records of a select query: every member is written, an absent record or table as null.
struct SelectObjectInput {
  std::string CompressionType;                                   // "compressionType"
  std::optional<std::map<std::string, std::string>> CsvParams;   // "csv"
  std::optional<std::map<std::string, std::string>> JsonParams;  // "json"
};
struct SelectObjectOutput {
  bool OutputHeader = false;                                     // "outputHeader"
  std::optional<std::map<std::string, std::string>> CsvParams;   // "csv"
  std::optional<std::map<std::string, std::string>> JsonParams;  // "json"
};
struct SelectObjectProgress {
  bool Enabled = false;  // "enabled"
};
struct SelectObjectRequest {
  std::string Expression;                                 // "expression"
  std::string ExpressionType;                             // "expressionType"
  std::optional<SelectObjectInput> InputSerialization;    // "inputSerialization"
  std::optional<SelectObjectOutput> OutputSerialization;  // "outputSerialization"
  std::optional<SelectObjectProgress> RequestProgress;    // "requestProgress"
};
struct SelectObjectArgs {
  std::string SelectType;                            // the query parameter "type"
  std::optional<SelectObjectRequest> SelectRequest;  // "selectRequest"
};
// {"selectRequest":...}, compact.
std::string SelectObjectBody(const SelectObjectArgs& args);

struct SelectObjectResult {
  std::shared_ptr<io::ReadCloser>
      Body;  // the service's answer, uninterpreted; the caller closes it
};

struct FetchObjectArgs {
  std::string FetchMode;  // "sync", "async" or empty
  std::string StorageClass;
  std::string FetchCallBackAddress;
  int ObjectExpires = 0;  // days
  std::string ContentEncoding;
};

struct FetchObjectResult {
  std::string Code;       // "code": handed back, not turned into an error
  std::string Message;    // "message"
  std::string RequestId;  // "requestId"
  std::string JobId;      // "jobId"
};
// Read as DecodeReply in object.h says.
Error DecodeReply(std::string_view text, FetchObjectResult* r);

struct AppendObjectArgs {
  int64_t Offset = 0;  // where the bytes go; 0 sends no offset
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentMD5;
  std::string ContentType;
  std::string Expires;
  std::map<std::string, std::string> UserMeta;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string StorageClass;
  int64_t TrafficLimit = 0;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  int ObjectExpires = 0;  // days
  std::string ContentEncoding;
  std::string ContentCrc64ECMA;
};

struct AppendObjectResult {
  std::string ContentMD5;
  int64_t NextAppendOffset = 0;
  std::string ContentCrc32;
  std::string ETag;  // without the surrounding double quotes
  std::string ContentCrc32c;
  std::string ContentCrc64ECMA;
};

tarnwell::Result<std::shared_ptr<OptionsObjectResult>> OptionsObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const OptionsObjectArgs& args, const RukContext* ctx, std::vector<Option> options = {});

// source: "/" + source bucket + "/" + source key. A successful reply whose JSON carries a "code"
// is a failed copy: a JexServiceError of status 500.
tarnwell::Result<std::shared_ptr<CopyObjectResult>> CopyObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const CopyObjectArgs* args, const RukContext* ctx,
    std::vector<Option> options = {});

tarnwell::Result<std::shared_ptr<GetObjectResult>> GetObjectWithArgs(
    jex::Client& cli, const std::string& bucket, const std::string& object, const RukContext* ctx,
    const GetObjectArgs* args, std::vector<Option> options = {});

tarnwell::Result<std::shared_ptr<SelectObjectResult>> SelectObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const SelectObjectArgs& args, const RukContext* ctx, const std::vector<Option>& options = {});

// source: the address the service fetches from, sent as it is.
tarnwell::Result<std::shared_ptr<FetchObjectResult>> FetchObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const FetchObjectArgs* args, const RukContext* ctx,
    std::vector<Option> options = {});

tarnwell::Result<std::shared_ptr<AppendObjectResult>> AppendObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::shared_ptr<jex::Body>& content, const AppendObjectArgs* args, const RukContext* ctx,
    std::vector<Option> options = {});

}  // namespace tarnwell::ruk::api
