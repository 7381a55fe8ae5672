/*
 * Adds operations to the object store emulator that work on its stored objects: copies, appends,
 * signed form uploads, ACLs, restores, symlinks, tags, deletions, fetches, selects and CORS
 * preflights. The constructor registers two callbacks with the store: one decides from the request
 * head whether a request belongs here, the other answers it once the body is at hand. Handlers
 * read and change objects through the store, while tags, CORS rules, form credentials and planned
 * deletion refusals live in one shared State behind a mutex. That mutex is never held during a
 * call into the store.
 */
#include "emulators/object_store/object_extras.h"

#include <arpa/inet.h>
#include <isa-l/crc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "emulators/jex_auth_check.h"

namespace tarnwell::emulators {
namespace {

using Json = nlohmann::json;
using Info = ObjectStoreEmulator::ObjectInfo;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs only, the blanks HTTP allows around a header value; text of nothing else
// gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Keeps empty pieces: "a,,b" gives three, and empty text gives one empty piece, never an empty
// vector. Callers that must not see such pieces test for them.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t p = 0;
  while (true) {
    size_t q = s.find(sep, p);
    out.emplace_back(s.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
    if (q == std::string_view::npos) return out;
    p = q + 1;
  }
}

// Lets an ETag be compared or put into JSON whether or not it came with its quotes.
std::string Unquote(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // which the extra byte holds. The 16 bytes of an MD5 need 4 * 6 + 1 = 25, and the resize below
  // drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Decodes padded base64 and leaves out alone on failure. EVP_DecodeBlock works on groups of four
// characters, hence the length test.
bool Unbase64(const std::string& text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  std::string buf(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so each "=" takes one off: "YQ==" decodes to 3
  // bytes, of which 1 is real.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  buf.resize(len);
  *out = std::move(buf);
  return true;
}

// Encodes the 16 raw digest bytes, not their hex text, as the Content-MD5 header has them.
std::string Md5Base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return Base64(std::string_view(reinterpret_cast<char*>(md), len));
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Reply Fail(int status, const std::string& code, const std::string& message) {
  return Reply::Error(status, code, message);
}

Reply Status(int status) {
  Reply r;
  r.status = status;
  return r;
}

// What tells one stored version of an object from the next: its first file.
std::string Version(const Info& info) {
  return info.segments.empty() ? "" : info.segments.front().file;
}

bool ValidStorageClass(const std::string& sc) {
  static const std::set<std::string> classes = {"STANDARD", "STANDARD_IA",  "COLD",
                                                "ARCHIVE",  "MAZ_STANDARD", "MAZ_STANDARD_IA"};
  return classes.count(sc) > 0;
}

constexpr std::string_view kMetaPrefix = "x-jex-meta-";

// Content type, kept headers and metadata as a request that replaces them gives them.
void DescribeFrom(const ServedRequest& r, Info* info) {
  // Callers pass a fresh Info. The metadata is rebuilt from the request, while the kept headers
  // are only added to, so entries already in info->headers would survive.
  info->content_type = r.Header("Content-Type");
  if (info->content_type.empty()) info->content_type = "application/octet-stream";
  info->meta.clear();
  for (const auto& [name, value] : r.headers) {
    // Header names are case-insensitive, so metadata is stored in lower case without its prefix:
    // "X-Jex-Meta-Owner" is kept as "owner".
    std::string lower = Lower(name);
    if (lower.rfind(kMetaPrefix, 0) == 0) info->meta[lower.substr(kMetaPrefix.size())] = value;
  }
  for (const char* name : {"Cache-Control", "Content-Disposition", "Content-Encoding",
                           "Content-Language", "Expires"}) {
    std::string v = r.Header(name);
    if (!v.empty()) info->headers[name] = v;
  }
}

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string content;
};

// The parts of a form; false when the body is not a well-formed form of that boundary.
bool ParseForm(const std::string& body, const std::string& boundary, std::vector<FormPart>* out) {
  const std::string delim = "--" + boundary;
  size_t p = body.find(delim);
  // The body has to open with the boundary; text ahead of it is not accepted.
  if (p != 0) return false;
  while (true) {
    // At the top of each round p stands on a boundary. What follows it decides: "--" ends the form
    // with success, a line break starts another part, and anything else is malformed.
    p += delim.size();
    if (body.compare(p, 2, "--") == 0) return true;  // the closing boundary
    if (body.compare(p, 2, "\r\n") != 0) return false;
    p += 2;
    size_t headEnd = body.find("\r\n\r\n", p);
    if (headEnd == std::string::npos) return false;
    std::string head = body.substr(p, headEnd - p);
    // The search starts right after the blank line, so an empty part works too: its closing line
    // break is then found at once and the content has length 0. The break before a boundary
    // belongs to the boundary, not to the content.
    size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) return false;
    FormPart part;
    part.content = body.substr(headEnd + 4, next - headEnd - 4);
    size_t n = head.find("name=\"");
    if (n == std::string::npos) return false;
    // A backslash makes the next character literal, so an escaped quote inside the name does not
    // end it.
    for (size_t i = n + 6; i < head.size() && head[i] != '"'; ++i) {
      if (head[i] == '\\' && i + 1 < head.size()) ++i;
      part.name += head[i];
    }
    out->push_back(std::move(part));
    // Steps over the line break only, so that p stands on the boundary again for the next round.
    p = next + 2;
  }
}

// GET of a loopback http URL over a plain socket: the status and body, or false when it could not
// be fetched. Only 127.0.0.1 and localhost are dialled.
bool FetchLoopback(const std::string& url, int* status, std::string* body, std::string* type) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  size_t slash = url.find('/', scheme.size());
  // When the URL has no path, slash is npos and the length wraps to a huge count, which substr
  // cuts at the end of the string. The target then becomes "/".
  std::string hostport = url.substr(scheme.size(), slash - scheme.size());
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  // Without a colon, substr(0, npos) takes the whole text as the host and the port stays 80.
  size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  int port = 80;
  if (colon != std::string::npos) port = std::atoi(hostport.c_str() + colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Both accepted names lead to this fixed loopback address, so no name lookup takes place.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  // "Connection: close" makes the server end the stream after its reply, and the receive loop
  // below relies on that to finish.
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + hostport + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t headEnd = raw.find("\r\n\r\n");
  // "HTTP/1.1 " is nine characters long, so the status number starts at offset 9. The outputs are
  // written only from here on; a failure before this point leaves status as the caller set it.
  if (raw.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) return false;
  *status = std::atoi(raw.c_str() + 9);
  // The lower-case copy is only for finding header names. It has the same length as raw, so its
  // offsets also fit raw, from which the content type is taken with its case intact.
  std::string head = Lower(raw.substr(0, headEnd));
  size_t ct = head.find("\r\ncontent-type:");
  if (ct != std::string::npos) {
    size_t end = head.find("\r\n", ct + 2);
    *type = Trim(raw.substr(ct + 15, end - ct - 15));
  }
  *body = raw.substr(headEnd + 4);
  size_t cl = head.find("\r\ncontent-length:");
  if (cl != std::string::npos) {
    size_t len = static_cast<size_t>(std::atoll(head.c_str() + cl + 17));
    // Fewer bytes than announced mean the connection broke off, and the fetch fails; extra bytes
    // are cut away.
    if (body->size() < len) return false;
    body->resize(len);
  }
  return true;
}

}  // namespace

// Everything the handlers share. The store's callbacks and ObjectExtras hold it together through
// shared_ptr, and requests may read it while a test changes the rules.
struct ObjectExtras::State {
  // Not owned; the store has to outlive every use of this State.
  ObjectStoreEmulator* store = nullptr;
  // Atomic, so Fetch can draw job numbers without taking mu.
  std::atomic<uint64_t> jobs{0};

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, EmulatedCredential> credentials;
  std::map<std::string, CorsRule> cors;
  // From bucket and key to the error code and message that DeleteMany reports for that object.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> refusals;
  // Tags are held here rather than in the store, so they carry the version they were set on. Once
  // the object is replaced by another version, Tags stops returning them.
  struct Tagged {
    std::string file;  // the version of the object the tags belong to
    std::map<std::string, std::string> tags;
  };
  std::map<std::pair<std::string, std::string>, Tagged> tags;

