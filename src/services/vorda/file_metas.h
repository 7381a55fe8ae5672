// The file-metas call of the file platform's file API, as both its users send and read it: the
// agent's download-link lookup of a VORDA source (which also asks for links) and the VORDA
// destination's metadata read of a written file. The request builder and the reply decoder only;
// sending, logging and the error texts of each step stay with the caller. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_value.h"
#include "http/message.h"

namespace tarnwell::vorda {

// GET <Endpoint>/vorda/1.0/file/metas with the query, keys in byte order and values escaped as
// query components: "appid", with DlinkExpireMin above 0 "dlink" = "1" and "dlink_expire_min",
// "paths" (PathsValue of Path), "spacetoken".
struct FileMetasQuery {
  std::string Endpoint;        // origin of the file API; the path is appended unchanged
  std::string AppID;           // the app id of the user's space
  std::string SpaceToken;      // a credential: the URL is never shown without http::MaskUrl
  std::string Path;            // the file's full path in the space
  int64_t DlinkExpireMin = 0;  // above 0: also ask for a download link valid that many minutes
};

// A JSON array holding the path as its one JSON string (UTF-8 kept as it is, bytes that are no
// UTF-8 replaced).
std::string PathsValue(const std::string& path);
// The request's URL, the space token in it.
std::string FileMetasURL(const FileMetasQuery& q);
Result<std::shared_ptr<http::HttpRequest>> NewFileMetasRequest(const FileMetasQuery& q);

// One entry of "info" (JSON keys in quotes).
struct vordaFileMeta {
  int64_t FsID = 0;   // "fsid"
  std::string Path;   // "path"
  int64_t Size = 0;   // "size", bytes
  int64_t IsDir = 0;  // "isdir"
  int64_t MTime = 0;  // "mtime", seconds since 1970-01-01 UTC
  int64_t CTime = 0;  // "ctime"
  std::string MD5;    // "md5", as the platform reports it
  std::string Dlink;  // "dlink", the download link (asked for with DlinkExpireMin)
};

// "errno" 0: found; -9: no such file; anything else: a failure.
inline constexpr int64_t kErrnoNoSuchFile = -9;

struct vordaFileMetasResponse {
  int64_t Errno = 0;                // "errno"
  int64_t RequestID = 0;            // "request_id"
  std::vector<vordaFileMeta> Info;  // "info", one entry per path asked for
};

// Which keys a reader takes from the reply: the download-link lookup reads "errno" and each
// entry's "dlink" only, every other key ignored whatever it holds; the metadata read takes
// "errno", "request_id" and each entry's metadata.
enum class MetasKeys { kDownloadLinks, kFileMeta };

// Decodes a reply body. Keys not read are ignored and a missing (or null) key leaves its field at
// zero or empty; a body that is no JSON object, or a value of the wrong JSON type for a key that
// is read, makes the whole reply unreadable, the error naming the key.
Result<vordaFileMetasResponse> DecodeFileMetasResponse(std::string_view body, MetasKeys keys);

}  // namespace tarnwell::vorda
