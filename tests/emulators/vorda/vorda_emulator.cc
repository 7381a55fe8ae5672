/*
 * Serves the file API and the part-upload route from memory: two listeners run member functions of
 * one Impl, so an upload opened through one server is fed through the other. Locate names the
 * upload hosts, Precreate opens an upload id, PartUpload stores bytes under it, and Create
 * compares digests and size before turning the upload into a file. Metas and DownloadLink then
 * issue a random sign, which Download resolves to an app id and path on each request. The changing
 * state sits behind Impl::mu, which is not recursive: Admitted and Refused lock it themselves and
 * must run before a handler does, while NextId and RandomHex need it held.
 */
#include "emulators/vorda/vorda_emulator.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "emulators/http_range.h"
#include "emulators/jex_auth_check.h"

namespace tarnwell::emulators {
namespace {

using Json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kLocatePath = "/rest/2.0/qiv/file";
constexpr const char* kPrecreatePath = "/vorda/1.0/file/precreate";
constexpr const char* kCreatePath = "/vorda/1.0/file/create";
constexpr const char* kMetasPath = "/vorda/1.0/file/metas";
constexpr const char* kUploadPath = "/rest/2.0/qiv/superfile2";
constexpr const char* kDownloadPath = "/vorda/file/download";

// MD5 yields 16 bytes, so the result is 32 hex digits; empty input has a digest too, which lets an
// empty part or file go through the same path.
std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return HexLower(md, len);
}

// The standard form decoding of a query or a form body: "+" is a blank (a plus sign comes as
// %2B), then %XX. Items in order.
Pairs FormDecode(std::string_view raw) {
  std::string blanks;
  // The swap has to come before the percent decoding: "a+b%2Bc" becomes "a%20b%2Bc" and then "a
  // b+c", whereas swapping afterwards would also turn the escaped plus into a blank.
  for (char c : raw) blanks += c == '+' ? std::string("%20") : std::string(1, c);
  return DecodeQuery(blanks);
}

// The items must be exactly these keys, in this (byte) order; the values by key.
bool ExactKeys(const Pairs& items, const std::vector<std::string>& keys,
               std::map<std::string, std::string>* values, std::string* why) {
  // The keys are kept in a list beside the map because the map would hide order and repeats:
  // "appid=1&appid=2" leaves one map entry but two listed keys, and so fails. The values are
  // filled in even when the result is false.
  std::vector<std::string> got;
  for (const auto& [k, v] : items) {
    got.push_back(k);
    (*values)[k] = v;
  }
  if (got != keys) {
    std::string want, have;
    for (const auto& k : keys) want += (want.empty() ? "" : ",") + k;
    for (const auto& k : got) have += (have.empty() ? "" : ",") + k;
    *why = "keys " + have + " instead of " + want;
    return false;
  }
  return true;
}

// Accepts 1 to 18 decimal digits and nothing else, so no sign, blank or fraction. The longest
// input, eighteen nines, is below the int64_t maximum of about 9.22e18, so the sum cannot
// overflow. On failure *out keeps its earlier value, which Download relies on for its defaults.
bool ParseSize(const std::string& text, int64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The status defaults to 200 because the file API reports its refusals in the JSON body; only part
// uploads and downloads pass another one.
Reply JsonReply(const Json& doc, int status = 200) {
  Reply r = Reply::Ok(doc.dump());
  r.status = status;
  return r;
}

}  // namespace

struct VordaEmulator::Impl {
  struct Upload {
    std::string app_id;
    std::string path;
    int64_t size = 0;
    // Taken from the length of the precreate's block list. An empty list gives 0, which lifts the
    // partseq bound in PartUpload; Create then succeeds only with no parts and a size of 0.
    int64_t blocks = 0;
    std::map<int64_t, std::string> parts;  // partseq -> bytes
  };
  // Holds the key of the file rather than its bytes, so a download looks up whatever is stored
  // under that path at that moment.
  struct Link {
    std::string app_id;
    std::string path;
  };

  explicit Impl(Options o)
      : options(std::move(o)), api(ApiOptions(options)), upload(UploadOptions(options)) {}

