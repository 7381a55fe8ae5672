/*
 * Builds the query strings, form bodies and multipart frame of the upload calls and decodes their
 * replies. Queries and forms all pass through FormEncode, which sorts and escapes them. The
 * uploadid of a precreate reply has its place in UploadQuery and CreateForm, so precreate comes
 * before both. Replies share one decode template that finds a record's keys through its fields
 * overload. HTTPSOrigin reduces a server name to a bare https origin, and BodyText prepares a
 * reply body for display.
 */
#include "services/vorda/upload.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/errors.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "http/header_url.h"
#include "services/vorda/reply_style.h"
#include "util/util.h"

namespace tarnwell::vorda {
namespace {

// The body as one JSON object (null: an empty record); a decoder error otherwise.
template <class T>
Result<T> decode(std::string_view body) {
  T out{};
  // On an error the half-filled record is dropped and the caller gets an empty one.
  if (Error err = jsoncodec::Decode<VordaStyle>(body, out, VordaStyle::kMaxDepth))
    return {T{}, err};
  return {std::move(out), Error()};
}

// Plain ASCII ranges, independent of the locale. Characters such as '@', '/', '?', '#' and '%' are
// not among them, so user info, a path or a query fails the host check.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorts the function's own copy by key, so {b,2},{a,1} gives "a=1&b=2". The sort is stable:
  // pairs with the same key keep the order they were given in.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Empty means first pair, which holds even for an empty key and value, because each pair adds
    // at least its '='.
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k);
    out += '=';
    out += http::QueryEscape(v);
  }
  return out;
}

// Writes the array without spaces: the items a and b give ["a","b"], and no items give [].
std::string JSONStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    jsontext::AppendQuoted(out, items[i]);
  }
  out += ']';
  return out;
}

std::string LocateQuery(const std::string& locateAppID) {
  return FormEncode(
      {{"app_id", locateAppID}, {"method", "locateupload"}, {"upload_version", "2.0"}});
}

// This query and the one from UploadQuery contain the space token, so neither belongs in a log
// line unmasked.
std::string AccountQuery(const std::string& appID, const std::string& spaceToken) {
  return FormEncode({{"appid", appID}, {"spacetoken", spaceToken}});
}

std::string PrecreateForm(const std::string& path, int64_t size, int64_t parts) {
  // Only the length of the list carries information: 2 parts give ["placeholder","placeholder"]. A
  // negative count is raised to 0 first, as the cast to size_t would turn it into a huge size.
  std::vector<std::string> blocks(static_cast<size_t>(std::max<int64_t>(parts, 0)), "placeholder");
  return FormEncode({{"autoinit", "1"},
                     {"block_list", JSONStringArray(blocks)},
                     {"isdir", "0"},
                     {"path", path},
                     {"size", std::to_string(size)}});
}

std::string UploadQuery(const std::string& appID, const std::string& spaceToken,
                        const std::string& path, int64_t partSeq, const std::string& uploadID) {
  return FormEncode({{"appid", appID},
                     {"method", "upload"},
                     {"partseq", std::to_string(partSeq)},
                     {"path", path},
                     {"product_type", "vorda"},
                     {"spacetoken", spaceToken},
                     {"type", "tmpfile"},
                     {"uploadid", uploadID}});
}

// The md5s are written in the order given, so the caller has to pass them in the order of the
// parts.
std::string CreateForm(const std::string& path, int64_t size, const std::string& uploadID,
                       const std::vector<std::string>& md5s) {
  return FormEncode({{"block_list", JSONStringArray(md5s)},
                     {"isdir", "0"},
                     {"path", path},
                     {"rtype", "2"},
                     {"size", std::to_string(size)},
                     {"uploadid", uploadID}});
}

PartForm NewPartForm() {
  // 244 random bits: no part's bytes will hold the boundary by chance.
  std::string boundary;
  // Two UUIDs without dashes make 64 hex digits, within the 70 characters a multipart boundary may
  // have.
  for (int i = 0; i < 2; ++i) {
    for (char c : util::NewUUID()) {
      if (c != '-') boundary += c;
    }
  }
  PartForm f;
  f.ContentType = "multipart/form-data; boundary=" + boundary;
  f.Head = "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chunk\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n";
  // The body is Head, the part's bytes, then Tail. The line break that opens Tail belongs to the
  // delimiter, not to the data, so it must stay here for the part to arrive unchanged.
  f.Tail = "\r\n--" + boundary + "--\r\n";
  return f;
}

