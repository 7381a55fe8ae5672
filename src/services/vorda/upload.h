// The upload calls of the file-storage platform "vorda" as they go on the wire: the queries and
// form bodies of the upload-host locating call, precreate, the part upload and create, the
// multipart form that carries a part, and the decoders of their JSON replies. Requests are
// written exactly as the platform expects them: keys in byte order, values escaped as URL query
// components (a blank becomes "+") with the one query escaper. Replies are decoded strictly: a
// missing or null key leaves its field at zero or empty, unknown keys are ignored, and a value of
// another JSON type than its field's makes the whole reply unreadable.
//
// Sending, attempts and logging are the caller's (the worker's vorda destination). Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_value.h"

namespace tarnwell::vorda {

// Paths of the calls, appended to the origins unchanged.
inline constexpr std::string_view kPrecreatePath = "/vorda/1.0/file/precreate";
inline constexpr std::string_view kCreatePath = "/vorda/1.0/file/create";
inline constexpr std::string_view kSuperfilePath = "/rest/2.0/qiv/superfile2";
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// Most bytes of a reply body that an error text or a log line carries.
inline constexpr size_t kBodyTextBytes = 1024;

// "k1=v1&k2=v2...": the pairs sorted by key (byte order), keys and values query-escaped.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs);
// A JSON array of strings without blanks: ["a","b"].
std::string JSONStringArray(const std::vector<std::string>& items);

// "app_id=<id>&method=locateupload&upload_version=2.0".
std::string LocateQuery(const std::string& locateAppID);
// "appid=<app id>&spacetoken=<token>": the account of precreate and create.
std::string AccountQuery(const std::string& appID, const std::string& spaceToken);
// The form of precreate: autoinit, block_list (n times "placeholder"), isdir, path, size.
std::string PrecreateForm(const std::string& path, int64_t size, int64_t parts);
// The query of a part upload (partseq from 0).
std::string UploadQuery(const std::string& appID, const std::string& spaceToken,
                        const std::string& path, int64_t partSeq, const std::string& uploadID);
// The form of create: block_list (the md5s in part order), isdir, path, rtype, size, uploadid.
std::string CreateForm(const std::string& path, int64_t size, const std::string& uploadID,
                       const std::vector<std::string>& md5s);

// The multipart form around one part: the head before its bytes and the tail after them, with a
// fresh random boundary. Head, bytes and tail in this order are the whole request body.
struct PartForm {
  std::string ContentType;  // "multipart/form-data; boundary=..."
  std::string Head;         // field "file", file name "chunk", type "application/octet-stream"
  std::string Tail;
};
PartForm NewPartForm();

// ---- Replies ----

struct vordaServer {
  std::string server;
};
struct vordaLocateUploadResponse {
  std::vector<vordaServer> servers;
  int64_t error_code = 0;
  std::string error_msg;
};
struct vordaPrecreateResponse {
  int64_t errno_ = 0;  // "errno"
  int64_t request_id = 0;
  std::string uploadid;
  int64_t return_type = 0;
  std::vector<int64_t> block_list;
};
struct vordaUploadResponse {
  std::string md5;
  int64_t request_id = 0;
  std::string partseq;
  int64_t error_code = 0;
  std::string error_msg;
};
struct vordaCreateResponse {
  int64_t errno_ = 0;  // "errno"
  int64_t request_id = 0;
  int64_t fs_id = 0;
  std::string path;
  int64_t size = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  std::string md5;
  int64_t isdir = 0;
};

// The decoders: the record, or the decoder's error ("json: ..." naming the key).
Result<vordaLocateUploadResponse> DecodeLocateUploadResponse(std::string_view body);
Result<vordaPrecreateResponse> DecodePrecreateResponse(std::string_view body);
Result<vordaUploadResponse> DecodeUploadResponse(std::string_view body);
Result<vordaCreateResponse> DecodeCreateResponse(std::string_view body);

// An upload host as a reply names it, when it is an "https://" origin: scheme, host and an
// optional port, with one trailing "/" allowed (and removed); no user part, path, query or
// fragment. Empty when it is not one.
std::string HTTPSOrigin(std::string_view server);

// A reply body as an error text or a log line may carry it: every occurrence of the secret (as
// it is and query-escaped) replaced by "***", then cut to kBodyTextBytes.
std::string BodyText(std::string_view body, std::string_view secret);

}  // namespace tarnwell::vorda