  static ServiceEmulator::Options ApiOptions(const Options& o) {
    ServiceEmulator::Options s;
    // Admission is done by the handlers through Admitted, against the accounts map, so the
    // emulator's own check is turned off.
    s.verify_auth = false;
    s.threads = o.threads;
    s.routes_answer_ranges = true;  // the download route answers 206 itself
    s.keep_bodies = true;           // the forms of precreate and create, for the record
    return s;
  }
  static ServiceEmulator::Options UploadOptions(const Options& o) {
    // Starts from the API server's options so that both use the same thread count; the certificate
    // and key are set here alone, and the API server is given none.
    ServiceEmulator::Options s = ApiOptions(o);
    s.routes_answer_ranges = false;
    s.keep_bodies = false;  // parts: their MD5 is recorded
    s.tls_cert_file = o.tls_cert_file;
    s.tls_key_file = o.tls_key_file;
    return s;
  }

  // Reads only options, which stay unchanged after construction, so no lock is needed. Create and
  // SeedFile call it while holding mu, so a supplied clock must not call back into an emulator
  // method that locks, or it would deadlock.
  int64_t Now() const {
    if (options.now_seconds) return options.now_seconds();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Must stay ahead of api, upload and locate_app_id: members are initialized in declaration
  // order, and those three are built from it.
  Options options;
  ServiceEmulator api;
  ServiceEmulator upload;

  mutable std::mutex mu;                        // guards everything below
  std::map<std::string, std::string> accounts;  // app id -> space token
  std::map<std::pair<std::string, std::string>, File> files;
  std::map<std::string, Upload> uploads;
  std::map<std::string, Link> links;  // sign -> file
  std::vector<std::string> locate_servers;
  // Tells "never set" from "set to an empty list": the first answers the upload server's origin,
  // the second an empty "servers" array.
  bool locate_servers_set = false;
  std::string locate_app_id = options.locate_app_id;
  PartFault part_fault = PartFault::kNone;
  bool ignore_conditions = false;
  // One counter feeds both request ids and file ids, so the two never coincide within an instance.
  // A create on a fresh counter would take 1 as the fs_id and 2 as the request_id.
  int64_t sequence = 0;
  std::mt19937_64 random{std::random_device{}()};

  int64_t NextId() {  // under mu
    return ++sequence;
  }
  std::string RandomHex() {  // under mu
    char buf[17];
    // 64 random bits padded with zeros to 16 digits, plus the terminator, fill the 17 bytes
    // exactly. Link signs join two of these into 32 digits.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random()));
    return buf;
  }

  // The account named by the request's "appid" and "spacetoken"; false when unknown.
  bool Admitted(const std::map<std::string, std::string>& q) {
    auto a = q.find("appid");
    auto t = q.find("spacetoken");
    if (a == q.end() || t == q.end()) return false;
    // Held only for the lookup and released on return; a caller that already held mu would
    // deadlock here.
    std::lock_guard lk(mu);
    auto it = accounts.find(a->second);
    return it != accounts.end() && it->second == t->second;
  }

  // For callers that do not hold mu, since NextId needs it and it is locked here. Code running
  // under the lock builds its refusal with JsonReply instead.
  Reply Refused(int64_t code, const std::string& msg) {
    std::lock_guard lk(mu);
    return JsonReply(Json{{"errno", code}, {"error_msg", msg}, {"request_id", NextId()}});
  }

  // A form call of the file API (precreate, create): the account in the query, a form body
  // with exactly these keys. A refusal, or none with the query's and the form's values.
  std::optional<Reply> FormCall(const ServedRequest& r, const std::vector<std::string>& keys,
                                std::map<std::string, std::string>* q,
                                std::map<std::string, std::string>* f) {
    std::string why;
    // The checks run in a fixed order: query keys, account, content type, body keys. A request
    // with an unknown account and a bad body is therefore answered -6, not 2.
    if (!ExactKeys(FormDecode(r.raw_query), {"appid", "spacetoken"}, q, &why)) {
      return Refused(2, "invalid param: " + why);
    }
    if (!Admitted(*q)) return Refused(-6, "invalid app id or space token");
    // An exact comparison: a value with a suffix such as "; charset=utf-8" is refused.
    if (r.Header("Content-Type") != "application/x-www-form-urlencoded") {
      return Refused(2, "the body is not a form");
    }
    if (!ExactKeys(FormDecode(r.body), keys, f, &why)) return Refused(2, "invalid param: " + why);
    return std::nullopt;
  }

  Reply Locate(const ServedRequest& r) {
    std::map<std::string, std::string> q;
    std::string why;
    if (!ExactKeys(FormDecode(r.raw_query), {"app_id", "method", "upload_version"}, &q, &why)) {
      return JsonReply(Json{{"error_code", 2}, {"error_msg", "invalid param: " + why}});
    }
    std::lock_guard lk(mu);
    // Indexing with [] is fine under ExactKeys, which has made sure that each of these keys is
    // present.
    if (q["app_id"] != locate_app_id || q["method"] != "locateupload" ||
        q["upload_version"] != "2.0") {
      return JsonReply(Json{{"error_code", 2}, {"error_msg", "invalid param"}});
    }
    Json servers = Json::array();
    // The default is worked out per call, not in the constructor, because an ephemeral port is
    // known only once the upload server has started.
    std::vector<std::string> list =
        locate_servers_set ? locate_servers : std::vector<std::string>{upload.Origin()};
    for (const auto& s : list) servers.push_back(Json{{"server", s}});
    return JsonReply(
        Json{{"error_code", 0}, {"error_msg", ""}, {"request_id", NextId()}, {"servers", servers}});
  }

  Reply Precreate(const ServedRequest& r) {
    std::map<std::string, std::string> q, f;
    if (auto refused = FormCall(r, {"autoinit", "block_list", "isdir", "path", "size"}, &q, &f)) {
      return *refused;
    }
    int64_t size = 0;
    // With exceptions switched off, malformed JSON gives a discarded value, for which is_array()
    // is false, so it ends in the ordinary refusal below.
    Json blocks = Json::parse(f["block_list"], nullptr, false);
    if (f["autoinit"] != "1" || f["isdir"] != "0" || !ParseSize(f["size"], &size) ||
        f["path"].empty() || f["path"][0] != '/' || !blocks.is_array()) {
      return Refused(2, "invalid param");
    }
    // The entries need only be strings here. Their values are not kept, just their count; the
    // digests that matter are those in the block list sent to Create.
    for (const auto& b : blocks) {
      if (!b.is_string()) return Refused(2, "invalid block_list");
    }
    std::lock_guard lk(mu);
    // Each call opens a new upload, even for a path that has one open or a file already; the file
    // is replaced only when a Create succeeds.
    std::string id = "N1-" + RandomHex();
    uploads[id] = Upload{q["appid"], f["path"], size, static_cast<int64_t>(blocks.size()), {}};
    return JsonReply(Json{{"errno", 0},
                          {"request_id", NextId()},
                          {"uploadid", id},
                          {"return_type", 1},
                          {"block_list", Json::array()}});
  }

  // The one file part of a multipart form, or false with the reason.
  static bool FilePart(const ServedRequest& r, std::string* out, std::string* why) {
    const std::string type = r.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    // The second test refuses an empty boundary, where the header ends right after "boundary=".
    if (type.rfind(prefix, 0) != 0 || type.size() == prefix.size()) {
      *why = "not a multipart form: " + type;
      return false;
    }
    if (r.Header("Content-Length") != std::to_string(r.body.size())) {
      *why = "the form must come with its Content-Length";
      return false;
    }
    const std::string boundary = type.substr(prefix.size());
    // The framing is compared byte for byte, so the order of the part's headers, their case and
    // the quoting all count.
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"chunk\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::string& b = r.body;
    // The size test comes first so that head and tail cannot overlap and the length passed to
    // substr below cannot wrap around. A body of exactly head plus tail is accepted as an empty
    // part.
    if (b.size() < head.size() + tail.size() || b.compare(0, head.size(), head) != 0 ||
        b.compare(b.size() - tail.size(), tail.size(), tail) != 0) {
      *why = "the form is not one file part \"file\" named \"chunk\"";
      return false;
    }
    *out = b.substr(head.size(), b.size() - head.size() - tail.size());
    // A form with two parts can still begin with head and end with tail, so only a delimiter in
    // between gives it away. File bytes that contain the delimiter are refused as well, so the
    // client must pick a boundary that does not occur in them.
    if (out->find("\r\n--" + boundary) != std::string::npos) {
      *why = "the form holds more than one part";
      return false;
    }
    return true;
  }

  Reply PartUpload(const ServedRequest& r) {
    // Unlike Refused, this sets a real HTTP status, names the field "error_code" and takes no
    // request id, so it works with or without mu held.
    auto fail = [](int status, int64_t code, const std::string& msg) {
      return JsonReply(Json{{"error_code", code}, {"error_msg", msg}}, status);
    };
    std::map<std::string, std::string> q;
    std::string why;
    if (!ExactKeys(FormDecode(r.raw_query),
                   {"appid", "method", "partseq", "path", "product_type", "spacetoken", "type",
                    "uploadid"},
                   &q, &why)) {
      return fail(400, 2, "invalid param: " + why);
    }
    if (!Admitted(q)) return fail(403, -6, "invalid app id or space token");
    int64_t seq = 0;
    if (q["method"] != "upload" || q["product_type"] != "vorda" || q["type"] != "tmpfile" ||
        !ParseSize(q["partseq"], &seq)) {
      return fail(400, 2, "invalid param");
    }
    std::string bytes;
    if (!FilePart(r, &bytes, &why)) return fail(400, 31023, why);
    std::lock_guard lk(mu);
    auto it = uploads.find(q["uploadid"]);
    // An id is good only together with the app id and path of its precreate; a mismatch is
    // answered like an unknown id.
    if (it == uploads.end() || it->second.app_id != q["appid"] || it->second.path != q["path"]) {
      return fail(404, 31363, "no such upload");
    }
    // partseq counts from zero: an upload of 3 blocks takes 0, 1 and 2, and refuses 3.
    if (seq >= it->second.blocks && it->second.blocks > 0) {
      return fail(400, 31299, "partseq beyond the block count");
    }
    // The digest is taken before the move below empties bytes. Parts may come in any order, and
    // sending a partseq again replaces its bytes.
    std::string md5 = Md5Hex(bytes);
    it->second.parts[seq] = std::move(bytes);
    Json ok{{"md5", md5},
            {"request_id", NextId()},
            {"partseq", std::to_string(seq)},
            {"error_code", 0},
            {"error_msg", ""}};
    // The fault changes only the status, after the part has been stored. A client that retries
    // overwrites the same part, and one that treats the answer as success can still go on to
    // Create. Requests refused above keep their own answers.
    switch (part_fault) {
      case PartFault::k503:
        return JsonReply(ok, 503);
      case PartFault::k404WithGoodBody:
        return JsonReply(ok, 404);
      case PartFault::kNone:
        break;
    }
    return JsonReply(ok);
  }

  Reply Create(const ServedRequest& r) {
    std::map<std::string, std::string> q, f;
    if (auto refused =
            FormCall(r, {"block_list", "isdir", "path", "rtype", "size", "uploadid"}, &q, &f)) {
      return *refused;
    }
    int64_t size = 0;
    Json blocks = Json::parse(f["block_list"], nullptr, false);
    if (f["isdir"] != "0" || f["rtype"] != "2" || !ParseSize(f["size"], &size) ||
        !blocks.is_array()) {
      return Refused(2, "invalid param");
    }
    std::lock_guard lk(mu);
    auto it = uploads.find(f["uploadid"]);
    // The size must equal the one given at precreate, or the upload counts as not found.
    if (it == uploads.end() || it->second.app_id != q["appid"] || it->second.path != f["path"] ||
        it->second.size != size) {
      return JsonReply(
          Json{{"errno", 31363}, {"error_msg", "no such upload"}, {"request_id", NextId()}});
    }
    Upload& u = it->second;
    std::string content, digests;
    // Both the client's list and the stored parts must have the precreate's block count; the loop
    // then compares them one by one and stops at the first difference. Parts "ab" and "c" give the
    // content "abc" and 64 digits of joined digests.
    bool match = static_cast<int64_t>(blocks.size()) == u.blocks &&
                 static_cast<int64_t>(u.parts.size()) == u.blocks;
    for (int64_t k = 0; match && k < u.blocks; ++k) {
      auto p = u.parts.find(k);
      match = p != u.parts.end() && blocks[k].is_string() &&
              blocks[k].get<std::string>() == Md5Hex(p->second);
      if (match) {
        content += p->second;
        digests += Md5Hex(p->second);
      }
    }
    // This refusal and the next leave the upload open, so a client can send a missing part and
    // call Create again with the same id.
    if (!match) {
      return JsonReply(Json{{"errno", 31190},
                            {"error_msg", "block list does not match the uploaded parts"},
                            {"request_id", NextId()}});
    }
    // Matching digests do not prove the declared size: parts of 4 and 3 bytes under a size of 8
    // get this far and are refused here.
    if (static_cast<int64_t>(content.size()) != size) {
      return JsonReply(Json{{"errno", 31299},
                            {"error_msg", "the parts do not add up to the size"},
                            {"request_id", NextId()}});
    }
    File file;
    file.fs_id = NextId();
    file.mtime = file.ctime = Now();
    // With a single block both settings give the MD5 of the bytes. With more, block_list_md5
    // hashes the joined hex digests instead. Either way it must be done before content is moved
    // into the file.
    file.md5 = options.block_list_md5 && u.blocks > 1 ? Md5Hex(digests) : Md5Hex(content);
    file.content = std::move(content);
    // Built before the two steps below: the first moves file away, and the second destroys the
    // upload that u refers to.
    Json reply{{"errno", 0},          {"request_id", NextId()}, {"fs_id", file.fs_id},
               {"path", u.path},      {"size", size},           {"ctime", file.ctime},
               {"mtime", file.mtime}, {"md5", file.md5},        {"isdir", 0}};
    // Replaces a file already stored under this app id and path, which gets a new fs_id. Links
    // issued earlier lead to the new bytes.
    files[{u.app_id, u.path}] = std::move(file);
    // A second Create with the same id is answered "no such upload".
    uploads.erase(it);
    return JsonReply(reply);
  }

  Reply Metas(const ServedRequest& r) {
    std::map<std::string, std::string> q;
    std::string why;
    Pairs items = FormDecode(r.raw_query);
    // Five items select the form with links; any other count is held against the three-key list,
    // so a request with four keys is refused with that shorter list in its message.
    bool dlink = items.size() == 5;
    if (!ExactKeys(items,
                   dlink ? std::vector<std::string>{"appid", "dlink", "dlink_expire_min", "paths",
                                                    "spacetoken"}
                         : std::vector<std::string>{"appid", "paths", "spacetoken"},
                   &q, &why)) {
      return Refused(2, "invalid param: " + why);
    }
    if (!Admitted(q)) return Refused(-6, "invalid app id or space token");
    int64_t expire = 0;
    if (dlink && (q["dlink"] != "1" || !ParseSize(q["dlink_expire_min"], &expire) || expire < 1)) {
      return Refused(2, "invalid param");
    }
    Json paths = Json::parse(q["paths"], nullptr, false);
    if (!paths.is_array() || paths.empty()) return Refused(2, "invalid paths");
    std::lock_guard lk(mu);
    Json info = Json::array();
    for (const auto& p : paths) {
      // Refused would lock mu a second time here, so the reply is put together in place.
      if (!p.is_string()) return JsonReply(Json{{"errno", 2}, {"request_id", NextId()}});
      auto it = files.find({q["appid"], p.get<std::string>()});
      // Paths without a file are left out without an error: asking for three of which one exists
      // gives errno 0 and one entry. Only when none is found does the reply become -9.
      if (it == files.end()) continue;
      const File& f = it->second;
      Json entry{
          {"fsid", f.fs_id}, {"path", p},        {"size", static_cast<int64_t>(f.content.size())},
          {"isdir", 0},      {"mtime", f.mtime}, {"ctime", f.ctime},
          {"md5", f.md5}};
      if (dlink) {
        // Each call issues a new sign for each file, and earlier ones stay valid. Download looks
        // up the sign alone; the fsid in the link takes no part in it.
        std::string sign = RandomHex() + RandomHex();
        links[sign] = Link{q["appid"], p.get<std::string>()};
        entry["dlink"] =
            api.Origin() + kDownloadPath + "?fsid=" + std::to_string(f.fs_id) + "&sign=" + sign;
      }
      info.push_back(entry);
    }
    if (info.empty()) return JsonReply(Json{{"errno", -9}, {"request_id", NextId()}});
    return JsonReply(Json{{"errno", 0}, {"request_id", NextId()}, {"info", info}});
  }

  Reply Download(const ServedRequest& r) {
    auto sign = r.params.find("sign");
    std::lock_guard lk(mu);
    // A missing sign and an unknown one both end as links.end() and get the same 403.
    auto link = sign == r.params.end() ? links.end() : links.find(sign->second);
    if (link == links.end()) {
      return JsonReply(Json{{"error_code", 31045}, {"error_msg", "link is not valid"}}, 403);
    }
    auto it = files.find({link->second.app_id, link->second.path});
    if (it == files.end()) {
      return JsonReply(Json{{"error_code", 31066}, {"error_msg", "file does not exist"}}, 404);
    }
    const std::string& content = it->second.content;
    char date[64];
    std::time_t t = static_cast<std::time_t>(it->second.mtime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The HTTP date form, in UTC and whole seconds: an mtime of 0 gives "Thu, 01 Jan 1970 00:00:00
    // GMT". The same text goes to the condition check and into Last-Modified, so a client that
    // sends back what it received matches.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    std::string range = r.Header("Range");
    // The file's only validator is its modification time (the links carry no ETag).
    PreconditionResult pre = PreconditionResult::kProceed;
    if (!ignore_conditions) {
      pre = EvaluatePreconditions(
          {r.Header("If-Match"), r.Header("If-Unmodified-Since"), r.Header("If-Range")}, "", date,
          !range.empty());
    }
    if (pre == PreconditionResult::kFailed) {
      return JsonReply(Json{{"error_code", 31412}, {"error_msg", "precondition failed"}}, 412);
    }
    // Dropping the range lets the request fall through to the plain 200 with the whole content.
    if (pre == PreconditionResult::kWholeBody) range.clear();
    Reply ok = Reply::Ok(content);
    // One range "bytes=a-b" or "bytes=a-": 206 with Content-Range; past the end: 416.
    if (!range.empty()) {
      // last starts at the final byte, which is what the open form "bytes=a-" keeps. For an empty
      // file size is 0, so any range fails the test first >= size and is answered 416.
      int64_t size = static_cast<int64_t>(content.size()), first = 0, last = size - 1;
      size_t dash = range.find('-');
      // The prefix is tested first, and it holds no dash, so dash is at least 6 and dash - 6
      // cannot wrap. "bytes=-5" leaves no digits before the dash, and "bytes=0-1,3-4" leaves
      // "1,3-4" after it; ParseSize rejects both, so they get 416.
      bool ok_form = range.rfind("bytes=", 0) == 0 && dash != std::string::npos &&
                     ParseSize(range.substr(6, dash - 6), &first) &&
                     (dash + 1 == range.size() || ParseSize(range.substr(dash + 1), &last));
      if (!ok_form || first > last || first >= size) {
        Reply refused = JsonReply(Json{{"error_code", 31416}, {"error_msg", "bad range"}}, 416);
        refused.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        return refused;
      }
      // An end beyond the file is cut back: with 10 bytes, "bytes=4-99" serves 4 to 9, six bytes,
      // as "bytes 4-9/10".
      last = std::min(last, size - 1);
      ok = Reply::Ok(
          content.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)));
      ok.status = 206;
      ok.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                 std::to_string(last) + "/" +
                                                 std::to_string(size)});
    }
    ok.content_type = "application/octet-stream";
    ok.headers.push_back({"Last-Modified", date});
    // The digest recorded for the whole file in hex, also when the body is only a range.
    ok.headers.push_back({"Content-Md5", it->second.md5});
    return ok;
  }
};

