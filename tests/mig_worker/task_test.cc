/*
 * Checks a copy task from its incoming record to its reported result. The early tests call the
 * steps that prepare a record directly: completing names, checking fields, parsing dates and
 * decrypting keys. The RoadTest cases then build a task with NewTask and run it against a scripted
 * source and destination, and compare result codes, error texts, call counts and the fields
 * written back into the record. Several steps read process-wide settings such as Cfg, MaxRetry and
 * the private key path, so tests that change them put them back or clear them. Time comes from a
 * recording clock, so waits between lookups are asserted without being spent.
 */
#include "mig_worker/task.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include "mig_worker/configure.h"
#include "mig_worker/http_date.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/static_var.h"
#include "support/files.h"
#include "support/recording_clock.h"
#include "utils/crypto_util/rsa.h"

namespace tarnwell::mig_worker {
namespace {

using testing::kBodyCRC64;
using testing::kBodyMD5;
using testing::kScriptedSrcType;
using testing::ScriptedKinds;
using testing::scriptedTask;

// The globals a task reads, set for one test and put back after it.
class RoadTest : public ::testing::Test {
 protected:
  // Saves each global before changing it. The values set here are part of the expected results: a
  // budget of 3 is why a put that keeps failing is counted three times, and the concurrency and
  // block size come back in the options handed to the destination.
  void SetUp() override {
    // Another test may have left the address check on.
    savedCfg_ = Cfg;
    Cfg = Configure();
    saved_[0] = MaxRetry;
    saved_[1] = MultiMaxConcurrency;
    saved_[2] = BlockSize;
    MaxRetry = 3;
    MultiMaxConcurrency = 4;
    // 8 << 20 is 8388608 bytes; the strategy test expects the same number as the upload's
    // PartSize.
    BlockSize = 8 << 20;
  }
  // Undoes SetUp slot by slot. The indexes must stay paired with those in SetUp, because saved_
  // holds three unrelated settings with nothing but their position to tell them apart.
  void TearDown() override {
    MaxRetry = saved_[0];
    MultiMaxConcurrency = saved_[1];
    BlockSize = saved_[2];
    Cfg = savedCfg_;
  }
  // Builds and runs the task as doTask does after decryption and name completion.
  struct Outcome {
    // skip and buildErr come from building the task and result from running it. When nothing was
    // run, result keeps its defaults, so tests must look at skip and buildErr before they trust
    // the code in it.
    bool skip = false;
    Error buildErr;
    TaskResult result;
  };
  // The task is taken by reference because building and running it write digests and sizes back
  // into the record, and many tests read those fields from their own variable afterwards.
  Outcome road(common::TaskInfo& t) {
    Outcome o;
    NewTaskResult n = NewTask(t, 7);
    o.skip = n.skip;
    o.buildErr = n.err;
    // NewTask can return no task, for a skip as well as for an error, and then there is nothing to
    // run. Both can be set at once: a source constructor may ask for a skip and give its reason as
    // an error.
    if (n.task) o.result = n.task->Run(timing());
    return o;
  }
  // Up to three lookups of the written object, with five seconds after a failed one. The clock is
  // passed by address, so the fixture must outlive the run that uses this value.
  VerifyTiming timing() { return {3, std::chrono::seconds(5), &clock_}; }

