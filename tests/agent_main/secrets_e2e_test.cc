// No secret reaches a text: every source kind through the real program (the agent with its own
// worker, MixWoker) against the local stand-ins of the control server, the object store, the
// vendor stores, an HTTP origin, the file platform, the customer's object service and WebHDFS.
// Each kind copies an object that is there and fails on one that is not, and once more reads from
// a source that cannot be reached. Every key, token, password and signed query of the run is a
// recognisable secret; afterwards no log file, access line, error text, control-server report or
// program output holds one, raw, URL-escaped or in Base64. The one text allowed to carry a secret
// is what the control server is owed: a failed HTTP object's name is its link, query and all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "emulators/control_emulator.h"
#include "emulators/object_store/object_store_emulator.h"
#include "emulators/origin_emulator.h"
#include "emulators/tavorix/tavorix_emulators.h"
#include "emulators/vorda/vorda_emulator.h"
#include "harness.h"
#include "http/header_url.h"
#include "mig_worker/vendor_emulation.h"

namespace {

using namespace tarnwell::agent_main_test;
using tarnwell::emulators::ControlEmulator;
using tarnwell::emulators::ObjectStoreEmulator;
using tarnwell::emulators::OriginEmulator;
using tarnwell::emulators::OriginFile;
using tarnwell::emulators::Reply;
using tarnwell::emulators::ServedRequest;
using tarnwell::emulators::ServiceEmulator;
using tarnwell::emulators::TavorixObjectService;
using tarnwell::emulators::VordaEmulator;
using tarnwell::emulators::WebHDFSCluster;
using Json = nlohmann::json;

const std::string kContent = "hello";  // every object that is there
const std::string kVendorETag = "\"5d41402abc4b2a76b9719d911017c592\"";

// The forms a secret could take in a text: as it is, URL-escaped (either case of hex digits), and
// the characters of its Base64 forms (standard and URL-safe, at each of the three alignments a
// secret inside a longer encoded text can have) that depend on no byte around it.
std::vector<std::string> formsOf(const std::string& secret) {
  std::vector<std::string> out{secret};
  std::string escaped = tarnwell::http::QueryEscape(secret);
  out.push_back(escaped);
  std::string lower = escaped;
  for (size_t i = 0; i + 2 < lower.size(); ++i) {
    if (lower[i] == '%') {
      lower[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i + 1])));
      lower[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i + 2])));
    }
  }
  out.push_back(lower);
  for (size_t lead = 0; lead < 3; ++lead) {
    std::string b = tarnwell::emulators::Base64(std::string(lead, 'x') + secret + "xx");
    const size_t from = lead == 0 ? 0 : 4;
    const size_t inner = (lead + secret.size()) / 3 * 4;  // whole groups ending inside the secret
    if (inner <= from + 8) continue;
    std::string core = b.substr(from, inner - from);
    out.push_back(core);
    for (char& c : core) c = c == '+' ? '-' : c == '/' ? '_' : c;
    out.push_back(core);
  }
  return out;
}

class NoSecretInTexts : public ::testing::Test {
 protected:
  // A secret of the run, named for where it goes. "/", "+" and "=" give it URL-escaped and
  // Base64 forms of their own; keys that go into a signature's key id stay free of them.
  std::string secret(const std::string& where, bool keyId = false) {
    std::string s = "SeKrit-" + where + (keyId ? "" : "-a/b+c=");
    secrets_.push_back(s);
    return s;
  }