  static bool Has(const ServedRequest& r, const char* param) { return r.params.count(param) > 0; }

  // Cuts a path at its second slash: "/b/x/y" gives "b" and "x/y", while "/b" and "/b/" both give
  // an empty key. The path must not be empty. This name hides the free Split inside the struct,
  // which is why other members write emulators::Split.
  static void Split(const ServedRequest& r, std::string* bucket, std::string* key) {
    size_t slash = r.path.find('/', 1);
    *bucket = r.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    *key = slash == std::string::npos ? "" : r.path.substr(slash + 1);
  }

  // Decides from the head alone, before a body is read. It has to agree with Serve: a request
  // claimed here is answered there, and Serve relies on these tests for what it does not check
  // again.
  bool Claims(const ServedRequest& r) const {
    if (r.path.size() < 2) return false;
    std::string bucket, key;
    Split(r, &bucket, &key);
    const std::string& m = r.method;
    if (Has(r, "uploadId") || Has(r, "uploads")) return false;  // multipart: the store's own
    if (m == "OPTIONS") return true;
    // On a bucket only the batch deletion and the form upload are taken, both of them POST.
    if (key.empty()) {
      return m == "POST" &&
             (Has(r, "delete") || r.Header("Content-Type").rfind("multipart/form-data", 0) == 0);
    }
    // Claimed for any method; those that Serve has no handler for get its 405.
    if (Has(r, "tagging") || Has(r, "symlink")) return true;
    if (m == "POST")
      return Has(r, "append") || Has(r, "restore") || Has(r, "select") || Has(r, "fetch");
    // Plain deletions are taken over as well, so that Forget can drop the object's tags along with
    // it.
    if (m == "DELETE") return true;
    // An ACL sent only as a body is left to the store; the header forms are handled here.
    if (m == "PUT" && Has(r, "acl")) {
      return !r.Header("x-jex-acl").empty() || !r.Header("x-jex-grant-read").empty() ||
             !r.Header("x-jex-grant-full-control").empty();
    }
    return m == "PUT" && !r.Header("x-jex-copy-source").empty();
  }

  Reply Serve(const ServedRequest& r, const std::string& body) {
    std::string bucket, key;
    Split(r, &bucket, &key);
    const std::string& m = r.method;
    if (m == "OPTIONS") return Preflight(bucket, r);
    // Claims lets through only two kinds of request without a key, so whatever is not a batch
    // deletion is a form upload.
    if (key.empty())
      return Has(r, "delete") ? DeleteMany(bucket, body) : FormUpload(bucket, r, body);
    if (Has(r, "tagging")) {
      if (m == "PUT") return PutTags(bucket, key, body);
      if (m == "GET") return GetTags(bucket, key);
      if (m == "DELETE") return DeleteTags(bucket, key);
    }
    if (Has(r, "symlink")) {
      if (m == "PUT") return PutSymlink(bucket, key, r);
      if (m == "GET") return GetSymlink(bucket, key);
    }
    if (m == "POST" && Has(r, "append")) return Append(bucket, key, r, body);
    if (m == "POST" && Has(r, "restore")) return Restore(bucket, key, r);
    if (m == "POST" && Has(r, "select")) return Select(bucket, key, r, body);
    if (m == "POST" && Has(r, "fetch")) return Fetch(bucket, key, r);
    // Has to come before the plain DELETE below, which would otherwise remove the object instead
    // of its ACL.
    if (m == "DELETE" && Has(r, "acl")) return DeleteAcl(bucket, key);
    if (m == "DELETE") return DeleteOne(bucket, key);
    if (m == "PUT" && Has(r, "acl")) return PutAclHeaders(bucket, key, r, body);
    // Claims accepts a PUT that is neither tagging, symlink nor ACL only when it names a copy
    // source, so this one is a copy.
    if (m == "PUT") return Copy(bucket, key, r);
    return Fail(405, "MethodNotAllowed", "the method is not allowed on this resource");
  }