VordaEmulator::VordaEmulator() : VordaEmulator(Options()) {}

VordaEmulator::VordaEmulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The routes capture this raw pointer. It stays valid because Impl lives on the heap and owns
  // both servers, and the destructor stops them before releasing it.
  Impl* impl = impl_.get();
  auto route = [impl](ServiceEmulator& s, const char* method, const char* path,
                      Reply (Impl::*serve)(const ServedRequest&)) {
    s.Route(
        method, std::string("^") + path + "$",
        [impl, serve](const ServedRequest& r) { return (impl->*serve)(r); }, true);
  };
  route(impl->api, "GET", kLocatePath, &Impl::Locate);
  route(impl->api, "POST", kPrecreatePath, &Impl::Precreate);
  route(impl->api, "POST", kCreatePath, &Impl::Create);
  route(impl->api, "GET", kMetasPath, &Impl::Metas);
  route(impl->api, "GET", kDownloadPath, &Impl::Download);
  // Part uploads on the upload host, and on the API's host too (a fallback domain may name it).
  route(impl->upload, "POST", kUploadPath, &Impl::PartUpload);
  // The same handler and the same uploads map, so the parts of one upload may arrive through
  // either server.
  route(impl->api, "POST", kUploadPath, &Impl::PartUpload);
}

