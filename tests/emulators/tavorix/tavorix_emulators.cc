/*
 * Answers HTTP requests from in-memory maps in place of an object service and a WebHDFS cluster.
 * Each class installs one catch-all route per server in its constructor, and tests or scenario
 * loading fill the maps through Put, before or while the servers run. One mutex per class guards
 * the maps and the request records; handlers copy the entry they need and unlock before building a
 * content reply. A WebHDFS read takes two steps: the name node redirects an OPEN to the data node,
 * which serves the bytes from the same file map.
 */
#include "emulators/tavorix/tavorix_emulators.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "emulators/http_range.h"

namespace tarnwell::emulators {

namespace {

// Request signatures are not checked, and range handling is left to the routes, which work out the
// bytes themselves.
ServiceEmulator::Options plainOptions() {
  ServiceEmulator::Options o;
  o.verify_auth = false;
  o.routes_answer_ranges = true;
  return o;
}

Reply textError(int status, const std::string& text) {
  return Reply::Body(status, "text/plain", text);
}

// A path as it goes on a request line: unreserved bytes and "/" stay.
std::string escapePath(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, which
  // isalnum does not accept and which would index hex out of bounds. A space (0x20) becomes "%20",
  // byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string param(const ServedRequest& r, const char* name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? std::string() : it->second;
}

// Keeps three cases apart: absent is nullopt, a number is its value, and text that does not parse
// or overflows is -1, which the data node refuses as out of range.
std::optional<int64_t> numberParam(const ServedRequest& r, const char* name) {
  auto it = r.params.find(name);
  if (it == r.params.end()) return std::nullopt;
  try {
    return std::stoll(it->second);
  } catch (...) {
    return -1;
  }
}

}  // namespace

// ---- Object service ----

TavorixObjectService::TavorixObjectService() : emu_(plainOptions()) {
  // The route captures this, so the object must stay at its address while the server can call it.
  emu_.Route("*", ".*", [this](const ServedRequest& r) -> Reply {
    const bool ok = r.Header("x-qz-client-force") == "true" &&
                    r.Header("x-qz-deep-archive-force") == "true" &&
                    r.Header("User-Agent") == "ruk-tavorix-migration" &&
                    r.Header("service") == "ruk-tavorix-migration";
    std::unique_lock lk(mu_);
    // The headers are checked before the lookup, so a request lacking one gets 400 even for an
    // unknown path, and Refused() counts it.
    if (!ok) {
      ++refused_;
      return textError(400, "MissingHeader");
    }
    auto it = objects_.find(r.path);
    if (it == objects_.end()) {
      Reply rep = textError(404, "");
      rep.no_error_body = true;
      return rep;
    }
    // Copied so that a Put or Remove during the reply cannot change or free the data in use.
    const Object obj = it->second;
    lk.unlock();
    Reply rep;
    rep.content_type = "application/octet-stream";
    if (!obj.crc64.empty()) rep.headers.push_back({"x-qz-hash-crc64ecma", obj.crc64});
    if (!obj.etag.empty()) rep.headers.push_back({"Etag", obj.etag});
    if (!obj.last_modified.empty()) rep.headers.push_back({"Last-Modified", obj.last_modified});
    // HEAD is answered before conditions and ranges are looked at. The stream writes nothing; the
    // size goes in stream_length, or is left out with a chunked reply when the object is marked
    // no_length.
    if (r.method == "HEAD") {
      if (obj.no_length) {
        rep.chunked = true;
        rep.stream = [](int64_t, int64_t, std::string*) { return true; };
      } else {
        rep.stream_length = static_cast<int64_t>(obj.content.size());
        rep.stream = [](int64_t, int64_t, std::string*) { return true; };
      }
      return rep;
    }
    // Only the closed form matches. "bytes=5-", "bytes=-5" and lists of ranges fall through to the
    // whole body with no Content-Range.
    static const std::regex kRange("bytes=(\\d+)-(\\d+)");
    std::smatch m;
    std::string range = r.Header("Range");
    PreconditionResult pre = PreconditionResult::kProceed;
    if (!obj.ignore_conditions) {
      pre = EvaluatePreconditions(
          {r.Header("If-Match"), r.Header("If-Unmodified-Since"), r.Header("If-Range")}, obj.etag,
          obj.last_modified, !range.empty());
    }
    if (pre == PreconditionResult::kFailed) return textError(412, "PreconditionFailed");
    // Clearing the range makes the code below send the full content instead of a 206.
    if (pre == PreconditionResult::kWholeBody) range.clear();
    const int64_t size = static_cast<int64_t>(obj.content.size());
    if (!range.empty() && std::regex_match(range, m, kRange)) {
      int64_t a = std::stoll(m[1]), b = std::stoll(m[2]);
      // An empty object has size 0, so a range that matches the pattern gets 416.
      if (a >= size || b < a) return textError(416, "InvalidRange");
      // An end past the object is cut to its last byte: with size 10, "bytes=4-99" gives b = 9,
      // "bytes 4-9/10" and 6 bytes.
      b = std::min(b, size - 1);
      rep.status = 206;
      rep.headers.push_back({"Content-Range", "bytes " + std::to_string(a) + "-" +
                                                  std::to_string(b) + "/" + std::to_string(size)});
      rep.body = obj.content.substr(a, b - a + 1);
      return rep;
    }
    rep.body = obj.content;
    return rep;
  });
}

bool TavorixObjectService::Start(int port) { return emu_.Start(port); }

void TavorixObjectService::Put(const std::string& path, Object object) {
  std::lock_guard lk(mu_);
  objects_[path] = std::move(object);
}

void TavorixObjectService::Remove(const std::string& path) {
  std::lock_guard lk(mu_);
  objects_.erase(path);
}

int TavorixObjectService::Refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

// ---- WebHDFS ----

namespace {
constexpr const char* kPrefix = "/webhdfs/v1";
}

// Installs both nodes' routes. They share files_ and mu_, so a file put once is seen by both.
WebHDFSCluster::WebHDFSCluster(std::string data_node_host)
    : data_host_(std::move(data_node_host)), name_(plainOptions()), data_(plainOptions()) {
  name_.Route("*", ".*", [this](const ServedRequest& r) -> Reply {
    Read req{param(r, "user.name"), r.path, param(r, "op"), numberParam(r, "offset"),
             numberParam(r, "length")};
    std::unique_lock lk(mu_);
    // Recorded before any check, so NameNodeRequests() also holds refused requests, with the full
    // path including the prefix.
    name_requests_.push_back(req);
    if (r.method != "GET" || r.path.rfind(kPrefix, 0) != 0) return textError(400, "bad request");
    const std::string path = r.path.substr(std::string(kPrefix).size());
    if (req.op == "GETFILESTATUS") {
      // A scripted body serves one status request and is then erased. It is looked up before the
      // files, so the path need not exist.
      if (auto s = status_scripts_.find(path); s != status_scripts_.end()) {
        Reply rep = Reply::Ok(s->second);
        status_scripts_.erase(s);
        return rep;
      }
    }
    auto it = files_.find(path);
    if (it == files_.end()) {
      return textError(404, R"({"RemoteException":{"exception":"FileNotFoundException"}})");
    }
    const File f = it->second;
    lk.unlock();
    if (req.op == "GETFILESTATUS") {
      nlohmann::json st = {{"length", f.type == "FILE" ? f.content.size() : 0},
                           {"type", f.type},
                           {"pathSuffix", ""},
                           {"replication", 3}};
      // A negative time means unknown, and the field is left out.
      if (f.modification_time >= 0) st["modificationTime"] = f.modification_time;
      return Reply::Ok(nlohmann::json{{"FileStatus", st}}.dump());
    }
    if (req.op == "OPEN") {
      // The data node's port is read per request because it is ephemeral and known only after
      // Start.
      std::string loc = "http://" + data_host_ + ":" + std::to_string(data_.Port()) + kPrefix +
                        escapePath(path) + "?op=OPEN&user.name=" + req.user +
                        "&namenoderpcaddress=nn:8020&delegation=SECRET-DT";
      // Sent on only when the client gave it, so that Reads() shows whether an offset or length
      // was asked for.
      if (req.offset) loc += "&offset=" + std::to_string(*req.offset);
      if (req.length) loc += "&length=" + std::to_string(*req.length);
      Reply rep = Reply::Redirect(307, loc);
      return rep;
    }
    return textError(400, R"({"RemoteException":{"exception":"IllegalArgumentException"}})");
  });
  data_.Route("*", ".*", [this](const ServedRequest& r) -> Reply {
    Read req{param(r, "user.name"), r.path, param(r, "op"), numberParam(r, "offset"),
             numberParam(r, "length")};
    std::unique_lock lk(mu_);
    // Recorded before the lookup, so reads that end in 404 or 400 count too.
    reads_.push_back(req);
    const std::string path =
        r.path.rfind(kPrefix, 0) == 0 ? r.path.substr(std::string(kPrefix).size()) : r.path;
    auto it = files_.find(path);
    // The name node redirects an OPEN whatever the entry's type; one that is not a FILE is turned
    // away here.
    if (req.op != "OPEN" || it == files_.end() || it->second.type != "FILE") {
      return textError(404, "no such file");
    }
    const std::string content = it->second.content;
    lk.unlock();
    const int64_t size = static_cast<int64_t>(content.size());
    const int64_t off = req.offset.value_or(0);
    // An offset equal to the size is allowed and gives an empty 200.
    if (off < 0 || off > size) return textError(400, "offset out of range");
    int64_t len = req.length.value_or(size - off);
    if (len < 0) return textError(400, "bad length");
    // Cut to what is left: size 10, offset 8 and length 5 give 2 bytes.
    len = std::min(len, size - off);
    // As WebHDFS does: 200 with the bytes asked for, never 206.
    Reply rep = Reply::Ok(content.substr(off, len));
    rep.content_type = "application/octet-stream";
    return rep;
  });
}

// True only when both nodes are bound; the data node is not tried if the name node fails.
bool WebHDFSCluster::Start(int port) { return name_.Start(port) && data_.Start(0); }

std::string WebHDFSCluster::Base() const { return "http://" + name_.Endpoint() + kPrefix; }

void WebHDFSCluster::Put(const std::string& path, File file) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(file);
}

void WebHDFSCluster::ScriptStatusBody(const std::string& path, std::string body) {
  std::lock_guard lk(mu_);
  // A second script for the same path replaces one not yet used.
  status_scripts_[path] = std::move(body);
}

std::vector<WebHDFSCluster::Read> WebHDFSCluster::Reads() const {
  std::lock_guard lk(mu_);
  // Returns a copy taken under the lock, so the caller can walk it while requests still arrive.
  return reads_;
}

std::vector<WebHDFSCluster::Read> WebHDFSCluster::NameNodeRequests() const {
  std::lock_guard lk(mu_);
  return name_requests_;
}

}  // namespace tarnwell::emulators
