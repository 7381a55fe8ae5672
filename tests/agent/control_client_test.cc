// The control-server client against the control-server emulator over loopback: each call as the
// server receives it, the replies as the client reads them, refusals, retries, redirects, and the
// agent token kept out of error texts and log lines.
#include "agent/control_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/strfmt.h"
#include "common/code_tables.h"
#include "emulators/control_emulator.h"
#include "emulators/jex_auth_check.h"
#include "http/server/raw_server.h"
#include "http/transport.h"
#include "jex/errors.h"
#include "jex/response.h"
#include "support/files.h"
#include "support/recording_clock.h"
#include "util/log/log.h"
#include "utils/crypto_util/rsa.h"

namespace tarnwell::agent {
namespace {

using emulators::ControlEmulator;
using emulators::MigrationTaskScenario;
using emulators::Reply;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using support::RecordingClock;
using support::TempDir;

template <class R>
std::shared_ptr<jex::Body> BodyOf(const R& record) {
  auto [text, err] = Marshal(record);
  EXPECT_FALSE(err) << err.Text();
  auto [body, berr] = jex::NewBodyFromString(text);
  EXPECT_FALSE(berr) << berr.Text();
  return body;
}

class ControlClientTest : public ::testing::Test {
 protected:
  // One key pair for the whole suite: the emulator encrypts with its public half, the client side
  // decrypts with RsaDecrypt from the private key file.
  static void SetUpTestSuite() {
    ASSERT_TRUE(emulators::MakeRsaKeyPair(&keys_));
    key_dir_ = std::make_unique<TempDir>("ctl_test");
    ASSERT_TRUE(support::WriteFile(*key_dir_ / "rsa_private_key.pem", keys_.private_pkcs8_pem));
    utils::crypto_util::SetPrivateKeyPath(*key_dir_ / "rsa_private_key.pem");
  }
  static void TearDownTestSuite() { key_dir_.reset(); }

  void SetUp() override {
    emulators::ServiceEmulator::Options opts;
    opts.keep_bodies = true;
    emu_ = std::make_unique<ControlEmulator>(opts);
    emu_->AddAccount("AK", "SK");
    emu_->SetPublicKey(keys_.public_pem);
    MigrationTaskScenario t1;
    t1.task_id = "t1";
    t1.src_ak = "src-ak-1";
    t1.src_sk = "src-sk-1";
    t1.dst_ak = "dst-ak-1";
    t1.dst_sk = "dst-sk-1";
    t1.slices = {{"t1_0", "a,STANDARD,1\nb,STANDARD,2\n"}, {"t1_1", "c,STANDARD,3\n"}};
    ASSERT_TRUE(emu_->AddTask(t1));
    emu_->SetUploadSts({"tmp-ak", "tmp-sk", "tmp-token", "listing-bucket", "127.0.0.1:9"});
    ASSERT_TRUE(emu_->Start());
    client_ = NewClient("AK", "SK", false);
  }

  std::shared_ptr<AgentClient> NewClient(const std::string& ak, const std::string& sk,
                                         bool redirectDisabled) {
    auto [client, err] = NewClientWithConfig({ak, sk, emu_->Endpoint(), redirectDisabled, ""});
    EXPECT_FALSE(err) << err.Text();
    client->clock = &clock_;
    return client;
  }

  std::string SignIn() {
    auto [init, err] = client_->agentInitialization(BodyOf(AgentInitializationConfig{}));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(init.StatusCode, common::AGENT_STATUS_OK);
    return init.AgentToken;
  }

  void ScriptReplies(std::vector<Reply> replies) { emu_->Server().Script("/v1/agent", replies); }