// The replies' field lists, in the order their errors are reported.
template <class V>
void fields(V& v, vordaServer& s) {
  v("server", s.server);
}

template <class V>
void fields(V& v, vordaLocateUploadResponse& r) {
  v("servers", r.servers);
  v("error_code", r.error_code);
  v("error_msg", r.error_msg);
}

template <class V>
void fields(V& v, vordaPrecreateResponse& r) {
  // errno is a macro in C and C++, so the member is spelled differently; the JSON key is not.
  v("errno", r.errno_);
  v("request_id", r.request_id);
  v("uploadid", r.uploadid);
  v("return_type", r.return_type);
  v("block_list", r.block_list);
}

template <class V>
void fields(V& v, vordaUploadResponse& r) {
  v("md5", r.md5);
  v("request_id", r.request_id);
  v("partseq", r.partseq);
  v("error_code", r.error_code);
  v("error_msg", r.error_msg);
}

template <class V>
void fields(V& v, vordaCreateResponse& r) {
  v("errno", r.errno_);
  v("request_id", r.request_id);
  v("fs_id", r.fs_id);
  v("path", r.path);
  v("size", r.size);
  v("ctime", r.ctime);
  v("mtime", r.mtime);
  v("md5", r.md5);
  v("isdir", r.isdir);
}

// VordaStyle::Fields finds the fields overload by argument-dependent lookup, so a new reply type
// needs one in this namespace.
Result<vordaLocateUploadResponse> DecodeLocateUploadResponse(std::string_view body) {
  return decode<vordaLocateUploadResponse>(body);
}

Result<vordaPrecreateResponse> DecodePrecreateResponse(std::string_view body) {
  return decode<vordaPrecreateResponse>(body);
}

Result<vordaUploadResponse> DecodeUploadResponse(std::string_view body) {
  return decode<vordaUploadResponse>(body);
}

Result<vordaCreateResponse> DecodeCreateResponse(std::string_view body) {
  return decode<vordaCreateResponse>(body);
}

// Returns the server as an https origin without a trailing slash, or an empty string if it is
// anything else. The parts are checked one by one: scheme, host (a name or a bracketed IPv6
// address), then an optional port.
std::string HTTPSOrigin(std::string_view server) {
  constexpr std::string_view kScheme = "https://";
  if (!strings::HasPrefix(server, kScheme)) return "";
  std::string_view authority = server.substr(kScheme.size());
  // Takes off one slash only; what remains of a path makes the host or port check fail.
  if (strings::HasSuffix(authority, "/")) authority.remove_suffix(1);
  std::string_view host = authority, port;
  if (strings::HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    // The bracket must close and hold something: in "[]" it closes at index 1, which is below 2.
    if (close == std::string_view::npos || close < 2) return "";
    for (char c : authority.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return "";
    }
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "";
      port = rest.substr(1);
      if (port.empty()) return "";
    }
  } else {
    // Splits at the first colon. With "a:1:2" the port becomes "1:2" and fails the digit test
    // below.
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return "";
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostChar)) return "";
  }
  // At most five digits, which also keeps the std::stoi calls below from overflowing. A missing
  // port is empty and passes; 99999 passes here and is refused by the range check.
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  if (!port.empty() && (std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)) {
    return "";
  }
  return std::string(kScheme) + std::string(authority);
}

std::string BodyText(std::string_view body, std::string_view secret) {
  std::string out(body);
  if (!secret.empty()) {
    // The secret is masked both as it is and in its query-escaped form, since a reply may repeat a
    // piece of the request's URL.
    for (const std::string& form : {std::string(secret), http::QueryEscape(secret)}) {
      // The search resumes after the three stars just written; otherwise a secret such as "*"
      // would match its own mask without end.
      for (size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + 3)) {
        out.replace(at, form.size(), "***");
      }
    }
  }
  // Cut only after the masking: cutting first could leave the beginning of a secret at the end of
  // the text, where it would no longer match.
  if (out.size() > kBodyTextBytes) out.resize(kBodyTextBytes);
  return out;
}

}  // namespace tarnwell::vorda
