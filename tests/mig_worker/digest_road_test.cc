// The digests on the task road against the emulators on loopback: a correct copy passes with the
// digests of the bytes read where a side has none of its own (an HTTP origin declares no CRC-64,
// an object completed from parts keeps no MD5), with no request more than the copy itself; a
// wrong copy (bytes damaged on the way, another range's bytes under the right Content-Range)
// against a declared Content-MD5 fails, is copied again, and is never reported as copied; into the
// object store and into the file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulators/object_store/object_store_emulator.h"
#include "emulators/origin_emulator.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/fs_destination.h"
#include "mig_worker/kinds.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/safe_client_scope.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "support/files.h"
#include "util/crc.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::ObjectStoreEmulator;
using emulators::OriginEmulator;
using emulators::OriginFile;
using testing::Pattern;

constexpr int32_t kHTTP = 9, kRUK = 8;
constexpr int32_t kToStore = 0, kToFiles = 1;
// Above the threshold an object goes in three parts (102,400 + 102,400 + 45,200 bytes) into the
// store and in three chunks into a file.
constexpr size_t kLarge = 250'000, kSmall = 1000;
constexpr int64_t kLargeParts = 3;

std::string md5Hex(const std::string& s) {
  util::Md5 m;
  (void)m.Write(s.data(), s.size());
  return m.SumHex();
}
std::string md5Base64Of(const std::string& s) {
  util::Md5 m;
  (void)m.Write(s.data(), s.size());
  return m.SumBase64();
}

class DigestRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.emplace();
    Cfg.Worker.IsCheckInternalIP = false;
    Cfg.Worker.MemUsedThreshHold = 0;
    MultipartUploadThreshold = 200'000;
    MaxRetry = 2;
    MultiMaxConcurrency = 4;
    BlockSize = 100 * 1024;
    RegisterKinds();
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("SRCAK", "SRCSK");
    store_.Service().AddCredential("DSTAK", "DSTSK");
    ASSERT_TRUE(origin_.Start());
  }
  void TearDown() override { settings_.reset(); }

  // The object `name` with `content` at the source of kind src (an HTTP origin that declares the
  // hex MD5 when md5Header, with a strong ETag, or the store's bucket "src"), to be copied to dst.
  common::TaskInfo Task(int32_t src, int32_t dst, const std::string& name,
                        const std::string& content, bool md5Header = true,
                        std::function<void(OriginFile&)> fault = {}) {
    common::TaskInfo t;
    t.TaskID = "t-" + name;
    t.SrcType = src;
    t.SrcObjectName = name;
    if (src == kHTTP) {
      OriginFile f(content);
      // A strong ETag: the parts are read as ranges, one GET each.
      f.headers = {{"ETag", "\"" + md5Hex(content) + "\""}};
      if (md5Header) f.headers.emplace_back("Content-Md5", md5Hex(content));
      if (fault) fault(f);
      origin_.Put("/o/" + name, f);
      t.SrcObjectURL = origin_.Url("/o/" + name);
    } else {
      EXPECT_TRUE(store_.Seed("src", name, content));
      t.SrcAk = "SRCAK";
      t.SrcSk = "SRCSK";
      t.SrcEndpoint = store_.Endpoint();
      t.SrcBucketName = "src";
      t.ObjectSize = static_cast<int64_t>(content.size());
    }
    t.DstType = dst;
    t.DstObjectName = name;
    if (dst == kToStore) {
      t.DstAk = "DSTAK";
      t.DstSk = "DSTSK";
      t.DstEndpoint = store_.Endpoint();
      t.DstBucketName = "dst";
      t.DstStorageClass = "STANDARD";
    } else {
      t.DstPrefix = dir_.path();
    }
    EXPECT_FALSE(completeTaskInfo(t));
    return t;
  }
  // Builds the task, runs `between` (the source has made its lookup), then runs the attempts.
  TaskResult Road(common::TaskInfo& t, const std::function<void()>& between = {}) {
    NewTaskResult nt = NewTask(t, 4);
    EXPECT_FALSE(nt.err) << nt.err.Text();
    if (!nt.task) return {-1, nt.err};
    if (between) between();
    return nt.task->Run({3, std::chrono::nanoseconds(0)});
  }
  // An object that stands at the target before the copy.
  void Plant(int32_t dst, const std::string& name, const std::string& content) {
    if (dst == kToStore) {
      ASSERT_TRUE(store_.Seed("dst", name, content));
    } else {
      ASSERT_TRUE(support::WriteFile(dir_ / name, content));
    }
  }
  // What the destination directory holds beside the targets: names that begin with ".".
  std::vector<std::string> HiddenFiles() {
    std::vector<std::string> hidden;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      const std::string leaf = e.path().filename().string();
      if (!leaf.empty() && leaf[0] == '.') hidden.push_back(leaf);
    }
    return hidden;
  }
  std::optional<std::string> Written(int32_t dst, const std::string& name) {
    if (dst == kToStore) return store_.Content("dst", name);
    if (!support::Exists(dir_ / name)) return std::nullopt;
    return support::ReadFile(dir_ / name);
  }
  size_t OriginGets(const std::string& name) {
    size_t n = 0;
    for (const auto& r : origin_.Service().Requests())
      n += r.method == "GET" && r.path == "/o/" + name;
    return n;
  }
  size_t StoreRequests(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : store_.Service().Requests()) n += r.method == method && r.path == path;
    return n;
  }

  ObjectStoreEmulator store_;
  OriginEmulator origin_;
  support::TempDir dir_{"digest_road"};
  testing::SafeClientScope client_{false};
  std::optional<testing::RoadSettingsScope> settings_;
};