  static inline emulators::RsaKeyPair keys_;
  static inline std::unique_ptr<TempDir> key_dir_;
  RecordingClock clock_;
  std::unique_ptr<ControlEmulator> emu_;
  std::shared_ptr<AgentClient> client_;
};

TEST(ControlClientConfig, EmptyKeysAreRefused) {
  struct Case {
    const char* ak;
    const char* sk;
    const char* text;
  } cases[] = {
      {"", "SK", "accessKeyId should not be empty"},
      {"AK", "", "secretKey should not be empty"},
      {"", "", "accessKeyId should not be empty"},
  };
  for (const auto& c : cases) {
    auto [client, err] = NewClientWithConfig({c.ak, c.sk, "127.0.0.1:1", false, ""});
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(err.Text(), c.text);
  }
  EXPECT_EQ(DefaultUserAgent.rfind("jex-sdk-core/1.3.3/", 0), 0u) << DefaultUserAgent;
  EXPECT_NE(DefaultUserAgent.find("/linux/amd64"), std::string::npos) << DefaultUserAgent;
}

// Every call as it arrives: method, path, the query key (bare) and the JSON keys of the body.
TEST_F(ControlClientTest, EveryCallAsTheServerReceivesIt) {
  std::string token = SignIn();
  ASSERT_FALSE(token.empty());

  auto [list, lerr] = client_->agentListTask(token);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(list.StatusCode, 1);

  AgentUpdateReqConfig update;
  update.AgentToken = token;
  UpdateTaskReqItem item;
  item.Name = "task one";
  item.TaskID = "t1";
  item.FinishedCount = 1;
  item.FailedCount = 2;
  item.TotalBytes = 3;
  item.TotalFinishedBytes = 4;
  item.RealFinishedBytes = 5;
  item.TotalValidationFinishedCount = 6;
  item.TotalValidationFinishedBytes = 7;
  item.TotalValidationFailedCount = 8;
  item.Offset = 26;
  item.SliceDispatchDone = false;
  item.DispatchDone = false;
  item.NeedUpdateListURL = true;
  FailedTaskItem bare;  // no digests, no error text: only the five keys that are always there
  bare.ObjectName = "a";
  bare.Size = 1;
  bare.StorageClass = "STANDARD";
  bare.Result = -1;
  bare.RetCode = 5;
  FailedTaskItem full{"b", 2, "COLD", "boom", "11", "12", "m1", "m2", "dst", "b.out", "Mon", 1, 1};
  item.FailedTasks = {bare, full};
  update.TaskUpdateInfo = {item};
  auto [upd, uerr] = client_->agentUpdataTask(BodyOf(update));
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(upd.StatusCode, 1);

  auto [fs, ferr] =
      client_->agentFileSystemNotify(BodyOf(AgentFileSystemNotify{3, 5, 10, 1, "t1", "dstb"}));
  ASSERT_FALSE(ferr) << ferr.Text();
  auto [sts, serr] = client_->agentGetUploadSTS(BodyOf(AgentGetUploadSTSReq{3600, "t1", "r1"}));
  ASSERT_FALSE(serr) << serr.Text();
  ASSERT_FALSE(client_->agentQuitTask(BodyOf(AgentQuitReqConfig{token})));

  struct Expected {
    const char* method;
    std::map<std::string, std::string> query;
    std::string body;  // empty: no body
  } expected[] = {
      {"POST", {{"initialization", ""}}, R"({"taskIdList":[]})"},
      {"GET", {{"listTask", ""}, {"agentToken", token}}, ""},
      {"PUT",
       {{"update", ""}},
       R"({"taskUpdateInfo":[{"name":"task one","taskId":"t1","finishedCount":1,"failedCount":2,
          "totalBytes":3,"totalFinishedBytes":4,"realFinishedBytes":5,
          "totalValidationFinishedCount":6,"totalValidationFinishedBytes":7,
          "totalValidationFailedCount":8,"offset":26,"sliceDispatchDone":false,
          "dispatchDone":false,"needUpdateListUrl":true,"failedTasks":[
          {"objectName":"a","size":1,"storageClass":"STANDARD","result":-1,"retCode":5},
          {"objectName":"b","size":2,"storageClass":"COLD","errInfo":"boom","objectCRC64":"11",
           "rukObjectCRC64":"12","objectMD5":"m1","rukObjectMD5":"m2","dstBucket":"dst",
           "dstObject":"b.out","mTime":"Mon","result":1,"retCode":1}]}],
          "agentToken":")" +
           token + "\"}"},
      {"POST",
       {{"fsNotify", ""}},
       R"({"sliceIndexNum":3,"totalCount":5,"totalBytes":10,"fsListDone":1,"taskId":"t1",
          "dstBucket":"dstb"})"},
      {"POST", {{"getUploadSTS", ""}}, R"({"expirationTime":3600,"taskId":"t1","region":"r1"})"},
      {"PUT", {{"quit", ""}}, "{\"agentToken\":\"" + token + "\"}"},
  };

  auto recs = emu_->Server().Requests();
  ASSERT_EQ(recs.size(), std::size(expected));
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(recs[i].method + " " + recs[i].raw_path + "?" + recs[i].raw_query);
    const auto& rec = recs[i];
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.auth_code, "");
    EXPECT_EQ(rec.access_key, "AK");
    EXPECT_EQ(rec.method, expected[i].method);
    EXPECT_EQ(rec.path, "/v1/agent");
    EXPECT_EQ(rec.Header("User-Agent"), DefaultUserAgent);
    std::map<std::string, std::string> query;
    for (auto& [k, v] : emulators::DecodeQuery(rec.raw_query)) query[k] = v;
    EXPECT_EQ(query, expected[i].query);
    // The call's own key goes without "=".
    for (const auto& [k, v] : expected[i].query) {
      if (v.empty()) {
        EXPECT_EQ(rec.raw_query.find(k + "="), std::string::npos);
      }
    }
    if (!expected[i].body.empty()) {
      EXPECT_EQ(rec.Header("Content-Type"), "application/json;charset=utf-8");
      EXPECT_EQ(Json::parse(rec.body), Json::parse(expected[i].body));
    } else {
      EXPECT_EQ(rec.body_size, 0);
    }
  }
}

