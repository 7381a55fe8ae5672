// The XML documents of the vendor object stores that the clients read: the error document
// (Code, Message, RequestId) of a refused request and the access control policy of an object,
// parsed with pugixml, and the bounded read of a reply body that holds one. ServiceError is the
// error of a reply the client did not expect: its status and what its document said.
// Pure values and functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "http/message.h"

namespace tarnwell::vendor_clients::common {

// Error and ACL documents are small; a reply that holds more is refused rather than buffered.
inline constexpr int64_t kMaxDocumentSize = int64_t{1} << 20;

// The whole body, at most limit bytes; a longer one is an error after limit + 1 bytes were read.
Result<std::string> ReadDocument(io::Reader& body, int64_t limit = kMaxDocumentSize);

// The most values (keys and container openings count as values) a JSON reply document may hold
// as a tree. The documents read as trees (an error, a file's status, an ACL of at most a hundred
// grants) hold tens to a few hundred; a tree value costs some tens of bytes where its text can be
// three ("{},"), so a megabyte of empty objects would otherwise make some 30 MB.
inline constexpr size_t kMaxDocumentValues = 4096;

// The tree of a JSON reply document, or a discarded value (is_discarded()) for text that is not
// JSON or holds more than kMaxDocumentValues values; past that bound nothing more is kept.
nlohmann::json ParseJsonDocument(std::string_view text);

struct ErrorDocument {
  std::string Code;
  std::string Message;
  std::string RequestId;
};
// The root "Error" element's children, or the members Code, Message and RequestId of a JSON
// object (the JSON vendors, TOS); nullopt for a text that is no such document.
std::optional<ErrorDocument> ParseErrorDocument(std::string_view xml);

// A refused request: "<Code>: <Message> (status <n>, request id <id>)"; a reply without an error
// document (every HEAD) shows its status line instead ("404 Not Found (request id <id>)").
class ServiceError : public ErrorBase {
 public:
  ServiceError(int statusCode, std::string status, ErrorDocument doc)
      : StatusCode(statusCode), Status(std::move(status)), Doc(std::move(doc)) {}
  std::string Text() const override;

  const int StatusCode;
  const std::string Status;  // "404 Not Found"
  const ErrorDocument Doc;   // empty fields when the reply had no document
};

// The ServiceError of a reply: its body (at most kMaxDocumentSize) read, closed and parsed; the
// request id from the document, else from the header requestIdHeader.
Error ReplyError(http::HttpResponse& reply, std::string_view requestIdHeader);

// The access control policy of an object. The root element's name is not checked (vendors differ).
struct OwnerCfg {
  std::string ID;
  std::string DisplayName;
};
struct GranteeCfg {
  std::string Type;  // the "type" attribute ("xsi:type"): "CanonicalUser", "Group", ...
  std::string ID;
  std::string DisplayName;
  std::string URI;  // a group's address
};
struct GrantCfg {
  GranteeCfg Grantee;
  std::string Permission;
};
struct AccessControlPolicy {
  OwnerCfg Owner;
  std::vector<GrantCfg> Grants;  // in document order
};
Result<AccessControlPolicy> ParseAccessControlPolicy(std::string_view xml);

// Whether a grantee is a vendor's group of all users (its URI ends in "/groups/global/AllUsers").
bool IsAllUsersGroup(const GranteeCfg& g);

}  // namespace tarnwell::vendor_clients::common