// A correct copy passes, each byte read from the source once: the source side of the report is
// what the source declared or, where it declared nothing, the digest of the bytes read; the
// destination side is the destination's digest, or the bytes read where it vouches for them.
TEST_F(DigestRoad, CorrectCopiesPassWithTheDigestsCompared) {
  struct Case {
    const char* name;
    int32_t src, dst;
    size_t size;
    bool crc, md5, md5Header;
    int64_t parts;  // reads of the source's bytes
  } cases[] = {
      {"http to the store in one put, crc64", kHTTP, kToStore, kSmall, true, false, true, 1},
      {"http to the store in parts, crc64", kHTTP, kToStore, kLarge, true, false, true,
       kLargeParts},
      {"http to the store in parts, md5", kHTTP, kToStore, kLarge, false, true, true, kLargeParts},
      {"http without Content-Md5 to the store in parts, md5 and crc64", kHTTP, kToStore, kLarge,
       true, true, false, kLargeParts},
      {"store to the store in parts, md5", kRUK, kToStore, kLarge, false, true, true, kLargeParts},
      {"store to the store in parts, md5 and crc64", kRUK, kToStore, kLarge, true, true, true,
       kLargeParts},
      {"http to a file in chunks, md5 and crc64", kHTTP, kToFiles, kLarge, true, true, true,
       kLargeParts},
      {"store to a file in one write, md5 and crc64", kRUK, kToFiles, kSmall, true, true, true, 1},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ok-" + std::to_string(seed);
    const std::string content = Pattern(c.size, seed++);
    const std::string crc = std::to_string(util::Crc64Checksum(content));
    const std::string md5 = md5Base64Of(content);
    common::TaskInfo t = Task(c.src, c.dst, name, content, c.md5Header);
    t.EnableCRC64ECMAValidation = c.crc;
    t.EnableMD5Validation = c.md5;
    TaskResult r = Road(t);
    ASSERT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
    EXPECT_EQ(Written(c.dst, name), content);
    if (c.crc) {
      EXPECT_EQ(t.ObjectCRC64, crc);
      EXPECT_EQ(t.RUKObjectCRC64, crc);
    }
    if (c.md5) {
      // A declared MD5 is reported as the source gave it; without one, the bytes read stand.
      const std::string declared = c.src == kHTTP ? md5Hex(content) : md5;
      EXPECT_EQ(t.ObjectMD5, c.md5Header ? declared : md5);
      EXPECT_EQ(t.RUKObjectMD5, md5);
    }
    // The source's bytes were read once: one lookup and one read per part.
    if (c.src == kHTTP) {
      EXPECT_EQ(OriginGets(name), static_cast<size_t>(1 + c.parts));
    } else {
      EXPECT_EQ(StoreRequests("GET", "/src/" + name), static_cast<size_t>(c.parts));
      EXPECT_EQ(StoreRequests("HEAD", "/src/" + name), 1u);
    }
    if (c.dst == kToStore && c.parts > 1) {
      // Every part carried the MD5 of its bytes, which the store checked.
      size_t withDigest = 0;
      for (const auto& q : store_.Service().Requests()) {
        if (q.method == "PUT" && q.path == "/dst/" + name && !q.Header("Content-Md5").empty()) {
          ++withDigest;
        }
      }
      EXPECT_EQ(withDigest, static_cast<size_t>(c.parts));
      EXPECT_EQ(StoreRequests("HEAD", "/dst/" + name), 1u);  // the verification's lookup
    }
  }
}

