#include "emulators/object_store/object_store_emulator.h"

#include <fcntl.h>
#include <isa-l/crc64.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "emulators/jex_auth_check.h"

namespace tarnwell::emulators {
namespace {

constexpr std::string_view kMetaPrefix = "x-jex-meta-";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

std::string HttpDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[64];
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return buf;
}

// Seconds of an IMF-fixdate; false when it is not one.
bool ParseHttpDate(const std::string& text, int64_t* seconds) {
  tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (!end || *end != '\0') return false;
  *seconds = static_cast<int64_t>(timegm(&parts));
  return true;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

// "bytes=a-b" or "bytes=a-"; false for anything else (which HTTP says to ignore).
bool ParseRange(const std::string& header, int64_t* first, int64_t* last) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  std::string spec = header.substr(prefix.size());
  size_t dash = spec.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (!digits(a) || (!b.empty() && !digits(b))) return false;
  *first = std::stoll(a);
  *last = b.empty() ? -1 : std::stoll(b);
  return *last < 0 || *last >= *first;
}

Reply Error(int status, const std::string& code, const std::string& message, bool head) {
  Reply r = Reply::Error(status, code, message);
  r.no_error_body = head;
  return r;
}

// The response-header overrides a read may ask for in its query.
const std::map<std::string, std::string>& ResponseOverrides() {
  static const std::map<std::string, std::string> m = {
      {"responseContentType", "Content-Type"},
      {"responseContentDisposition", "Content-Disposition"},
      {"responseContentLanguage", "Content-Language"},
      {"responseExpires", "Expires"},
      {"responseCacheControl", "Cache-Control"},
      {"responseContentEncoding", "Content-Encoding"},
  };
  return m;
}

// The plain headers an upload may set and a read gives back.
const std::vector<std::string>& KeptHeaders() {
  static const std::vector<std::string> v = {"Cache-Control", "Content-Disposition",
                                             "Content-Encoding", "Content-Language", "Expires"};
  return v;
}

}  // namespace

struct ObjectStoreEmulator::Impl {
  ServiceEmulator service;
  std::string root;
  bool own_root = false;
  bool md5 = true;
  std::atomic<uint64_t> file_seq{0};

  mutable std::mutex mu;  // guards everything below
  std::map<std::pair<std::string, std::string>, ObjectInfo> objects;
  std::set<std::pair<std::string, std::string>> wrong_crc;
  std::map<std::pair<std::string, std::string>, int64_t> short_body;

  explicit Impl(ServiceEmulator::Options opts) : service(opts) {}

  std::string NewFile() { return root + "/obj-" + std::to_string(++file_seq); }

  // Writes the bytes to a new file and digests them; the old version's file is removed.
  bool Store(const std::string& bucket, const std::string& key, const std::string& content,
             ObjectInfo info, ObjectInfo* stored) {
    info.file = NewFile();
    int fd = ::open(info.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < content.size()) {
      ssize_t n = ::write(fd, content.data() + off, content.size() - off);
      if (n <= 0) {
        ::close(fd);
        ::unlink(info.file.c_str());
        return false;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    info.size = static_cast<int64_t>(content.size());
    info.crc64 =
        crc64_ecma_refl(0, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    if (md5) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(content.data(), content.size(), md, &len, EVP_md5(), nullptr);
      info.md5_hex = HexLower(md, len);
      info.md5_base64 = Base64(md, len);
      info.etag = "\"" + info.md5_hex + "\"";
    } else {
      char hex[17];
      std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(info.crc64));
      info.etag = std::string("\"") + hex + "\"";
    }
    info.modified_seconds = NowSeconds();
    info.last_modified = HttpDate(info.modified_seconds);
    std::string old;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto& slot = objects[{bucket, key}];
      old = slot.file;
      slot = info;
    }
    if (!old.empty()) ::unlink(old.c_str());
    *stored = std::move(info);
    return true;
  }