  static Reply NoSuchKey() { return Fail(404, "NoSuchKey", "the object does not exist"); }

  // ---- copy

  Reply Copy(const std::string& bucket, const std::string& key, const ServedRequest& r) {
    std::string source = PercentDecode(r.Header("x-jex-copy-source"));
    // A version suffix is cut off and the object's current content is copied: "/b/k?versionId=7"
    // is read as "/b/k".
    size_t q = source.find("?versionId=");
    if (q != std::string::npos) source.resize(q);
    // The source must be "/bucket/key". The search starts at 1 to pass the leading slash, so "/b"
    // has no second one and is refused.
    size_t slash = source.find('/', 1);
    if (source.size() < 2 || source[0] != '/' || slash == std::string::npos) {
      return Fail(400, "InvalidArgument", "the copy source is not valid");
    }
    std::string srcBucket = source.substr(1, slash - 1), srcKey = source.substr(slash + 1);
    auto src = store->Object(srcBucket, srcKey);
    auto content = store->Content(srcBucket, srcKey);
    if (!src || !content) return Fail(404, "NoSuchKey", "the copy source does not exist");
    if (int status = SourceCondition(*src, r)) {
      return Fail(status, "PreconditionFailed", "a copy source precondition failed");
    }
    std::string directive = r.Header("x-jex-metadata-directive");
    if (!directive.empty() && directive != "copy" && directive != "replace") {
      return Fail(400, "InvalidArgument", "the metadata directive is not valid");
    }
    Info info;
    // No directive means "copy": type, metadata and kept headers come from the source. With
    // "replace" the request alone describes the new object.
    if (directive == "replace") {
      DescribeFrom(r, &info);
    } else {
      info.content_type = src->content_type;
      info.meta = src->meta;
      info.headers = src->headers;
    }
    // The class is not taken from the source: without the header a copy of an ARCHIVE object is
    // STANDARD. The ACL is not carried over either.
    info.storage_class = r.Header("x-jex-storage-class");
    if (info.storage_class.empty()) info.storage_class = "STANDARD";
    if (!ValidStorageClass(info.storage_class)) {
      return Fail(400, "InvalidStorageClass", "the storage class is not valid");
    }
    std::string canned = r.Header("x-jex-acl");
    if (!canned.empty()) info.acl_json = CannedAclJson(canned);
    // Read before the Put, because the source and the target may be the same object, and after the
    // Put its old tags would no longer match the version.
    std::map<std::string, std::string> srcTags = Tags(srcBucket, srcKey);
    if (!store->Put(bucket, key, *content, std::move(info))) {
      return Fail(500, "InternalError", "the copy could not be stored");
    }
    auto stored = store->Object(bucket, key);
    if (r.Header("x-jex-tagging-directive") == "replace") {
      std::map<std::string, std::string> fresh;
      // "a=1&b=2" gives two tags. Pieces without "=" are skipped, so an absent tagging header
      // leaves the set empty and the copy untagged.
      for (const auto& pair : emulators::Split(r.Header("x-jex-tagging"), '&')) {
        size_t eq = pair.find('=');
        if (eq != std::string::npos)
          fresh[PercentDecode(pair.substr(0, eq))] = PercentDecode(pair.substr(eq + 1));
      }
      SetTags(bucket, key, *stored, std::move(fresh));
    } else {
      // Called even when the source has no tags, because the copied headers may hold a tag count,
      // which SetTags then corrects or erases.
      SetTags(bucket, key, *stored, std::move(srcTags));
    }
    return Reply::Ok(
        Json{{"lastModified", stored->last_modified}, {"eTag", Unquote(stored->etag)}}.dump());
  }

