/*
 * Runs two HTTP servers that play a migration control service for an agent: one answers six calls
 * on a single path, the other hands out slice files and a few test commands. Both servers and the
 * public setters work on one Impl, whose mutex guards the tasks, tokens and recorded calls. Serve
 * checks a request, passes it to one handler that builds a JSON document with its own statusCode,
 * records the call, and may hold the finished reply until a test releases it. An initialization
 * call yields the agentToken that listTask, update and quit need. The public key must be set
 * before a task with non-empty keys is added, because they are encrypted at that moment.
 */
#include "emulators/control_emulator.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "emulators/jex_auth_check.h"

namespace tarnwell::emulators {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json;charset=utf-8";

// These deleters let unique_ptr free the OpenSSL handles on the early failure returns as well as
// on success.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The BIO keeps ownership of the bytes that data points to, so they are copied out; the result
// outlives the BIO. An empty BIO gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Two digits come out for each byte: RandomHex(8) makes a 16-digit slice key, and RandomHex(16)
// makes the 32 digits after "agt-" in a token.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return HexLower(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// A last line without a newline still counts: "a\nb" gives 2, "a\n" gives 1 and an empty text
// gives 0.
int64_t CountLines(const std::string& text) {
  int64_t n = 0;
  for (char c : text) n += c == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// The reply document of every call: message and statusCode first.
Json Status(int code, const std::string& message) {
  // The ordered JSON type keeps keys in insertion order, so whatever a handler adds later lands
  // behind these two.
  Json doc = Json::object();
  doc["message"] = message;
  doc["statusCode"] = code;
  return doc;
}

// A handler's refusal also goes out through Reply::Ok, with the outcome in statusCode. Only the
// request checks in Serve and ServeFile use Reply::Error.
Reply JsonReply(const Json& doc) {
  Reply r = Reply::Ok(doc.dump());
  r.content_type = kJsonType;
  return r;
}

// The calls, each with the one method the server takes it on and whether it has a body.
struct CallSpec {
  const char* name;
  const char* method;
  bool body;
};
// Serve finds the call by looking for these names among the query parameters, then picks the
// handler by comparing strings. A name without its own branch there ends in GetUploadSts, so a new
// row needs a new branch too.
constexpr CallSpec kCalls[] = {
    {"initialization", "POST", true}, {"listTask", "GET", false}, {"update", "PUT", true},
    {"fsNotify", "POST", true},       {"quit", "PUT", true},      {"getUploadSTS", "POST", true},
};

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  // On this return *out keeps its old value.
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

// The one private key is written in two encodings, PKCS#8 and traditional. *out is filled only
// after all three PEM texts are made, so a failure leaves it untouched.
bool MakeRsaKeyPair(RsaKeyPair* out, int bits) {
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return false;
  std::unique_ptr<BIO, BioFree> priv(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> trad(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> pub(BIO_new(BIO_s_mem()));
  if (!priv || !trad || !pub) return false;
  // The null cipher and passphrase arguments make both private key texts unencrypted PEM.
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PrivateKey_traditional(trad.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    return false;
  }
  out->private_pkcs8_pem = BioText(priv.get());
  out->private_traditional_pem = BioText(trad.get());
  out->public_pem = BioText(pub.get());
  return true;
}

// The padding contains random bytes, so the same input gives a different cipher text each time and
// tests cannot compare cipher texts. It also takes at least 11 bytes of the block: a 2048-bit key
// has 256-byte blocks and takes at most 245 bytes of input; longer input returns false.
bool RsaEncrypt(std::string_view public_pem, std::string_view plain, std::string* cipher) {
  // The BIO reads the caller's memory in place. The length is passed because a string_view need
  // not end in a null byte.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    // OpenSSL keeps its errors in a queue per thread. Emptying it here stops a later OpenSSL call
    // on this thread from reporting this failure as its own.
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  // The encrypt call with a null output writes nothing and only puts the largest possible output
  // size in n, which sizes the buffer below.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, plain.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  cipher->assign(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher->data()), &n, in,
                       plain.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  // The second call has set n to the length really written, which may be less than the first
  // estimate.
  cipher->resize(n);
  return true;
}

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a closing
// null byte, hence the + 1. For 256 bytes that is 4 * 86 + 1 = 345 bytes of buffer, and the resize
// cuts it to the 344 characters of text.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

struct ControlEmulator::Impl {
  // The key is drawn at random when the slice is made. Adding a task again or taking over a new
  // listing therefore makes new keys, and links sent earlier for those slices stop matching.
  struct Slice {
    SliceFile file;
    std::string key;  // the link's key, checked by the file server
  };
  // The stored item holds no slice link; Item works the link fields out from slices and current
  // for each reply. When current equals slices.size(), no slice is left to dispatch.
  struct Task {
    MigrationTaskScenario scenario;
    Json item;  // the reply item's keys as they stand (keys encrypted already)
    std::vector<Slice> slices;
    size_t current = 0;  // index of the slice being dispatched
    bool sent_failed = false;
    Json failed = Json::array();  // every reported object item with result -1, in order
  };
  // The id list is a snapshot taken at sign-in. A task added later shows up in listTask only after
  // another initialization, while a removed one is skipped.
  struct Token {
    std::string account;
    std::vector<std::string> task_ids;  // the tasks of this sign-in
    bool expired = false;
  };

  // The file server runs without signature checks, since a slice link is fetched as it stands and
  // carries its own key. plain is static because it is called while the object is still being
  // built.
  explicit Impl(ServiceEmulator::Options options) : server(std::move(options)), files(plain()) {}
  static ServiceEmulator::Options plain() {
    ServiceEmulator::Options o;
    o.verify_auth = false;
    return o;
  }

  ServiceEmulator server;
  ServiceEmulator files;

  // It is mutable so that const queries such as Progress and Calls can lock it.
  mutable std::mutex mu;  // guards everything below
  std::string path = "/v1/agent";
  std::string public_pem;
  std::map<std::string, Task> tasks;
  std::vector<std::string> order;  // task ids in the order they were added
  // Entries are flagged expired but not erased, so a spent token and an unknown one take different
  // paths in LiveToken to the same answer.
  std::map<std::string, Token> tokens;
  UploadStsScenario sts;
  bool has_sts = false;
  ListingFetcher fetcher;
  std::vector<ControlCall> calls;
  std::string call_log;
  // The transparent comparator lets LastReply search with a string_view without making a string
  // first.
  std::map<std::string, std::string, std::less<>> last_replies;
  // npos means that recorded bodies are not cut.
  size_t body_limit = std::string::npos;
  // Calls whose replies are made when they arrive and sent only once released, and how many
  // such replies wait now.
  std::set<std::string, std::less<>> holding;
  std::map<std::string, size_t, std::less<>> held;
  std::condition_variable hold_cv;
  bool stopping = false;

  // ---- set-up helpers (mu held)

  bool Encrypt(const std::string& plain, std::string* b64, std::string* why) {
    std::string cipher;
    // A missing key gets its own message, so a failed set-up shows whether SetPublicKey was
    // skipped or the key could not be used.
    if (public_pem.empty()) {
      if (why) *why = "no public key set to encrypt the task's keys";
      return false;
    }
    if (!RsaEncrypt(public_pem, plain, &cipher)) {
      if (why) *why = "RSA encryption under the public key failed";
      return false;
    }
    *b64 = Base64(cipher);
    return true;
  }

  // The task is built completely before tasks and order change, so a failure leaves the state as
  // it was. Adding an id again replaces the task, including its progress and reported failures,
  // but keeps its place in the order.
  bool AddTaskLocked(const MigrationTaskScenario& scn, std::string* why) {
    // With exceptions turned off, the parser hands back a discarded value for bad text instead of
    // throwing.
    Json extra = Json::parse(scn.item_json, nullptr, false);
    if (extra.is_discarded() || !extra.is_object()) {
      if (why) *why = "task " + scn.task_id + ": item_json is not a JSON object";
      return false;
    }
    Task t;
    t.scenario = scn;
    int64_t lines = 0;
    for (size_t i = 0; i < scn.slices.size(); ++i) {
      Slice s{scn.slices[i], RandomHex(8)};
      // The second slice of task "t1" is called "t1_slice_1" when the scenario gives no name.
      // ServeFile finds slices by this name.
      if (s.file.name.empty()) s.file.name = scn.task_id + "_slice_" + std::to_string(i);
      // The lines of every slice add up to the task's totalCount: slices of 3 and 2 lines give 5.
      lines += CountLines(s.file.content);
      t.slices.push_back(std::move(s));
    }
    Json& it = t.item;
    it = Json::object();
    it["name"] = scn.task_id;
    it["taskId"] = scn.task_id;
    it["runningStatus"] = 2;
    it["migrationDone"] = 0;
    it["strategy"] = 0;
    const std::pair<const char*, const std::string*> keys[] = {{"SrcAkEncrypt", &scn.src_ak},
                                                               {"SrcSkEncrypt", &scn.src_sk},
                                                               {"DstAkEncrypt", &scn.dst_ak},
                                                               {"DstSkEncrypt", &scn.dst_sk}};
    // An empty plain key is stored as an empty string without encryption, so a task with no keys
    // can be added before a public key is set.
    for (const auto& [key, plain] : keys) {
      std::string b64;
      if (!plain->empty() && !Encrypt(*plain, &b64, why)) return false;
      it[key] = b64;
    }
    it["srcProvider"] = "S3";
    it["dstDataProvider"] = "RUK";
    it["totalCount"] = lines;
    it["totalBytes"] = 0;
    it["finishedCount"] = 0;
    it["failedCount"] = 0;
    it["offset"] = 0;
    it["dispatchDone"] = false;
    it["dailyStartTime"] = 0;
    it["dailyEndTime"] = 1440;
    it["fileSystemListDone"] = 0;
    // The scenario's own fields come last so that they can replace any default above, including
    // the encrypted keys and the counters.
    for (auto& [k, v] : extra.items()) it[k] = v;
    if (tasks.count(scn.task_id) == 0) order.push_back(scn.task_id);
    tasks[scn.task_id] = std::move(t);
    return true;
  }

  // The link is built for each reply rather than stored, so it carries the file server's endpoint
  // at that moment.
  std::string SliceUrl(const Slice& s) const {
    return "http://" + files.Endpoint() + "/" + PercentEncode(s.file.name, true) + "?key=" + s.key;
  }

  // The reply item of a task as it stands.
  Json Item(const Task& t) const {
    // This works on a copy, so the link fields stay out of the stored item. With three slices and
    // current 1 the reply holds the second slice's link and index 1; with current 3 it holds empty
    // strings and index 3.
    Json it = t.item;
    if (t.current < t.slices.size()) {
      const Slice& s = t.slices[t.current];
      it["listFileSliceUrl"] = SliceUrl(s);
      // With names switched off the link is still sent, so an agent has to cope with a link that
      // has no name beside it.
      it["listFileSliceName"] = t.scenario.send_slice_names ? s.file.name : "";
      it["listFileSliceIndex"] = static_cast<int64_t>(t.current);
    } else {
      it["listFileSliceUrl"] = "";
      it["listFileSliceName"] = "";
      it["listFileSliceIndex"] = static_cast<int64_t>(t.current);
    }
    return it;
  }

  // A task without an account is open to every account.
  bool Visible(const Task& t, const std::string& account) const {
    return t.scenario.account.empty() || t.scenario.account == account;
  }

  // The live token of an account, or null.
  const Token* LiveToken(const std::string& token, const std::string& account) const {
    auto it = tokens.find(token);
    // An unknown token, an expired one and one issued to another account are not told apart, so
    // the caller gets statusCode 4 for each. The pointer returned below is good only while mu is
    // held.
    if (it == tokens.end() || it->second.expired || it->second.account != account) return nullptr;
    return &it->second;
  }

  // ---- the calls (mu held)

  Json Initialization(const Json& body, const std::string& account) {
    // A missing, null or empty taskIdList leaves this empty, which means every task the account
    // can see.
    std::vector<std::string> wanted;
    if (const auto it = body.find("taskIdList"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return Status(2, "taskIdList must be a list");
      for (const auto& v : *it) {
        if (!v.is_string()) return Status(2, "taskIdList must hold task ids");
        wanted.push_back(v.get<std::string>());
      }
    }
    Token tok{account, {}, false};
    Json result = Json::array();
    // Walking order instead of the requested list gives replies a fixed order, names a task once
    // even if it was requested twice, and passes over unknown ids without an error.
    for (const std::string& id : order) {
      const Task& t = tasks.at(id);
      if (!Visible(t, account)) continue;
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) continue;
      tok.task_ids.push_back(id);
      result.push_back(Item(t));
    }
    std::string token = "agt-" + RandomHex(16);
    // A token is issued even when no task matches. The agent then gets statusCode 3 together with
    // a token whose task list is empty.
    tokens[token] = tok;
    Json doc =
        tok.task_ids.empty() ? Status(3, "there has no task for this agent") : Status(1, "success");
    doc["result"] = result;
    doc["totalCount"] = static_cast<int64_t>(result.size());
    doc["agentToken"] = token;
    return doc;
  }

  Json ListTask(const std::string& token, const std::string& account) {
    const Token* tok = LiveToken(token, account);
    if (!tok) return Status(4, "agent token expired");
    Json result = Json::array();
    for (const std::string& id : tok->task_ids) {
      auto it = tasks.find(id);
      // A task removed since sign-in is left out. If none remain, the call reports statusCode 3
      // although the token is still live.
      if (it != tasks.end()) result.push_back(Item(it->second));
    }
    Json doc = result.empty() ? Status(3, "task not exists") : Status(1, "success");
    doc["result"] = result;
    doc["totalCount"] = static_cast<int64_t>(result.size());
    return doc;
  }

  // Applies one progress item to its task and gives the reply item.
  Json ApplyUpdate(Task& t, const Json& item) {
    static const char* kCounters[] = {"finishedCount",
                                      "failedCount",
                                      "totalBytes",
                                      "totalFinishedBytes",
                                      "realFinishedBytes",
                                      "totalValidationFinishedCount",
                                      "totalValidationFinishedBytes",
                                      "totalValidationFailedCount",
                                      "offset"};
    // A reported number replaces the stored one and is not added to it: finishedCount 5 followed
    // by 8 leaves 8. A value that is missing or not an integer leaves the old one in place.
    for (const char* k : kCounters) {
      if (auto v = item.find(k); v != item.end() && v->is_number_integer()) t.item[k] = *v;
    }
    if (auto f = item.find("failedTasks"); f != item.end() && f->is_array()) {
      for (const auto& o : *f) {
        // Failed objects pile up over all updates of the task, so an object reported twice is
        // listed twice.
        if (o.is_object() && o.value("result", 0) == -1) t.failed.push_back(o);
      }
    }
    // Only a JSON true counts. A missing key, null, 1 or "true" reads as false.
    auto flag = [&](const char* k) {
      auto v = item.find(k);
      return v != item.end() && v->is_boolean() && v->get<bool>();
    };
    bool dispatchDone = flag("dispatchDone");
    Json res = Json::object();
    res["name"] = t.item.value("name", "");
    res["taskId"] = t.item.value("taskId", "");
    res["nextSliceFileName"] = "";
    res["nextSliceFileUrl"] = "";
    res["nextUrlValid"] = false;
    // Moving on comes before the link is chosen, so one update can close a slice and fetch the
    // next. With two slices and current 0, sending both flags moves current to 1 and returns the
    // second slice's link; sending them again moves it to 2, ends the dispatch and returns no
    // link.
    if (flag("sliceDispatchDone") && t.current < t.slices.size()) {
      ++t.current;
      // The counters were merged above, so this overrides an offset sent in the same item; that
      // offset belonged to the slice just closed.
      t.item["offset"] = 0;
      if (t.current >= t.slices.size()) dispatchDone = true;  // the last slice is through
    }
    // Without sliceDispatchDone this gives the current slice's link once more, with the same key.
    if (flag("needUpdateListUrl") && t.current < t.slices.size()) {
      const Slice& s = t.slices[t.current];
      res["nextSliceFileName"] = s.file.name;
      res["nextSliceFileUrl"] = SliceUrl(s);
      res["nextUrlValid"] = true;
    }
    if (dispatchDone) {
      t.item["dispatchDone"] = true;
      // failedCount already includes this update's value, so the update that ends the dispatch
      // also decides between the two final states.
      int64_t failed = t.item.value("failedCount", int64_t{0});
      t.item["runningStatus"] = failed > 0 ? 6 : 4;  // (partially failed) finished
    }
    // This is read from the stored item, so once the dispatch has ended later updates keep getting
    // true.
    res["dispatchDone"] = t.item.value("dispatchDone", false);
    res["statusCode"] = 1;
    return res;
  }

  Json Update(const Json& body, const std::string& account, std::string* token_out) {
    std::string token = body.value("agentToken", "");
    *token_out = token;
    // The token was handed out through token_out first, so a refused update is also recorded with
    // the token it used.
    const Token* tok = LiveToken(token, account);
    if (!tok) return Status(4, "agent token expired");
    auto items = body.find("taskUpdateInfo");
    if (items == body.end() || !items->is_array()) return Status(2, "taskUpdateInfo missing");
    Json result = Json::array();
    for (const auto& item : *items) {
      // Items are applied one by one, so those before a non-object entry have already taken effect
      // when this returns.
      if (!item.is_object()) return Status(2, "taskUpdateInfo must hold objects");
      auto it = tasks.find(item.value("taskId", ""));
      // Unknown tasks and those of other accounts are passed over, so the result can be shorter
      // than the list sent. Match its entries by taskId, not by position.
      if (it == tasks.end() || !Visible(it->second, account)) continue;
      result.push_back(ApplyUpdate(it->second, item));
    }
    Json doc = Status(1, "success");
    doc["result"] = result;
    doc["totalCount"] = static_cast<int64_t>(result.size());
    return doc;
  }

  // Turns listing objects that the agent has uploaded into the task's slices. The fetcher reads
  // each object from the upload bucket, and the texts become slices that ServeFile can serve.
  // While fsListDone is not 1, only totalCount changes and fetchStatus stays empty.
  Json FsNotify(const Json& body, const std::string& account) {
    std::string id = body.value("taskId", "");
    auto it = tasks.find(id);
    if (it == tasks.end() || !Visible(it->second, account)) return Status(3, "task not exists");
    Task& t = it->second;
    int64_t slices = body.value("sliceIndexNum", int64_t{0});
    bool done = body.value("fsListDone", int64_t{0}) == 1;
    t.item["totalCount"] = body.value("totalCount", int64_t{0});
    Json status = Json::array();
    bool all = done;
    std::string prefix = "FILESYSTEM_" + id + "_FS_" + body.value("dstBucket", "");
    std::vector<Slice> fetched;
    for (int64_t i = 0; done && i < slices; ++i) {
      std::string base = prefix + "_" + std::to_string(i);
      // For task "t1" and dstBucket "b", the first object is
      // "objectlist/FILESYSTEM_t1_FS_b/FILESYSTEM_t1_FS_b_0".
      std::string object = "objectlist/" + prefix + "/" + base;
      std::string content;
      // The fetcher runs with mu held. It must not call a ControlEmulator method that locks mu, as
      // the mutex is not recursive, and other calls wait until it returns.
      bool ok = fetcher && fetcher(sts.bucket_name, object, &content);
      all = all && ok;
      Slice s{SliceFile{base, content}, RandomHex(8)};
      Json st = Json::object();
      st["fileName"] = base;
      st["fileUrl"] = ok ? SliceUrl(s) : "";
      st["fetchDone"] = ok;
      status.push_back(st);
      if (ok) fetched.push_back(std::move(s));
    }
    // The slices are swapped only when every object was read. If one of three is missing, the task
    // keeps its old slices and position, and the agent can notify again.
    if (all) {
      t.slices = std::move(fetched);
      t.current = 0;
      t.item["fileSystemListDone"] = 1;
    }
    Json doc = Status(1, "success");
    doc["allFetchDone"] = all;
    doc["fetchStatus"] = status;
    return doc;
  }

  Json Quit(const Json& body, const std::string& account, std::string* token_out) {
    std::string token = body.value("agentToken", "");
    *token_out = token;
    if (!LiveToken(token, account)) return Status(4, "agent token expired");
    // LiveToken has just found this token, so the index does not create an entry. A second quit
    // with the same token gets statusCode 4.
    tokens[token].expired = true;  // signed off: the token is done
    return Status(1, "success");
  }

  // This call takes no agent token; it asks only that the account can see the task. The expiration
  // time is checked for being positive, while the credentials come unchanged from SetUploadSts.
  Json GetUploadSts(const Json& body, const std::string& account) {
    auto it = tasks.find(body.value("taskId", ""));
    if (it == tasks.end() || !Visible(it->second, account)) return Status(3, "task not exists");
    auto exp = body.find("expirationTime");
    if (exp == body.end() || !exp->is_number_integer() || exp->get<int64_t>() <= 0) {
      return Status(2, "expirationTime must be a positive number of seconds");
    }
    if (!has_sts) return Status(2, "no upload credentials for this account");
    std::string ak, sk, why;
    // The encryption happens on each call under the public key set at that time, unlike a task's
    // keys, which are encrypted once when it is added.
    if (!Encrypt(sts.access_key, &ak, &why) || !Encrypt(sts.secret_key, &sk, &why)) {
      return Status(2, why);
    }
    Json doc = Status(1, "success");
    doc["encryptedAk"] = ak;
    doc["encryptedSk"] = sk;
    doc["sessionToken"] = sts.session_token;
    doc["bucketName"] = sts.bucket_name;
    doc["endpoint"] = sts.endpoint;
    return doc;
  }

  void Record(ControlCall call) {
    if (!call_log.empty()) {
      Json line = Json::object();
      line["call"] = call.call;
      line["method"] = call.method;
      line["accessKey"] = call.access_key;
      Json body = Json::parse(call.body, nullptr, false);
      // A body that does not parse, such as the empty one of listTask or one cut by the body
      // limit, is logged as plain text.
      line["body"] = body.is_discarded() ? Json(call.body) : body;
      line["statusCode"] = call.status_code;
      // The file is opened for appending and closed again for each line, so a reader sees every
      // call as soon as it is recorded.
      std::ofstream(call_log, std::ios::app) << line.dump() << "\n";
    }
    // The move empties call, so it has to follow the log line.
    calls.push_back(std::move(call));
  }

  // ---- the route

  Reply Serve(const ServedRequest& req) {
    // A unique_lock is needed because the wait near the end has to give up the mutex.
    std::unique_lock<std::mutex> lock(mu);
    if (req.path != path) return Reply::Error(404, "NoSuchAction", "unknown path " + req.path);
    const CallSpec* named = nullptr;
    for (const CallSpec& c : kCalls) {
      if (req.params.count(c.name) == 0) continue;
      if (named) return Reply::Error(400, "InvalidParameter", "more than one call in the query");
      named = &c;
    }
    if (!named) return Reply::Error(400, "InvalidParameter", "no call named in the query");
    // The call name must stand alone in the query: "?quit" passes, "?quit=1" is refused.
    if (req.params.find(named->name)->second != "") {
      return Reply::Error(400, "InvalidParameter", std::string("the call key carries a value"));
    }
    if (req.method != named->method) {
      return Reply::Error(405, "MethodNotAllowed",
                          std::string(named->name) + " takes " + named->method);
    }
    Json body = Json::object();
    if (named->body) {
      // Only the start is compared, so a charset after the type is accepted.
      if (req.Header("Content-Type").rfind("application/json", 0) != 0) {
        return Reply::Error(400, "InvalidHeader", "Content-Type must be application/json");
      }
      body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        return Reply::Error(400, "MalformedJSON", "the body is not a JSON object");
      }
    } else if (!req.body.empty()) {
      return Reply::Error(400, "InvalidRequest", std::string(named->name) + " takes no body");
    }

    // Requests refused before this point return without reaching Record, so Calls does not show
    // them. The same goes for a listTask without agentToken below.
    ControlCall call{named->name, req.method, req.access_key, "", req.body, 0};
    std::string name = named->name;
    Json doc;
    if (name == "initialization") {
      doc = Initialization(body, req.access_key);
    } else if (name == "listTask") {
      auto tok = req.params.find("agentToken");
      if (tok == req.params.end()) {
        return Reply::Error(400, "InvalidParameter", "listTask needs agentToken");
      }
      call.agent_token = tok->second;
      doc = ListTask(tok->second, req.access_key);
    } else if (name == "update") {
      doc = Update(body, req.access_key, &call.agent_token);
    } else if (name == "fsNotify") {
      doc = FsNotify(body, req.access_key);
    } else if (name == "quit") {
      doc = Quit(body, req.access_key, &call.agent_token);
    } else {
      doc = GetUploadSts(body, req.access_key);
    }
    call.status_code = doc.value("statusCode", 0);
    // The handler has already used the full body; the limit shortens only what is kept.
    if (call.body.size() > body_limit) call.body.resize(body_limit);
    Record(std::move(call));
    Reply reply = JsonReply(doc);
    // This is stored before any hold, so a test can read the reply with LastReply while the agent
    // still waits for it.
    last_replies[name] = reply.body;
    if (holding.count(name) > 0) {
      // The reply as the server made it now, sent after whatever the test lets happen meanwhile.
      ++held[name];
      // WaitHeldReplies sleeps on the same condition variable and needs to see the new count.
      hold_cv.notify_all();
      // The wait gives up mu, so other calls and setters can change the tasks while this reply
      // stays as it was made. stopping is part of the condition so that Stop can free handlers
      // that no test released.
      hold_cv.wait(lock, [&] { return stopping || holding.count(name) == 0; });
      --held[name];
    }
    return reply;
  }

  Reply ServeFile(const ServedRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    // Drops the leading slash: "/t1_slice_0" looks for "t1_slice_0".
    std::string name = req.path.substr(1);
    for (const auto& [id, t] : tasks) {
      for (const Slice& s : t.slices) {
        // The first slice with this name decides, even if its key does not match. Names therefore
        // have to be unique across tasks for each link to work.
        if (s.file.name != name) continue;
        auto key = req.params.find("key");
        if (key == req.params.end() || key->second != s.key) {
          return Reply::Error(403, "AccessDenied", "the link's key does not match");
        }
        Reply r = Reply::Ok(s.file.content);
        r.content_type = "text/plain";
        if (s.file.content.empty()) r.headers.emplace_back("Content-Length", "0");
        return r;
      }
    }
    return Reply::Error(404, "NoSuchKey", "no slice " + name);
  }

  Json ProgressJson() const {
    Json list = Json::array();
    for (const std::string& id : order) {
      const Task& t = tasks.at(id);
      Json p = Json::object();
      p["taskId"] = id;
      for (const char* k : {"runningStatus", "totalCount", "finishedCount", "failedCount",
                            "totalBytes", "totalFinishedBytes", "realFinishedBytes", "offset",
                            "dispatchDone"}) {
        // Some counters, such as totalFinishedBytes, have no default and are left out until an
        // update or item_json supplies them.
        if (auto v = t.item.find(k); v != t.item.end()) p[k] = *v;
      }
      // When slice equals slices, every slice has been dispatched.
      p["slice"] = static_cast<int64_t>(t.current);
      p["slices"] = static_cast<int64_t>(t.slices.size());
      p["failed"] = t.failed;
      list.push_back(std::move(p));
    }
    return list;
  }

  Json CallsJson() const {
    Json list = Json::array();
    for (const ControlCall& c : calls) {
      Json line = Json::object();
      line["call"] = c.call;
      line["method"] = c.method;
      line["accessKey"] = c.access_key;
      // The body stays the recorded string here, whereas the call log embeds it as JSON where it
      // parses.
      line["body"] = c.body;
      line["statusCode"] = c.status_code;
      list.push_back(line);
    }
    return list;
  }
};

ControlEmulator::ControlEmulator() : ControlEmulator(ServiceEmulator::Options()) {}

ControlEmulator::ControlEmulator(ServiceEmulator::Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // The handlers keep this raw pointer. It stays good because Impl lives on the heap and the
  // destructor stops both servers before releasing it.
  Impl* impl = impl_.get();
  // Anything off the call path is unknown; the call path itself is matched in Serve, so that
  // SetPath may move it while the server runs.
  impl->server.Route(
      "*", ".*", [impl](const ServedRequest& req) { return impl->Serve(req); }, true);
  impl->files.Route("GET", "/[^/]+",
                    [impl](const ServedRequest& req) { return impl->ServeFile(req); });
  // Commands for a test that runs the emulator as a separate program.
  impl->files.Route("POST", "/_emulator/expire-tokens", [impl](const ServedRequest&) {
    std::lock_guard<std::mutex> lock(impl->mu);
    for (auto& [token, t] : impl->tokens) t.expired = true;
    return JsonReply(Status(1, "expired"));
  });
  impl->files.Route("GET", "/_emulator/calls", [impl](const ServedRequest&) {
    std::lock_guard<std::mutex> lock(impl->mu);
    return JsonReply(impl->CallsJson());
  });
  impl->files.Route("GET", "/_emulator/progress", [impl](const ServedRequest&) {
    std::lock_guard<std::mutex> lock(impl->mu);
    return JsonReply(impl->ProgressJson());
  });
}

ControlEmulator::~ControlEmulator() { Stop(); }

// The port applies to the call server only; the file server is started without one, so a test has
// to ask FilesEndpoint for its address.
bool ControlEmulator::Start(int port) { return impl_->server.Start(port) && impl_->files.Start(); }

// The flag is set and announced before the servers stop, so that held handlers can leave their
// wait. mu is released first because those handlers need it again to finish. The flag stays set,
// so replies are no longer held afterwards.
void ControlEmulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->hold_cv.notify_all();
  impl_->server.Stop();
  impl_->files.Stop();
}

std::string ControlEmulator::Endpoint() const { return impl_->server.Endpoint(); }
std::string ControlEmulator::FilesEndpoint() const { return impl_->files.Endpoint(); }
ServiceEmulator& ControlEmulator::Server() { return impl_->server; }
ServiceEmulator& ControlEmulator::Files() { return impl_->files; }

void ControlEmulator::SetPath(std::string path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->path = std::move(path);
}

// The access key doubles as the account name that task visibility and tokens are checked against.
void ControlEmulator::AddAccount(std::string access_key, std::string secret_key) {
  impl_->server.AddCredential(std::move(access_key), std::move(secret_key));
}

// Tasks added earlier keep the cipher texts made under the old key.
void ControlEmulator::SetPublicKey(std::string public_pem) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->public_pem = std::move(public_pem);
}

bool ControlEmulator::AddTask(const MigrationTaskScenario& task, std::string* why) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->AddTaskLocked(task, why);
}