  void SetUp() override {
    ASSERT_TRUE(tarnwell::emulators::MakeRsaKeyPair(&keys_));
    agent_sk_ = secret("agent-sk");
    security_token_ = secret("security-token", true);
    control_.AddAccount("agent-ak", agent_sk_);
    control_.SetPublicKey(keys_.public_pem);
    ASSERT_TRUE(control_.Start());

    ObjectStoreEmulator::Options so;
    so.service.threads = 32;
    store_ = std::make_unique<ObjectStoreEmulator>(so);
    ASSERT_TRUE(store_->Start());
    ServiceEmulator::Options vo;
    vo.verify_auth = false;  // the vendors' signatures are checked by their own tests
    vo.routes_answer_ranges = true;
    vendor_ = std::make_unique<ServiceEmulator>(vo);
    serveVendorObjects();
    ASSERT_TRUE(vendor_->Start());
    origin_.Put("/media/a.bin", OriginFile(kContent));
    origin_.Put("/media/m.bin", OriginFile(kContent));
    ASSERT_TRUE(origin_.Start());
    ASSERT_TRUE(vorda_.Start());
    tavorix_.Put("/b/a.txt", {kContent, "", "", "Mon, 02 Jan 2006 15:04:05 GMT"});
    ASSERT_TRUE(tavorix_.Start());
    hdfs_.Put("/data/a.txt", {kContent});
    ASSERT_TRUE(hdfs_.Start());
    // The WebHDFS name node's own delegation token in the redirect to its data node.
    secrets_.push_back("SECRET-DT");

    dead_ = refusing_.Port();
    ASSERT_TRUE(store_->Put("ipb", "ips.txt", "127.0.0.1\n", {}));

    const std::string sts_ak = secret("sts-ak", true), sts_sk = secret("sts-sk"),
                      sts_token = secret("sts-token");
    store_->Service().AddCredential(sts_ak, sts_sk, sts_token);
    control_.SetUploadSts({sts_ak, sts_sk, sts_token, "listb", store_->Endpoint()});
    control_.SetListingFetcher(
        [this](const std::string& b, const std::string& o, std::string* out) {
          auto got = store_->Content(b, o);
          if (got) *out = *got;
          return got.has_value();
        });
  }