  // Default script for tests with a single scenario. A test that loops over cases creates its own
  // ScriptedKinds in each turn; the task then uses that one, and its counters start from zero.
  ScriptedKinds kinds_;
  support::RecordingClock clock_;  // sleeps return at once and are recorded
  // Slots in the order MaxRetry, MultiMaxConcurrency, BlockSize.
  int64_t saved_[3];
  Configure savedCfg_;
};

// An MD5 other than the scripted body's (of "abc").
constexpr const char* kOtherMD5 = "kAFQmDzST7DWlj99KOF/cg==";

// Builds the answer a destination gives about a written object. The ETag is the same quoted text
// in every answer, which lets a test tell whether a reported MD5 was taken from the ETag or from
// ContentMD5.
ruk::api::GetObjectMetaResult metaOf(int64_t size, std::string crc64, std::string md5) {
  ruk::api::GetObjectMetaResult m;
  m.ContentLength = size;
  m.ContentCrc64ECMA = std::move(crc64);
  m.ContentMD5 = std::move(md5);
  m.ETag = "\"e\"";
  return m;
}

// Runs completeTaskInfo on small records and checks the two fields it rewrites in place, the
// destination name and the source endpoint. Type 0 is a RUK destination, 1 a file system and 2
// VORDA; source type 13 is a file system and source type 1 is COS.
TEST(RoadNames, DestinationNameAndCosEndpointCompleted) {
  struct Case {
    const char* name;
    int32_t src, dst;
    const char *srcPrefix, *srcObject, *dstPrefix, *dstObject;
    const char* endpoint;  // for COS
    const char* bucket;
    const char* wantName;
    const char* wantEndpoint;
  };
  // For RUK, blanks and outer slashes of the prefix go and so do the name's leading slashes: "
  // /a/b/ " with "//x/y" gives "a/b/x/y". With a file-system source the given name is replaced by
  // the source path less its prefix, so "/home/u/p/q.bin " under "/home/u/" becomes "up/p/q.bin"
  // and "dummy" is dropped. If the prefix is the file itself, its last path element is used, as
  // "one.txt" shows.
  const Case cases[] = {
      {"ruk prefix with blanks and slashes", 8, 0, "", "x", "  /a/b/ ", "//x/y", "", "b", "a/b/x/y",
       ""},
      {"ruk prefix \"/\" leaves the name", 8, 0, "", "x", "/", "//x/y", "", "b", "//x/y", ""},
      {"ruk without prefix", 8, 0, "", "x", "", " x ", "", "b", " x ", ""},
      {"file system: prefix + source name less its prefix", 8, 1, "data/", "data/s/t.txt",
       "/mnt/out", "ignored", "", "b", "/mnt/out/s/t.txt", ""},
      {"file system: source outside its prefix", 8, 1, "data/", "other/t.txt", "/mnt", "", "", "b",
       "/mnt/other/t.txt", ""},
      {"file system: a prefix that is the file itself", 13, 1, "/data/one.txt", "/data/one.txt",
       "/mnt/out", "", "", "b", "/mnt/out/one.txt", ""},
      {"file-system source to ruk: a prefix that is the file itself", 13, 0, "/data/one.txt",
       "/data/one.txt", "up", "", "", "b", "up/one.txt", ""},
      {"vorda with an empty prefix", 8, 2, "", "x", "", "x", "", "b", "/x", ""},
      {"vorda with a prefix", 8, 2, "", "x", "/apps/d/", "/x", "", "b", "apps/d/x", ""},
      {"file-system source to ruk", 13, 0, "/home/u/", "/home/u/p/q.bin ", "up", "dummy", "", "b",
       "up/p/q.bin", ""},
      {"file-system source to ruk: a prefix without its final slash", 13, 0, "/home/u",
       "/home/u/p/q.bin", "up", "", "", "b", "up/p/q.bin", ""},
      {"file-system source to ruk: a destination prefix with slashes", 13, 0, "/home/u",
       "/home/u/p/q.bin", " /up/ ", "", "", "b", "up/p/q.bin", ""},
      {"file-system source to ruk without a destination prefix", 13, 0, "/home/u/",
       "/home/u/p/q.bin", "", "", "", "b", "/p/q.bin", ""},
      {"file-system source outside its prefix keeps the prefixed name", 13, 0, "/home/u/",
       "/srv/q.bin", "up", "q.bin", "", "b", "up/q.bin", ""},
      {"cos endpoint without the bucket", 1, 0, "", "o", "", "o", "https://cos.ap-x.example.com",
       "bkt", "o", "https://bkt.cos.ap-x.example.com"},
      {"cos endpoint with the bucket", 1, 0, "", "o", "", "o", "https://bkt.cos.ap-x.example.com",
       "bkt", "o", "https://bkt.cos.ap-x.example.com"},
      {"cos endpoint without \"cos\"", 1, 0, "", "o", "", "o", "https://store.example.com", "bkt",
       "o", "https://store.example.com"},
  };
  // Both results are compared in each case, so a naming case also proves that its endpoint stayed
  // as it was, and a COS case that its object name did.
  for (const Case& c : cases) {
    common::TaskInfo t;
    t.SrcType = c.src;
    t.DstType = c.dst;
    t.SrcPrefix = c.srcPrefix;
    t.SrcObjectName = c.srcObject;
    t.DstPrefix = c.dstPrefix;
    t.DstObjectName = c.dstObject;
    t.SrcEndpoint = c.endpoint;
    t.SrcBucketName = c.bucket;
    // A returned error counts as true, so EXPECT_FALSE here means that the record was completed.
    EXPECT_FALSE(completeTaskInfo(t)) << c.name;
    EXPECT_EQ(t.DstObjectName, c.wantName) << c.name;
    EXPECT_EQ(t.SrcEndpoint, c.wantEndpoint) << c.name;
  }
}

TEST(RoadRecordCheck, IncompleteRecordsRefusedInOrder) {
  // Another test may have left the address check on.
  const bool saved = Cfg.Worker.IsCheckInternalIP;
  // With the address check on, the endpoint of the sample record could be judged too, and a
  // refusal for that reason would hide the one under test.
  Cfg.Worker.IsCheckInternalIP = false;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one changes a
    // complete record just enough to bring out a single rule.
    void (*change)(common::TaskInfo&);
    const char* want;  // empty: accepted
  };
  // A file-system destination is accepted without an access key, and without a source bucket too.
  // The ErrTask mark is still refused for file-system and VORDA destinations, so that check must
  // not sit behind the ones these kinds leave out.
  const Case cases[] = {
      {"complete", [](common::TaskInfo&) {}, ""},
      {"no source bucket", [](common::TaskInfo& t) { t.SrcBucketName = ""; },
       "source information error, please check again"},
      {"http source needs no bucket",
       [](common::TaskInfo& t) {
         t.SrcType = 9;
         t.SrcBucketName = "";
       },
       ""},
      {"no destination key", [](common::TaskInfo& t) { t.DstSk = ""; },
       "destination information error, please check again"},
      {"neither prefix nor name",
       [](common::TaskInfo& t) {
         t.DstObjectName = "";
         t.DstPrefix = "";
       },
       "destination information error, please check again"},
      {"prefix alone is enough",
       [](common::TaskInfo& t) {
         t.DstObjectName = "";
         t.DstPrefix = "p";
       },
       ""},
      {"source not worked out", [](common::TaskInfo& t) { t.ErrTask = true; },
       "wrong url to migrate, please check again"},
      {"ks3 without storage class", [](common::TaskInfo& t) { t.SrcType = 7; },
       "source information is missing storage class, please check again"},
      {"file-system destination checks no keys and names",
       [](common::TaskInfo& t) {
         t.DstType = 1;
         t.DstAk = "";
         t.SrcBucketName = "";
       },
       ""},
      {"file-system destination: source not worked out",
       [](common::TaskInfo& t) {
         t.DstType = 1;
         t.ErrTask = true;
       },
       "wrong url to migrate, please check again"},
      {"vorda destination: source not worked out",
       [](common::TaskInfo& t) {
         t.SrcType = 12;
         t.DstType = 2;
         t.ErrTask = true;
       },
       "wrong url to migrate, please check again"},
  };
  for (const Case& c : cases) {
    common::TaskInfo t = scriptedTask();
    c.change(t);
    Error err = checkTaskInfo(t);
    // An accepted record is compared as the empty text, so one table column covers both outcomes
    // and an unexpected error shows its message in the failure.
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
  }
  // This line is reached even when a case fails, because EXPECT records a failure and goes on. An
  // ASSERT in the loop would return early and leave the setting changed for later tests.
  Cfg.Worker.IsCheckInternalIP = saved;
}

// The TAVORIX kinds name their targets as object keys: into RUK only, the other pairs refused
// at once with both kinds named (code 11 through doTask).
TEST(RoadRecordCheck, TavorixSourcesRunIntoRukOnly) {
  const bool saved = Cfg.Worker.IsCheckInternalIP;
  Cfg.Worker.IsCheckInternalIP = false;
  // All six pairs of two sources and three destinations are tried. For 16 and 1 the expected text
  // is "source TAVORIX cannot be copied to destination FILESYSTEM"; destination 0 expects no
  // error, so its name is left blank.
  for (auto [src, srcName] : {std::pair{16, "TAVORIX"}, std::pair{17, "TAVORIXHDFS"}}) {
    for (auto [dst, dstName] :
         {std::pair{0, ""}, std::pair{1, "FILESYSTEM"}, std::pair{2, "VORDA"}}) {
      common::TaskInfo t = scriptedTask();
      t.SrcType = src;
      t.DstType = dst;
      Error err = checkTaskInfo(t);
      EXPECT_EQ(err ? err.Text() : "", dst == 0 ? ""
                                                : std::string("source ") + srcName +
                                                      " cannot be copied to destination " + dstName)
          << src << " " << dst;
    }
  }
  Cfg.Worker.IsCheckInternalIP = saved;
}

// Turns the address check on and swaps in a client with a known whitelist, then sees which sources
// are judged and by which field. Both the setting and the client are shared by the process, so
// both are saved first.
TEST(RoadRecordCheck, InternalSourceEndpointRefusedWhenTheCheckIsOn) {
  bool saved = Cfg.Worker.IsCheckInternalIP;
  auto savedSafe = SafeHTTPClient;
  Cfg.Worker.IsCheckInternalIP = true;
  auto safe = std::make_shared<safehttp::Client>();
  safe->SetWhitelist("10.9.9.9");
  SafeHTTPClient = safe;
  struct Case {
    int32_t src;
    const char* endpoint;
    const char* url;
    bool ok;
  };
  // The HTTP case has a public endpoint and a loopback URL, so its refusal can only come from the
  // URL. The signature in that URL is there for the assertion below, which makes sure the query
  // does not reach the error text.
  const Case cases[] = {
      {8, "http://10.1.2.3:80", "", false},
      {8, "192.0.2.1", "", true},
      {9, "192.0.2.1", "http://127.0.0.1/a?Signature=secret", false},  // HTTP: the URL is checked
      {12, "http://10.1.2.3", "", true},                               // VORDA is not checked
      {8, "http://10.9.9.9:80", "", true},                             // whitelisted
  };
  for (const Case& c : cases) {
    common::TaskInfo t = scriptedTask();
    t.SrcType = c.src;
    t.SrcEndpoint = c.endpoint;
    t.SrcObjectURL = c.url;
    Error err = checkTaskInfo(t);
    EXPECT_EQ(!err, c.ok) << c.endpoint << " " << c.url << ": " << err.Text();
    if (err) {
      // The text must name the step that refused the record, and must not repeat the credentials
      // carried in a source URL, since error texts tend to end up in logs and reports.
      EXPECT_NE(err.Text().find("check src endpoint: "), std::string::npos);
      EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
    }
  }
  // The same kind of private endpoint that was refused above is accepted once the setting is off.
  // The whitelisting client is still in place, so the setting alone makes the difference.
  Cfg.Worker.IsCheckInternalIP = false;
  common::TaskInfo t = scriptedTask();
  t.SrcEndpoint = "http://10.1.2.3";
  EXPECT_FALSE(checkTaskInfo(t));
  Cfg.Worker.IsCheckInternalIP = saved;
  SafeHTTPClient = savedSafe;
}

// parseGMTToUnix accepts one fixed form: weekday, two-digit day, month name, year, time and the
// word GMT. The result is in seconds since 1970.
TEST(RoadTime, OnlyHttpDatesInGmt) {
  struct Case {
    const char* text;
    int64_t want;  // -1: refused
  };
  // The refused texts differ from a good one in a single point where possible: the zone UTC, a
  // one-digit day, hour 25, an unknown weekday, or 29 February in 2001, which is not a leap year.
  // The same day in 2000 is accepted and gives 951868799, one second before March begins.
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},         {"Mon, 02 Jan 2006 15:04:05 GMT", 1136214245},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799}, {"", -1},
      {"Mon, 02 Jan 2006 15:04:05 UTC", -1},        {"Mon, 2 Jan 2006 15:04:05 GMT", -1},
      {"Mon, 02 Jan 2006 25:04:05 GMT", -1},        {"Mon, 29 Feb 2001 15:04:05 GMT", -1},
      {"Xyz, 02 Jan 2006 15:04:05 GMT", -1},        {"2006-01-02T15:04:05Z", -1},
  };
  for (const Case& c : cases) {
    auto [v, err] = parseGMTToUnix(c.text);
    if (c.want < 0) {
      EXPECT_TRUE(err) << c.text;
    } else {
      EXPECT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  // An empty time has its own message, which tells a service that sent no date from one that sent
  // a malformed date.
  EXPECT_EQ(parseGMTToUnix("").err.Text(), "time string is empty");
}

// ---- Key decryption ----

class RoadKeys : public ::testing::Test {
 protected:
  // Makes a fresh RSA key, writes it as a PEM file and points the decryption code at that file.
  // The fixture keeps the key in key_ so that encrypt can produce texts which that file decrypts.
  void SetUp() override {
    // A short key keeps the tests fast. With PKCS#1 v1.5 padding, 1024 bits leave room for 117
    // bytes of plain text, far more than the sample keys need.
    key_ = EVP_RSA_gen(1024);
    ASSERT_NE(key_, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the PEM file is plain and can be read back without
    // a prompt.
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer. The string passed to
    // WriteFile copies the bytes, and this has to happen before BIO_free releases them.
    long n = BIO_get_mem_data(bio, &data);
    support::WriteFile(dir_ / "key.pem", std::string(data, static_cast<size_t>(n)));
    BIO_free(bio);
    utils::crypto_util::SetPrivateKeyPath(dir_ / "key.pem");
  }
  void TearDown() override {
    // The key path is shared by the process, so it is reset here; otherwise later tests would go
    // on pointing at this fixture's file.
    utils::crypto_util::SetPrivateKeyPath("");
    EVP_PKEY_free(key_);
  }
  // Encrypts with the public half of key_ and returns the raw bytes, not Base64. The padding is
  // random, so two calls with the same text give different results and tests can compare only what
  // is decrypted again.
  std::string encrypt(const std::string& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    // The first call has no output buffer and only reports the size needed, 128 bytes for a
    // 1024-bit key. The second call does the work and sets n to the length really written, to
    // which the string is then cut.
    EVP_PKEY_encrypt(ctx, nullptr, &n, in, plain.size());
    std::string out(n, '\0');
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, in, plain.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return out;
  }

  support::TempDir dir_{"road_keys"};
  EVP_PKEY* key_ = nullptr;
};

// Covers three records: a RUK task with encrypted keys, a VORDA pair, and a record without
// encryption. In each one the values arrive in the Encrypt fields and the usable ones are expected
// in the plain fields.
TEST_F(RoadKeys, KeysDecryptedOrTakenAsTextByKind) {
  common::TaskInfo t;
  t.EncryptionType = 1;
  t.SrcType = 8;
  t.SrcAkEncrypt = encrypt("src-ak");
  t.SrcSkEncrypt = encrypt("src-sk");
  // The session token is not run through RSA even when encryption is on. Decrypting it would make
  // this record fail, as the text is no ciphertext.
  t.SrcStsTokenEncrypt = "sts-as-text";
  t.DstAkEncrypt = encrypt("dst-ak");
  t.DstSkEncrypt = encrypt("dst-sk");
  ASSERT_FALSE(TransferTaskRsaDecrypt(t));
  EXPECT_EQ(t.SrcAk, "src-ak");
  EXPECT_EQ(t.SrcSk, "src-sk");
  EXPECT_EQ(t.SrcStsToken, "sts-as-text");
  EXPECT_EQ(t.DstAk, "dst-ak");
  EXPECT_EQ(t.DstSk, "dst-sk");

  // VORDA: the source's space token travels as text, destination keys are not used.
  common::TaskInfo v;
  v.EncryptionType = 1;
  v.SrcType = 12;
  v.DstType = 2;
  v.SrcAkEncrypt = "space-token";
  // An old value is put in first, so the empty field expected below shows that decryption clears
  // it and does not merely leave it alone.
  v.DstAk = "stale";
  ASSERT_FALSE(TransferTaskRsaDecrypt(v));
  EXPECT_EQ(v.SrcAk, "space-token");
  EXPECT_EQ(v.DstAk, "");

  // Not encrypted: every field as text.
  common::TaskInfo p;
  // EncryptionType is left at its default here. The four values are distinct letters, so the
  // joined text "abcd" also shows that none of them landed in another's field.
  p.SrcAkEncrypt = "a";
  p.SrcSkEncrypt = "b";
  p.DstAkEncrypt = "c";
  p.DstSkEncrypt = "d";
  ASSERT_FALSE(TransferTaskRsaDecrypt(p));
  EXPECT_EQ(p.SrcAk + p.SrcSk + p.DstAk + p.DstSk, "abcd");
}

// A key that cannot be recovered must not leave an earlier value behind, or the task could go on
// with credentials that belong to something else.
TEST_F(RoadKeys, AFailedKeyIsEmptiedAndFailsTheTask) {
  struct Case {
    const char* name;
    void (*change)(common::TaskInfo&);
    // Pointer to the plain field that the case expects to be cleared, so one loop can preset and
    // check a different member each time.
    std::string common::TaskInfo::*emptied;
  };
  const Case cases[] = {
      {"source key that does not decrypt", [](common::TaskInfo& t) { t.SrcAkEncrypt = "garbage"; },
       &common::TaskInfo::SrcAk},
      {"empty destination key", [](common::TaskInfo& t) { t.DstSkEncrypt = ""; },
       &common::TaskInfo::DstSk},
  };
  for (const Case& c : cases) {
    common::TaskInfo t;
    t.EncryptionType = 1;
    t.SrcAkEncrypt = encrypt("src-ak");
    t.DstAkEncrypt = encrypt("dst-ak");
    t.DstSkEncrypt = encrypt("dst-sk");
    // The field starts with an old value; without it, an empty result would not show that the
    // failure cleared anything.
    t.*c.emptied = "stale";
    c.change(t);
    Error err = TransferTaskRsaDecrypt(t);
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(t.*c.emptied, "") << c.name;
  }
}

// The control server sends a FILESYSTEM-destination task without destination keys: with
// encryption on it still reaches the road; keys it does carry are still decrypted.
TEST_F(RoadKeys, FileSystemDestinationWithoutKeysReachesTheRoad) {
  // Another test may have left the address check on.
  const Configure saved = Cfg;
  Cfg = Configure();
  // Restores Cfg from a destructor because the ASSERT checks below leave the test early when they
  // fail. It holds a reference to saved, which is declared before it and so is destroyed after it.
  struct Restore {
    const Configure& cfg;
    ~Restore() { Cfg = cfg; }
  } restore{saved};
  ScriptedKinds kinds;
  common::TaskInfo t = scriptedTask();
  t.DstType = 1;
  t.DstPrefix = "/mnt/out";
  t.EncryptionType = 1;
  t.SrcAkEncrypt = encrypt("src-ak");
  t.DstAk = t.DstSk = "";
  ASSERT_FALSE(TransferTaskRsaDecrypt(t));
  EXPECT_EQ(t.SrcAk, "src-ak");
  EXPECT_EQ(t.DstAk + t.DstSk, "");
  // Goes on to NewTask, since passing decryption alone would not show that the record checks also
  // accept a file-system destination without keys.
  NewTaskResult n = NewTask(t, 7);
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_TRUE(n.task);

  // Missing and broken keys are told apart. With only the access key present the record passes and
  // that key is decrypted; once the secret key is present but cannot be decrypted, the record
  // fails, even for a destination that could do without it.
  common::TaskInfo k = t;
  k.DstAkEncrypt = encrypt("dst-ak");
  ASSERT_FALSE(TransferTaskRsaDecrypt(k));
  EXPECT_EQ(k.DstAk, "dst-ak");
  k.DstSkEncrypt = "garbage";
  EXPECT_TRUE(TransferTaskRsaDecrypt(k));
  // Every other destination still needs both keys.
  common::TaskInfo r = t;
  r.DstType = 0;
  EXPECT_TRUE(TransferTaskRsaDecrypt(r));
}

// ---- Kinds ----

TEST_F(RoadTest, UnknownKindsFailWithTheirCodeInTheText) {
  // An unknown source is reported as taskType and an unknown destination as dstType, each with its
  // number. Both come back from building the task, so nothing is run.
  common::TaskInfo t = scriptedTask();
  t.SrcType = 14;
  EXPECT_EQ(road(t).buildErr.Text(), "taskType: 14 not support");
  t = scriptedTask();
  t.DstType = 7;
  t.DstPrefix = "p";
  EXPECT_EQ(road(t).buildErr.Text(), "dstType: 7 not support");
  t = scriptedTask();
  // An error from the source's constructor must reach the caller word for word, with no prefix
  // added, as this text itself says what has to happen to the task.
  kinds_.src->ctorErr = errors::New("object is archived, resend to task service");
  EXPECT_EQ(road(t).buildErr.Text(), "object is archived, resend to task service");
}

// ---- Strategies ----

TEST_F(RoadTest, EachStrategyAgainstEachTargetState) {
  // The three times lie around the source's own, so strategy 2 is tried with an older, an equal
  // and a newer target. An equal time counts as up to date and is not copied.
  const std::string older = "Sun, 01 Jan 2006 00:00:00 GMT";
  const std::string same = "Mon, 02 Jan 2006 15:04:05 GMT";  // the source's time
  const std::string newer = "Tue, 03 Jan 2006 00:00:00 GMT";
  struct Case {
    const char* name;
    int32_t strategy;
    bool exists;
    std::string dstTime;
    bool skip;
    int puts;
    int lookups;  // existence lookups
  };
  // Strategy 1 with an existing target is settled while the task is built, so skip is set and the
  // source is not built. Strategy 2 decides during the run: the source is built, nothing is put,
  // and the result is a plain success with skip unset. Strategy 5 looks the target up once but
  // writes whatever the answer is.
  const Case cases[] = {
      {"force, target exists", 0, true, newer, false, 1, 0},
      {"force, target absent", 0, false, "", false, 1, 0},
      {"keep destination, target exists", 1, true, newer, true, 0, 1},
      {"keep destination, target absent", 1, false, "", false, 1, 1},
      {"keep newer, target older", 2, true, older, false, 1, 1},
      {"keep newer, same time", 2, true, same, false, 0, 1},
      {"keep newer, target newer", 2, true, newer, false, 0, 1},
      {"keep newer, target absent", 2, false, "", false, 1, 1},
      {"unnamed strategy, target exists", 5, true, newer, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKinds kinds;
    // One scripted answer is enough for any number of lookups, because the last entry of a script
    // keeps being used.
    kinds.dst->exist = {{{c.dstTime, c.exists}, Error()}};
    common::TaskInfo t = scriptedTask(c.strategy);
    Outcome o = road(t);
    ASSERT_FALSE(o.buildErr) << o.buildErr.Text();
    EXPECT_EQ(o.skip, c.skip);
    if (!c.skip) {
      EXPECT_EQ(o.result.Code, RUK_OK);
      EXPECT_FALSE(o.result.Err);
    }
    EXPECT_EQ(kinds.dst->putCalls, c.puts);
    EXPECT_EQ(kinds.dst->metaCalls, c.puts);  // verified only after a real upload
    EXPECT_EQ(kinds.dst->existCalls, c.lookups);
    EXPECT_EQ(kinds.dst->cleanups, 0);
    EXPECT_EQ(kinds.src->built, c.skip ? 0 : 1);
    if (c.puts) {
      EXPECT_EQ(kinds.dst->written, "0123456789");
      // These two numbers come from the globals set in SetUp and show that the task passes them on
      // to the destination unchanged.
      EXPECT_EQ(kinds.dst->lastOptions.Concurrency, 4);
      EXPECT_EQ(kinds.dst->lastOptions.PartSize, 8 << 20);
    }
  }
}

TEST_F(RoadTest, KeepNewerWithTimesThatDoNotParse) {
  struct Case {
    const char* dstTime;
    const char* srcTime;
    WorkerErrorCodeType want;
  };
  // Each case breaks one of the two times, and the code tells which side was at fault. Neither may
  // be read as older or newer, so nothing is written.
  const Case cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 UTC", "Mon, 02 Jan 2006 15:04:05 GMT",
       GET_DST_OBJECT_LASTMODIFIED_ERROR},
      {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02", GET_OBJECT_LASTMODIFIED_ERROR},
  };
  for (const Case& c : cases) {
    ScriptedKinds kinds;
    kinds.dst->exist = {{{c.dstTime, true}, Error()}};
    kinds.src->lastModified = c.srcTime;
    common::TaskInfo t = scriptedTask(2);
    Outcome o = road(t);
    EXPECT_EQ(o.result.Code, c.want) << c.dstTime;
    EXPECT_EQ(kinds.dst->putCalls, 0);
    EXPECT_EQ(kinds.dst->cleanups, 1);  // retried to the end of the budget, then cleaned up
  }
}

// A target whose state cannot be learned is never overwritten under the keeping strategies: the
// attempt fails and the next one looks again.
TEST_F(RoadTest, FailedTargetLookupFailsTheAttemptUnderKeepingStrategies) {
  // Kept as a named error so the test can check with errors::Is that the result still wraps this
  // very error, besides comparing the text.
  const Error down = errors::New("head object: 503 slow down");
  const Result<ObjectExistence> fail{{}, down};
  const Result<ObjectExistence> exists{{"Tue, 03 Jan 2006 00:00:00 GMT", true}, Error()};
  const Result<ObjectExistence> absent{{"", false}, Error()};
  struct Case {
    const char* name;
    int32_t strategy;
    std::deque<Result<ObjectExistence>> answers;
    WorkerErrorCodeType code;
    bool skipped;
    int puts, lookups;
  };
  // Four lookups are one while the task is built and one in each of the three attempts. With fail,
  // fail, exists, the build and the first attempt fail and the second attempt finds the target,
  // which makes three. Under strategy 1 that ends as a success with Skipped set; under strategy 2
  // Skipped stays unset although nothing was put.
  const Case cases[] = {
      {"keep destination, lookups keep failing",
       1,
       {fail},
       GET_DST_OBJECT_LASTMODIFIED_ERROR,
       false,
       0,
       4},
      {"keep newer, lookups keep failing",
       2,
       {fail},
       GET_DST_OBJECT_LASTMODIFIED_ERROR,
       false,
       0,
       4},
      {"keep destination, found on the second look", 1, {fail, fail, exists}, RUK_OK, true, 0, 3},
      {"keep newer, newer target found later", 2, {fail, exists}, RUK_OK, false, 0, 2},
      {"keep newer, absent target found later", 2, {fail, absent}, RUK_OK, false, 1, 2},
      {"force overwrite never looks", 0, {fail}, RUK_OK, false, 1, 0},
      {"unnamed strategy writes anyway", 4, {fail}, RUK_OK, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKinds kinds;
    kinds.dst->exist = c.answers;
    common::TaskInfo t = scriptedTask(c.strategy);
    Outcome o = road(t);
    ASSERT_FALSE(o.buildErr);
    EXPECT_FALSE(o.skip);  // learned in an attempt, not when the task was built
    EXPECT_EQ(o.result.Code, c.code);
    EXPECT_EQ(o.result.Skipped, c.skipped);
    EXPECT_EQ(kinds.dst->putCalls, c.puts);
    EXPECT_EQ(kinds.dst->existCalls, c.lookups);
    if (c.code != RUK_OK) {
      EXPECT_TRUE(errors::Is(o.result.Err, down));
      EXPECT_EQ(o.result.Err.Text(), "Destination error: head object: 503 slow down");
    }
  }
}

// ---- Attempts ----

TEST_F(RoadTest, AttemptLoopRetriesWithinTheBudgetAndCleansUpOnlyAfterFailure) {
  // One error is plain and the other carries a destination code around it, so the cases can show
  // that the code is taken from the wrapped error when there is one, with RUK_PUT_OBJECT_ERROR for
  // the rest.
  const Error reset = errors::New("connection reset");
  const Error part = NewDestinationError(DEST_UPLOAD_PART_ERROR, "RUK", reset);
  struct Case {
    const char* name;
    std::deque<Error> puts;
    WorkerErrorCodeType code;
    int putCalls;
    int cleanups;
  };
  // A script with one error fails every put, so the budget of 3 gives three calls. Cleanup runs
  // once after the last failed attempt and not between attempts: the third-attempt case has two
  // failures and no cleanup. The last case fails twice with a part error and then with a plain
  // one, and the plain one decides the code.
  const Case cases[] = {
      {"first attempt", {Error()}, RUK_OK, 1, 0},
      {"third attempt", {part, part, Error()}, RUK_OK, 3, 0},
      {"budget spent on destination errors", {part}, DEST_UPLOAD_PART_ERROR, 3, 1},
      {"other errors are code 2",
       {errors::Errorf("wrapped: %w", reset)},
       RUK_PUT_OBJECT_ERROR,
       3,
       1},
      {"last attempt's result counts", {part, part, reset}, RUK_PUT_OBJECT_ERROR, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKinds kinds;
    kinds.dst->put = c.puts;
    common::TaskInfo t = scriptedTask();
    Outcome o = road(t);
    EXPECT_EQ(o.result.Code, c.code);
    EXPECT_EQ(kinds.dst->putCalls, c.putCalls);
    EXPECT_EQ(kinds.dst->cleanups, c.cleanups);
    if (c.code != RUK_OK) {
      // rfind with position 0 can match only at the very start, so this is a test for a prefix.
      EXPECT_EQ(o.result.Err.Text().rfind("Destination error, Message: ", 0), 0u);
    }
  }
}

// These failures are found before anything is sent, so no put is counted. The cleanup still runs
// once, as after any other failed run without a digest difference.
TEST_F(RoadTest, FailuresThatARetryCannotChangeEndAfterOneAttempt) {
  struct Case {
    const char* name;
    void (*script)(ScriptedKinds&, common::TaskInfo&);
    WorkerErrorCodeType code;
    const char* err;
  };
  const Case cases[] = {
      {"no object arguments", [](ScriptedKinds& k, common::TaskInfo&) { k.src->noArgs = true; },
       GET_OBJECT_META_ERROR, "unknown error"},
      {"object too large",
       [](ScriptedKinds& k, common::TaskInfo& t) {
         // Both the source's length and the listed size are raised together. If only one were, the
         // two would differ and the failure could be reported as a changed source instead of an
         // object out of range.
         k.src->contentLength = kMaxObjectSize + 1;
         t.ObjectSize = kMaxObjectSize + 1;
       },
       OBJECT_SIZE_OUT_OF_RANGE, "source object size: 53635551592449 out of range"},
      {"size differs from the list", [](ScriptedKinds&, common::TaskInfo& t) { t.ObjectSize = 11; },
       CONTENT_LENGTH_NOT_EQUAL,
       "the source object information does not match, it may has changed"},
      {"storage class refused",
       [](ScriptedKinds& k, common::TaskInfo&) { k.dst->storageClassErr = errors::New("no COLD"); },
       DESTINATION_STORAGE_CLASS_ERROR, "no COLD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKinds kinds;
    common::TaskInfo t = scriptedTask();
    c.script(kinds, t);
    Outcome o = road(t);
    EXPECT_EQ(o.result.Code, c.code);
    EXPECT_EQ(o.result.Err.Text(), c.err);
    EXPECT_EQ(kinds.dst->putCalls, 0);
    EXPECT_EQ(kinds.dst->cleanups, 1);
  }
}

// Checks the two edges: the size limit itself is still allowed, and a retry budget of 0 is treated
// as one attempt.
TEST_F(RoadTest, LargestObjectIsAcceptedAndABudgetBelowOneStillMakesOneAttempt) {
  kinds_.src->contentLength = kMaxObjectSize;
  // The put is made to fail on purpose. Getting the put's error code, and not the size error,
  // proves that the object passed the limit without needing a body of that size.
  kinds_.dst->put = {errors::New("too big for the test")};
  common::TaskInfo t = scriptedTask();
  t.ObjectSize = kMaxObjectSize;
  EXPECT_EQ(road(t).result.Code, RUK_PUT_OBJECT_ERROR);  // past the size limit, to the write

  // TearDown puts the old budget back, so the change needs no restore here. The new ScriptedKinds
  // below replaces the failing script used above.
  MaxRetry = 0;
  ScriptedKinds kinds;
  common::TaskInfo u = scriptedTask();
  Outcome o = road(u);
  EXPECT_EQ(o.result.Code, RUK_OK);
  EXPECT_EQ(kinds.dst->putCalls, 1);
}

// ---- Verification ----

TEST_F(RoadTest, VerificationOutcomes) {
  // The not-found error is wrapped on purpose: verification must look through the wrapping to
  // recognise it. A missing object is final at once, while the other error is worth another
  // lookup.
  const Error missing = errors::Errorf("get meta: %w", objectNotExistError("dir/a.txt"));
  const Error flaky = errors::New("503");
  // The digests of the bytes read, which the source's declaration was held against.
  AttemptDigests read;
  // The digest read is held as a number and the declared one as decimal text; both stand for the
  // same value here, so the source side agrees and only the destination can cause a difference.
  read.Read.CRC64 = 4242;
  read.Read.MD5 = "eB5eJF1ptWaXm4bijSPyxw==";
  const std::string crcSrc = "4242";
  const std::string md5Src = read.Read.MD5;
  const std::string md5Dst = "kAFQmDzST7DWlj99KOF/cg==";
  using Meta = Result<ruk::api::GetObjectMetaResult>;
  struct Case {
    const char* name;
    std::deque<Meta> metas;
    bool crc, md5;
    int32_t src;
    WorkerErrorCodeType want;
    int lookups, sleeps;
  };
  // Each case spoils one thing in an answer that otherwise matches. Two failed lookups followed by
  // a good one give three lookups and two waits; three failed lookups give three waits, because
  // the wait also follows the last failure. With both validations off, the digests "c" and "m" are
  // not compared. An absent CRC64 fails only when its validation was asked for.
  const Case cases[] = {
      {"all match", {Meta{metaOf(10, crcSrc, md5Src), Error()}}, true, true, 19, RUK_OK, 1, 0},
      {"missing at once", {Meta{{}, missing}}, true, true, 19, codeDstObjectMissing, 1, 0},
      {"flaky twice, then found",
       {Meta{{}, flaky}, Meta{{}, flaky}, Meta{metaOf(10, "c", "m"), Error()}},
       false,
       false,
       19,
       RUK_OK,
       3,
       2},
      {"three failures", {Meta{{}, flaky}}, false, false, 19, codeDstObjectMissing, 3, 3},
      {"size",
       {Meta{metaOf(9, crcSrc, md5Src), Error()}},
       true,
       true,
       19,
       codeDstSizeMismatch,
       1,
       0},
      {"crc64 differs",
       {Meta{metaOf(10, "crc-dst", md5Src), Error()}},
       true,
       true,
       19,
       codeCRC64Mismatch,
       1,
       0},
      {"crc64 missing",
       {Meta{metaOf(10, "", md5Src), Error()}},
       true,
       false,
       19,
       codeCRC64Mismatch,
       1,
       0},
      {"crc64 not asked", {Meta{metaOf(10, "", md5Src), Error()}}, false, true, 19, RUK_OK, 1, 0},
      {"md5 differs",
       {Meta{metaOf(10, crcSrc, md5Dst), Error()}},
       true,
       true,
       19,
       codeMD5Mismatch,
       1,
       0},
      {"md5 not asked", {Meta{metaOf(10, crcSrc, ""), Error()}}, true, false, 19, RUK_OK, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::RecordingClock clock;
    testing::DestScript script;
    script.meta = c.metas;
    // The script lives on the stack, so the shared pointer gets a deleter that does nothing. The
    // script is declared before the destination and therefore outlives it.
    auto shared = std::shared_ptr<testing::DestScript>(&script, [](testing::DestScript*) {});
    testing::ScriptedDestination dst(shared);
    common::TaskInfo t = scriptedTask();
    t.SrcType = c.src;
    t.ObjectCRC64 = crcSrc;
    t.ObjectMD5 = md5Src;
    t.EnableCRC64ECMAValidation = c.crc;
    t.EnableMD5Validation = c.md5;
    EXPECT_EQ(checkMigrationResult(dst, t, 1, {3, std::chrono::seconds(5), &clock}, read), c.want);
    EXPECT_EQ(script.metaCalls, c.lookups);
    // Compares the whole list of waits, so the test checks the number of sleeps and also that each
    // one lasted five seconds.
    EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(static_cast<size_t>(c.sleeps),
                                                                    std::chrono::seconds(5)));
    if (c.want == codeDstSizeMismatch) {
      // On a difference the record receives the destination's value, so that a report can show
      // both sides. The source has 10 bytes and the destination said 9.
      EXPECT_EQ(t.RUKObjectSize, 9);
    }
    if (c.want == codeCRC64Mismatch) {
      EXPECT_EQ(t.RUKObjectCRC64, c.metas.back().value.ContentCrc64ECMA);
    }
    if (c.want == codeMD5Mismatch) {
      EXPECT_EQ(t.RUKObjectMD5, md5Dst);
    }
  }
}

// Services report MD5 in hex or as a quoted ETag, the object store as Base64: the digests are
// compared, the source's text stays in the record as it was reported, and the destination's
// field gets the destination's text that was compared.
TEST_F(RoadTest, Md5ComparedByItsBytesWhateverItsForm) {
  // The same 16 bytes in two spellings. The hex bytes 78 1e 5e, for instance, become the first
  // four Base64 characters, eB5e.
  const std::string hex = "781e5e245d69b566979b86e28d23f2c7";  // MD5 of "0123456789"
  const std::string b64 = "eB5eJF1ptWaXm4bijSPyxw==";
  struct Case {
    const char* name;
    std::string src, dst;
    WorkerErrorCodeType want;
  };
  // A multipart ETag with its "-3" ending is a digest over parts and not over the content, so it
  // must not match even when its hex digits are the same. Two absent digests do not match either:
  // with validation on, having nothing to compare is a failure.
  const Case cases[] = {
      {"hex against Base64", hex, b64, RUK_OK},
      {"upper-case hex against Base64", "781E5E245D69B566979B86E28D23F2C7", b64, RUK_OK},
      {"quoted hex ETag against Base64", "\"" + hex + "\"", b64, RUK_OK},
      {"Base64 against Base64", b64, b64, RUK_OK},
      {"another digest", "900150983cd24fb0d6963f7d28e17f72", b64, codeMD5Mismatch},
      {"multipart ETag against Base64", "\"" + hex + "-3\"", b64, codeMD5Mismatch},
      {"multipart ETag against hex", "\"" + hex + "-3\"", hex, codeMD5Mismatch},
      {"empty source", "", b64, codeMD5Mismatch},
      {"empty destination", hex, "", codeMD5Mismatch},
      {"both empty", "", "", codeMD5Mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DestScript script;
    script.meta = {{metaOf(10, "", c.dst), Error()}};
    testing::ScriptedDestination dst(
        std::shared_ptr<testing::DestScript>(&script, [](testing::DestScript*) {}));
    common::TaskInfo t = scriptedTask();
    t.ObjectMD5 = c.src;
    t.EnableMD5Validation = true;
    AttemptDigests read;
    // The digest of the bytes read is set to what the source declared, so these two cannot
    // disagree and the outcome depends on the destination alone.
    read.Read.MD5 = c.src;
    EXPECT_EQ(checkMigrationResult(dst, t, 1, timing(), read), c.want);
    EXPECT_EQ(t.ObjectMD5, c.src);
    EXPECT_EQ(t.RUKObjectMD5, c.dst);
  }
}

// For kinds 16 and 17 the record takes over the written object's digests although no validation is
// on. The MD5 field gets the quoted ETag, not ContentMD5. Kind 8 serves as the contrast: its
// fields stay empty.
TEST_F(RoadTest, TavorixSourcesTakeTheWrittenObjectsDigests) {
  testing::DestScript script;
  script.meta = {{metaOf(10, "crc-dst", "md5-dst"), Error()}};
  testing::ScriptedDestination dst(
      std::shared_ptr<testing::DestScript>(&script, [](testing::DestScript*) {}));
  for (int32_t src : {16, 17, 8}) {
    common::TaskInfo t = scriptedTask();
    t.SrcType = src;
    EXPECT_EQ(checkMigrationResult(dst, t, 1, timing(), AttemptDigests{}), RUK_OK);
    EXPECT_EQ(t.RUKObjectCRC64, src == 8 ? "" : "crc-dst") << src;
    EXPECT_EQ(t.RUKObjectMD5, src == 8 ? "" : "\"e\"") << src;
  }
}

TEST_F(RoadTest, VerificationFailuresInTheAttemptLoop) {
  using Meta = Result<ruk::api::GetObjectMetaResult>;
  // The metas are what the destination answers after each put, the last one repeating. A default
  // Meta stands for an answer that matches the scripted body, which is how a case lets a later
  // attempt succeed.
  struct Case {
    const char* name;
    std::deque<Meta> metas;
    WorkerErrorCodeType code;
    std::string err;
    int puts, cleanups;
  };
  // A wrong size or a missing object ends with one cleanup, a digest difference with none. In the
  // last case the first put succeeds but its CRC64 differs, and the next two puts fail, so the
  // final failure is an upload error: its code is reported and cleanup runs again.
  const Case cases[] = {
      {"missing, then written", {Meta{{}, objectNotExistError("x")}, Meta{}}, RUK_OK, "", 2, 0},
      {"size keeps differing",
       {Meta{metaOf(3, "", ""), Error()}},
       codeDstSizeMismatch,
       "validate size failed, source size: 10, RUK size: 3",
       3,
       1},
      {"missing every time",
       {Meta{{}, objectNotExistError("x")}},
       codeDstObjectMissing,
       "migrate failed",
       3,
       1},
      // A digest that differs is copied again; the object left by the last attempt stays.
      {"crc64 keeps differing",
       {Meta{metaOf(10, "crc-dst", kBodyMD5), Error()}},
       codeCRC64Mismatch,
       std::string("validate crc64-ecma failed, source crc64: ") + kBodyCRC64 +
           ", RUK crc64: crc-dst",
       3,
       0},
      {"md5 keeps differing",
       {Meta{metaOf(10, kBodyCRC64, kOtherMD5), Error()}},
       codeMD5Mismatch,
       std::string("validate md5 failed, source md5: ") + kBodyMD5 + ", RUK md5: " + kOtherMD5,
       3,
       0},
      {"crc64 differs once, then matches",
       {Meta{metaOf(10, "crc-dst", kBodyMD5), Error()}, Meta{}},
       RUK_OK,
       "",
       2,
       0},
      {"md5 differs, then the size, then all match",
       {Meta{metaOf(10, kBodyCRC64, kOtherMD5), Error()}, Meta{metaOf(3, "", ""), Error()}, Meta{}},
       RUK_OK,
       "",
       3,
       0},
      {"crc64 differs, then the upload fails",
       {Meta{metaOf(10, "crc-dst", kBodyMD5), Error()}},
       DEST_UPLOAD_PART_ERROR,
       "Destination error, Message: [RUK] part",
       3,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKinds kinds;
    kinds.dst->meta = c.metas;
    // The first put goes through so that its object can fail verification; the error after it then
    // answers the second and the third put.
    if (c.code == DEST_UPLOAD_PART_ERROR) {
      kinds.dst->put = {Error(),
                        NewDestinationError(DEST_UPLOAD_PART_ERROR, "RUK", errors::New("part"))};
    }
    common::TaskInfo t = scriptedTask();
    t.EnableCRC64ECMAValidation = true;
    t.EnableMD5Validation = true;
    Outcome o = road(t);
    EXPECT_EQ(o.result.Code, c.code);
    EXPECT_EQ(o.result.Err ? o.result.Err.Text() : "", c.err);
    EXPECT_EQ(kinds.dst->putCalls, c.puts);
    EXPECT_EQ(kinds.dst->cleanups, c.cleanups);
    if (c.code == RUK_OK) {
      // The success reports what its own verification compared, not an earlier attempt's
      // difference.
      EXPECT_EQ(t.RUKObjectCRC64, kBodyCRC64);
      EXPECT_EQ(t.RUKObjectMD5, kBodyMD5);
      // The size is recorded only for a difference. In the case with three puts, the second
      // attempt meets a size of 3, so 0 here shows that the later success cleared it.
      EXPECT_EQ(t.RUKObjectSize, 0);
    }
  }
}

// A 22 or 23 tells whether anything of the task was written: NotWritten only when no attempt's
// put went through (the check before the commit refused each), never when an object was left in
// place, by the last attempt or by an earlier one whose object failed its check after the put.
TEST_F(RoadTest, ADigestFailureSaysWhetherAnythingWasWritten) {
  using Meta = Result<ruk::api::GetObjectMetaResult>;
  struct Case {
    const char* name;
    bool checkBeforeCommit;
    std::string declaredCRC64, declaredMD5;
    std::deque<std::string> staged;  // the destination's read-back before each commit
    std::deque<Meta> metas;          // what it reports after each put
    WorkerErrorCodeType code;
    bool notWritten;
    int puts, cleanups;
    bool left;  // an object of the task stands at the target
  };
  // With checkBeforeCommit the difference is found before the object appears, so NotWritten is
  // set, cleanup runs once and nothing is left. The same declared value 42 without that check is
  // found only after the put: the object stays, cleanup does not run and NotWritten is unset. In
  // the last case the first object is committed and fails its check, then two attempts are
  // refused, so cleanup runs while NotWritten must stay unset.
  const Case cases[] = {
      {"declared crc64 differs, refused before every commit",
       true,
       "42",
       kBodyMD5,
       {},
       {},
       codeCRC64Mismatch,
       true,
       3,
       1,
       false},
      {"declared md5 differs, refused before every commit",
       true,
       kBodyCRC64,
       kOtherMD5,
       {},
       {},
       codeMD5Mismatch,
       true,
       3,
       1,
       false},
      {"read back differs before every commit",
       true,
       kBodyCRC64,
       kBodyMD5,
       {"77"},
       {},
       codeCRC64Mismatch,
       true,
       3,
       1,
       false},
      // A destination that checks nothing before its commit: the same difference after the put.
      {"declared crc64 differs, found after the put",
       false,
       "42",
       kBodyMD5,
       {},
       {},
       codeCRC64Mismatch,
       false,
       3,
       0,
       true},
      {"the written object's crc64 differs",
       true,
       kBodyCRC64,
       kBodyMD5,
       {},
       {Meta{metaOf(10, "crc-dst", kBodyMD5), Error()}},
       codeCRC64Mismatch,
       false,
       3,
       0,
       true},
      // The first attempt's object stays when the later ones are refused before their commit.
      {"written and differing once, then refused before the commit",
       true,
       kBodyCRC64,
       kBodyMD5,
       {"", "77"},
       {Meta{metaOf(10, "crc-dst", kBodyMD5), Error()}},
       codeCRC64Mismatch,
       false,
       3,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKinds kinds;
    kinds.src->crc64 = c.declaredCRC64;
    kinds.src->md5 = c.declaredMD5;
    kinds.dst->checkBeforeCommit = c.checkBeforeCommit;
    kinds.dst->stagedCRC64 = c.staged;
    kinds.dst->meta = c.metas;
    common::TaskInfo t = scriptedTask();
    t.EnableCRC64ECMAValidation = true;
    t.EnableMD5Validation = true;
    Outcome o = road(t);
    EXPECT_EQ(o.result.Code, c.code) << (o.result.Err ? o.result.Err.Text() : "");
    EXPECT_EQ(o.result.NotWritten, c.notWritten);
    EXPECT_EQ(kinds.dst->putCalls, c.puts);
    EXPECT_EQ(kinds.dst->cleanups, c.cleanups);
    // The scripted destination keeps in written what was committed, so a text there means that an
    // object of this task stands at the target.
    EXPECT_EQ(!kinds.dst->written.empty(), c.left);
  }
  // Only a digest's difference says so: any other failure leaves it unset.
  ScriptedKinds kinds;
  // Nothing was written in this run either, yet the flag stays unset because the failure is an
  // upload error and not a digest difference.
  kinds.dst->put = {NewDestinationError(DEST_SINGLE_UPLOAD_ERROR, "RUK", errors::New("503"))};
  common::TaskInfo t = scriptedTask();
  t.EnableCRC64ECMAValidation = true;
  Outcome o = road(t);
  EXPECT_EQ(o.result.Code, DEST_SINGLE_UPLOAD_ERROR);
  EXPECT_FALSE(o.result.NotWritten);
}

// What the source declared is held against the bytes read; where it declared nothing the bytes
// read stand for it; a check that neither the destination nor the worker can make ends the task
// after one copy.
TEST_F(RoadTest, DigestsOfTheBytesReadDeclaredAndMissing) {
  struct Case {
    const char* name;
    std::string declaredCRC64, dstCRC64;
    bool crc;
    WorkerErrorCodeType code;
    std::string err;
    int puts;
    std::string objectCRC64, rukCRC64;  // as reported
  };
  // In the second case validation is off, yet a declared value of 42 that does not fit the bytes
  // read still fails, and all three attempts are used since another read may turn out differently.
  // In the third case the destination can offer no CRC64, which a new copy would not change, so
  // one put is all that is made.
  const Case cases[] = {
      {"nothing declared: the bytes read stand", "", kBodyCRC64, true, RUK_OK, "", 1, kBodyCRC64,
       kBodyCRC64},
      {"a declared crc64 the bytes do not have, validation off", "42", kBodyCRC64, false,
       codeCRC64Mismatch,
       std::string("validate crc64-ecma failed, source declared crc64: 42, crc64 of the bytes "
                   "read: ") +
           kBodyCRC64,
       3, "42", ""},
      {"a destination without a crc64 that vouches for nothing", "", "", true, codeCRC64Mismatch,
       "crc64 cannot be validated: the destination RUK has no crc64 of the object and does not "
       "vouch for the bytes it stored",
       1, kBodyCRC64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKinds kinds;
    kinds.src->crc64 = c.declaredCRC64;
    kinds.dst->crc64 = c.dstCRC64;
    common::TaskInfo t = scriptedTask();
    t.EnableCRC64ECMAValidation = c.crc;
    Outcome o = road(t);
    EXPECT_EQ(o.result.Code, c.code);
    EXPECT_EQ(o.result.Err ? o.result.Err.Text() : "", c.err);
    EXPECT_EQ(kinds.dst->putCalls, c.puts);
    // The record keeps the source's declared value even when it proved wrong, and receives the
    // digest of the bytes read only where nothing had been declared.
    EXPECT_EQ(t.ObjectCRC64, c.objectCRC64);
    EXPECT_EQ(t.RUKObjectCRC64, c.rukCRC64);
  }
}

// ---- Skips from the source ----

TEST_F(RoadTest, TavorixSkipsAndKeepDestinationStillBuildsItsSourceOnce) {
  // A TAVORIX constructor's skip ends the task without running it.
  kinds_.sourceAs(common::SourceKind::kTAVORIX);
  kinds_.src->ctorSkip = true;
  kinds_.src->ctorErr = errors::New("source object vanished");
  common::TaskInfo t = scriptedTask();
  t.SrcType = 16;
  Outcome o = road(t);
  EXPECT_TRUE(o.skip);
  EXPECT_EQ(o.buildErr.Text(), "source object vanished");
  EXPECT_EQ(kinds_.dst->putCalls, 0);

  // An existing target under "KEEP_DESTINATION": a TAVORIX source is built once for its digests.
  kinds_.src->ctorSkip = false;
  kinds_.src->ctorErr = Error();
  kinds_.src->built = 0;
  kinds_.dst->exist = {{{"Mon, 02 Jan 2006 15:04:05 GMT", true}, Error()}};
  common::TaskInfo k = scriptedTask(1);
  k.SrcType = 16;
  o = road(k);
  EXPECT_TRUE(o.skip);
  EXPECT_FALSE(o.buildErr);
  // Other sources are not built when an existing target is kept. This one is, because the record
  // still needs its digests, and the CRC64 checked next can only have come from that build.
  EXPECT_EQ(kinds_.src->built, 1);
  EXPECT_EQ(k.ObjectCRC64, kBodyCRC64);

  // A TAVORIX destination path must not begin with "/".
  common::TaskInfo s = scriptedTask();
  s.SrcType = 16;
  s.DstObjectName = "/abs";
  // The refusal comes from building the task, and the message quotes the path as it was given.
  EXPECT_EQ(road(s).buildErr.Text(), "destination path '/abs' starts with '/'");
}

}  // namespace
}  // namespace tarnwell::mig_worker