bool ControlEmulator::RemoveTask(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->tasks.erase(task_id) == 0) return false;
  auto& order = impl_->order;
  // order and tasks must hold the same ids, because Initialization and ProgressJson use tasks.at,
  // which throws for an id that is missing.
  order.erase(std::remove(order.begin(), order.end(), task_id), order.end());
  return true;
}

bool ControlEmulator::SetTaskField(const std::string& task_id, const std::string& key,
                                   const std::string& json_value) {
  // The value has to be JSON, so a string needs its own quotes: "\"abc\"" is accepted, while a
  // bare abc returns false. The slice link fields cannot be set this way, since Item overwrites
  // them.
  Json v = Json::parse(json_value, nullptr, false);
  if (v.is_discarded()) return false;
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->tasks.find(task_id);
  if (it == impl_->tasks.end()) return false;
  it->second.item[key] = v;
  return true;
}

std::string ControlEmulator::TaskState(const std::string& task_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->tasks.find(task_id);
  // An unknown task gives an empty string, while a known one gives the item as an agent would
  // receive it.
  return it == impl_->tasks.end() ? "" : impl_->Item(it->second).dump();
}

void ControlEmulator::SetUploadSts(UploadStsScenario sts) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->sts = std::move(sts);
  impl_->has_sts = true;
}