  // HEAD and GET of the vendor stores: a name ending in "/a.txt" is there, any other is not; the
  // Kodo management host's stat answers for the one object Kodo has (its hash is the ETag its
  // download domain serves).
  void serveVendorObjects() {
    vendor_->Route("GET", "^/stat/.*$", [](const ServedRequest&) {
      return Reply::Ok(
          R"({"fsize":5,"hash":"5d41402abc4b2a76b9719d911017c592","mimeType":"text/plain","type":0})");
    });
    vendor_->Route("*", "^/(?!stat/).*$", [](const ServedRequest& r) {
      if (r.path.size() < 6 || r.path.substr(r.path.size() - 6) != "/a.txt") {
        return tarnwell::mig_worker::testing::XmlError(404, "NoSuchKey");
      }
      return tarnwell::mig_worker::testing::ServeObject(
          r, kContent,
          {{"ETag", kVendorETag},
           {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
           {"Content-Md5", "5d41402abc4b2a76b9719d911017c592"},
           {"x-oss-storage-class", "Standard"},
           {"x-tos-storage-class", "STANDARD"}});
    });
  }

  // One migration task: its own destination keys and session token (known to the store), its
  // own source keys when the kind has any, the item's fields and the list's lines.
  void addTask(const std::string& id, Json item, const std::vector<std::string>& lines,
               bool srcKeys = true, bool dstToken = true) {
    tarnwell::emulators::MigrationTaskScenario t;
    t.task_id = id;
    t.dst_ak = secret(id + "-dst-ak", true);
    t.dst_sk = secret(id + "-dst-sk");
    if (dstToken) {
      const std::string token = secret(id + "-dst-token");
      item["dstSessionToken"] = token;
      store_->Service().AddCredential(t.dst_ak, t.dst_sk, token);
    } else {
      store_->Service().AddCredential(t.dst_ak, t.dst_sk);
    }
    if (srcKeys) {
      t.src_ak = secret(id + "-src-ak", true);
      t.src_sk = secret(id + "-src-sk");
      store_->Service().AddCredential(t.src_ak, t.src_sk);
    }
    if (!item.contains("dstBucket")) item["dstBucket"] = "dst";
    if (!item.contains("dstEndpoint")) item["dstEndpoint"] = store_->Endpoint();
    item["dstStorageClass"] = "STANDARD";
    std::string content;
    for (const auto& l : lines) content += l + "\n";
    if (!lines.empty()) t.slices.push_back({id + "_0", content});
    t.item_json = item.dump();
    std::string why;
    ASSERT_TRUE(control_.AddTask(t, &why)) << why;
    ids_.push_back(id);
  }

  // An endpoint no one listens on, with a password and a token in its query.
  std::string deadEndpoint(const std::string& id, const std::string& param = "token") {
    return "http://user:" + tarnwell::http::QueryEscape(secret(id + "-password")) +
           "@127.0.0.1:" + std::to_string(dead_) + "/?" + param + "=" +
           tarnwell::http::QueryEscape(secret(id + "-endpoint-" + param));
  }

  std::string agentConf(const std::string& dir, int port) {
    std::string list;
    for (const auto& id : ids_) list += "MigrationTaskList = " + id + "\n";
    return "[Account]\nAccessKeyID = agent-ak\nSecretAccessKey = " + agent_sk_ +
           "\n[Log]\nLogPath = " + dir +
           "/log\nLogLevel = DEBUG\n"
           "[Server]\nHost = " +
           control_.Endpoint() +
           "\n"
           "[Agent]\nType = agent\nMixWoker = true\nMaxCpus = 4\nRPCServerListenPort = " +
           std::to_string(port) +
           "\nRequestTaskInterval = 1\nUpdateTaskInterval = 1\nDispatchConcurrency = 4\n"
           "LocalBufferTaskSize = 100\nOnlineTaskMaxNum = 100\nTaskExpireTime = 600\n"
           "DispatchMaxRetryTimes = 0\nSecurityToken = " +
           security_token_ + "\nDataPath = " + dir + "/data\nFileSystemMaxCountPerfile = 100\n" +
           list +
           "[Worker]\nAgentServer = 127.0.0.1\nShutdownTimeout = 5\nRenewTaskInterval = 60\n"
           "RPCRequestInterval = 20\nRPCFreeRequestInterval = 50\nMaxConcurrency = 8\n"
           "RPCRequestMaxTasks = 8\nMigrateMaxRetryTimes = 1\nMultiMaxConcurrency = 2\n"
           "MultipartUploadThreshold = 1048576\nBlockSize = 1048576\n"
           "MaxMemUsed = 1\nMemUsedThreshHold = 0\nConnectTimeout = 5\n"
           "IsCheckInternalIP = false\nKodoResourceHost = " +
           vendor_->Origin() +
           "\n"
           "[FlowControl]\nQPS = 10000\nBandWidth = 10000\nFlowControlInterval = 1\n";
  }

  bool waitAllDone(std::chrono::seconds bound) {
    return tarnwell::support::Eventually(
        [&] {
          for (const auto& id : ids_) {
            Json state = Json::parse(control_.TaskState(id), nullptr, false);
            if (!state.is_object() || !state.value("dispatchDone", false)) return false;
          }
          return true;
        },
        bound);
  }

  // Where each form of each secret shows in a text: "<secret> (<form>) in <where>: ...<context>".
  void findSecrets(const std::string& where, const std::string& text,
                   std::vector<std::string>* found) const {
    for (const auto& s : secrets_) {
      for (const auto& f : formsOf(s)) {
        size_t at = text.find(f);
        if (at == std::string::npos) continue;
        size_t from = at < 120 ? 0 : at - 120;
        found->push_back(s + " (as " + f + ") in " + where + ": ..." +
                         text.substr(from, at - from + f.size() + 40) + "...");
        break;
      }
    }
  }

  tarnwell::emulators::RsaKeyPair keys_;
  ControlEmulator control_;
  std::unique_ptr<ObjectStoreEmulator> store_;
  std::unique_ptr<ServiceEmulator> vendor_;
  OriginEmulator origin_;
  VordaEmulator vorda_;
  TavorixObjectService tavorix_;
  WebHDFSCluster hdfs_;
  ClosedPort refusing_;  // what every "dead" source dials
  int dead_ = 0;
  std::string agent_sk_, security_token_;
  std::vector<std::string> secrets_;
  std::vector<std::string> ids_;
  TempDir dir_;
};

TEST_F(NoSecretInTexts, EveryKindToSuccessAndToFailure) {
  const std::string vendor = vendor_->Origin();
  // The stores that address a bucket by host name reach the emulator as "127" + ".0.0.1".
  const std::string vhost = "http://0.0.1:" + std::to_string(vendor_->Port());
  struct Vendor {
    const char* provider;
    std::string endpoint, bucket;
    const char* region;
  };
  const Vendor vendors[] = {
      {"COS", vendor, "cosb", ""}, {"OSS", vhost, "127", "oss-cn-hangzhou"},
      {"OBS", vhost, "127", ""},   {"KODO", vendor, "kodob", ""},
      {"FDS", vendor, "fdsb", ""}, {"S3", vendor, "s3b", "us-east-1"},
      {"KS3", vhost, "127", ""},   {"TOS", vhost, "127", "cn-beijing"},
  };
  for (const auto& v : vendors) {
    const std::string kind = tarnwell::strings::ToLower(v.provider);
    Json item = {{"srcProvider", v.provider},
                 {"srcBucket", v.bucket},
                 {"srcEndpoint", v.endpoint},
                 {"srcRegion", v.region}};
    addTask(kind, item, {kind + "/a.txt,STANDARD,5", kind + "/gone.txt,STANDARD,5"});
    item["srcEndpoint"] = deadEndpoint(kind + "-dead");
    addTask(kind + "-dead", item, {kind + "/a.txt,STANDARD,5"});
  }

  ASSERT_TRUE(store_->Put("src", "ruk/a.txt", kContent, {}));
  ASSERT_TRUE(store_->Put("src", "rukshare/a.txt", kContent, {}));
  for (const char* provider : {"RUK", "RUKSHARE"}) {
    const std::string kind = tarnwell::strings::ToLower(provider);
    Json item = {{"srcProvider", provider},
                 {"srcBucket", "src"},
                 {"srcEndpoint", store_->Endpoint()},
                 {"srcRegion", "r1"}};
    addTask(kind, item, {kind + "/a.txt,STANDARD,5", kind + "/gone.txt,STANDARD,5"});
    item["srcEndpoint"] = deadEndpoint(kind + "-dead");
    addTask(kind + "-dead", item, {kind + "/a.txt,STANDARD,5"});
  }

  // A destination that cannot be reached, a password and a token in its endpoint.
  addTask("ruk-dst-dead",
          {{"srcProvider", "RUK"},
           {"srcBucket", "src"},
           {"srcEndpoint", store_->Endpoint()},
           {"dstEndpoint", deadEndpoint("ruk-dst-dead")}},
          {"ruk/a.txt,STANDARD,5"});

  // HTTP: the link's query is its credential, under a name no list of secrets can know.
  auto link = [&](const std::string& origin, const std::string& path, const std::string& name) {
    return tarnwell::http::QueryEscape(origin + path +
                                       "?auth_key=" + tarnwell::http::QueryEscape(secret(name))) +
           ",STANDARD,5";
  };
  const std::string dead_origin = "http://127.0.0.1:" + std::to_string(dead_);
  addTask("http", {{"srcProvider", "HTTP"}, {"srcEndpoint", origin_.Url("")}},
          {link(origin_.Url(""), "/media/a.bin", "http-link-a"),
           link(origin_.Url(""), "/media/gone.bin", "http-link-gone"),
           link(dead_origin, "/media/a.bin", "http-link-dead")},
          false);

  // An e-mail address in a link's query before its credential: its "@" is no user part.
  auto mailLink = [&](const std::string& origin, const std::string& path, const std::string& name) {
    return tarnwell::http::QueryEscape(origin + path + "?owner=ops@example.com&auth_key=" +
                                       tarnwell::http::QueryEscape(secret(name))) +
           ",STANDARD,5";
  };
  addTask("http-mail", {{"srcProvider", "HTTP"}, {"srcEndpoint", origin_.Url("")}},
          {mailLink(origin_.Url(""), "/media/m.bin", "http-mail-link-m"),
           mailLink(origin_.Url(""), "/media/gone.bin", "http-mail-link-gone")},
          false);

  // VORDA: the space token in the agent's lookup and the worker's download link.
  const std::string space_token = secret("vorda-space-token", true);
  vorda_.AddAccount("app-1", space_token);
  vorda_.SeedFile("app-1", "/docs/a.txt", kContent);
  Json vorda_item = {{"srcProvider", "VORDA"},
                     {"srcBucket", "app-1"},
                     {"srcEndpoint", vorda_.ApiOrigin()},
                     {"SrcAkEncrypt", tarnwell::emulators::Base64(space_token)}};
  addTask("vorda", vorda_item, {"/docs/a.txt,STANDARD,5", "/docs/gone.txt,STANDARD,5"}, false);
  vorda_item["srcEndpoint"] = deadEndpoint("vorda-dead", "spacetoken");
  addTask("vorda-dead", vorda_item, {"/docs/a.txt,STANDARD,5"}, false);

  // FILESYSTEM: a file and a link to nothing, listed and uploaded with the temporary keys.
  const std::string tree = dir_ / "tree";
  fs::create_directories(tree);
  ReplaceFile(tree + "/fs-a.txt", kContent);
  ASSERT_EQ(::symlink("nothing-here", (tree + "/fs-gone").c_str()), 0);
  addTask("filesystem", {{"srcProvider", "FILESYSTEM"}, {"srcPrefix", tree}, {"totalCount", 0}}, {},
          false);

  // TAVORIX: addresses from an IP list in the store, read with the destination keys.
  const std::string tport = std::to_string(tavorix_.Port());
  Json tavorix_item = {
      {"srcProvider", "TAVORIX"}, {"srcBucket", "tv"}, {"srcEndpoint", "ruk:/ipb/ips.txt"}};
  addTask("tavorix", tavorix_item,
          {"http://ip:" + tport + "/b/a.txt,dst,tavorix/a.txt,5,,,0",
           "http://ip:" + tport + "/b/gone.txt,dst,tavorix/gone.txt,5,,,0",
           "http://ip:" + std::to_string(dead_) + "/b/a.txt,dst,tavorix/dead.txt,5,,,0"},
          false, false);

  // TAVORIXHDFS: the delegation token in the endpoint's query.
  const std::string delegation = tarnwell::http::QueryEscape(secret("hdfs-delegation"));
  Json hdfs_item = {{"srcProvider", "TAVORIXHDFS"},
                    {"srcBucket", "hd"},
                    {"srcEndpoint", hdfs_.Base() + "?delegation=" + delegation}};
  addTask("hdfs", hdfs_item, {"/data/a.txt,dst,hdfs/a.txt,5,0", "/data/gone.txt,dst,hdfs/g,5,0"},
          false);
  hdfs_item["srcEndpoint"] =
      "http://127.0.0.1:" + std::to_string(dead_) +
      "/webhdfs/v1?delegation=" + tarnwell::http::QueryEscape(secret("hdfs-dead-delegation"));
  addTask("hdfs-dead", hdfs_item, {"/data/a.txt,dst,hdfs/dead.txt,5,0"}, false);
  // A Kerberos principal before the token: its "@" is no user part of the endpoint.
  const std::string principal = "?user.name=hdfs@EXAMPLE.COM&delegation=";
  hdfs_item["srcEndpoint"] =
      hdfs_.Base() + principal + tarnwell::http::QueryEscape(secret("hdfs-principal-delegation"));
  addTask("hdfs-principal", hdfs_item,
          {"/data/a.txt,dst,hdfs-principal/a.txt,5,0", "/data/gone.txt,dst,hdfs-principal/g,5,0"},
          false);
  hdfs_item["srcEndpoint"] = "http://127.0.0.1:" + std::to_string(dead_) + "/webhdfs/v1" +
                             principal +
                             tarnwell::http::QueryEscape(secret("hdfs-principal-dead-delegation"));
  addTask("hdfs-principal-dead", hdfs_item, {"/data/a.txt,dst,hdfs-principal/dead.txt,5,0"}, false);

  const std::string run = dir_ / "run";
  fs::create_directories(run);
  ReplaceFile(run + "/agent.conf", agentConf(run, 0));
  ReplaceFile(run + "/rsa_private_key.pem", keys_.private_pkcs8_pem);
  Program program(run, {"-c", run});
  const bool done = waitAllDone(std::chrono::seconds(120));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 1);
  ASSERT_TRUE(done) << control_.Progress() << "\n" << program.Out();