  std::optional<ObjectInfo> Find(const std::string& bucket, const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu);
    auto it = objects.find({bucket, key});
    if (it == objects.end()) return std::nullopt;
    return it->second;
  }

  Reply Handle(const ServedRequest& r) {
    bool head = r.method == "HEAD";
    size_t slash = r.path.find('/', 1);
    if (r.path.size() < 2 || slash == std::string::npos) {
      return Error(400, "InvalidURI", "the request addresses no object", head);
    }
    std::string bucket = r.path.substr(1, slash - 1);
    std::string key = r.path.substr(slash + 1);
    bool acl = r.params.count("acl") > 0;
    if (key.empty()) {
      if (head || r.method == "GET") return Reply::Ok("{}");  // the bucket itself
      return Error(400, "InvalidObjectName", "the object key is empty", head);
    }
    if (r.method == "PUT" && acl) return PutAcl(bucket, key, r);
    if (r.method == "PUT") return PutObject(bucket, key, r);
    if (r.method == "GET" && acl) return GetAcl(bucket, key);
    if (r.method == "GET" || head) return Read(bucket, key, r, head);
    return Error(405, "MethodNotAllowed", "the method is not allowed on an object", head);
  }

  Reply PutObject(const std::string& bucket, const std::string& key, const ServedRequest& r) {
    std::string declared = r.Header("Content-Length");
    if (!declared.empty() && declared != std::to_string(r.body.size())) {
      return Error(400, "IncompleteBody", "the body is shorter than its Content-Length", false);
    }
    ObjectInfo info;
    info.content_type = r.Header("Content-Type");
    if (info.content_type.empty()) info.content_type = "application/octet-stream";
    info.storage_class = r.Header("x-jex-storage-class");
    static const std::set<std::string> classes = {"STANDARD", "STANDARD_IA",  "COLD",
                                                  "ARCHIVE",  "MAZ_STANDARD", "MAZ_STANDARD_IA"};
    if (info.storage_class.empty()) info.storage_class = "STANDARD";
    if (!classes.count(info.storage_class)) {
      return Error(400, "InvalidStorageClass", "the storage class is not valid", false);
    }
    if (r.Header("x-jex-forbid-overwrite") == "true" && Find(bucket, key)) {
      return Error(409, "ObjectAlreadyExists", "the object exists and may not be overwritten",
                   false);
    }
    for (const auto& [name, value] : r.headers) {
      if (StartsWithFold(name, kMetaPrefix))
        info.meta[Lower(name.substr(kMetaPrefix.size()))] = value;
    }
    for (const auto& name : KeptHeaders()) {
      std::string v = r.Header(name);
      if (!v.empty()) info.headers[name] = v;
    }
    ObjectInfo stored;
    if (!Store(bucket, key, r.body, std::move(info), &stored)) {
      return Error(500, "InternalError", "the object could not be stored", false);
    }
    uint64_t answered = stored.crc64;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (wrong_crc.erase({bucket, key})) answered ^= 1;
    }
    Reply reply;
    reply.headers = {{"Etag", stored.etag},
                     {"x-jex-content-crc64ecma", std::to_string(answered)},
                     {"x-jex-storage-class", stored.storage_class}};
    std::string process = r.Header("x-jex-process");
    if (process.rfind("callback", 0) == 0) {
      reply.body = nlohmann::json{{"callback", {{"result", "stored " + key}}}}.dump();
    }
    return reply;
  }

  Reply PutAcl(const std::string& bucket, const std::string& key, const ServedRequest& r) {
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("accessControlList")) {
      return Error(400, "MalformedJSON", "the access control list is not valid", false);
    }
    std::lock_guard<std::mutex> lock(mu);
    auto it = objects.find({bucket, key});
    if (it == objects.end()) return Error(404, "NoSuchKey", "the object does not exist", false);
    it->second.acl_json = doc.dump();
    return Reply::Ok();
  }

  Reply GetAcl(const std::string& bucket, const std::string& key) {
    auto info = Find(bucket, key);
    if (!info) return Error(404, "NoSuchKey", "the object does not exist", false);
    if (info->acl_json.empty()) {
      return Error(404, "ObjectAclNotExists", "the object has no access control list", false);
    }
    return Reply::Ok(info->acl_json);
  }

  // Conditional headers; a status to answer instead of the object, or 0.
  static int Precondition(const ObjectInfo& info, const ServedRequest& r) {
    std::string ifMatch = r.Header("If-Match");
    if (!ifMatch.empty() && ifMatch != info.etag && ifMatch != info.md5_hex) return 412;
    int64_t when = 0;
    std::string unmodified = r.Header("If-Unmodified-Since");
    if (!unmodified.empty() && ParseHttpDate(unmodified, &when) && info.modified_seconds > when) {
      return 412;
    }
    std::string noneMatch = r.Header("If-None-Match");
    if (!noneMatch.empty() && (noneMatch == info.etag || noneMatch == info.md5_hex)) return 304;
    std::string modified = r.Header("If-Modified-Since");
    if (noneMatch.empty() && !modified.empty() && ParseHttpDate(modified, &when) &&
        info.modified_seconds <= when) {
      return 304;
    }
    return 0;
  }

  Reply Read(const std::string& bucket, const std::string& key, const ServedRequest& r, bool head) {
    auto info = Find(bucket, key);
    if (!info) return Error(404, "NoSuchKey", "the object does not exist", head);
    if (int status = Precondition(*info, r)) {
      if (status == 304) {
        Reply reply;
        reply.status = 304;
        reply.headers = {{"Etag", info->etag}};
        return reply;
      }
      return Error(412, "PreconditionFailed", "a precondition of the request failed", head);
    }

    Reply reply;
    reply.content_type = info->content_type;
    reply.headers = {{"Etag", info->etag},
                     {"Last-Modified", info->last_modified},
                     {"x-jex-storage-class", info->storage_class},
                     {"x-jex-content-crc64ecma", std::to_string(info->crc64)},
                     {"Accept-Ranges", "bytes"}};
    if (!info->md5_base64.empty()) reply.headers.emplace_back("Content-Md5", info->md5_base64);
    for (const auto& [name, value] : info->headers) reply.headers.emplace_back(name, value);
    for (const auto& [name, value] : info->meta) {
      reply.headers.emplace_back(std::string(kMetaPrefix) + name, value);
    }
    if (!info->restore.empty()) reply.headers.emplace_back("x-jex-restore", info->restore);
    for (const auto& [param, value] : r.params) {
      auto it = ResponseOverrides().find(param);
      if (it == ResponseOverrides().end()) continue;
      if (it->second == "Content-Type") {
        reply.content_type = value;
        continue;
      }
      for (auto& h : reply.headers) {
        if (h.first == it->second) h.second = value;
      }
      bool have = false;
      for (const auto& h : reply.headers) have = have || h.first == it->second;
      if (!have) reply.headers.emplace_back(it->second, value);
    }

    int64_t first = 0, last = info->size - 1;
    int64_t a = 0, b = 0;
    if (ParseRange(r.Header("Range"), &a, &b)) {
      if (a >= info->size) {
        Reply refusal = Error(416, "InvalidRange", "the requested range is not satisfiable", head);
        refusal.headers = {{"Content-Range", "bytes */" + std::to_string(info->size)}};
        return refusal;
      }
      first = a;
      last = (b < 0 || b >= info->size) ? info->size - 1 : b;
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(last) + "/" +
                                                      std::to_string(info->size));
    }
    int64_t length = info->size == 0 ? 0 : last - first + 1;
    int64_t allowed = length;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = short_body.find({bucket, key});
      if (it != short_body.end() && !head) {
        allowed = std::min(it->second, length);
        short_body.erase(it);
      }
    }
    int fd = ::open(info->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(500, "InternalError", "the object could not be read", head);
    auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    reply.stream_length = length;
    reply.stream = [file, first, allowed](int64_t offset, int64_t want, std::string* out) {
      if (offset >= allowed) return false;
      int64_t n = std::min<int64_t>({want, allowed - offset, int64_t{1} << 20});
      out->resize(static_cast<size_t>(n));
      ssize_t got = ::pread(*file, out->data(), static_cast<size_t>(n), first + offset);
      if (got <= 0) return false;
      out->resize(static_cast<size_t>(got));
      return true;
    };
    return reply;
  }
};

