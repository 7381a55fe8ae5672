// Per-request options and header handling of the object storage request layer: Option (an entry
// writer into an option table of key -> value and kind) with its handlers and constructors,
// GetOption (response header -> result field) with handleGetOptions and the 28 metadata headers,
// the allow list of optional headers, user metadata, tagging, the default content type by
// extension, and the CRC-64 tracker that digests every byte sent and compares it with the
// service's answer.
//
// Thread-safety: every function works on records of the calling thread; the extension table read
// by getDefaultContentType is built once per process. handleJexClientOptions replaces the HTTP
// client of a core client: do it only while no other call runs on that client.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "jex/client.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api {

// Kinds of option entries.
inline constexpr std::string_view HttpHeader = "HttpHeader";
inline constexpr std::string_view HttpParameter = "HttpParameter";
inline constexpr std::string_view PostField = "PostField";
inline constexpr std::string_view RukContextKind = "RukContext";
inline constexpr std::string_view JexClientKind = "JexClient";
// Keys of the kinds "RukContext" and "JexClient".
inline constexpr std::string_view API_VERSION = "API_VERSION";
inline constexpr std::string_view ENABLE_CALC_MD5 = "ENABLE_CALC_MD5";
inline constexpr std::string_view HTTP_CLIENT = "HTTP_CLIENT";

inline constexpr int64_t TRAFFIC_LIMIT_MIN = 819200;
inline constexpr int64_t TRAFFIC_LIMIT_MAX = 838860800;
inline constexpr int64_t USER_METADATA_MAX_SIZE = 32768;

// Value: a std::string (headers, parameters, form fields, "API_VERSION"), a bool
// ("ENABLE_CALC_MD5") or a std::shared_ptr<http::Client> ("HTTP_CLIENT").
struct optionValue {
  std::any Value;
  std::string Type;
};
using OptionTable = std::map<std::string, optionValue>;
// Writes its entries into the table; an empty Option is an absent one and is skipped.
using Option = std::function<Error(OptionTable&)>;

// A reference to the field of a result record that a response header fills; a null pointer is
// an absent target.
using GetTarget = std::variant<std::string*, bool*, int*, int64_t*, std::vector<std::string>*,
                               std::map<std::string, std::string>*>;
using GetOptionTable = std::map<std::string, GetTarget>;
using GetOption = std::function<Error(GetOptionTable&)>;

// Stores key -> target unless the target is absent.
GetOption getHeader(std::string key, GetTarget target);

Option setHeader(std::string key, std::string value);
Option setParameter(std::string key, std::string value);
Option setPostField(std::string key, std::string value);

// The constructors the library makes; each gives an empty Option where its value is refused.
Option ContentMD5(const std::string& value);
Option CannedAcl(const std::string& cannedAcl);
Option Process(const std::string& value);
Option StorageClass(const std::string& value);
Option IfMatch(const std::string& value);
// The "versionId" query parameter: the request addresses that version of the object.
Option VersionId(const std::string& value);
Option IfNoneMatch(const std::string& value);
Option IfModifiedSince(const std::string& value);
Option IfUnModifiedSince(const std::string& value);
Option TrafficLimit(int64_t value);
Option TaggingStr(const std::string& tagStr);
Option ObjectExpires(int days);
Option SetPostField(const std::string& key, const std::string& value);

bool validCannedAcl(const std::string& acl);
bool validStorageClass(const std::string& storageClass);
bool isAclHeaderkey(const std::string& key);
// Whether value is an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
bool isHttpDate(std::string_view value);

// Headers and query parameters of the options onto the request; refuses two ACL headers.
Error handleOptions(RukRequest& req, const std::vector<Option>& options);

// Where form fields go (the multipart form of a form upload).
class FormFieldWriter {
 public:
  virtual ~FormFieldWriter() = default;
  virtual Error WriteField(const std::string& name, const std::string& value) = 0;
};
Error handlePostOptions(FormFieldWriter& w, const std::vector<Option>& options);
Error handleRukContextOptions(RukContext& ctx, const std::vector<Option>& options);
Error handleJexClientOptions(jex::Client& client, const std::vector<Option>& options);
// What the object storage client runs first in an operation that takes per-call options.
Error HandleRukClientOptions(jex::Client& client, RukContext& ctx,
                             const std::vector<Option>& options);

// Fills the targets from the response headers; a value that does not parse leaves its field.
Error handleGetOptions(const RukResponse& resp, const std::vector<GetOption>& options);

struct ObjectMeta;
// The 28 metadata headers of an object over result.
std::vector<GetOption> getObjectMetaOptions(ObjectMeta& result);
// The same headers straight into result, as handleGetOptions with getObjectMetaOptions fills
// them, without building the option table: the object reads and lookups take this.
void fillObjectMeta(const RukResponse& resp, ObjectMeta& result);

// Copies the candidates that are on the allow list and neither empty nor "false".
void setOptionalNullHeaders(RukRequest& req, const std::map<std::string, std::string>& args);
// "x-jex-meta-" + lower-cased key for every entry; "MetadataTooLarge" above 32768 bytes an entry.
Error setUserMetadata(RukRequest& req, const std::map<std::string, std::string>* meta);
// (valid, escaped) for "k1=v1&k2=v2"; (false, "") when refused.
std::pair<bool, std::string> validObjectTagging(const std::string& tagging);
// Upper-cases a lower-case letter at the start and after every "-".
std::string toHttpHeaderKey(std::string_view key);
// The type of the key's extension (from its last "."), else "application/octet-stream".
std::string getDefaultContentType(const std::string& object);

// Digests every byte of the request body while it is sent and compares the digest with the
// service's "x-jex-content-crc64ecma" after a successful exchange. A jex::Body that carries its
// bytes' CRC-64 already (KnownCrc64) is compared by that value and not digested again.
void AddCrc64Check(RukRequest& req, RukResponse& resp);
// The comparison of AddCrc64Check, also for the bytes of a download: none when the service
// declared no CRC-64 (server empty) or the one of the bytes (client); otherwise "crc64 is not
// consistent, client: %s, server: %s".
Error CheckCrc64(uint64_t client, const std::string& server);

}  // namespace tarnwell::ruk::api