// Bytes that are not the object's, under a declared Content-MD5 with MD5 validation on: the
// attempt fails and the next one copies again; served right later the copy ends right, else the
// task fails and is never reported as copied.
TEST_F(DigestRoad, WrongBytesAgainstADeclaredMd5AreCopiedAgainAndNeverReportedAsCopied) {
  enum Fault { kDamagedFirstAttempt, kDamagedAlways, kOtherRangesBytes };
  struct Case {
    const char* name;
    int32_t dst;
    size_t size;
    Fault fault;
    WorkerErrorCodeType code;
  } cases[] = {
      {"store in parts, damaged once", kToStore, kLarge, kDamagedFirstAttempt, RUK_OK},
      {"store in parts, damaged always", kToStore, kLarge, kDamagedAlways, codeMD5Mismatch},
      // Refused before the put is sent: the store never sees the body.
      {"store in one put, damaged always", kToStore, kSmall, kDamagedAlways, codeMD5Mismatch},
      {"store in parts, another range's bytes", kToStore, kLarge, kOtherRangesBytes,
       codeMD5Mismatch},
      {"file in chunks, damaged once", kToFiles, kLarge, kDamagedFirstAttempt, RUK_OK},
      {"file in chunks, damaged always", kToFiles, kLarge, kDamagedAlways, codeMD5Mismatch},
      {"file in one write, damaged always", kToFiles, kSmall, kDamagedAlways, codeMD5Mismatch},
      {"file in chunks, another range's bytes", kToFiles, kLarge, kOtherRangesBytes,
       codeMD5Mismatch},
  };
  int seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "bad-" + std::to_string(seed);
    const std::string content = Pattern(c.size, seed++);
    const int64_t reads = c.size == kLarge ? kLargeParts : 1;
    common::TaskInfo t = Task(kHTTP, c.dst, name, content, true, [&](OriginFile& f) {
      if (c.fault == kOtherRangesBytes) f.other_bytes = 7;
    });
    t.EnableMD5Validation = true;
    TaskResult r = Road(t, [&] {
      if (c.fault != kOtherRangesBytes) {
        origin_.DamageReads("/o/" + name, c.fault == kDamagedFirstAttempt ? reads : 1000);
      }
    });
    EXPECT_EQ(r.Code, c.code) << (r.Err ? r.Err.Text() : "");
    // Both attempts ran, each reading the object once.
    EXPECT_EQ(OriginGets(name), static_cast<size_t>(1 + 2 * reads));
    if (c.code == RUK_OK) {
      EXPECT_EQ(Written(c.dst, name), content);
      continue;
    }
    ASSERT_TRUE(r.Err);
    if (c.code == codeMD5Mismatch) {
      EXPECT_NE(r.Err.Text().find("validate md5 failed, source declared md5: " + md5Hex(content) +
                                  ", md5 of the bytes read: "),
                std::string::npos)
          << r.Err.Text();
    }
  }
}