  // Reads the fixed HTTP date form as UTC; timegm is used because mktime would apply the local
  // time zone. Text left over after the date makes it invalid.
  static bool ParseDate(const std::string& text, int64_t* seconds) {
    tm parts{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (!end || *end != '\0') return false;
    *seconds = static_cast<int64_t>(timegm(&parts));
    return true;
  }

  // Returns 412 for the first condition that fails and 0 when the copy may go ahead. Absent
  // headers impose nothing, and ParseDate is false for an empty text, so the date tests drop out
  // in the same way.
  static int SourceCondition(const Info& src, const ServedRequest& r) {
    // A tag matches either the stored ETag or the MD5 in hex, with or without quotes.
    auto same = [&](const std::string& etag) {
      return Unquote(etag) == Unquote(src.etag) || Unquote(etag) == src.md5_hex;
    };
    std::string match = r.Header("x-jex-copy-source-if-match");
    if (!match.empty() && !same(match)) return 412;
    std::string none = r.Header("x-jex-copy-source-if-none-match");
    if (!none.empty() && same(none)) return 412;
    int64_t when = 0;
    // A source changed at exactly the given second counts as unmodified: with both at 1000 this
    // test passes, while the if-modified-since test below answers 412.
    if (ParseDate(r.Header("x-jex-copy-source-if-unmodified-since"), &when) &&
        src.modified_seconds > when) {
      return 412;
    }
    if (ParseDate(r.Header("x-jex-copy-source-if-modified-since"), &when) &&
        src.modified_seconds <= when) {
      return 412;
    }
    return 0;
  }

  // ---- append

  Reply Append(const std::string& bucket, const std::string& key, const ServedRequest& r,
               const std::string& body) {
    // A request without an offset appends at 0, which fits only a new or empty object.
    int64_t offset = 0;
    auto it = r.params.find("offset");
    if (it != r.params.end()) {
      // Lets digits through and nothing else, so "-1" and an empty value are refused before the
      // conversion.
      if (it->second.empty() || it->second.find_first_not_of("0123456789") != std::string::npos) {
        return Fail(400, "InvalidArgument", "the append offset is not valid");
      }
      offset = std::stoll(it->second);
    }
    auto existing = store->Object(bucket, key);
    std::string content;
    Info info;
    if (existing) {
      // Only objects created by an append bear this mark; one stored by a copy or a form upload,
      // say, has none unless its headers were copied from an appendable source.
      auto type = existing->headers.find("x-jex-object-type");
      if (type == existing->headers.end() || type->second != "Appendable") {
        return Fail(409, "ObjectNotAppendable", "the object is not appendable");
      }
      // Later appends keep the description the first one gave; type, class and metadata headers on
      // them are not read.
      info = *existing;
      content = store->Content(bucket, key).value_or("");
    } else {
      DescribeFrom(r, &info);
      info.storage_class = r.Header("x-jex-storage-class");
      if (info.storage_class.empty()) info.storage_class = "STANDARD";
      if (!ValidStorageClass(info.storage_class)) {
        return Fail(400, "InvalidStorageClass", "the storage class is not valid");
      }
    }
    // The offset must be the current length, so a repeated or out-of-order append cannot corrupt
    // the object. With 5 bytes stored, offset 5 is accepted, while 3 gets a 409 whose header names
    // 5 as the next offset.
    if (offset != static_cast<int64_t>(content.size())) {
      Reply refusal = Fail(409, "PositionNotEqualToLength",
                           "the position of the append is not the object's length");
      refusal.headers = {{"x-jex-next-append-offset", std::to_string(content.size())}};
      return refusal;
    }
    // The old and new bytes are stored together as one new content, and the offset header is set
    // from the joined length.
    content += body;
    info.headers["x-jex-object-type"] = "Appendable";
    info.headers["x-jex-next-append-offset"] = std::to_string(content.size());
    if (!store->Put(bucket, key, content, std::move(info))) {
      return Fail(500, "InternalError", "the object could not be stored");
    }
    auto stored = store->Object(bucket, key);
    Reply reply;
    // Etag, length and CRC-64 describe the whole object after the append, but Content-Md5 covers
    // only the bytes of this request.
    reply.headers = {{"Etag", stored->etag},
                     {"x-jex-next-append-offset", std::to_string(stored->size)},
                     {"x-jex-content-crc64ecma", std::to_string(stored->crc64)},
                     {"Content-Md5", Md5Base64(body)}};
    if (r.Header("x-jex-content-crc32c-flag") == "true") {
      // crc32_iscsi does no inversion of its own, so the initial value of all ones and the final
      // complement are supplied here. Like the MD5, this sum covers only the appended bytes.
      uint32_t crc = ~crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(body.data())),
                                  static_cast<int>(body.size()), 0xFFFFFFFFu);
      reply.headers.emplace_back("x-jex-content-crc32c", std::to_string(crc));
    }
    return reply;
  }

  // ---- form uploads