  // Each kind that the stand-ins serve copied its object; every object that is not there, or
  // whose source cannot be reached, was reported failed.
  for (const char* key : {"cos/a.txt", "oss/a.txt", "obs/a.txt", "kodo/a.txt", "fds/a.txt",
                          "s3/a.txt", "ks3/a.txt", "tos/a.txt", "ruk/a.txt", "a.bin", "m.bin",
                          "/docs/a.txt", "tavorix/a.txt", "hdfs/a.txt", "hdfs-principal/a.txt"}) {
    EXPECT_TRUE(store_->Content("dst", key) == kContent) << key;
  }
  EXPECT_TRUE(store_->Content("dst", "/fs-a.txt") == kContent);  // the empty prefix, "/", the path
  Json progress = Json::parse(control_.Progress());
  std::map<std::string, int> failed;
  for (const auto& t : progress) {
    failed[t.value("taskId", "")] = static_cast<int>(t.value("failed", Json::array()).size());
  }
  for (const auto& id : ids_) {
    const bool dead = id.ends_with("-dead");
    // A TAVORIX object that is gone ends as skipped, not failed; the HTTP task has two; a
    // RUKSHARE task gets no session token from the agent and fails whatever it reads.
    const int want = id == "http" || id == "rukshare"         ? 2
                     : id == "tavorix"                        ? 1
                     : id == "hdfs" || id == "hdfs-principal" ? 0
                                                              : 1;
    EXPECT_EQ(failed[id], dead ? 1 : want) << id;
  }