// Into every destination the store and the file system offer, with every validation setting and
// whatever the source declares: bytes damaged on every read are refused before the copy becomes
// visible, so a target planted beforehand stays byte for byte as it was, no object appears where
// none was, no upload stays open and no temporary file stays behind; damaged on the first
// attempt's reads only, the second attempt copies right. A declared MD5 is held against the bytes
// also when the task validates only CRC-64.
TEST_F(DigestRoad, ACopyThatFailsItsCheckNeverReplacesNorCreatesTheTarget) {
  struct Dest {
    const char* name;
    int32_t dst;
    size_t size;
  } dests[] = {{"store, one put", kToStore, kSmall},
               {"store, parts", kToStore, kLarge},
               {"file, one write", kToFiles, kSmall},
               {"file, chunks", kToFiles, kLarge}};
  int seed = 100;
  for (const Dest& d : dests) {
    for (const auto& v : testing::kValidationSettings) {
      for (const auto& dc : testing::kSourceDeclarations) {
        for (bool always : {true, false}) {
          const std::string name = "t-" + std::to_string(seed);
          SCOPED_TRACE(std::string(d.name) + ", validating " + v.name + ", declaring " + dc.name +
                       (always ? ", damaged always" : ", damaged once") + " (" + name + ")");
          const std::string content = Pattern(d.size, seed);
          const bool planted = seed++ % 2 == 0;
          const std::string old = "the good older copy of " + name;
          if (planted) Plant(d.dst, name, old);
          common::TaskInfo t = Task(kHTTP, d.dst, name, content, dc.md5);
          if (dc.crc) t.ListObjectCRC64 = std::to_string(util::Crc64Checksum(content));
          t.EnableCRC64ECMAValidation = v.crc;
          t.EnableMD5Validation = v.md5;
          const int reads = d.size == kLarge ? static_cast<int>(kLargeParts) : 1;
          TaskResult r = Road(t, [&] { origin_.DamageReads("/o/" + name, always ? 1000 : reads); });
          EXPECT_EQ(store_.UploadsInProgress(), 0u);
          EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
          if (!always) {
            EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
            EXPECT_EQ(Written(d.dst, name), content);
            continue;
          }
          // A declared CRC-64 is compared first.
          EXPECT_EQ(r.Code, dc.crc ? codeCRC64Mismatch : codeMD5Mismatch)
              << (r.Err ? r.Err.Text() : "");
          EXPECT_EQ(Written(d.dst, name), planted ? std::optional<std::string>(old) : std::nullopt);
          // And the agent is told so: the copy is counted as failed, not as finished.
          EXPECT_TRUE(r.NotWritten);
          if (d.dst == kToStore) {
            // Nothing of the copy was made visible: no single put was sent; each attempt's
            // upload (its start and its parts) was aborted instead of completed.
            const bool parts = d.size == kLarge;
            EXPECT_EQ(StoreRequests("PUT", "/dst/" + name),
                      static_cast<size_t>(parts ? 2 * kLargeParts : 0));
            EXPECT_EQ(StoreRequests("POST", "/dst/" + name), parts ? 2u : 0u);
            EXPECT_EQ(StoreRequests("DELETE", "/dst/" + name), parts ? 2u : 0u);
          }
        }
      }
    }
  }
}

