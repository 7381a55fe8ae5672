/*
 * Reads the small JSON and XML documents in vendor replies and builds errors from them, with one
 * bound on bytes and another on JSON values. A refused request goes through ReplyError:
 * ReadDocument takes the body, ParseErrorDocument tries JSON and then XML, and the outcome is kept
 * in a ServiceError, whose Text words it. ParseAccessControlPolicy works apart from that path, on
 * a text already read.
 */
#include "vendor_clients/common/document.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/strfmt.h"
#include "base/strings.h"

namespace tarnwell::vendor_clients::common {

Result<std::string> ReadDocument(io::Reader& body, int64_t limit) {
  auto [text, err] = io::ReadAllLimit(body, limit, "reply document");
  // A TooLargeError goes back unwrapped, through the last return, where text comes with it;
  // callers must check the error before they use the text.
  if (err && !errors::As<io::TooLargeError>(err)) {
    return {{}, errors::Errorf("read reply document: %w", err)};
  }
  return {std::move(text), err};
}

nlohmann::json ParseJsonDocument(std::string_view text) {
  using Json = nlohmann::json;
  size_t values = 0;
  // Past the bound every value is refused, so the parser only checks the rest.
  Json::parser_callback_t keep = [&values](int, Json::parse_event_t event, Json&) {
    // Closing events are not counted, since their opening was: {"a":[1,2]} counts 5, for the
    // object, the key, the array and two numbers.
    if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) {
      return values <= kMaxDocumentValues;
    }
    return ++values <= kMaxDocumentValues;
  };
  // The last argument turns exceptions off, so invalid text gives a discarded value.
  Json doc = Json::parse(text, keep, false);
  // A root that the callback refused comes back from the parser as null, not as discarded, so the
  // count has to decide here.
  if (values > kMaxDocumentValues) return Json(Json::value_t::discarded);
  return doc;
}

namespace {

// A missing child gives an empty string, because pugixml's null nodes read as empty text; callers
// cannot tell it from an empty element.
std::string childText(const pugi::xml_node& n, const char* name) {
  return std::string(strings::TrimSpace(n.child(name).text().get()));
}

bool parse(pugi::xml_document& doc, std::string_view xml) {
  return doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
}

}  // namespace

std::optional<ErrorDocument> ParseErrorDocument(std::string_view xml) {
  // XML is not valid JSON, so it comes back discarded and falls through to the XML branch. A JSON
  // object is settled here, even when it gives nullopt.
  if (auto j = ParseJsonDocument(xml); j.is_object()) {
    auto text = [&](const char* name) {
      auto it = j.find(name);
      // A member that is not a string reads as empty: {"Code":404,"Message":"x"} keeps only the
      // message.
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!j.contains("Code") && !j.contains("Message")) return std::nullopt;
    return ErrorDocument{text("Code"), text("Message"), text("RequestId")};
  }
  pugi::xml_document doc;
  if (!parse(doc, xml)) return std::nullopt;
  pugi::xml_node root = doc.child("Error");
  if (!root) return std::nullopt;
  return ErrorDocument{childText(root, "Code"), childText(root, "Message"),
                       childText(root, "RequestId")};
}

std::string ServiceError::Text() const {
  if (Doc.Code.empty() && Doc.Message.empty()) {
    if (Doc.RequestId.empty()) return Status;
    return strfmt::Sprintf("%s (request id %s)", Status, Doc.RequestId);
  }
  if (Doc.RequestId.empty()) {
    return strfmt::Sprintf("%s: %s (status %d)", Doc.Code, Doc.Message, StatusCode);
  }
  return strfmt::Sprintf("%s: %s (status %d, request id %s)", Doc.Code, Doc.Message, StatusCode,
                         Doc.RequestId);
}

Error ReplyError(http::HttpResponse& reply, std::string_view requestIdHeader) {
  ErrorDocument doc;
  if (reply.Body) {
    auto [text, err] = ReadDocument(*reply.Body);
    (void)reply.Body->Close();
    // A body that cannot be read or parsed does not replace the service's error: doc stays empty,
    // and Text falls back to the status.
    if (!err) {
      if (auto parsed = ParseErrorDocument(text)) doc = *parsed;
    }
  }
  if (doc.RequestId.empty() && !requestIdHeader.empty()) {
    doc.RequestId = reply.Header.Get(requestIdHeader);
  }
  std::string status = reply.Status.empty() ? std::to_string(reply.StatusCode) : reply.Status;
  return MakeError<ServiceError>(reply.StatusCode, status, std::move(doc));
}

Result<AccessControlPolicy> ParseAccessControlPolicy(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return {{},
            errors::Errorf("parse access control policy: %s at offset %d",
                           std::string(parsed.description()), static_cast<int64_t>(parsed.offset))};
  }
  // Missing elements are no error: a well-formed document without Owner or AccessControlList gives
  // empty owner fields and no grants.
  pugi::xml_node root = doc.document_element();
  AccessControlPolicy p;
  p.Owner.ID = childText(root.child("Owner"), "ID");
  p.Owner.DisplayName = childText(root.child("Owner"), "DisplayName");
  for (pugi::xml_node g : root.child("AccessControlList").children("Grant")) {
    GrantCfg grant;
    pugi::xml_node who = g.child("Grantee");
    for (pugi::xml_attribute a : who.attributes()) {
      std::string_view name = a.name();
      // pugixml keeps a namespace prefix as part of the attribute's name, so the suffix test
      // accepts "type" under any prefix.
      if (name == "type" || strings::HasSuffix(name, ":type")) grant.Grantee.Type = a.value();
    }
    grant.Grantee.ID = childText(who, "ID");
    grant.Grantee.DisplayName = childText(who, "DisplayName");
    grant.Grantee.URI = childText(who, "URI");
    grant.Permission = childText(g, "Permission");
    p.Grants.push_back(std::move(grant));
  }
  return {p, {}};
}

bool IsAllUsersGroup(const GranteeCfg& g) {
  return strings::HasSuffix(g.URI, "/groups/global/AllUsers");
}

}  // namespace tarnwell::vendor_clients::common