void ControlEmulator::SetListingFetcher(ListingFetcher fetcher) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fetcher = std::move(fetcher);
}

void ControlEmulator::ExpireTokens() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& [token, t] : impl_->tokens) t.expired = true;
}

std::string ControlEmulator::Progress() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->ProgressJson().dump();
}

std::vector<ControlCall> ControlEmulator::Calls() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->calls;
}

std::vector<ControlCall> ControlEmulator::Calls(std::string_view call) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<ControlCall> out;
  for (const ControlCall& c : impl_->calls) {
    if (c.call == call) out.push_back(c);
  }
  return out;
}

std::string ControlEmulator::LastReply(std::string_view call) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->last_replies.find(call);
  return it == impl_->last_replies.end() ? std::string() : it->second;
}

// This affects calls that reach the end of Serve from now on. They stay open until ReleaseReplies
// or Stop.
void ControlEmulator::HoldReplies(const std::string& call) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->holding.insert(call);
}

// Waits until at least n replies of the call are held at the same moment, not n in total. Returns
// false if that has not happened within bound.
bool ControlEmulator::WaitHeldReplies(const std::string& call, size_t n,
                                      std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->hold_cv.wait_for(lock, bound, [&] {
    auto it = impl_->held.find(call);
    return it != impl_->held.end() && it->second >= n;
  });
}