  Reply FormUpload(const std::string& bucket, const ServedRequest& r, const std::string& body) {
    // Everything after "boundary=" is used as the boundary, so it has to be the last parameter and
    // unquoted.
    std::string type = r.Header("Content-Type");
    size_t b = type.find("boundary=");
    std::vector<FormPart> parts;
    if (b == std::string::npos || !ParseForm(body, type.substr(b + 9), &parts)) {
      return Fail(400, "MalformedPOSTRequest", "the body is not a well-formed form");
    }
    std::map<std::string, std::string> fields;
    // emplace keeps the first of two fields with the same name.
    for (auto& p : parts) fields.emplace(p.name, std::move(p.content));
    for (const char* name : {"accessKey", "policy", "signature", "key", "file"}) {
      if (!fields.count(name)) {
        return Fail(400, "InvalidArgument", std::string("the form has no field ") + name);
      }
    }
    // Copied out under the lock, so mu is free again before the signature check and the calls to
    // the store.
    EmulatedCredential cred;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = credentials.find(fields["accessKey"]);
      if (it == credentials.end()) {
        return Fail(403, "InvalidAccessKeyId", "the access key id does not exist");
      }
      cred = it->second;
    }
    // The signature is the hex HMAC of the policy field as it was sent, still in base64. It is
    // checked before the policy is decoded, so a wrong signature gives 403 even when the policy is
    // malformed.
    if (HexHmacSha256(cred.secret_key, fields["policy"]) != fields["signature"]) {
      return Fail(403, "SignatureDoesNotMatch", "the policy signature does not match");
    }
    std::string policyText;
    Json policy;
    // If decoding fails, policy stays null; if parsing fails without exceptions, it is a discarded
    // value. Neither is an object, so the test below turns both into a 400.
    if (Unbase64(fields["policy"], &policyText)) {
      policy = Json::parse(policyText, nullptr, false);
    }
    if (!policy.is_object() || !policy.contains("expiration") ||
        !policy["expiration"].is_string() || !policy.contains("conditions") ||
        !policy["conditions"].is_array()) {
      return Fail(400, "InvalidPolicyDocument", "the policy is not valid");
    }
    int64_t expires = 0;
    if (!ParseIsoDate(policy["expiration"].get<std::string>(), &expires)) {
      return Fail(400, "InvalidPolicyDocument", "the policy's expiration is not valid");
    }
    // The expiry second itself is still accepted.
    if (Now() > expires) return Fail(403, "AccessDenied", "the policy has expired");
    const std::string& file = fields["file"];
    const std::string& key = fields["key"];
    // Conditions are tested in order and the first that fails decides the answer. Entries of other
    // shapes than the three below are passed over.
    for (const auto& c : policy["conditions"]) {
      if (c.is_object() && c.contains("bucket") && c["bucket"] != bucket) {
        return Fail(403, "AccessDenied", "the policy does not allow this bucket");
      }
      if (c.is_object() && c.contains("key") && c["key"] != key) {
        return Fail(403, "AccessDenied", "the policy does not allow this key");
      }
      // Both limits are inclusive: with 1 and 10 a file of 10 bytes passes, 0 bytes is too small
      // and 11 too large.
      if (c.is_array() && c.size() == 3 && c[0] == "content-length-range") {
        if (!c[1].is_number_integer() || !c[2].is_number_integer()) {
          return Fail(400, "InvalidPolicyDocument", "the length range is not valid");
        }
        int64_t size = static_cast<int64_t>(file.size());
        if (size < c[1].get<int64_t>()) return Fail(400, "EntityTooSmall", "the file is too small");
        if (size > c[2].get<int64_t>()) return Fail(400, "EntityTooLarge", "the file is too large");
      }
    }
    std::string md5 = Md5Base64(file);
    // This header belongs to the request, but it is compared with the digest of the file field,
    // not of the whole form body.
    std::string declared = r.Header("Content-Md5");
    if (!declared.empty() && declared != md5) {
      return Fail(400, "BadDigest", "the Content-MD5 you specified did not match the file");
    }
    Info info;
    info.content_type = "application/octet-stream";
    info.storage_class = "STANDARD";
    if (!store->Put(bucket, key, file, std::move(info))) {
      return Fail(500, "InternalError", "the object could not be stored");
    }
    auto stored = store->Object(bucket, key);
    // crc32_gzip_refl inverts at the start and end by itself, so it begins at 0 and needs no
    // complement, unlike crc32_iscsi in Append.
    uint32_t crc32 =
        crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(file.data()), file.size());
    Reply reply;
    reply.headers = {{"Etag", stored->etag},
                     {"Content-Md5", md5},
                     {"x-jex-content-crc32", std::to_string(crc32)}};
    return reply;
  }

  // ---- ACLs

  static std::string GrantJson(const std::vector<std::string>& ids, const char* permission) {
    Json grantees = Json::array();
    for (const auto& id : ids) grantees.push_back({{"id", id}});
    // Builds one grant that gives a single permission to all the ids; an id of "*" stands for
    // everyone, as in the public-read case below.
    return Json{
        {"accessControlList", Json::array({{{"grantee", grantees}, {"permission", {permission}}}})}}
        .dump();
  }

  // Any name other than the two public ones, "private" among them, gives a document with an empty
  // grant list.
  static std::string CannedAclJson(const std::string& canned) {
    if (canned == "public-read") return GrantJson({"*"}, "READ");
    if (canned == "public-read-write") {
      return Json{{"accessControlList", Json::array({{{"grantee", {{{"id", "*"}}}},
                                                      {"permission", {"READ", "WRITE"}}}})}}
          .dump();
    }
    return Json{{"accessControlList", Json::array()}}.dump();
  }

  // id="a",id="b"; false when malformed.
  static bool ParseGrants(const std::string& header, std::vector<std::string>* ids) {
    for (const auto& item : emulators::Split(header, ',')) {
      // The shortest item, id="a", has 6 characters. Five of them are wrapping, so id="ab" with 7
      // yields the 2 characters from position 4. A blank after a comma makes the next item
      // malformed.
      if (item.size() < 6 || item.compare(0, 4, "id=\"") != 0 || item.back() != '"') return false;
      ids->push_back(item.substr(4, item.size() - 5));
    }
    return !ids->empty();
  }

  Reply PutAclHeaders(const std::string& bucket, const std::string& key, const ServedRequest& r,
                      const std::string& body) {
    std::string canned = r.Header("x-jex-acl"), read = r.Header("x-jex-grant-read"),
                full = r.Header("x-jex-grant-full-control");
    // Each bool counts as 0 or 1, so the sum is the number of ways the request states an ACL. A
    // body beside a header makes 2 and is refused.
    int methods = !canned.empty() + !read.empty() + !full.empty() + !body.empty();
    if (methods != 1) return Fail(400, "InvalidArgument", "exactly one ACL method is allowed");
    std::string doc;
    std::vector<std::string> ids;
    if (!canned.empty()) {
      if (canned != "private" && canned != "public-read" && canned != "public-read-write") {
        return Fail(400, "InvalidArgument", "the canned ACL is not valid");
      }
      doc = CannedAclJson(canned);
    } else if (!ParseGrants(read.empty() ? full : read, &ids)) {
      return Fail(400, "InvalidArgument", "the grant header is not valid");
    } else {
      // Exactly one method is set and it is not the canned one, so an empty read header means the
      // grant is for full control.
      doc = GrantJson(ids, read.empty() ? "FULL_CONTROL" : "READ");
    }
    // Update is false when the object does not exist, which saves a separate lookup.
    if (!store->Update(bucket, key, [&](Info& info) { info.acl_json = doc; })) return NoSuchKey();
    return Reply::Ok();
  }

  Reply DeleteAcl(const std::string& bucket, const std::string& key) {
    // Empties the document, which is also how Copy leaves an object without an ACL header; this
    // differs from "private", which stores an empty grant list.
    if (!store->Update(bucket, key, [](Info& info) { info.acl_json.clear(); })) return NoSuchKey();
    return Status(204);
  }

  // ---- restore

  Reply Restore(const std::string& bucket, const std::string& key, const ServedRequest& r) {
    auto info = store->Object(bucket, key);
    if (!info) return NoSuchKey();
    std::string tier = r.Header("x-jex-restore-tier"), days = r.Header("x-jex-restore-days");
    static const std::set<std::string> tiers = {"Standard", "Expedited", "LowCost"};
    if (!tiers.count(tier)) return Fail(400, "InvalidArgument", "the restore tier is not valid");
    // The limit of three characters comes before stoi, so the number cannot overflow. "0" and
    // "366" are refused, "1" and "365" accepted.
    if (days.empty() || days.size() > 3 || days.find_first_not_of("0123456789") != days.npos ||
        std::stoi(days) < 1 || std::stoi(days) > 365) {
      return Fail(400, "InvalidArgument", "the restore days are not valid");
    }
    if (info->storage_class != "ARCHIVE" && info->storage_class != "COLD") {
      return Fail(400, "InvalidObjectState", "the object is not archived");
    }
    // The text written at the end of this method marks a restore as running, so a second request
    // gets a 409 while it stands.
    if (info->restore.find("ongoing-request=\"true\"") != std::string::npos) {
      return Fail(409, "RestoreAlreadyInProgress", "the object is being restored");
    }
    store->Update(bucket, key, [](Info& i) { i.restore = "ongoing-request=\"true\""; });
    return Status(202);
  }

  // ---- symlinks

  Reply PutSymlink(const std::string& bucket, const std::string& key, const ServedRequest& r) {
    std::string target = r.Header("x-jex-symlink-target");
    if (target.empty()) return Fail(400, "InvalidArgument", "the symlink has no target");
    // The existence test applies only when the header asks for it; otherwise the link replaces
    // what is there.
    if (r.Header("x-jex-forbid-overwrite") == "true" && store->Object(bucket, key)) {
      return Fail(409, "ObjectAlreadyExists", "the object exists and may not be overwritten");
    }
    Info info;
    DescribeFrom(r, &info);
    info.storage_class = r.Header("x-jex-storage-class");
    if (info.storage_class.empty()) info.storage_class = "STANDARD";
    // ARCHIVE is a valid class elsewhere but not for a link.
    if (!ValidStorageClass(info.storage_class) || info.storage_class == "ARCHIVE") {
      return Fail(400, "InvalidStorageClass", "the storage class is not valid for a symlink");
    }
    // A link is an ordinary empty object whose kept headers hold its type and target; GetSymlink
    // recognises it by them. The target need not exist.
    info.headers["x-jex-object-type"] = "Symlink";
    info.headers["x-jex-symlink-target"] = target;
    std::string targetBucket = r.Header("x-jex-symlink-bucket");
    if (!targetBucket.empty()) info.headers["x-jex-symlink-bucket"] = targetBucket;
    if (!store->Put(bucket, key, "", std::move(info))) {
      return Fail(500, "InternalError", "the symlink could not be stored");
    }
    return Reply::Ok();
  }

  Reply GetSymlink(const std::string& bucket, const std::string& key) {
    auto info = store->Object(bucket, key);
    if (!info) return NoSuchKey();
    auto type = info->headers.find("x-jex-object-type");
    if (type == info->headers.end() || type->second != "Symlink") {
      return Fail(400, "NotSymlink", "the object is not a symlink");
    }
    Reply reply;
    // The bucket header is answered only if the link was made with one.
    for (const char* name : {"x-jex-symlink-target", "x-jex-symlink-bucket"}) {
      auto it = info->headers.find(name);
      if (it != info->headers.end()) reply.headers.emplace_back(name, it->second);
    }
    return reply;
  }

  // ---- tags

  std::map<std::string, std::string> Tags(const std::string& bucket, const std::string& key) const {
    // The store is asked before mu is taken, so the two locks are never nested.
    auto info = store->Object(bucket, key);
    std::lock_guard<std::mutex> lock(mu);
    auto it = tags.find({bucket, key});
    // Tags set on an earlier version fail the file comparison and are treated as absent, although
    // the entry itself remains until it is overwritten or erased.
    if (!info || it == tags.end() || it->second.file != Version(*info)) return {};
    return it->second.tags;
  }

  void SetTags(const std::string& bucket, const std::string& key, const Info& info,
               std::map<std::string, std::string> set) {
    // Counted first, because set is moved from inside the block and its size could not be relied
    // on afterwards.
    size_t count = set.size();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (set.empty()) {
        tags.erase({bucket, key});
      } else {
        tags[{bucket, key}] = Tagged{Version(info), std::move(set)};
      }
    }
    // The object's headers carry the number of tags, kept in step with the table here. With none
    // left the header is removed rather than set to 0.
    store->Update(bucket, key, [count](Info& i) {
      if (count) {
        i.headers["x-jex-tagging-count"] = std::to_string(count);
      } else {
        i.headers.erase("x-jex-tagging-count");
      }
    });
  }

  Reply PutTags(const std::string& bucket, const std::string& key, const std::string& body) {
    auto info = store->Object(bucket, key);
    if (!info) return NoSuchKey();
    Json doc = Json::parse(body, nullptr, false);
    // The expected shape is {"tagSet":[{"tagInfo":[{"key":"a","value":"1"}]}]}, with exactly one
    // entry in tagSet. A failed parse gives a discarded value, which is not an object and is
    // refused here as well.
    if (!doc.is_object() || !doc.contains("tagSet") || !doc["tagSet"].is_array() ||
        doc["tagSet"].size() != 1 || !doc["tagSet"][0].is_object() ||
        !doc["tagSet"][0].contains("tagInfo") || !doc["tagSet"][0]["tagInfo"].is_array()) {
      return Fail(400, "MalformedJSON", "the tag document is not valid");
    }
    std::map<std::string, std::string> set;
    for (const auto& tag : doc["tagSet"][0]["tagInfo"]) {
      if (!tag.is_object() || !tag.contains("key") || !tag["key"].is_string() ||
          !tag.contains("value") || !tag["value"].is_string()) {
        return Fail(400, "MalformedJSON", "a tag is not valid");
      }
      std::string k = tag["key"], v = tag["value"];
      // The limits count bytes, not characters. A key given twice is refused rather than
      // overwritten.
      if (k.empty() || k.size() > 128 || v.size() > 256 || set.count(k)) {
        return Fail(400, "InvalidTag", "a tag key or value is not valid");
      }
      set[k] = v;
    }
    if (set.size() > 10) return Fail(400, "BadRequest", "an object has at most 10 tags");
    // The set replaces all earlier tags; an empty list removes them.
    SetTags(bucket, key, *info, std::move(set));
    return Reply::Ok();
  }

  Reply GetTags(const std::string& bucket, const std::string& key) {
    if (!store->Object(bucket, key)) return NoSuchKey();
    // The answer holds the tags as one object with the tag keys as names, such as {"a":"1"}. An
    // object without tags gives an empty one, not an error.
    Json info = Json::object();
    for (const auto& [k, v] : Tags(bucket, key)) info[k] = v;
    return Reply::Ok(Json{{"tagSet", Json::array({{{"tagInfo", info}}})}}.dump());
  }

  Reply DeleteTags(const std::string& bucket, const std::string& key) {
    auto info = store->Object(bucket, key);
    if (!info) return NoSuchKey();
    // An empty set erases the entry and the count header; an object that had no tags also gets
    // 204.
    SetTags(bucket, key, *info, {});
    return Status(204);
  }

  // ---- deletion

  void Forget(const std::string& bucket, const std::string& key) {
    // The object goes first, then its tags, with mu taken only after the store has returned.
    store->Remove(bucket, key);
    std::lock_guard<std::mutex> lock(mu);
    tags.erase({bucket, key});
  }

  Reply DeleteOne(const std::string& bucket, const std::string& key) {
    Forget(bucket, key);  // deleting an object that is not there succeeds as well
    return Status(204);
  }

  Reply DeleteMany(const std::string& bucket, const std::string& body) {
    Json doc = Json::parse(body, nullptr, false);
    // Between 1 and 1000 objects are accepted in one request.
    if (!doc.is_object() || !doc.contains("objects") || !doc["objects"].is_array() ||
        doc["objects"].empty() || doc["objects"].size() > 1000) {
      return Fail(400, "MalformedJSON", "the object list is not valid");
    }
    Json errors = Json::array();
    for (const auto& o : doc["objects"]) {
      if (!o.is_object() || !o.contains("key") || !o["key"].is_string()) {
        return Fail(400, "MalformedJSON", "an entry of the object list is not valid");
      }
      std::string key = o["key"];
      std::pair<std::string, std::string> refusal;
      bool refused = false;
      {
        // The lock ends with this block because Forget takes mu itself, and std::mutex must not be
        // locked twice by one thread.
        std::lock_guard<std::mutex> lock(mu);
        auto it = refusals.find({bucket, key});
        if (it != refusals.end()) {
          refusal = it->second;
          refused = true;
        }
      }
      // A refused object stays in the store and is reported, while the others are still deleted.
      // Refusals apply to this batch form only; DeleteOne does not look at them.
      if (refused) {
        errors.push_back({{"key", key}, {"code", refusal.first}, {"message", refusal.second}});
      } else {
        Forget(bucket, key);
      }
    }
    if (errors.empty()) return Reply::Ok();  // every object went: an empty answer
    // The status is 200 even when some objects were refused, so a client has to read the errors
    // list.
    return Reply::Ok(Json{{"errors", errors}}.dump());
  }

  // ---- fetch

  Reply Fetch(const std::string& bucket, const std::string& key, const ServedRequest& r) {
    std::string source = r.Header("x-jex-fetch-source");
    std::string mode = r.Header("x-jex-fetch-mode");
    if (source.empty()) return Fail(400, "InvalidArgument", "the fetch source is missing");
    if (!mode.empty() && mode != "sync" && mode != "async") {
      return Fail(400, "InvalidArgument", "the fetch mode is not valid");
    }
    Info info;
    info.storage_class = r.Header("x-jex-storage-class");
    if (info.storage_class.empty()) info.storage_class = "STANDARD";
    if (!ValidStorageClass(info.storage_class)) {
      return Fail(400, "InvalidStorageClass", "the storage class is not valid");
    }
    std::string encoding = r.Header("Content-Encoding");
    if (!encoding.empty()) info.headers["Content-Encoding"] = encoding;
    int status = 0;
    std::string content, type;
    Json answer = Json::object();
    // An async request gets a job id, counted from "job-1", but the fetch below still runs before
    // the answer is sent. The number is used up even if the fetch fails.
    if (mode == "async") answer["jobId"] = "job-" + std::to_string(++jobs);
    // A source that cannot be read is not an HTTP error of this request: the answer is 200 with a
    // code and message in its JSON, and nothing is stored.
    if (!FetchLoopback(source, &status, &content, &type) || status != 200) {
      answer["code"] = "FetchSourceFailed";
      // status is still 0 when no reply with a valid head was received, which selects the second
      // message.
      answer["message"] = status ? "the source answered " + std::to_string(status)
                                 : std::string("the source could not be fetched");
      return Reply::Ok(answer.dump());
    }
    info.content_type = type.empty() ? "application/octet-stream" : type;
    if (!store->Put(bucket, key, content, std::move(info))) {
      return Fail(500, "InternalError", "the object could not be stored");
    }
    return Reply::Ok(answer.dump());
  }

  // ---- select

  Reply Select(const std::string& bucket, const std::string& key, const ServedRequest& r,
               const std::string& body) {
    // The type must be csv or json, but it does not change how the expression is evaluated.
    auto type = r.params.find("type");
    if (type == r.params.end() || (type->second != "csv" && type->second != "json")) {
      return Fail(400, "InvalidArgument", "the select type is not valid");
    }
    Json doc = Json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("selectRequest") || !doc["selectRequest"].is_object() ||
        !doc["selectRequest"].contains("expression") ||
        !doc["selectRequest"]["expression"].is_string()) {
      return Fail(400, "MalformedJSON", "the select request is not valid");
    }
    auto content = store->Content(bucket, key);
    if (!content) return NoSuchKey();
    // Lower-cased so that keywords match in any case.
    std::string expr = Lower(doc["selectRequest"]["expression"].get<std::string>());
    Reply reply;
    reply.content_type = "application/octet-stream";
    // Only the start of the expression is compared; a clause after "from" has no effect, and the
    // whole object is returned.
    if (expr.rfind("select * from ", 0) == 0) {
      reply.body = *content;
    } else if (expr.rfind("select count(*) from ", 0) == 0) {
      // Counts newline characters, so content of two terminated lines gives "2" followed by a
      // newline.
      reply.body = std::to_string(std::count(content->begin(), content->end(), '\n')) + "\n";
    } else {
      return Fail(400, "InvalidExpression", "the expression is not supported");
    }
    return reply;
  }

  // ---- preflight

  Reply Preflight(const std::string& bucket, const ServedRequest& r) {
    std::string origin = r.Header("Origin"), method = r.Header("Access-Control-Request-Method");
    if (origin.empty() || method.empty()) {
      return Fail(400, "InvalidArgument", "a preflight names its origin and method");
    }
    CorsRule rule;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = cors.find(bucket);
      if (it == cors.end()) return Fail(403, "AccessForbidden", "CORS is not enabled");
      // Copied, so the checks below run without the lock and SetCors may replace the rule
      // meanwhile.
      rule = it->second;
    }
    // "*" in the list matches any value. fold is set for header names, which ignore case, but not
    // for origins and methods.
    auto has = [](const std::vector<std::string>& list, const std::string& v, bool fold) {
      for (const auto& item : list) {
        if (item == "*" || item == v || (fold && Lower(item) == Lower(v))) return true;
      }
      return false;
    };
    std::vector<std::string> asked;
    std::string requested = r.Header("Access-Control-Request-Headers");
    // Split would turn an empty header into one empty name, which the rule would then have to
    // allow.
    if (!requested.empty()) {
      for (const auto& h : emulators::Split(requested, ',')) asked.push_back(Trim(h));
    }
    // Origin, method and each asked header must all match; one that does not refuses the whole
    // preflight.
    bool allowed = has(rule.origins, origin, false) && has(rule.methods, method, false);
    for (const auto& h : asked) allowed = allowed && has(rule.headers, h, true);
    if (!allowed) return Fail(403, "AccessForbidden", "the preflight is not allowed");
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
      return out;
    };
    Reply reply;
    // The asking origin is echoed even if the rule says "*", while the methods listed are all
    // those of the rule, not just the one asked for.
    reply.headers = {{"Access-Control-Allow-Origin", origin},
                     {"Access-Control-Allow-Methods", join(rule.methods)},
                     {"Access-Control-Max-Age", std::to_string(rule.max_age)}};
    // Names the headers that were asked for, in their original case, rather than the rule's own
    // list.
    if (!asked.empty()) reply.headers.emplace_back("Access-Control-Allow-Headers", join(asked));
    if (!rule.expose.empty()) {
      reply.headers.emplace_back("Access-Control-Expose-Headers", join(rule.expose));
    }
    if (rule.credentials) reply.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    return reply;
  }
};