  // The control server still gets each failed HTTP object under its whole link.
  std::set<std::string> http_names;
  for (const auto& t : progress) {
    if (t.value("taskId", "") != "http") continue;
    for (const auto& f : t.value("failed", Json::array()))
      http_names.insert(f.value("objectName", ""));
  }
  EXPECT_EQ(http_names.size(), 2u);
  for (const auto& n : http_names)
    EXPECT_NE(n.find("?auth_key=SeKrit-http-link-"), std::string::npos) << n;

  // The secrets handed out while the program ran: the agent tokens of the sign-ins and the
  // download links' signs.
  std::set<std::string> agent_tokens;
  for (const auto& c : control_.Calls()) {
    if (!c.agent_token.empty()) agent_tokens.insert(c.agent_token);
  }
  EXPECT_FALSE(agent_tokens.empty());
  secrets_.insert(secrets_.end(), agent_tokens.begin(), agent_tokens.end());
  const std::vector<std::string> signs = vorda_.LinkSigns();
  EXPECT_FALSE(signs.empty());
  secrets_.insert(secrets_.end(), signs.begin(), signs.end());

  // No text holds a secret: not the logs (the access lines are in worker.log), not the program's
  // output, not what the control server was sent (but for those HTTP names and the agent token
  // in its own field).
  std::vector<std::string> found;
  for (const auto& f : fs::directory_iterator(run + "/log")) {
    findSecrets(f.path().filename().string(), ReadFile(f.path()), &found);
  }
  findSecrets("standard output", program.Out(), &found);
  findSecrets("standard error", program.Err(), &found);
  for (const auto& c : control_.Calls()) {
    Json body = Json::parse(c.body, nullptr, false);
    if (c.call == "update" && body.is_object()) {
      for (auto& item : body["taskUpdateInfo"]) {
        if (item.value("taskId", "") != "http" && item.value("taskId", "") != "http-mail") continue;
        for (auto& f : item["failedTasks"]) f["objectName"] = "";
      }
    }
    if (body.is_object() && body.contains("agentToken")) body["agentToken"] = "";
    findSecrets("the " + c.call + " call", body.is_discarded() ? c.body : body.dump(), &found);
  }
  for (const auto& f : found) ADD_FAILURE() << f;

  // The test looked where the secrets would be: the lines that print endpoints and the reports
  // of the failures are there.
  const std::string worker_log = ReadFile(run + "/log/worker.log.wf");
  EXPECT_NE(worker_log.find("src_endpoind: http://" + hdfs_.NameNodeEndpoint() +
                            "/webhdfs/v1?delegation=***, dst_bucket: dst, dst_object: hdfs/a.txt"),
            std::string::npos);
  EXPECT_NE(worker_log.find("src_endpoind: http://" + hdfs_.NameNodeEndpoint() + "/webhdfs/v1" +
                            principal + "***, dst_bucket: dst, dst_object: hdfs-principal/a.txt"),
            std::string::npos);
  EXPECT_NE(ReadFile(run + "/log/worker.log").find("/webhdfs/v1" + principal + "***"),
            std::string::npos);
  EXPECT_NE(ReadFile(run + "/log/agent.log").find("agent update task body"), std::string::npos);
}

}  // namespace
