#include "services/vorda/file_metas.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/strfmt.h"
#include "http/header_url.h"

namespace tarnwell::vorda {
namespace {

using Json = nlohmann::json;

// Reads obj[key] into out when the key is there and not null; false when it holds another type.
bool readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

Error notInteger(const char* key) { return errors::Errorf("json: %q is not an integer", key); }
Error notText(const char* key) { return errors::Errorf("json: %q is not a text", key); }

Error decodeEntry(const Json& item, MetasKeys keys, vordaFileMeta& m) {
  if (!item.is_object()) return errors::New("json: an \"info\" item is not an object");
  if (keys == MetasKeys::kDownloadLinks) {
    return readText(item, "dlink", m.Dlink) ? Error() : notText("dlink");
  }
  for (auto [key, field] :
       {std::pair{"fsid", &m.FsID}, std::pair{"size", &m.Size}, std::pair{"isdir", &m.IsDir},
        std::pair{"mtime", &m.MTime}, std::pair{"ctime", &m.CTime}}) {
    if (!readInt(item, key, *field)) return notInteger(key);
  }
  for (auto [key, field] : {std::pair{"path", &m.Path}, std::pair{"md5", &m.MD5}}) {
    if (!readText(item, key, *field)) return notText(key);
  }
  return {};
}

}  // namespace

std::string PathsValue(const std::string& path) {
  return Json::array({path}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string FileMetasURL(const FileMetasQuery& q) {
  std::string url = q.Endpoint + "/vorda/1.0/file/metas?appid=" + http::QueryEscape(q.AppID);
  if (q.DlinkExpireMin > 0) {
    url += strfmt::Sprintf("&dlink=1&dlink_expire_min=%d", q.DlinkExpireMin);
  }
  url += "&paths=" + http::QueryEscape(PathsValue(q.Path));
  url += "&spacetoken=" + http::QueryEscape(q.SpaceToken);
  return url;
}

Result<std::shared_ptr<http::HttpRequest>> NewFileMetasRequest(const FileMetasQuery& q) {
  return http::NewRequest("GET", FileMetasURL(q));
}

Result<vordaFileMetasResponse> DecodeFileMetasResponse(std::string_view body, MetasKeys keys) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return {{}, errors::New("the reply is not a JSON object")};
  }
  vordaFileMetasResponse r;
  if (!readInt(doc, "errno", r.Errno)) return {{}, notInteger("errno")};
  if (keys == MetasKeys::kFileMeta && !readInt(doc, "request_id", r.RequestID)) {
    return {{}, notInteger("request_id")};
  }
  auto it = doc.find("info");
  if (it == doc.end() || it->is_null()) return {std::move(r), Error()};
  if (!it->is_array()) return {{}, errors::New("json: \"info\" is not a list")};
  for (const Json& item : *it) {
    vordaFileMeta m;
    if (Error err = decodeEntry(item, keys, m)) return {{}, err};
    r.Info.push_back(std::move(m));
  }
  return {std::move(r), Error()};
}

}  // namespace tarnwell::vorda