// Stopping comes first because members are destroyed in reverse order: mu and the maps would go
// before the servers whose handlers use them.
VordaEmulator::~VordaEmulator() { Stop(); }

bool VordaEmulator::Start(int api_port, int upload_port) {
  // The upload server is not tried when the API server fails. When only the upload server fails,
  // the API server keeps running until Stop or destruction.
  return impl_->api.Start(api_port) && impl_->upload.Start(upload_port);
}

void VordaEmulator::Stop() {
  // Runs again from the destructor after an explicit call, so ServiceEmulator::Stop has to accept
  // being called twice.
  impl_->upload.Stop();
  impl_->api.Stop();
}

std::string VordaEmulator::ApiOrigin() const { return impl_->api.Origin(); }
std::string VordaEmulator::UploadOrigin() const { return impl_->upload.Origin(); }
std::string VordaEmulator::LocateURL() const { return ApiOrigin() + kLocatePath; }
std::string VordaEmulator::LocateAppID() const {
  // Locked and returned as a copy, because SetLocateAppID may change the string while requests are
  // served.
  std::lock_guard lk(impl_->mu);
  return impl_->locate_app_id;
}

void VordaEmulator::SetLocateAppID(std::string app_id) {
  std::lock_guard lk(impl_->mu);
  impl_->locate_app_id = std::move(app_id);
}
ServiceEmulator& VordaEmulator::Api() { return impl_->api; }
ServiceEmulator& VordaEmulator::Upload() { return impl_->upload; }