// The FILESYSTEM destination hands the check its temporary file as written, read back whole when
// the task validates a digest (the verification after the rename takes the same digests without
// reading the file again); a refusal is returned as it came, and the target stays as it was with
// nothing beside it. One write and chunks.
TEST_F(DigestRoad, TheFileSystemDestinationChecksTheFileItReadBackBeforeTheRename) {
  class Bytes : public DataSource {
   public:
    explicit Bytes(std::string b) : b_(std::move(b)) {}
    Result<StreamBody> getBodyStream(const PartInfo& p) override {
      io::BytesReader r(p.IsMultipart ? b_.substr(static_cast<size_t>(p.RangeStart),
                                                  static_cast<size_t>(p.ContentLength))
                                      : b_);
      return readBodyExactly(r, p.ContentLength);
    }
    std::string getLastModified() override { return "Mon, 02 Jan 2006 15:04:05 GMT"; }
    SourceMeta getMeta() override { return {}; }

   private:
    std::string b_;
  };
  int seed = 0;
  for (size_t size : {kSmall, kLarge}) {
    for (bool digests : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (digests ? ", validating" : ", not validating"));
      const std::string name = "checked-" + std::to_string(seed);
      const std::string content = Pattern(size, seed++);
      ASSERT_TRUE(support::WriteFile(dir_ / name, "older"));
      common::TaskInfo t = Task(kRUK, kToFiles, name, content);
      t.EnableCRC64ECMAValidation = t.EnableMD5Validation = digests;
      auto [d, err] = NewFSDataDestination(t, 3);
      ASSERT_FALSE(err) << err.Text();
      Bytes src(content);
      ruk::api::PutObjectArgs args;
      args.ContentLength = static_cast<int64_t>(size);
      std::vector<StagedObject> seen;
      const Error refusal = errors::New("refused by the test");
      PutOptions options;
      options.Check = [&](const StagedObject& s) {
        seen.push_back(s);
        EXPECT_EQ(support::ReadFile(dir_ / name), "older");  // not renamed yet
        return refusal;
      };
      Error perr = d->PutObject(src, t.DstObjectName, args, options);
      ASSERT_TRUE(perr);
      EXPECT_EQ(perr.Text(), "refused by the test");
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].Size, static_cast<int64_t>(size));
      EXPECT_EQ(seen[0].ContentCrc64ECMA,
                digests ? std::to_string(util::Crc64Checksum(content)) : "");
      EXPECT_EQ(seen[0].ContentMD5, digests ? md5Base64Of(content) : "");
      d->Cleanup(t.DstObjectName);
      EXPECT_EQ(support::ReadFile(dir_ / name), "older");
      EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});

      // Passed, the file is renamed into place, and its metadata carries the same digests.
      options.Check = [](const StagedObject&) { return Error(); };
      ASSERT_FALSE(d->PutObject(src, t.DstObjectName, args, options));
      EXPECT_EQ(support::ReadFile(dir_ / name), content);
      auto [meta, merr] = d->GetObjectMeta(t.DstObjectName);
      ASSERT_FALSE(merr) << merr.Text();
      EXPECT_EQ(meta.ContentCrc64ECMA, seen[0].ContentCrc64ECMA);
      EXPECT_EQ(meta.ContentMD5, seen[0].ContentMD5);
      if (digests) {
        // A file changed after the rename is read back again.
        ASSERT_TRUE(support::WriteFile(dir_ / name, "changed since"));
        auto [again, aerr] = d->GetObjectMeta(t.DstObjectName);
        ASSERT_FALSE(aerr) << aerr.Text();
        EXPECT_EQ(again.ContentMD5, md5Base64Of("changed since"));
      }
    }
  }
}

// A name ending in "/" names a directory, which holds no bytes: an object with bytes under such a
// name into the file system fails its size check (21) whatever the task validates, before any
// directory is made; without bytes it is the directory.
TEST_F(DigestRoad, ADirectoryNameWithBytesFailsItsSizeCheckWhateverTheValidation) {
  struct Validation {
    const char* name;
    bool crc, md5;
  } validations[] = {{"none", false, false},
                     {"crc64", true, false},
                     {"md5", false, true},
                     {"crc64 and md5", true, true}};
  int seed = 0;
  for (const Validation& v : validations) {
    SCOPED_TRACE(v.name);
    const std::string dir = "dir-" + std::to_string(seed++) + "/";
    common::TaskInfo t = Task(kRUK, kToFiles, dir, "ten bytes!");
    t.EnableCRC64ECMAValidation = v.crc;
    t.EnableMD5Validation = v.md5;
    TaskResult r = Road(t);
    EXPECT_EQ(r.Code, codeDstSizeMismatch) << (r.Err ? r.Err.Text() : "");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.Text(), "validate size failed, source size: 10, RUK size: 0");
    EXPECT_FALSE(support::Exists(dir_ / dir));

    const std::string empty = "empty-" + dir;
    common::TaskInfo e = Task(kRUK, kToFiles, empty, "");
    e.EnableCRC64ECMAValidation = v.crc;
    e.EnableMD5Validation = v.md5;
    r = Road(e);
    EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / empty));
  }
}

}  // namespace
}  // namespace tarnwell::mig_worker
