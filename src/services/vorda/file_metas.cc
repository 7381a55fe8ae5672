/*
 * Builds the GET request for one path's metadata and turns the reply into a
 * vordaFileMetasResponse. The path becomes a JSON array first and is then escaped into the URL;
 * nothing is sent from here. Decoding has two variants of one template, chosen at run time by
 * MetasKeys, and MetasStyle settles at compile time which keys each of them reads. The remaining
 * decoding rules come from VordaStyle.
 */
#include "services/vorda/file_metas.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/strfmt.h"
#include "http/header_url.h"
#include "services/vorda/reply_style.h"

namespace tarnwell::vorda {
namespace {

using Json = nlohmann::json;

// The two readings of the reply: the download-link lookup takes "errno" and each entry's "dlink"
// and nothing else, the metadata read the rest. Unlike the upload replies, a null entry of "info"
// is no entry.
template <MetasKeys K>
struct MetasStyle : VordaStyle {
  static constexpr bool kNullItemIsEmpty = false;

  template <class V>
  static void Fields(V& v, vordaFileMetasResponse& r) {
    v("errno", r.Errno);
    if constexpr (K == MetasKeys::kFileMeta) v("request_id", r.RequestID);
    v("info", r.Info);
  }
  template <class V>
  static void Fields(V& v, vordaFileMeta& m) {
    if constexpr (K == MetasKeys::kDownloadLinks) {
      v("dlink", m.Dlink);
    } else {
      v("fsid", m.FsID);
      v("size", m.Size);
      v("isdir", m.IsDir);
      v("mtime", m.MTime);
      v("ctime", m.CTime);
      v("path", m.Path);
      v("md5", m.MD5);
    }
  }

  static Error Fail(const jsoncodec::Where& at, jsoncodec::Want want, jsoncodec::Kind k,
                    const jsoncodec::Number* n, const Error* cause) {
    // Only a list item that should be an object gets this wording, such as an "info" item that is
    // a number; other errors keep the package's common texts.
    if (at.index != jsoncodec::Where::npos && want == jsoncodec::Want::kRecord) {
      return errors::Errorf("json: an %q item is not an object", at.parent->key);
    }
    return VordaStyle::Fail(at, want, k, n, cause);
  }
};

template <MetasKeys K>
Result<vordaFileMetasResponse> decode(std::string_view body) {
  jsoncodec::Reader reader(body, VordaStyle::kMaxDepth);
  vordaFileMetasResponse r;
  // Anything but one JSON object, a null one included, is no reply at all.
  const bool object = reader.Peek() == jsoncodec::Kind::kObject;
  Error err;
  if (object) err = jsoncodec::Decode<MetasStyle<K>>(reader, r);
  // The form of the body is judged before err: broken JSON or text after the object gives this
  // general error even when a field had failed as well.
  if (!object || reader.Failed() || !reader.AtEnd()) {
    return {{}, errors::New("the reply is not a JSON object")};
  }
  if (err) return {{}, err};
  return {std::move(r), Error()};
}

}  // namespace

std::string PathsValue(const std::string& path) {
  // The path "/a/b.txt" gives ["/a/b.txt"]. The replace handler matters: by default dump throws on
  // bytes that are not valid UTF-8.
  return Json::array({path}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string FileMetasURL(const FileMetasQuery& q) {
  std::string url = q.Endpoint + "/vorda/1.0/file/metas?appid=" + http::QueryEscape(q.AppID);
  if (q.DlinkExpireMin > 0) {
    url += strfmt::Sprintf("&dlink=1&dlink_expire_min=%d", q.DlinkExpireMin);
  }
  // Escaped after the JSON encoding, so the brackets and quotes of the array are escaped too.
  url += "&paths=" + http::QueryEscape(PathsValue(q.Path));
  url += "&spacetoken=" + http::QueryEscape(q.SpaceToken);
  return url;
}

Result<std::shared_ptr<http::HttpRequest>> NewFileMetasRequest(const FileMetasQuery& q) {
  return http::NewRequest("GET", FileMetasURL(q));
}

Result<vordaFileMetasResponse> DecodeFileMetasResponse(std::string_view body, MetasKeys keys) {
  return keys == MetasKeys::kDownloadLinks ? decode<MetasKeys::kDownloadLinks>(body)
                                           : decode<MetasKeys::kFileMeta>(body);
}

}  // namespace tarnwell::vorda