void VordaEmulator::AddAccount(const std::string& app_id, const std::string& space_token) {
  std::lock_guard lk(impl_->mu);
  // Adding a known app id again replaces its token, and requests with the earlier token are then
  // refused.
  impl_->accounts[app_id] = space_token;
}

void VordaEmulator::SeedFile(const std::string& app_id, const std::string& path,
                             const std::string& content, int64_t mtime) {
  std::lock_guard lk(impl_->mu);
  File f;
  f.fs_id = impl_->NextId();
  // Only negative values mean the clock; 0 is kept as a real time.
  f.mtime = f.ctime = mtime < 0 ? impl_->Now() : mtime;
  // The MD5 of the bytes whatever block_list_md5 says, since a seeded file has no blocks.
  f.md5 = Md5Hex(content);
  f.content = content;
  impl_->files[{app_id, path}] = std::move(f);
}

std::optional<VordaEmulator::File> VordaEmulator::FileAt(const std::string& app_id,
                                                         const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->files.find({app_id, path});
  if (it == impl_->files.end()) return std::nullopt;
  // Returns a copy, so a later create or seed does not change what the caller holds.
  return it->second;
}

void VordaEmulator::SetLocateServers(std::vector<std::string> servers) {
  std::lock_guard lk(impl_->mu);
  impl_->locate_servers = std::move(servers);
  // There is no way back to the default: from here on the list is answered as given, even when
  // empty.
  impl_->locate_servers_set = true;
}