// Every held reply of this call goes out, and later ones are no longer held.
void ControlEmulator::ReleaseReplies(const std::string& call) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->holding.erase(call);
  }
  impl_->hold_cv.notify_all();
}

void ControlEmulator::SetRecordedBodyLimit(size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->body_limit = bytes;
}

// The key texts go in through item_json, which is laid over the defaults last, so they reach the
// agent exactly as long as asked and without encryption. The two sizes let a test make a reply as
// large as it needs.
MigrationTaskScenario PausedFillerTask(const std::string& task_id, size_t key_chars,
                                       size_t token_chars) {
  MigrationTaskScenario t;
  t.task_id = task_id;
  const std::string key(key_chars, 'A');  // Base64 of zero bytes
  // A braced list in which each entry is a pair starting with a string becomes a JSON object, not
  // an array.
  Json item = {{"runningStatus", 3},
               {"srcProvider", "RUK"},
               {"srcBucket", "paused-src"},
               {"dstBucket", "paused-dst"},
               {"SrcAkEncrypt", key},
               {"SrcSkEncrypt", key},
               {"DstAkEncrypt", key},
               {"DstSkEncrypt", key},
               {"dstSessionToken", std::string(token_chars, 'T')}};
  t.item_json = item.dump();
  return t;
}

// An empty path turns the log off.
void ControlEmulator::SetCallLog(std::string path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->call_log = std::move(path);
}