ObjectExtras::ObjectExtras(ObjectStoreEmulator& store) : state_(std::make_shared<State>()) {
  state_->store = &store;
  // Each callback holds its own reference, so State stays alive for the store even after this
  // object is gone. The store itself is held by plain pointer.
  std::shared_ptr<State> s = state_;
  store.Extend(
      {[s](const ServedRequest& head) { return s->Claims(head); },
       [s](const ServedRequest& r, const std::string& body) { return s->Serve(r, body); }});
}

void ObjectExtras::AddCredential(const std::string& access_key, const std::string& secret_key,
                                 const std::string& session_token) {
  // The service gets the credential for ordinary requests. The copy kept here lets FormUpload find
  // the secret, since a form carries its signature in its fields.
  state_->store->Service().AddCredential(access_key, secret_key, session_token);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->credentials[access_key] = EmulatedCredential{secret_key, session_token};
}

void ObjectExtras::SetCors(const std::string& bucket, CorsRule rule) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A later rule for the same bucket replaces the earlier one; a bucket without a rule answers
  // preflights with 403.
  state_->cors[bucket] = std::move(rule);
}

void ObjectExtras::RefuseDeletion(const std::string& bucket, const std::string& key,
                                  std::string code, std::string message) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Stays in force for every later batch deletion of this key, and a second call replaces the code
  // and message. The object need not exist.
  state_->refusals[{bucket, key}] = {std::move(code), std::move(message)};
}

std::map<std::string, std::string> ObjectExtras::Tags(const std::string& bucket,
                                                      const std::string& key) const {
  return state_->Tags(bucket, key);
}

}  // namespace tarnwell::emulators