ObjectStoreEmulator::ObjectStoreEmulator() : ObjectStoreEmulator(Options()) {}

ObjectStoreEmulator::ObjectStoreEmulator(Options options) {
  options.service.routes_answer_ranges = true;
  impl_ = std::make_unique<Impl>(options.service);
  impl_->md5 = options.md5;
  if (options.root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/object-store-XXXXXX";
    if (char* made = mkdtemp(pattern.data())) impl_->root = made;
    impl_->own_root = true;
  } else {
    impl_->root = options.root;
  }
  Impl* impl = impl_.get();
  impl_->service.Route(
      "*", "/[\\s\\S]*", [impl](const ServedRequest& r) { return impl->Handle(r); }, true);
}

ObjectStoreEmulator::~ObjectStoreEmulator() {
  Stop();
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& [name, info] : impl_->objects) ::unlink(info.file.c_str());
  if (impl_->own_root && !impl_->root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->root, ec);
  }
}

bool ObjectStoreEmulator::Start() { return !impl_->root.empty() && impl_->service.Start(); }
void ObjectStoreEmulator::Stop() { impl_->service.Stop(); }
int ObjectStoreEmulator::Port() const { return impl_->service.Port(); }
std::string ObjectStoreEmulator::Endpoint() const { return impl_->service.Endpoint(); }
ServiceEmulator& ObjectStoreEmulator::Service() { return impl_->service; }

std::optional<ObjectStoreEmulator::ObjectInfo> ObjectStoreEmulator::Object(
    const std::string& bucket, const std::string& key) const {
  return impl_->Find(bucket, key);
}

std::optional<std::string> ObjectStoreEmulator::Content(const std::string& bucket,
                                                        const std::string& key) const {
  auto info = impl_->Find(bucket, key);
  if (!info) return std::nullopt;
  int fd = ::open(info->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(static_cast<size_t>(info->size), '\0');
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::pread(fd, out.data() + off, out.size() - off, static_cast<off_t>(off));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(off);
  return out;
}

bool ObjectStoreEmulator::Seed(const std::string& bucket, const std::string& key,
                               const std::string& content, const std::string& content_type) {
  ObjectInfo info;
  info.content_type = content_type;
  info.storage_class = "STANDARD";
  ObjectInfo stored;
  return impl_->Store(bucket, key, content, std::move(info), &stored);
}

void ObjectStoreEmulator::SetRestore(const std::string& bucket, const std::string& key,
                                     std::string restore) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->objects.find({bucket, key});
  if (it != impl_->objects.end()) it->second.restore = std::move(restore);
}

void ObjectStoreEmulator::SetAcl(const std::string& bucket, const std::string& key,
                                 std::string acl_json) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->objects.find({bucket, key});
  if (it != impl_->objects.end()) it->second.acl_json = std::move(acl_json);
}

void ObjectStoreEmulator::WrongCrc64Once(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->wrong_crc.insert({bucket, key});
}

void ObjectStoreEmulator::ShortBodyOnce(const std::string& bucket, const std::string& key,
                                        int64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->short_body[{bucket, key}] = bytes;
}

}  // namespace tarnwell::emulators
