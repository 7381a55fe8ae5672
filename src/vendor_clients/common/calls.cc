#include "vendor_clients/common/calls.h"

#include <pugixml.hpp>

#include "base/errors.h"

namespace tarnwell::vendor_clients::common {

Error SendForStatus(const ObjectClient& client, Request& req, std::initializer_list<int> ok,
                    const Context& ctx) {
  auto [resp, err] = client.Send(req, ctx);
  if (err) return err;
  for (int s : ok) {
    if (resp->StatusCode == s) {
      if (resp->Body) (void)resp->Body->Close();
      return {};
    }
  }
  return ReplyError(*resp, client.Options().requestIdHeader);
}

Result<std::string> SendForDocument(const ObjectClient& client, Request& req,
                                    const Context& ctx) {
  auto [resp, err] = client.Send(req, ctx);
  if (err) return {{}, err};
  if (resp->StatusCode != 200) return {{}, ReplyError(*resp, client.Options().requestIdHeader)};
  if (!resp->Body) return {"", {}};
  auto [text, rerr] = ReadDocument(*resp->Body);
  (void)resp->Body->Close();
  if (rerr) return {{}, rerr};
  return {text, {}};
}

Result<std::vector<std::string>> XmlTexts(std::string_view xml,
                                          const std::vector<std::string>& path) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return {{}, errors::New("the reply is not an XML document")};
  }
  std::vector<pugi::xml_node> level{doc};
  for (const std::string& name : path) {
    std::vector<pugi::xml_node> next;
    for (const auto& n : level) {
      for (auto c = n.child(name.c_str()); c; c = c.next_sibling(name.c_str())) next.push_back(c);
    }
    level = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& n : level) out.emplace_back(n.text().get());
  return {out, {}};
}

}  // namespace tarnwell::vendor_clients::common