void VordaEmulator::SetIgnoreConditions(bool ignore) {
  std::lock_guard lk(impl_->mu);
  impl_->ignore_conditions = ignore;
}

std::string VordaEmulator::DownloadLink(const std::string& app_id, const std::string& path) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->files.find({app_id, path});
  if (it == impl_->files.end()) return {};
  // Every call registers another sign, which LinkSigns then reports too. The link carries the API
  // server's origin, so it should be taken after Start.
  std::string sign = impl_->RandomHex() + impl_->RandomHex();
  impl_->links[sign] = Impl::Link{app_id, path};
  return impl_->api.Origin() + kDownloadPath + "?fsid=" + std::to_string(it->second.fs_id) +
         "&sign=" + sign;
}

void VordaEmulator::SetPartFault(PartFault fault) {
  std::lock_guard lk(impl_->mu);
  // Stays in force for both servers until it is set to kNone again.
  impl_->part_fault = fault;
}

std::vector<std::string> VordaEmulator::LinkSigns() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  // The map's order, so sorted by sign and not by time of issue.
  for (const auto& [sign, link] : impl_->links) out.push_back(sign);
  return out;
}

size_t VordaEmulator::OpenUploads() const {
  std::lock_guard lk(impl_->mu);
  // Includes uploads whose Create was refused, since those remain open.
  return impl_->uploads.size();
}

std::vector<int64_t> VordaEmulator::PartSeqs(const std::string& upload_id) const {
  std::lock_guard lk(impl_->mu);
  std::vector<int64_t> out;
  // An unknown id and one already turned into a file both give an empty list.
  auto it = impl_->uploads.find(upload_id);
  if (it != impl_->uploads.end()) {
    for (const auto& [k, v] : it->second.parts) out.push_back(k);
  }
  return out;
}

}  // namespace tarnwell::emulators