// Applies the scenario through the public setters, each of which locks mu itself, so mu must not
// be held here. The steps take effect one after another, and those done before a failure remain.
bool ControlEmulator::LoadScenario(std::string_view json_text, const std::string& data_dir,
                                   std::string* why) {
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  Json doc = Json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the scenario is not a JSON object");
  // With data_dir "data", "keys/a.pem" becomes "data/keys/a.pem". Absolute names, and names used
  // without a data_dir, stay as they are.
  auto under = [&](const std::string& name) {
    return name.empty() || name[0] == '/' || data_dir.empty() ? name : data_dir + "/" + name;
  };
  // For optional fields: a missing or non-string value reads as empty. Required ones are read with
  // at and get, which throw and end in the catch below.
  auto text = [](const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  try {
    if (doc.contains("path")) SetPath(doc.at("path").get<std::string>());
    for (const auto& a : doc.value("accounts", Json::array())) {
      AddAccount(a.at("accessKey").get<std::string>(), a.at("secretKey").get<std::string>());
    }
    // The key has to be in place before the tasks are added, since adding them encrypts their
    // keys.
    if (std::string f = text(doc, "publicKeyFile"); !f.empty()) {
      std::string pem;
      if (!ReadFile(under(f), &pem)) return fail("cannot read public key file " + under(f));
      SetPublicKey(pem);
    }
    if (doc.contains("uploadSts")) {
      const Json& s = doc.at("uploadSts");
      SetUploadSts(UploadStsScenario{text(s, "accessKey"), text(s, "secretKey"),
                                     text(s, "sessionToken"), text(s, "bucketName"),
                                     text(s, "endpoint")});
    }
    for (const auto& t : doc.value("tasks", Json::array())) {
      MigrationTaskScenario scn;
      scn.task_id = t.at("taskId").get<std::string>();
      scn.account = text(t, "account");
      scn.src_ak = text(t, "srcAk");
      scn.src_sk = text(t, "srcSk");
      scn.dst_ak = text(t, "dstAk");
      scn.dst_sk = text(t, "dstSk");
      scn.send_slice_names = t.value("sendSliceNames", true);
      if (t.contains("item")) scn.item_json = t.at("item").dump();
      for (const auto& s : t.value("slices", Json::array())) {
        SliceFile f{text(s, "name"), text(s, "content")};
        // When a slice gives both content and file, the file's text replaces the inline content.
        if (std::string file = text(s, "file");
            !file.empty() && !ReadFile(under(file), &f.content)) {
          return fail("task " + scn.task_id + ": cannot read slice file " + under(file));
        }
        scn.slices.push_back(std::move(f));
      }
      // A local string collects the reason because why may be null.
      std::string reason;
      if (!AddTask(scn, &reason)) return fail(reason);
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("scenario: ") + e.what());
  }
  return true;
}

}  // namespace tarnwell::emulators