// Every key of a task item reaches its field; the encrypted keys arrive as bytes that decrypt
// with the deployment key.
TEST_F(ControlClientTest, SignInReplyFillsEveryKeyOfATask) {
  MigrationTaskScenario t;
  t.task_id = "full";
  t.src_ak = "SRC-AK";
  t.src_sk = "SRC-SK";
  t.dst_ak = "DST-AK";
  t.dst_sk = "DST-SK";
  t.send_slice_names = true;
  t.slices = {{"full_0", "x\n"}};
  t.item_json = R"({"name":"Full","runningStatus":9,"migrationDone":1,"strategy":2,
    "srcProvider":"OSS","srcBucket":"sb","srcPrefix":"sp/","srcEndpoint":"se","srcRegion":"sr",
    "urlList":"http://u/l","dstSessionToken":"dtok","dstBucket":"db","dstPrefix":"dp/",
    "dstEndpoint":"de","dstDataProvider":"VORDA","dstRegion":"dr","dstAcl":"private",
    "dstStorageClass":"COLD","dstBucketStorageClass":"ARCHIVE","totalCount":101,
    "totalBytes":102,"totalFinishedBytes":103,"realFinishedBytes":104,"finishedCount":105,
    "failedCount":106,"totalValidationFinishedCount":107,"totalValidationFinishedBytes":108,
    "totalValidationFailedCount":109,"offset":110,"dispatchDone":true,"dailyStartTime":111,
    "dailyEndTime":112,"keepPath":1,"fileSystemListDone":113,"srcObjectStartTime":114,
    "srcObjectEndTime":115,"notIncludeConfig":"tmp=:=.log","enableCRC64ECMAValidation":true,
    "enableMD5Validation":true})";
  ASSERT_TRUE(emu_->RemoveTask("t1"));
  ASSERT_TRUE(emu_->AddTask(t));

  auto [init, err] = client_->agentInitialization(BodyOf(AgentInitializationConfig{{"full"}}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(init.StatusCode, 1);
  EXPECT_EQ(init.Message, "success");
  EXPECT_EQ(init.TotalCount, 1);
  ASSERT_EQ(init.Result.size(), 1u);
  const TaskInfoItem& it = init.Result[0];
  EXPECT_EQ(it.Name, "Full");
  EXPECT_EQ(it.TaskID, "full");
  EXPECT_EQ(it.RunningStatus, 9);
  EXPECT_EQ(it.MigrationDone, 1);
  EXPECT_EQ(it.Strategy, 2);
  EXPECT_EQ(it.SrcProvider, "OSS");
  EXPECT_EQ(it.SrcBucket, "sb");
  EXPECT_EQ(it.SrcPrefix, "sp/");
  EXPECT_EQ(it.SrcEndpoint, "se");
  EXPECT_EQ(it.SrcRegion, "sr");
  EXPECT_EQ(it.SrcObjectURL, "http://u/l");
  EXPECT_EQ(it.DstSessionToken, "dtok");
  EXPECT_EQ(it.DstBucket, "db");
  EXPECT_EQ(it.DstPrefix, "dp/");
  EXPECT_EQ(it.DstEndpoint, "de");
  EXPECT_EQ(it.DstDataProvider, "VORDA");
  EXPECT_EQ(it.DstRegion, "dr");
  EXPECT_EQ(it.DstACL, "private");
  EXPECT_EQ(it.DstStorageClass, "COLD");
  EXPECT_EQ(it.DstBucketStorageClass, "ARCHIVE");
  EXPECT_EQ(it.TotalCount, 101);
  EXPECT_EQ(it.TotalBytes, 102);
  EXPECT_EQ(it.TotalFinishedBytes, 103);
  EXPECT_EQ(it.RealFinishedBytes, 104);
  EXPECT_EQ(it.FinishedCount, 105);
  EXPECT_EQ(it.FailedCount, 106);
  EXPECT_EQ(it.TotalValidationFinishedCount, 107);
  EXPECT_EQ(it.TotalValidationFinishedBytes, 108);
  EXPECT_EQ(it.TotalValidationFailedCount, 109);
  EXPECT_EQ(it.ListFileSliceName, "full_0");
  EXPECT_EQ(it.ListFileSliceURL.rfind("http://" + emu_->FilesEndpoint() + "/full_0?", 0), 0u);
  EXPECT_EQ(it.ListFileSliceIndex, 0);
  EXPECT_EQ(it.Offset, 110);
  EXPECT_TRUE(it.DispatchDone);
  EXPECT_EQ(it.DailyStartTime, 111);
  EXPECT_EQ(it.DailyEndTime, 112);
  EXPECT_EQ(it.KeepPath, 1);
  EXPECT_EQ(it.FileSystemListDone, 113);
  EXPECT_EQ(it.SrcObjectStartTime, 114);
  EXPECT_EQ(it.SrcObjectEndTime, 115);
  EXPECT_EQ(it.NotIncludeConfig, "tmp=:=.log");
  EXPECT_TRUE(it.EnableCRC64ECMAValidation);
  EXPECT_TRUE(it.EnableMD5Validation);
  const std::pair<const std::string*, const char*> keys[] = {{&it.SrcAkEncrypt, "SRC-AK"},
                                                             {&it.SrcSkEncrypt, "SRC-SK"},
                                                             {&it.DstAkEncrypt, "DST-AK"},
                                                             {&it.DstSkEncrypt, "DST-SK"}};
  for (const auto& [cipher, plain] : keys) {
    EXPECT_EQ(cipher->size(), 128u);  // raw bytes of a 1024-bit block, not Base64 text
    auto [text, derr] = utils::crypto_util::RsaDecrypt(*cipher);
    ASSERT_FALSE(derr) << derr.Text();
    EXPECT_EQ(text, plain);
  }
  // The log form leaves the keys, the session token and the link's query out.
  std::string shown = it.String();
  EXPECT_EQ(shown.find("dtok"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("?key="), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"srcBucket\":\"sb\""), std::string::npos) << shown;
}

// Replies are read without regard to key case; unknown keys are ignored, absent ones leave the
// field as it was, and a value of the wrong kind is an error that names its key.
TEST_F(ControlClientTest, RepliesAreReadWithoutRegardToKeyCase) {
  std::string abc = emulators::Base64("abc");
  ScriptReplies({Reply::Ok(R"({"STATUSCODE":1,"Message":"ok","AGENTTOKEN":"tok","TotalCount":1,
      "unknown":{"x":1},"RESULT":[{"TASKID":"x","srcakencrypt":")" +
                           abc + R"(","DSTACL":"private","DispatchDone":true,"URLLIST":"u",
      "Offset":null}]})"),
                 Reply::Ok(R"({"statusCode":3})")});
  auto [init, err] = client_->agentInitialization(BodyOf(AgentInitializationConfig{}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(init.StatusCode, 1);
  EXPECT_EQ(init.Message, "ok");
  EXPECT_EQ(init.AgentToken, "tok");
  EXPECT_EQ(init.TotalCount, 1);
  ASSERT_EQ(init.Result.size(), 1u);
  EXPECT_EQ(init.Result[0].TaskID, "x");
  EXPECT_EQ(init.Result[0].SrcAkEncrypt, "abc");
  EXPECT_EQ(init.Result[0].DstACL, "private");
  EXPECT_TRUE(init.Result[0].DispatchDone);
  EXPECT_EQ(init.Result[0].SrcObjectURL, "u");
  EXPECT_EQ(init.Result[0].Offset, 0);

  auto [bare, berr] = client_->agentInitialization(BodyOf(AgentInitializationConfig{}));
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(bare.StatusCode, 3);
  EXPECT_EQ(bare.Message, "");
  EXPECT_TRUE(bare.Result.empty());
  EXPECT_EQ(bare.AgentToken, "");

  struct Case {
    const char* body;
    const char* names;  // in the error text
  } bad[] = {
      {R"({"statusCode":"1"})", "statusCode"},
      {R"({"statusCode":4294967297})", "statusCode"},
      {R"({"totalCount":1.5})", "totalCount"},
      {R"({"result":{"taskId":"x"}})", "result"},
      {R"({"result":[{"dispatchDone":1}]})", "result[0].dispatchDone"},
      {R"({"result":[{"SrcAkEncrypt":"not base64!"}]})", "result[0].SrcAkEncrypt"},
      {R"([{"statusCode":1}])", "reply record"},
      {R"({"statusCode":1)", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    ScriptReplies({Reply::Ok(c.body)});
    auto [r, rerr] = client_->agentListTask("tok");
    ASSERT_TRUE(rerr);
    EXPECT_NE(rerr.Text().find(c.names), std::string::npos) << rerr.Text();
    EXPECT_EQ(r.StatusCode, 0);
  }
  // An empty body is the end of input.
  ScriptReplies({Reply::Ok("")});
  EXPECT_TRUE(client_->agentUpdataTask(BodyOf(AgentUpdateReqConfig{})).err == io::EOF_);
}

// A signature the server refuses: a 403 service error at once, without retries.
TEST_F(ControlClientTest, RefusedSignatureIsNotRetried) {
  struct Case {
    const char* ak;
    const char* sk;
    const char* code;
  } cases[] = {{"AK", "WRONG", "SignatureDoesNotMatch"}, {"NOBODY", "SK", "InvalidAccessKeyId"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    emu_->Server().ClearRequests();
    clock_.Clear();
    auto client = NewClient(c.ak, c.sk, false);
    auto [init, err] = client->agentInitialization(BodyOf(AgentInitializationConfig{}));
    auto se = errors::As<jex::JexServiceError>(err);
    ASSERT_NE(se, nullptr) << err.Text();
    EXPECT_EQ(se->StatusCode, 403);
    EXPECT_EQ(se->Code, c.code);
    EXPECT_EQ(init.AgentToken, "");
    EXPECT_EQ(emu_->Server().RequestCount(), 1u);
    EXPECT_TRUE(clock_.Sleeps().empty());
    EXPECT_TRUE(emu_->Calls().empty());  // nothing reached the control server's logic
  }
}

// The default policy: 403 ends the call at once; 503 is retried after 300, 600 and 1200 ms (the
// clock records them instead of waiting); a body call's retry sends the whole body again.
TEST_F(ControlClientTest, StatusesAreRetriedAsTheDefaultPolicySays) {
  std::string token = SignIn();
  AgentUpdateReqConfig update;
  update.AgentToken = token;
  UpdateTaskReqItem item;
  item.TaskID = "t1";
  item.Offset = 13;
  update.TaskUpdateInfo = {item};
  std::string sent = Marshal(update).value;

  struct Case {
    const char* what;
    std::vector<Reply> script;
    int failStatus;  // 0: the call succeeds
    size_t attempts;
    std::vector<milliseconds> sleeps;
  } cases[] = {
      {"403", {Reply::Error(403, "AccessDenied", "no")}, 403, 1, {}},
      {"503 always",
       std::vector<Reply>(4, Reply::Error(503, "ServiceUnavailable")),
       503,
       4,
       {milliseconds(300), milliseconds(600), milliseconds(1200)}},
      {"503 then 500 then answered",
       {Reply::Error(503, "ServiceUnavailable"), Reply::Error(500, "InternalError")},
       0,
       3,
       {milliseconds(300), milliseconds(600)}},
      {"connection cut, then answered", {Reply::CutBeforeResponse()}, 0, 2, {milliseconds(300)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu_->Server().ClearRequests();
    clock_.Clear();
    size_t updatesBefore = emu_->Calls("update").size();
    ScriptReplies(c.script);
    auto [reply, err] = client_->agentUpdataTask(BodyOf(update));
    if (c.failStatus) {
      auto se = errors::As<jex::JexServiceError>(err);
      ASSERT_NE(se, nullptr) << err.Text();
      EXPECT_EQ(se->StatusCode, c.failStatus);
      EXPECT_EQ(reply.StatusCode, 0);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(reply.StatusCode, 1);
      auto updates = emu_->Calls("update");
      ASSERT_EQ(updates.size(), updatesBefore + 1);
      EXPECT_EQ(updates.back().body, sent);
    }
    auto recs = emu_->Server().Requests();
    EXPECT_EQ(recs.size(), c.attempts);
    for (const auto& r : recs) EXPECT_EQ(r.body_size, static_cast<int64_t>(sent.size()));
    EXPECT_EQ(clock_.SleepsIn<milliseconds>(), c.sleeps);
  }
}

// Status 3 (no task for this agent) and status 4 (token expired) come back as reply records.
TEST_F(ControlClientTest, StatusThreeAndFourReplies) {
  auto [none, nerr] = client_->agentInitialization(BodyOf(AgentInitializationConfig{{"nope"}}));
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(none.StatusCode, common::AGENT_TASK_NOT_EXISTS);
  EXPECT_TRUE(none.Result.empty());
  EXPECT_FALSE(none.AgentToken.empty());  // a token comes whatever the status

  std::string token = SignIn();
  EXPECT_EQ(client_->agentListTask(token).value.StatusCode, common::AGENT_STATUS_OK);
  emu_->ExpireTokens();
  EXPECT_EQ(client_->agentListTask(token).value.StatusCode, common::AGENT_TOKEN_EXPIRE);
  AgentUpdateReqConfig update;
  update.AgentToken = token;
  EXPECT_EQ(client_->agentUpdataTask(BodyOf(update)).value.StatusCode, common::AGENT_TOKEN_EXPIRE);

  std::string fresh = SignIn();
  ASSERT_NE(fresh, token);
  ASSERT_TRUE(emu_->RemoveTask("t1"));
  auto [gone, gerr] = client_->agentListTask(fresh);
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(gone.StatusCode, common::AGENT_TASK_NOT_EXISTS);
  EXPECT_TRUE(gone.Result.empty());
  // After a sign-off the token is done.
  ASSERT_FALSE(client_->agentQuitTask(BodyOf(AgentQuitReqConfig{fresh})));
  EXPECT_EQ(client_->agentListTask(fresh).value.StatusCode, common::AGENT_TOKEN_EXPIRE);
}

// A reply that never ends is read up to the core's limit of a JSON reply and refused; the call
// returns, so what it kept is bounded.
TEST_F(ControlClientTest, EndlessReplyIsRefused) {
  std::string token = SignIn();
  Reply endless;
  endless.chunked = true;
  endless.stream = [](int64_t offset, int64_t length, std::string* out) {
    *out = offset == 0 ? std::string(R"({"statusCode":1,"message":")")
                       : std::string(static_cast<size_t>(length), 'm');
    return true;
  };
  ScriptReplies({endless});
  auto [list, err] = client_->agentListTask(token);
  EXPECT_EQ(err.Text().rfind("reply larger than 16777216 bytes: the \"listTask\" reply is over", 0),
            0u)
      << err.Text();
  EXPECT_EQ(list.StatusCode, 0);
  // The next call is answered as usual.
  EXPECT_EQ(client_->agentListTask(token).value.StatusCode, common::AGENT_STATUS_OK);
}

// The refusal of a reply that would decode into more than kReplyRecordBytesPerByte bytes of
// records for each of its bytes.
std::string TooLargeText(size_t reply_bytes, const std::string& at) {
  return strfmt::Sprintf(
      "json: reply decodes into more than %d bytes of records at %q (4 bytes for each byte of "
      "the reply, at least 4194304): no reply of the control server's takes that much, check that "
      "Server.Host names the control server",
      std::max(kReplyRecordBytesPerByte * reply_bytes, kMinReplyRecordBytes), at);
}

// {"statusCode":1,"message":"","<key>":[{},{},...]} of about the given size.
std::string EmptyRecords(const std::string& key, size_t bytes) {
  std::string out = R"({"statusCode":1,"message":"",")" + key + R"(":[{})";
  out.reserve(bytes);
  while (out.size() + 6 <= bytes) out += ",{}";
  return out + "]}";
}

// A reply just under the byte bound that names millions of empty records is refused with the
// bound it broke, without the records being made; one huge text costs its length and decodes. The
// next call of the same kind is answered as usual.
TEST_F(ControlClientTest, RepliesOfEmptyRecordsUnderTheByteBoundAreRefused) {
  const std::string token = SignIn();
  // {"statusCode":1,"message":"","<key>":[{},{},...]} of just under the bound.
  auto hostile = [](const std::string& key) {
    return EmptyRecords(key, static_cast<size_t>(jex::kMaxJsonReplyBytes));
  };
  std::string hugeText = R"({"statusCode":1,"message":")";
  hugeText.append(static_cast<size_t>(jex::kMaxJsonReplyBytes) - hugeText.size() - 8, 'm');
  hugeText += "\"}";
  AgentUpdateReqConfig update;
  update.AgentToken = token;
  AgentFileSystemNotify notify;
  notify.TaskID = "t1";
  const std::string records = hostile("result");
  const std::string tasks = TooLargeText(records.size(), "result");
  const std::string fetches = hostile("fetchStatus");
  struct Case {
    std::string name;
    std::string body;
    std::string err;
    std::function<Error()> call;
  } cases[] = {
      {"sign-in", records, tasks,
       [&] { return client_->agentInitialization(BodyOf(AgentInitializationConfig{})).err; }},
      {"task list", records, tasks, [&] { return client_->agentListTask(token).err; }},
      {"update", records, tasks, [&] { return client_->agentUpdataTask(BodyOf(update)).err; }},
      {"listing notification", fetches, TooLargeText(fetches.size(), "fetchStatus"),
       [&] { return client_->agentFileSystemNotify(BodyOf(notify)).err; }},
      {"upload credentials", hugeText, "",
       [&] {
         return client_->agentGetUploadSTS(BodyOf(AgentGetUploadSTSReq{3600, "t1", "r"})).err;
       }},
  };
  for (const Case& c : cases) {
    ASSERT_LT(c.body.size(), static_cast<size_t>(jex::kMaxJsonReplyBytes)) << c.name;
    ScriptReplies({Reply::Ok(c.body)});
    Error err = c.call();
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
    Error next = c.call();
    EXPECT_FALSE(next) << c.name << ": " << next.Text();
  }

  // The decoder refuses the list before it is made, having charged nothing for it.
  AgentListTaskResBody list;
  size_t charged = 0;
  Error err = DecodeReply(records, &list, &charged);
  EXPECT_EQ(err ? err.Text() : "", tasks);
  EXPECT_EQ(list.Result.capacity(), 0u);
  EXPECT_LT(charged, size_t{1} << 10);
  AgentGetUploadSTSRes sts;
  ASSERT_FALSE(DecodeReply(hugeText, &sts, &charged));
  EXPECT_EQ(sts.Message.size(), hugeText.size() - 29);
  EXPECT_LE(charged, hugeText.size() + 1);
}

// An account's sign-in and task list decode whatever its number of migration tasks (paused ones
// included) and the length of their credentials, up to the byte bound of a reply, each within
// kReplyRecordBytesPerByte bytes of records for each byte of the reply (as the decoder counts
// them); a reply of the same size made of empty records is refused. The running task's keys
// arrive intact among the paused ones.
TEST_F(ControlClientTest, AccountsOfAnyTaskCountSignInAndList) {
  const size_t kMax = static_cast<size_t>(jex::kMaxJsonReplyBytes);
  struct Case {
    const char* what;
    size_t tasks;  // paused ones; 0: as many as the byte bound admits
    size_t key_chars, token_chars;
  } cases[] = {
      {"2001 tasks", 2000, 172, 0},
      {"5000 tasks", 4999, 172, 0},
      {"as many as a reply holds", 0, 0, 0},
      {"1500 tasks, 4096-bit keys and 2 KB tokens", 1499, 684, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControlEmulator emu;
    emu.AddAccount("AK", "SK");
    emu.SetPublicKey(keys_.public_pem);
    MigrationTaskScenario t1;
    t1.task_id = "t1";
    t1.src_ak = "src-ak-1";
    t1.src_sk = "src-sk-1";
    t1.slices = {{"t1_0", "a,STANDARD,1\n"}};
    ASSERT_TRUE(emu.AddTask(t1));
    ASSERT_TRUE(emu.Start());
    auto [client, cerr] = NewClientWithConfig({"AK", "SK", emu.Endpoint(), false, ""});
    ASSERT_FALSE(cerr);
    auto filler = [&](size_t i) {
      std::string id = std::to_string(i);
      return emulators::PausedFillerTask("f" + std::string(7 - id.size(), '0') + id, c.key_chars,
                                         c.token_chars);
    };
    size_t count = c.tasks;
    if (count == 0) {
      // One filler's item and the reply around it tell how many fit under the bound.
      ASSERT_TRUE(emu.AddTask(filler(0)));
      ASSERT_FALSE(client->agentInitialization(BodyOf(AgentInitializationConfig{})).err);
      const size_t base = emu.LastReply("initialization").size();
      const size_t item = emu.TaskState("f0000000").size() + 1;
      count = 1 + (kMax - base - 16) / item;
      ASSERT_GT(count, 5000u);
    }
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(emu.AddTask(filler(i)));

    auto [init, ierr] = client->agentInitialization(BodyOf(AgentInitializationConfig{}));
    ASSERT_FALSE(ierr) << ierr.Text();
    ASSERT_EQ(init.Result.size(), count + 1);
    EXPECT_EQ(init.Result[0].TaskID, "t1");
    auto [ak, aerr] = utils::crypto_util::RsaDecrypt(init.Result[0].SrcAkEncrypt);
    EXPECT_EQ(ak, "src-ak-1") << aerr.Text();
    const TaskInfoItem& last = init.Result.back();
    EXPECT_EQ(last.RunningStatus, 3);
    EXPECT_EQ(last.SrcAkEncrypt.size(), c.key_chars / 4 * 3);
    EXPECT_EQ(last.DstSessionToken.size(), c.token_chars);
    const std::string signIn = emu.LastReply("initialization");
    ASSERT_LE(signIn.size(), kMax);
    if (c.tasks == 0) {
      EXPECT_GT(signIn.size() + emu.TaskState("f0000000").size() + 1, kMax);
    }

    auto [list, lerr] = client->agentListTask(init.AgentToken);
    ASSERT_FALSE(lerr) << lerr.Text();
    EXPECT_EQ(list.Result.size(), count + 1);

    // What the decoder counted stays within the bound, and a reply of the same size that would
    // make far more of it is refused with its text.
    AgentInitResBody r, refused;
    size_t charged = 0;
    ASSERT_FALSE(DecodeReply(signIn, &r, &charged));
    EXPECT_LE(charged, kReplyRecordBytesPerByte * signIn.size());
    const std::string hostile = EmptyRecords("result", signIn.size());
    Error err = DecodeReply(hostile, &refused, &charged);
    EXPECT_EQ(err ? err.Text() : "", TooLargeText(hostile.size(), "result"));
    EXPECT_EQ(refused.Result.capacity(), 0u);
    EXPECT_LT(charged, size_t{1} << 10);
  }
}

// Past the byte bound a sign-in is refused with what to do about it.
TEST_F(ControlClientTest, ASignInOverTheByteBoundSaysWhatToDo) {
  ScriptReplies({Reply::Ok(std::string(static_cast<size_t>(jex::kMaxJsonReplyBytes) + 1, ' '))});
  Error err = client_->agentInitialization(BodyOf(AgentInitializationConfig{})).err;
  EXPECT_EQ(err ? err.Text() : "",
            "reply larger than 16777216 bytes: the \"initialization\" reply is over the 16777216 "
            "bytes a reply of the control server may hold (about 7,500 to 9,000 migration tasks "
            "written with every key under a 1024-bit deployment key, fewer with longer keys or "
            "tokens); pause or delete the account's finished migration tasks, or share them "
            "between agents with Agent.MigrationTaskList");
}

// The emulator's side of progress: each update body is recorded, a finished slice brings the next
// one, the last one ends the task, slices download over plain GET with their link's key, and a
// new sign-in starts from what was reported.
TEST_F(ControlClientTest, UpdatesAreRecordedAndHandOutTheNextSlice) {
  auto [init, err] = client_->agentInitialization(BodyOf(AgentInitializationConfig{}));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(init.Result.size(), 1u);
  const TaskInfoItem& t1 = init.Result[0];
  EXPECT_EQ(t1.ListFileSliceName, "t1_0");
  EXPECT_EQ(t1.TotalCount, 3);  // lines of both slices

  auto download = [](const std::string& url) {
    auto [resp, derr] = http::DefaultHTTPClient()->Get(url);
    EXPECT_FALSE(derr) << derr.Text();
    std::string body = io::ReadAll(*resp->Body).value;
    (void)resp->Body->Close();
    return std::make_pair(resp->StatusCode, body);
  };
  EXPECT_EQ(download(t1.ListFileSliceURL),
            std::make_pair(200, std::string("a,STANDARD,1\nb,STANDARD,2\n")));
  std::string wrongKey = t1.ListFileSliceURL.substr(0, t1.ListFileSliceURL.find('?')) + "?key=x";
  EXPECT_EQ(download(wrongKey).first, 403);

  struct Step {
    bool sliceDone;
    bool needUrl;
    const char* nextName;  // null: no valid URL
    bool dispatchDone;
  } steps[] = {
      {false, false, nullptr, false},  // progress only
      {false, true, "t1_0", false},    // a fresh link for the same slice
      {true, true, "t1_1", false},     // the next slice
      {true, true, nullptr, true},     // the last one is through
  };
  AgentUpdateReqConfig update;
  update.AgentToken = init.AgentToken;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.nextName ? s.nextName : "none");
    UpdateTaskReqItem item;
    item.TaskID = "t1";
    item.FinishedCount = 2;
    item.Offset = 26;
    item.SliceDispatchDone = s.sliceDone;
    item.NeedUpdateListURL = s.needUrl;
    update.TaskUpdateInfo = {item};
    auto [reply, uerr] = client_->agentUpdataTask(BodyOf(update));
    ASSERT_FALSE(uerr) << uerr.Text();
    ASSERT_EQ(reply.Result.size(), 1u);
    const UpdateResItem& r = reply.Result[0];
    EXPECT_EQ(r.TaskID, "t1");
    EXPECT_EQ(r.NextURLValid, s.nextName != nullptr);
    EXPECT_EQ(r.DispatchDone, s.dispatchDone);
    if (s.nextName) {
      EXPECT_EQ(r.NextSliceFileName, s.nextName);
      EXPECT_EQ(download(r.NextSliceFileURL).first, 200);
    }
    EXPECT_EQ(emu_->Calls("update").back().body, Marshal(update).value);
  }
  EXPECT_EQ(emu_->Calls("update").size(), std::size(steps));

  auto [again, aerr] = client_->agentInitialization(BodyOf(AgentInitializationConfig{}));
  ASSERT_FALSE(aerr) << aerr.Text();
  ASSERT_EQ(again.Result.size(), 1u);
  EXPECT_EQ(again.Result[0].FinishedCount, 2);
  EXPECT_TRUE(again.Result[0].DispatchDone);
  EXPECT_EQ(again.Result[0].RunningStatus, 4);  // FINISHED
}

// Temporary upload credentials: the keys decrypt with the deployment key; a refusal is an error
// with the service's message instead of a record without keys.
TEST_F(ControlClientTest, UploadCredentialsAndTheirRefusal) {
  auto [sts, err] = client_->agentGetUploadSTS(BodyOf(AgentGetUploadSTSReq{3600, "t1", "r"}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sts.StatusCode, 1);
  EXPECT_EQ(sts.SessionToken, "tmp-token");
  EXPECT_EQ(sts.BucketName, "listing-bucket");
  EXPECT_EQ(sts.Endpoint, "127.0.0.1:9");
  for (const auto& [b64, plain] :
       {std::pair{sts.EncryptedAk, "tmp-ak"}, std::pair{sts.EncryptedSk, "tmp-sk"}}) {
    auto [cipher, berr] = base64::Decode(b64, /*skip_line_breaks=*/true);
    ASSERT_FALSE(berr) << berr.Text();
    EXPECT_EQ(utils::crypto_util::RsaDecrypt(cipher).value, plain);
  }
  EXPECT_EQ(sts.String().find("tmp-token"), std::string::npos);

  auto [refused, rerr] =
      client_->agentGetUploadSTS(BodyOf(AgentGetUploadSTSReq{3600, "unknown-task", "r"}));
  ASSERT_TRUE(rerr);
  EXPECT_NE(rerr.Text().find("task not exists"), std::string::npos) << rerr.Text();
  EXPECT_NE(rerr.Text().find("AGENT_TASK_NOT_EXISTS"), std::string::npos) << rerr.Text();
  EXPECT_EQ(refused.EncryptedAk, "");
}

// A redirect to the same host is followed; one to another host (here: another port) is not, and
// the other host sees nothing; with redirects off none is followed. A 3xx that is not followed
// (also a 304, which no call asks for) is an error naming its status, never an empty reply.
TEST_F(ControlClientTest, RedirectsOfSignedRequestsStayOnTheirHost) {
  std::string token = SignIn();
  emulators::ServiceEmulator other;
  other.AddCredential("AK", "SK");
  ASSERT_TRUE(other.Start());
  std::string query = "/v1/agent?agentToken=" + token + "&listTask";
  Reply notModified;
  notModified.status = 304;
  struct Case {
    const char* what;
    Reply reply;
    bool redirectDisabled;
    bool followed;
  } cases[] = {
      {"same host, relative", Reply::Redirect(307, query), false, true},
      {"same host, absolute", Reply::Redirect(302, "http://" + emu_->Endpoint() + query), false,
       true},
      {"other host", Reply::Redirect(307, "http://" + other.Endpoint() + query), false, false},
      {"redirects off", Reply::Redirect(308, query), true, false},
      {"not modified", notModified, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu_->Server().ClearScripts();
    ScriptReplies({c.reply});
    auto client = NewClient("AK", "SK", c.redirectDisabled);
    auto [list, err] = client->agentListTask(token);
    if (c.followed) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(list.StatusCode, 1);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("status " + std::to_string(c.reply.status) + ")"),
                std::string::npos)
          << err.Text();
      EXPECT_NE(err.Text().find("not followed"), std::string::npos) << err.Text();
      EXPECT_EQ(err.Text().find(token), std::string::npos) << err.Text();
      auto se = errors::As<jex::JexServiceError>(err);
      ASSERT_TRUE(se) << err.Text();
      EXPECT_EQ(se->StatusCode, c.reply.status);
    }
    EXPECT_EQ(other.RequestCount(), 0u);
  }
  // The quit call reads no reply body: a redirect must still not pass for a sign-off.
  ScriptReplies({Reply::Redirect(307, "http://" + other.Endpoint() + "/v1/agent?quit")});
  EXPECT_TRUE(client_->agentQuitTask(BodyOf(AgentQuitReqConfig{token})));
  EXPECT_EQ(other.RequestCount(), 0u);
}

// The agent token and the secret key appear in no error text and no line of the core's logger,
// whether the call is answered, refused or never gets through.
TEST_F(ControlClientTest, TokenAndSecretStayOutOfErrorsAndLogs) {
  TempDir dir("ctl_test");
  auto& logger = util::log::DefaultLogger();
  logger.SetLogDir(dir.path());
  logger.SetRotate(util::log::kRotateOneFile, 0);
  logger.SetLevelThreshold(util::log::Level::DEBUG);
  logger.SetHandler(util::log::kHandlerFile);

  const std::string token = "agt-SECRET-TOKEN-0042";
  const std::string secret = "sk-SECRET-9917";
  emu_->AddAccount("AK2", secret);
  auto client = NewClient("AK2", secret, false);
  std::vector<std::string> errorTexts;
  ScriptReplies(std::vector<Reply>(4, Reply::Error(503, "ServiceUnavailable")));
  errorTexts.push_back(client->agentListTask(token).err.Text());
  EXPECT_EQ(client->agentListTask(token).value.StatusCode, common::AGENT_TOKEN_EXPIRE);
  // Nobody listens on the emulator's port once it is stopped: the transport error names the URL.
  std::string endpoint = emu_->Endpoint();
  emu_->Stop();
  auto [closed, cerr] = NewClientWithConfig({"AK2", secret, endpoint, false, ""});
  ASSERT_FALSE(cerr);
  closed->clock = &clock_;
  auto [none, nerr] = closed->agentListTask(token);
  ASSERT_TRUE(nerr);
  EXPECT_NE(nerr.Text().find("agentToken=***"), std::string::npos) << nerr.Text();
  errorTexts.push_back(nerr.Text());

  ASSERT_TRUE(logger.WaitWritten(logger.Queued(), std::chrono::seconds(10)));
  logger.SetHandler(util::log::kHandlerNone);
  std::string logText = support::ReadFile(dir / "default.log");
  EXPECT_NE(logText.find("listTask"), std::string::npos);  // the calls were logged
  for (const std::string& text : errorTexts) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_EQ(logText.find(token), std::string::npos) << logText;
  EXPECT_EQ(logText.find(secret), std::string::npos);
}

// A listing notification: the server takes the uploaded listing objects as the task's slices and
// reports each one; an unknown task is status 3 with its message.
TEST_F(ControlClientTest, ListingNotificationTakesTheUploadedSlices) {
  MigrationTaskScenario fs;
  fs.task_id = "fs1";
  fs.item_json = R"({"srcProvider":"FILESYSTEM","srcPrefix":"/data","dstBucket":"dstb"})";
  ASSERT_TRUE(emu_->AddTask(fs));
  std::vector<std::string> asked;
  emu_->SetListingFetcher(
      [&asked](const std::string& bucket, const std::string& object, std::string* content) {
        asked.push_back(bucket + "/" + object);
        *content = "%2Fdata%2Fa STANDARD 1\n";
        return true;
      });
  std::string token = SignIn();

  auto [reply, err] =
      client_->agentFileSystemNotify(BodyOf(AgentFileSystemNotify{2, 3, 30, 1, "fs1", "dstb"}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply.StatusCode, 1);
  EXPECT_TRUE(reply.AllFetchDone);
  ASSERT_EQ(reply.FetchStatus.size(), 2u);
  EXPECT_EQ(reply.FetchStatus[1].FileName, "FILESYSTEM_fs1_FS_dstb_1");
  EXPECT_TRUE(reply.FetchStatus[1].FetchDone);
  EXPECT_EQ(asked,
            (std::vector<std::string>{
                "listing-bucket/objectlist/FILESYSTEM_fs1_FS_dstb/FILESYSTEM_fs1_FS_dstb_0",
                "listing-bucket/objectlist/FILESYSTEM_fs1_FS_dstb/FILESYSTEM_fs1_FS_dstb_1"}));

  auto [list, lerr] = client_->agentListTask(token);
  ASSERT_FALSE(lerr) << lerr.Text();
  const TaskInfoItem* item = nullptr;
  for (const auto& t : list.Result) {
    if (t.TaskID == "fs1") item = &t;
  }
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->FileSystemListDone, 1);
  EXPECT_EQ(item->TotalCount, 3);
  EXPECT_EQ(item->ListFileSliceName, "FILESYSTEM_fs1_FS_dstb_0");

  auto [unknown, uerr] =
      client_->agentFileSystemNotify(BodyOf(AgentFileSystemNotify{0, 0, 0, 1, "nope", "dstb"}));
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(unknown.StatusCode, common::AGENT_TASK_NOT_EXISTS);
  EXPECT_EQ(unknown.Message, "task not exists");
}

// What the server checks beyond the signature: one bare call key, the call's method, a JSON body
// with its Content-Type where the call has one, the token of the task list.
TEST_F(ControlClientTest, ServerRefusesMalformedCalls) {
  struct Case {
    const char* what;
    const char* method;
    std::map<std::string, std::string> query;
    const char* contentType;  // null: the core's default
    const char* body;         // null: none
    int status;
    const char* code;
  } cases[] = {
      {"no call", "GET", {}, nullptr, nullptr, 400, "InvalidParameter"},
      {"two calls",
       "GET",
       {{"listTask", ""}, {"quit", ""}},
       nullptr,
       nullptr,
       400,
       "InvalidParameter"},
      {"call key with a value",
       "POST",
       {{"initialization", "1"}},
       nullptr,
       "{}",
       400,
       "InvalidParameter"},
      {"wrong method", "GET", {{"update", ""}}, nullptr, nullptr, 405, "MethodNotAllowed"},
      {"not JSON", "POST", {{"initialization", ""}}, nullptr, "taskIdList=a", 400, "MalformedJSON"},
      {"not an object", "POST", {{"initialization", ""}}, nullptr, "[]", 400, "MalformedJSON"},
      {"wrong type", "POST", {{"initialization", ""}}, "text/plain", "{}", 400, "InvalidHeader"},
      {"task list without token",
       "GET",
       {{"listTask", ""}},
       nullptr,
       nullptr,
       400,
       "InvalidParameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jex::JexRequest req;
    req.SetMethod(c.method);
    req.SetUri("/v1/agent");
    for (const auto& [k, v] : c.query) req.SetParam(k, v);
    if (c.contentType) req.SetHeader("Content-Type", c.contentType);
    if (c.body) req.SetBody(jex::NewBodyFromString(c.body).value);
    jex::JexResponse resp;
    Error err = client_->SendRequest(req, resp);
    auto se = errors::As<jex::JexServiceError>(err);
    ASSERT_NE(se, nullptr) << err.Text();
    EXPECT_EQ(se->StatusCode, c.status);
    EXPECT_EQ(se->Code, c.code);
  }
  EXPECT_TRUE(emu_->Calls().empty());
}

// A control server that takes the call and never answers (a hung sign-in): the call ends once
// its context is cancelled; with a context already cancelled nothing is sent at all.
TEST(ControlClientCancel, ACancelledContextEndsTheCall) {
  tarnwell::testing::RawServer silent([&](tarnwell::testing::RawConn& conn) {
    tarnwell::testing::RawRequest req;
    if (conn.ReadRequest(&req)) conn.Hold(10000);
  });
  auto [client, err] = NewClientWithConfig({"AK", "SK", silent.host(), false, ""});
  ASSERT_FALSE(err) << err.Text();

  auto [gone, cancelGone] = WithCancel(Context());
  cancelGone();
  auto [none, nerr] = client->agentInitialization(BodyOf(AgentInitializationConfig{}), gone);
  EXPECT_TRUE(errors::Is(nerr, context::Canceled)) << nerr.Text();
  EXPECT_EQ(silent.accepts(), 0);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread stopper([&, cancel = cancel] {
    (void)silent.WaitAccepts(1, 10000);
    cancel();
  });
  auto [hung, herr] = client->agentInitialization(BodyOf(AgentInitializationConfig{}), ctx);
  stopper.join();
  EXPECT_TRUE(errors::Is(herr, context::Canceled)) << herr.Text();
  EXPECT_EQ(silent.accepts(), 1);  // cancelled, not retried
}

}  // namespace
}  // namespace tarnwell::agent
