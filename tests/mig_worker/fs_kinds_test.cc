// The file-system destination and the file-system source on temporary directories: names that
// climb or hold NUL, directories and files in the way, single and chunked writes at the threshold
// and their chunk geometry, chunks that fail, overwrites that fail and leave the old file as it
// was, the existence and metadata lookups (time text in GMT whatever the zone, digests read back
// when asked), the source's containment, identity and range reads, and the road through both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/strfmt.h"
#include "mig_worker/access_capture.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/fs_destination.h"
#include "mig_worker/destinations/posix_acl.h"
#include "mig_worker/floor_scope.h"
#include "mig_worker/http_date.h"
#include "mig_worker/local_files.h"
#include "mig_worker/read_digests.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/sources/fs_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "support/files.h"
#include "util/crc.h"
#include "util/md5.h"
#include "utils/file_helpers.h"

namespace tarnwell::mig_worker {
namespace {

namespace fs = std::filesystem;
using support::List;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kMon2Jan2006 = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT

std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 4096) % 26);
  return s;
}

// A reader that gives its bytes and then fails instead of ending.
class FailingReader : public io::ReadCloser {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (off_ >= data_.size()) return {0, errors::New("connection reset by peer")};
    size_t k = std::min(n, data_.size() - off_);
    std::copy_n(data_.data() + off_, k, p);
    off_ += k;
    return {k, {}};
  }
  Error Close() override { return {}; }

 private:
  std::string data_;
  size_t off_ = 0;
};

// A source over a string that records every part it is asked for; a part starting at failAt
// fails, one starting at shortAt delivers a byte less than it announces, and with brokenAfter
// set a whole read breaks off after that many bytes.
class RecordingSource : public DataSource {
 public:
  explicit RecordingSource(std::string body) : body_(std::move(body)) {
    args_ = std::make_shared<ruk::api::PutObjectArgs>();
    args_->ContentLength = static_cast<int64_t>(body_.size());
  }
  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    if (onRead) onRead(part);
    {
      std::lock_guard lk(mu_);
      parts_.push_back(part);
    }
    if (part.IsMultipart && part.RangeStart == failAt) {
      return {{}, errors::New("origin answered 503")};
    }
    if (!part.IsMultipart && brokenAfter >= 0) {
      return {{std::make_shared<FailingReader>(body_.substr(0, brokenAfter)), part.ContentLength},
              {}};
    }
    std::string bytes =
        part.IsMultipart ? body_.substr(part.RangeStart, part.ContentLength) : body_;
    if (part.IsMultipart && part.RangeStart == shortAt) bytes.pop_back();
    return {{io::NopCloser(std::make_shared<io::BytesReader>(bytes)), part.ContentLength}, {}};
  }
  std::string getLastModified() override { return "Mon, 02 Jan 2006 15:04:05 GMT"; }
  SourceMeta getMeta() override { return {"unknown", args_}; }

  std::vector<PartInfo> parts() {
    std::lock_guard lk(mu_);
    std::vector<PartInfo> p = parts_;
    std::sort(p.begin(), p.end(),
              [](const PartInfo& a, const PartInfo& b) { return a.RangeStart < b.RangeStart; });
    return p;
  }
  std::shared_ptr<ruk::api::PutObjectArgs> args_;
  // Called as every read begins (from the chunk threads too).
  std::function<void(const PartInfo&)> onRead;
  int64_t failAt = -1;
  int64_t shortAt = -1;
  int64_t brokenAfter = -1;

 private:
  std::string body_;
  std::mutex mu_;
  std::vector<PartInfo> parts_;
};

class FSKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.emplace();
    Cfg.Worker.MemUsedThreshHold = 0;
    Cfg.Worker.IsCheckInternalIP = false;
    MultipartUploadThreshold = 1000;
    MaxRetry = 2;
    MultiMaxConcurrency = 3;
    BlockSize = 300;
    base_ = dir_.path() + "/data";
    fs::create_directories(base_);
  }
  void TearDown() override { settings_.reset(); }
  std::unique_ptr<DataDestination> dest(bool crc = false, bool md5 = false) {
    common::TaskInfo t;
    t.DstType = 1;
    t.DstPrefix = base_;
    t.EnableCRC64ECMAValidation = crc;
    t.EnableMD5Validation = md5;
    auto [d, err] = NewFSDataDestination(t, 7);
    EXPECT_FALSE(err) << err.Text();
    return std::move(d);
  }
  Error put(DataDestination& d, RecordingSource& src, const std::string& name,
            PutOptions options = {}) {
    return d.PutObject(src, name, *src.args_, options);
  }
  static int32_t codeOf(const Error& err) { return err ? putObjectErrorCode(err) : RUK_OK; }
  // Whether the file system of the prefix has unnamed files (O_TMPFILE); without, the destination
  // takes the named form whatever the test asks.
  bool unnamedHere() const {
    OwnedFd fd(::open(base_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    return static_cast<bool>(fd);
  }
  // The temporary files of the writes in its scope named from the start (as on a file system
  // without O_TMPFILE), or unnamed where the file system can.
  class TempForm {
   public:
    explicit TempForm(bool named) { FSDataDestination::UseUnnamedTemp(!named); }
    ~TempForm() { FSDataDestination::UseUnnamedTemp(true); }
  };

  TempDir dir_{"fs_kinds"};
  std::string base_;
  std::optional<testing::RoadSettingsScope> settings_;
};

TEST_F(FSKinds, NamesAndWhatStandsInTheWay) {
  WriteFile(base_ + "/plain", "file");
  fs::create_directories(base_ + "/taken/inner");
  WriteFile(base_ + "/taken/inner/keep", "kept");
  struct Case {
    std::string name;     // relative to the prefix's parent
    int32_t code;         // RUK_OK or the destination's code
    std::string text;     // part of the error's text
    std::string written;  // where the file shows up (relative to the prefix's parent)
  } cases[] = {
      {"data/a/../b.txt", RUK_OK, "", "data/b.txt"},
      {"data//lead/x.txt", RUK_OK, "", "data/lead/x.txt"},
      {"data/../out.txt", DEST_PREPARE_ERROR, "leaves the destination prefix", ""},
      {"data/../../out.txt", DEST_PREPARE_ERROR, "leaves the destination prefix", ""},
      {"data2/x.txt", DEST_PREPARE_ERROR, "leaves the destination prefix", ""},
      {std::string("data/nul\0x.txt", 14), DEST_PREPARE_ERROR, "NUL", ""},
      {"data/plain/x.txt", DEST_PREPARE_ERROR,
       "ensure directory failed: " + base_ + "/plain already exists but is not a directory", ""},
      {"data/plain/deeper/x.txt", DEST_PREPARE_ERROR,
       "ensure directory failed: error checking path", ""},
      // A directory at the target: refused, and what is in it stays.
      {"data/taken", DEST_PREPARE_ERROR, "create destination file failed: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dest();
    RecordingSource src("0123456789");
    Error err = put(*d, src, dir_.path() + "/" + c.name);
    EXPECT_EQ(codeOf(err), c.code) << (err ? err.Text() : "");
    if (!c.text.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
      EXPECT_EQ(err.Text().rfind("[FILESYSTEM] ", 0), 0u) << err.Text();
    }
    if (!c.written.empty()) {
      EXPECT_EQ(ReadFile(dir_ / c.written), "0123456789");
    }
    d->Cleanup(c.name);
  }
  // Nothing was created outside the prefix, no temporary file is left anywhere.
  EXPECT_EQ(List(dir_.path()), std::vector<std::string>{"data"});
  EXPECT_EQ(List(base_), (std::vector<std::string>{"b.txt", "lead", "plain", "taken"}));
  EXPECT_EQ(ReadFile(base_ + "/taken/inner/keep"), "kept");
  EXPECT_EQ(List(base_ + "/taken"), std::vector<std::string>{"inner"});
}

TEST_F(FSKinds, EmptyPrefixIsRefusedAtConstruction) {
  common::TaskInfo t;
  t.DstType = 1;
  auto [d, err] = NewFSDataDestination(t, 7);
  ASSERT_TRUE(err);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(err.Text().find("DstPrefix"), std::string::npos) << err.Text();
  // Through the road the refusal is a constructor error (code 11 in the worker).
  testing::ScriptedKinds kinds;
  auto prev = RegisterDataDestination(common::DestinationKind::kFileSystem, NewFSDataDestination);
  common::TaskInfo task = testing::scriptedTask();
  task.DstType = 1;
  NewTaskResult built = NewTask(task, 7);
  RegisterDataDestination(common::DestinationKind::kFileSystem, prev);
  ASSERT_TRUE(built.err);
  EXPECT_NE(built.err.Text().find("DstPrefix"), std::string::npos);
}

TEST_F(FSKinds, DirectoryObjectsReadNothingAndCanBeMadeTwice) {
  auto d = dest();
  RecordingSource src("ignored");
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(put(*d, src, base_ + "/d1/d2/"));
    EXPECT_TRUE(fs::is_directory(base_ + "/d1/d2"));
  }
  EXPECT_TRUE(src.parts().empty());
  // Its metadata is that of the empty object it stands for (a directory's own size would fail the
  // size check).
  auto [meta, merr] = d->GetObjectMeta(base_ + "/d1/d2/");
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(meta.ContentLength, 0);
  // A file in the way of the directory.
  WriteFile(base_ + "/f", "x");
  Error err = put(*d, src, base_ + "/f/");
  EXPECT_EQ(codeOf(err), DEST_PREPARE_ERROR);
  EXPECT_NE(err.Text().find("create directory failed: "), std::string::npos) << err.Text();
}

TEST_F(FSKinds, SingleOrChunkedByThresholdWithTheChunkGeometry) {
  struct Case {
    int64_t length;
    int64_t threshold;
    PutOptions options;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // empty: one whole read
  } cases[] = {
      {1000, 1000, {}, {}},
      {0, 1000, {}, {}},
      {1001, 1000, {}, {{0, 299}, {300, 599}, {600, 899}, {900, 1000}}},  // BlockSize 300
      {10 * kMiB,
       5 * kMiB,
       {2, 4 * kMiB},
       {{0, 4 * kMiB - 1}, {4 * kMiB, 8 * kMiB - 1}, {8 * kMiB, 10 * kMiB - 1}}},
      {7, 3, {8, 1}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    MultipartUploadThreshold = c.threshold;
    std::string body = Pattern(static_cast<size_t>(c.length), static_cast<int>(c.length % 7));
    RecordingSource src(body);
    auto d = dest();
    const std::string name = base_ + "/obj-" + std::to_string(c.length);
    ASSERT_FALSE(put(*d, src, name, c.options));
    ASSERT_TRUE(fs::is_regular_file(name));
    EXPECT_EQ(ReadFile(name), body);
    auto parts = src.parts();
    if (c.ranges.empty()) {
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_FALSE(parts[0].IsMultipart);
      EXPECT_EQ(parts[0].ContentLength, c.length);
    } else {
      ASSERT_EQ(parts.size(), c.ranges.size());
      for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(parts[i].IsMultipart);
        EXPECT_EQ(parts[i].RangeStart, c.ranges[i].first);
        EXPECT_EQ(parts[i].RangeEnd, c.ranges[i].second);
        EXPECT_EQ(parts[i].ContentLength, c.ranges[i].second - c.ranges[i].first + 1);
      }
    }
    auto [meta, merr] = d->GetObjectMeta(name);
    ASSERT_FALSE(merr);
    EXPECT_EQ(meta.ContentLength, c.length);
    EXPECT_TRUE(meta.ContentMD5.empty());              // no digest unless the task verifies one
    EXPECT_EQ(List(base_).size(), 1u + (&c - cases));  // no temporary file left
  }
}

TEST_F(FSKinds, AFailingChunkGivesItsOwnErrorAndTheOldTargetStays) {
  const std::string target = base_ + "/movie.bin";
  WriteFile(target, "old bytes");
  struct timespec old[2] = {{kMon2Jan2006, 0}, {kMon2Jan2006, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
  struct Case {
    const char* what;
    int64_t failAt, shortAt;
    int32_t code;
    std::string text;
  } cases[] = {
      {"source fails", 600, -1, DEST_GET_SOURCE_ERROR,
       "[FILESYSTEM] get chunk body stream failed: origin answered 503"},
      {"source short", -1, 300, DEST_UPLOAD_PART_ERROR,
       "[FILESYSTEM] write chunk to file failed: wrote 299 bytes, 300 expected"},
  };
  for (const auto& [c, named] :
       {std::pair{cases[0], false}, {cases[0], true}, {cases[1], false}, {cases[1], true}}) {
    SCOPED_TRACE(std::string(c.what) + (named ? ", named" : ", unnamed"));
    TempForm form(named);
    RecordingSource src(Pattern(1500));
    src.failAt = c.failAt;
    src.shortAt = c.shortAt;
    auto d = dest();
    auto* fsd = dynamic_cast<FSDataDestination*>(d.get());
    Error err = put(*d, src, target);
    EXPECT_EQ(codeOf(err), c.code);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(src.parts().size(), 5u);  // every chunk ran
    // The pre-sized temporary file waits for Cleanup beside the untouched target; an unnamed one
    // shows nowhere.
    ASSERT_TRUE(fsd->hasTemp());
    if (named || !unnamedHere()) {
      ASSERT_FALSE(fsd->tempPath().empty());
      EXPECT_EQ(fs::file_size(fsd->tempPath()), 1500u);
      EXPECT_EQ(fs::path(fsd->tempPath()).parent_path(), base_);
      EXPECT_TRUE(utils::IsWriteTempName(fs::path(fsd->tempPath()).filename().string()));
      EXPECT_EQ(List(base_).size(), 2u);
    } else {
      EXPECT_TRUE(fsd->tempPath().empty());
      EXPECT_EQ(List(base_), std::vector<std::string>{"movie.bin"});
    }
    d->Cleanup(target);
    EXPECT_FALSE(fsd->hasTemp());
    EXPECT_EQ(List(base_), std::vector<std::string>{"movie.bin"});
    EXPECT_EQ(ReadFile(target), "old bytes");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, kMon2Jan2006);
  }
}

// The memory floor never waits on what the task keeps for its own MD5: the first chunk fails both
// its reads while the chunks behind it are read and kept until the machine's memory (modelled)
// reaches the floor. The write ends within the test's bound with the failed chunk's code, and the
// target was never made.
TEST_F(FSKinds, AChunkFailingUnderTheMd5EndsDespiteTheMemoryFloor) {
  const std::string target = base_ + "/floor.bin";
  const std::string content = Pattern(16 * 300);
  testing::PlannedSource src(content);
  src.FailAt(0, 2);
  ReadDigests rd(src, static_cast<int64_t>(content.size()), true, 7);
  auto d = dest(false, true);
  testing::FloorScope floor(5 * 300);
  Error err;
  EXPECT_TRUE(floor.RunWithin([&] { err = d->PutObject(rd, target, src.Args(), {3, 300}); }));
  EXPECT_EQ(codeOf(err), DEST_GET_SOURCE_ERROR) << (err ? err.Text() : "");
  EXPECT_EQ(src.Reads(0), 2);
  for (int64_t at = 300; at < 16 * 300; at += 300) EXPECT_EQ(src.Reads(at), 1) << at;
  d->Cleanup(target);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FSKinds, AFailedOverwriteLeavesTheOldFileAsItWas) {
  const std::string target = base_ + "/a.txt";
  WriteFile(target, "the old content");
  struct timespec old[2] = {{kMon2Jan2006, 0}, {kMon2Jan2006, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
  struct Case {
    const char* what;
    int64_t brokenAfter;
    int32_t code;
    std::string text;
  } cases[] = {
      {"read fails midway", 4, DEST_SINGLE_UPLOAD_ERROR,
       "[FILESYSTEM] copy data to file failed: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSource src("0123456789");
    src.brokenAfter = c.brokenAfter;
    auto d = dest();
    Error err = put(*d, src, target);
    EXPECT_EQ(codeOf(err), c.code);
    EXPECT_EQ(err.Text(), c.text);
    d->Cleanup(target);
    EXPECT_EQ(ReadFile(target), "the old content");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, kMon2Jan2006);
    EXPECT_EQ(List(base_), std::vector<std::string>{"a.txt"});
  }
  // A source that hands over fewer bytes than it announced without any error.
  class Short : public RecordingSource {
   public:
    using RecordingSource::RecordingSource;
    Result<StreamBody> getBodyStream(const PartInfo& part) override {
      return {{io::NopCloser(std::make_shared<io::BytesReader>("01234")), part.ContentLength}, {}};
    }
  } shortSrc("0123456789");
  auto d = dest();
  Error err = put(*d, shortSrc, target);
  EXPECT_EQ(codeOf(err), DEST_SINGLE_UPLOAD_ERROR);
  EXPECT_EQ(err.Text(), "[FILESYSTEM] copy data to file failed: copied 5 bytes, 10 expected");
  d->Cleanup(target);
  EXPECT_EQ(ReadFile(target), "the old content");
  // A source that fails before the file exists leaves no file and Cleanup removes nothing.
  class Refusing : public RecordingSource {
   public:
    using RecordingSource::RecordingSource;
    Result<StreamBody> getBodyStream(const PartInfo&) override {
      return {{}, errors::New("refused")};
    }
  } refusing("x");
  err = put(*d, refusing, target);
  EXPECT_EQ(codeOf(err), DEST_GET_SOURCE_ERROR);
  EXPECT_EQ(err.Text(), "[FILESYSTEM] get source body stream failed: refused");
  d->Cleanup(target);
  EXPECT_EQ(ReadFile(target), "the old content");
}

TEST_F(FSKinds, CleanupOfAFileThatIsAlreadyGoneSaysNothing) {
  TempForm form(true);
  RecordingSource src(Pattern(1500));
  src.failAt = 0;
  auto d = dest();
  auto* fsd = dynamic_cast<FSDataDestination*>(d.get());
  ASSERT_TRUE(put(*d, src, base_ + "/gone.bin"));
  ASSERT_EQ(::unlink(fsd->tempPath().c_str()), 0);
  testing::LogCapture log(worker_log::Logger, worker_log::filterlog::FINEST);
  d->Cleanup(base_ + "/gone.bin");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(FSKinds, ARetryReplacesTheTemporaryFileOfTheFailedAttempt) {
  TempForm form(true);
  const std::string target = base_ + "/r.bin";
  RecordingSource src(Pattern(1500));
  src.failAt = 300;
  auto d = dest();
  auto* fsd = dynamic_cast<FSDataDestination*>(d.get());
  ASSERT_TRUE(put(*d, src, target));
  std::string first = fsd->tempPath();
  EXPECT_TRUE(fs::exists(first));
  src.failAt = -1;
  ASSERT_FALSE(put(*d, src, target));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fsd->tempPath().empty());
  EXPECT_EQ(ReadFile(target), Pattern(1500));
  EXPECT_EQ(List(base_), std::vector<std::string>{"r.bin"});
  d->Cleanup(target);  // after a success: nothing of this task to remove
  EXPECT_EQ(ReadFile(target), Pattern(1500));
}

TEST_F(FSKinds, ExistenceAndMetadataLookups) {
  const std::string file = base_ + "/t.txt";
  WriteFile(file, "hello");
  struct timespec when[2] = {{kMon2Jan2006, 0}, {kMon2Jan2006, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
  const char* oldTz = std::getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  auto d = dest();
  auto [exist, err] = d->CheckObjectExist(file);
  auto [meta, merr] = d->GetObjectMeta(file);
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_FALSE(err);
  EXPECT_TRUE(exist.Exists);
  EXPECT_EQ(exist.LastModified, "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(parseGMTToUnix(exist.LastModified).value, kMon2Jan2006);
  ASSERT_FALSE(merr);
  EXPECT_EQ(meta.ContentLength, 5);
  EXPECT_EQ(meta.LastModified, "Mon, 02 Jan 2006 15:04:05 GMT");

  auto [absent, aerr] = d->CheckObjectExist(base_ + "/none");
  EXPECT_FALSE(aerr);
  EXPECT_FALSE(absent.Exists);
  EXPECT_TRUE(absent.LastModified.empty());
  auto [m2, nerr] = d->GetObjectMeta(base_ + "/none");
  EXPECT_TRUE(IsObjectNotExist(nerr));
  EXPECT_EQ(nerr.Text(), "object not exist: " + base_ + "/none");
  // A directory: it exists (its size stands unless the name ends in "/").
  fs::create_directories(base_ + "/sub");
  EXPECT_TRUE(d->CheckObjectExist(base_ + "/sub").value.Exists);

  // Names outside the prefix are refused by every lookup, not looked at.
  EXPECT_NE(d->CheckObjectExist(base_ + "/../x").err.Text().find("leaves the destination prefix"),
            std::string::npos);
  EXPECT_TRUE(d->GetObjectMeta(base_ + "/../x").err);
  EXPECT_FALSE(IsObjectNotExist(d->GetObjectMeta(base_ + "/../x").err));

  // A directory that may not be searched: an error, not "absent".
  if (geteuid() != 0) {
    fs::create_directories(base_ + "/closed");
    WriteFile(base_ + "/closed/f", "x");
    ASSERT_EQ(chmod((base_ + "/closed").c_str(), 0600), 0);
    auto [closed, cerr] = d->CheckObjectExist(base_ + "/closed/f");
    EXPECT_TRUE(cerr);
    EXPECT_FALSE(closed.Exists);
    EXPECT_TRUE(d->GetObjectMeta(base_ + "/closed/f").err.Text().rfind("stat file failed: ", 0) ==
                0);
    chmod((base_ + "/closed").c_str(), 0755);
  }
}

TEST_F(FSKinds, DigestsAreReadBackOnlyWhenTheTaskVerifiesThem) {
  std::string body = Pattern(5000, 3);
  const std::string file = base_ + "/d.bin";
  WriteFile(file, body);
  util::Md5 md5;
  ASSERT_FALSE(md5.Write(body.data(), body.size()).err);
  const std::string crc = std::to_string(util::Crc64Checksum(body));
  struct Case {
    bool crc, md5;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    auto [meta, err] = dest(c.crc, c.md5)->GetObjectMeta(file);
    ASSERT_FALSE(err);
    EXPECT_EQ(meta.ContentCrc64ECMA, c.crc ? crc : "");
    EXPECT_EQ(meta.ContentMD5, c.md5 ? md5.SumBase64() : "");
  }
  // A directory marker has the digests of the empty object.
  fs::create_directories(base_ + "/m");
  auto [dir, derr] = dest(true, true)->GetObjectMeta(base_ + "/m/");
  ASSERT_FALSE(derr);
  EXPECT_EQ(dir.ContentMD5, "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(dir.ContentCrc64ECMA, "0");
}

// Runs a test body with each way of resolving names below a prefix: the kernel's openat2 and the
// walk of one component at a time.
void WithEachResolution(const std::function<void()>& body) {
  struct Restore {
    ~Restore() { BeneathRoot::UseOpenat2(true); }
  } restore;
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "walk");
    BeneathRoot::UseOpenat2(openat2);
    body();
  }
}

// Links planted below the prefix are followed while their targets stay inside it and refused
// with 25 once they lead out, by the writes, the directories they would make and every lookup:
// nothing outside is made, written or looked at. A link at the target itself is replaced.
TEST_F(FSKinds, LinksBelowThePrefixAreFollowedOnlyWhileTheyStayInside) {
  const std::string out = dir_.path() + "/elsewhere";
  fs::create_directories(out);
  WriteFile(out + "/x", "outside");
  fs::create_directories(base_ + "/real");
  WriteFile(base_ + "/real/kept.txt", "kept");
  fs::create_symlink(out, base_ + "/evil");                     // absolute, out
  fs::create_symlink("../elsewhere", base_ + "/evil-rel");      // relative, out
  fs::create_symlink("../data/real", base_ + "/round-trip");    // out and back in: out all the same
  fs::create_symlink(base_ + "/real", base_ + "/alias");        // absolute, in
  fs::create_symlink("real", base_ + "/alias-rel");             // relative, in
  fs::create_symlink("../alias/kept.txt", base_ + "/real/up");  // through "..", to a link, in
  fs::create_symlink(out + "/x", base_ + "/to-out-file");       // the target itself, out
  struct Case {
    std::string name;     // below the prefix
    int32_t code;         // of the write
    std::string written;  // where the bytes show up below the prefix
  } cases[] = {
      {"evil/x", DEST_PREPARE_ERROR, ""},
      {"evil/new/deeper/x", DEST_PREPARE_ERROR, ""},  // directories through the link
      {"evil/", DEST_PREPARE_ERROR, ""},              // a directory object through it
      {"evil-rel/x", DEST_PREPARE_ERROR, ""},
      {"round-trip/x", DEST_PREPARE_ERROR, ""},
      {"alias/a.txt", RUK_OK, "real/a.txt"},
      {"alias-rel/sub/b.txt", RUK_OK, "real/sub/b.txt"},
      {"alias/made/", RUK_OK, ""},
  };
  WithEachResolution([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto d = dest();
      RecordingSource src("0123456789");
      Error err = put(*d, src, base_ + "/" + c.name);
      EXPECT_EQ(codeOf(err), c.code) << (err ? err.Text() : "");
      if (c.code == DEST_PREPARE_ERROR) {
        EXPECT_NE(err.Text().find("leads outside " + base_), std::string::npos) << err.Text();
        EXPECT_TRUE(src.parts().empty());
        // The lookups refuse the name as well, with the same code, and never say "absent".
        auto [exist, xerr] = d->CheckObjectExist(base_ + "/" + c.name);
        EXPECT_EQ(codeOf(xerr), DEST_PREPARE_ERROR) << xerr.Text();
        EXPECT_FALSE(exist.Exists);
        Error merr = d->GetObjectMeta(base_ + "/" + c.name).err;
        EXPECT_EQ(codeOf(merr), DEST_PREPARE_ERROR) << merr.Text();
        EXPECT_FALSE(IsObjectNotExist(merr));
      }
      if (!c.written.empty()) {
        EXPECT_EQ(ReadFile(base_ + "/" + c.written), "0123456789");
        EXPECT_TRUE(d->CheckObjectExist(base_ + "/" + c.name).value.Exists);
      }
    }
    EXPECT_TRUE(fs::is_directory(base_ + "/real/made"));

    // Lookups through links that stay inside, the digests read back through them too.
    auto d = dest(true, true);
    for (const char* name : {"alias/kept.txt", "alias-rel/kept.txt", "real/up"}) {
      SCOPED_TRACE(name);
      auto [exist, err] = d->CheckObjectExist(base_ + "/" + name);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(exist.Exists);
      auto [meta, merr] = d->GetObjectMeta(base_ + "/" + name);
      ASSERT_FALSE(merr) << merr.Text();
      EXPECT_EQ(meta.ContentLength, 4);
      EXPECT_EQ(meta.ContentCrc64ECMA, std::to_string(util::Crc64Checksum("kept")));
    }
    // A link at the target that leads out is what stands there (the write would replace it):
    // it exists, and nothing behind it is read.
    auto [linkExist, lerr] = d->CheckObjectExist(base_ + "/to-out-file");
    EXPECT_FALSE(lerr) << lerr.Text();
    EXPECT_TRUE(linkExist.Exists);
    auto [linkMeta, lmerr] = d->GetObjectMeta(base_ + "/to-out-file");
    ASSERT_FALSE(lmerr) << lmerr.Text();
    EXPECT_EQ(linkMeta.ContentCrc64ECMA, "");
  });
  // The write replaces that link with the file; the file outside stays as it was.
  auto d = dest();
  RecordingSource src("0123456789");
  ASSERT_FALSE(put(*d, src, base_ + "/to-out-file"));
  EXPECT_FALSE(fs::is_symlink(base_ + "/to-out-file"));
  EXPECT_EQ(ReadFile(base_ + "/to-out-file"), "0123456789");
  EXPECT_EQ(List(out), std::vector<std::string>{"x"});
  EXPECT_EQ(ReadFile(out + "/x"), "outside");
  EXPECT_EQ(ReadFile(base_ + "/real/kept.txt"), "kept");
}

// The directory a file is being written into is swapped for a link that leads out while the
// copy runs: the file is made and renamed in the directory that was checked (now under its new
// name), and the read-back by name meets the link and refuses it.
TEST_F(FSKinds, AParentSwappedForALinkDuringTheCopyLandsNothingOutside) {
  const std::string out = dir_.path() + "/elsewhere";
  struct Case {
    const char* what;
    size_t length;  // threshold 1000: a single write, then chunks of 300
  } cases[] = {{"single", 10}, {"chunked", 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directories(out);
    fs::remove_all(base_ + "/sub");
    fs::remove_all(base_ + "/sub.moved");
    fs::create_directories(base_ + "/sub");
    RecordingSource src(Pattern(c.length));
    std::once_flag once;
    src.onRead = [&](const PartInfo&) {
      std::call_once(once, [&] {
        fs::rename(base_ + "/sub", base_ + "/sub.moved");
        fs::create_symlink(out, base_ + "/sub");
      });
    };
    auto d = dest();
    Error err = put(*d, src, base_ + "/sub/f.bin");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(List(out).empty());
    EXPECT_EQ(ReadFile(base_ + "/sub.moved/f.bin"), Pattern(c.length));
    EXPECT_EQ(List(base_ + "/sub.moved"), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(codeOf(d->GetObjectMeta(base_ + "/sub/f.bin").err), DEST_PREPARE_ERROR);
  }
}

// What stands beside the targets and is not a task's own survives every write of them, whatever
// its name: a source object copied under a name of the slot form that earlier versions swept, a
// user's file of every temporary-looking form (the slot and log-id forms of earlier versions, the
// reserved form itself), and the temporary file of a neighbour's failed attempt; through
// successes, failures with and without Cleanup, a retry, a task that ends without Cleanup and long
// names that share their first 230 bytes. Both forms of the temporary file, each time a few rounds.
TEST_F(FSKinds, FilesThatAreNotTheTasksOwnSurviveEveryWriteBesideThem) {
  const std::string longA = std::string(230, 'L') + "a";
  const std::string longB = std::string(230, 'L') + "b";
  const std::string object = ".report.pdf.tarnwell.0.tmp";
  const std::vector<std::pair<std::string, std::string>> planted = {
      {".t.bin.tarnwell.0.tmp", "user 0"},
      {".t.bin.tarnwell.15.tmp", "user 15"},
      {".t.bin.7.0123456789abcdef.tmp", "log-id form"},
      {".t.bin.tarnwell.0123456789abcdef0123456789abcdef.tmp", "reserved form"},
      {"." + longA.substr(0, 200) + ".tarnwell.0.tmp", "long"},
      {".t.bin.tmp", "plain"},
  };
  auto named = [](const std::vector<std::string>& names) {
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& n) { return utils::IsWriteTempName(n); });
  };
  for (bool namedForm : {false, true}) {
    SCOPED_TRACE(namedForm ? "named" : "unnamed");
    TempForm form(namedForm);
    const bool shows = namedForm || !unnamedHere();
    fs::remove_all(base_);
    fs::create_directories(base_);
    for (const auto& [n, c] : planted) WriteFile(base_ + "/" + n, c);
    RecordingSource first("the object under a temporary-looking name");
    ASSERT_FALSE(put(*dest(), first, base_ + "/" + object));
    std::vector<std::string> want = {object};
    for (const auto& [n, c] : planted) want.push_back(n);

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (const std::string& t : {std::string("t.bin"), std::string("report.pdf"), longA, longB}) {
        RecordingSource ok(Pattern(round % 2 ? 1500 : 10, round));
        ASSERT_FALSE(put(*dest(), ok, base_ + "/" + t));
        if (std::find(want.begin(), want.end(), t) == want.end()) want.push_back(t);
      }
      std::sort(want.begin(), want.end());
      // Two failed attempts hold their temporary files while the neighbours are written.
      RecordingSource chunkFails(Pattern(1500));
      chunkFails.failAt = 300;
      auto d1 = dest();
      ASSERT_TRUE(put(*d1, chunkFails, base_ + "/" + longA));
      RecordingSource breaks(Pattern(10, 5));
      breaks.brokenAfter = 4;
      auto d2 = dest();
      ASSERT_TRUE(put(*d2, breaks, base_ + "/t.bin"));
      RecordingSource neighbour(Pattern(1500, 9));
      ASSERT_FALSE(put(*dest(), neighbour, base_ + "/" + longB));
      RecordingSource same(Pattern(1500, 8));
      ASSERT_FALSE(put(*dest(), same, base_ + "/t.bin"));
      std::vector<std::string> now = List(base_);
      EXPECT_EQ(named(now) - named(want), shows ? 2 : 0);
      EXPECT_EQ(now.size(), want.size() + (shows ? 2 : 0));
      d1->Cleanup(base_ + "/" + longA);
      breaks.brokenAfter = -1;
      ASSERT_FALSE(put(*d2, breaks, base_ + "/t.bin"));  // the retry
      EXPECT_EQ(ReadFile(base_ + "/t.bin"), Pattern(10, 5));
      {
        // A task that ends without Cleanup.
        RecordingSource fails(Pattern(1500));
        fails.failAt = 0;
        auto d3 = dest();
        ASSERT_TRUE(put(*d3, fails, base_ + "/report.pdf"));
      }
      EXPECT_EQ(List(base_), want);
      EXPECT_EQ(ReadFile(base_ + "/" + longB), Pattern(1500, 9));
      EXPECT_EQ(ReadFile(base_ + "/" + object), "the object under a temporary-looking name");
      for (const auto& [n, c] : planted) EXPECT_EQ(ReadFile(base_ + "/" + n), c) << n;
    }
  }
}

// A name longer than the file system allows, a file's or a directory's on the way, fails with 25
// and a text that says so before anything is read or made; a name of the longest length is
// written, in one pass and in chunks (its temporary name is cut to fit).
TEST_F(FSKinds, ANameTooLongForTheFileSystemFailsBeforeAnyWrite) {
  const long max = ::pathconf(base_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(max, 0);
  const std::string tooLong(static_cast<size_t>(max) + 1, 'n');
  const std::string allows = " has a name of " + std::to_string(max + 1) +
                             " bytes, the file system allows " + std::to_string(max);
  struct Case {
    std::string name;
    std::string refused;  // the path the text names
  } cases[] = {
      {tooLong, base_ + "/" + tooLong},
      {"d/" + tooLong, base_ + "/d/" + tooLong},
      {tooLong + "/x.bin", base_ + "/" + tooLong},
      {"d/" + tooLong + "/", base_ + "/d/" + tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 8));
    for (int64_t size : {10, 1500}) {
      RecordingSource src(Pattern(static_cast<size_t>(size)));
      Error err = put(*dest(), src, base_ + "/" + c.name);
      EXPECT_EQ(codeOf(err), DEST_PREPARE_ERROR);
      EXPECT_EQ(err.Text(), "[FILESYSTEM] file name too long: " + c.refused + allows);
      EXPECT_TRUE(src.parts().empty());
      EXPECT_TRUE(List(base_).empty());
    }
  }
  for (bool namedForm : {false, true}) {
    TempForm form(namedForm);
    for (int64_t size : {10, 1500}) {
      const std::string longest(static_cast<size_t>(max), namedForm ? 'm' : 'u');
      RecordingSource src(Pattern(static_cast<size_t>(size)));
      ASSERT_FALSE(put(*dest(), src, base_ + "/" + longest));
      EXPECT_EQ(ReadFile(base_ + "/" + longest), Pattern(static_cast<size_t>(size)));
    }
  }
  EXPECT_EQ(List(base_).size(), 2u);
}

// A replaced regular file keeps its permission bits (never set-user-ID or set-group-ID) and, as
// root, its owner and group; a new file keeps 0666 less the umask. Every mode in both forms of the
// temporary file, one write and chunked. A worker that may not give files away (root without
// CAP_CHOWN, on a thread of its own) keeps the mode but grants the group bits no wider than the
// others' (its own group is not the target's).
// Runs work as the process may (chown) or on a thread without CAP_CHOWN (capabilities are per
// thread), as a worker that may not give files away.
void RunMayChown(bool chown, const std::function<void()>& work) {
  if (chown) {
    work();
    return;
  }
  std::thread th([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
    data[0].effective &= ~(1u << CAP_CHOWN);
    ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
    work();
  });
  th.join();
}

TEST_F(FSKinds, AReplacedFileKeepsItsModeAndOwner) {
  const bool root = ::geteuid() == 0;
  const mode_t mask = ::umask(0022);
  ::umask(mask);
  struct Case {
    mode_t mode;
    mode_t kept;              // as the worker may give the file away
    mode_t keptWithoutChown;  // as it may not
  } cases[] = {
      {0600, 0600, 0600}, {0640, 0640, 0600},  {0755, 0755, 0755},
      {0664, 0664, 0644}, {04755, 0755, 0755}, {02750, 0750, 0700},
  };
  for (bool namedForm : {false, true}) {
    for (int64_t size : {10, 1500}) {
      for (const Case& c : cases) {
        for (bool chown : {true, false}) {
          if (!chown && !root) continue;
          SCOPED_TRACE(strfmt::Sprintf("%s %d %o%s", namedForm ? "named" : "unnamed", size, c.mode,
                                       chown ? "" : " without CAP_CHOWN"));
          TempForm form(namedForm);
          const std::string target = base_ + "/private";
          fs::remove(target);
          WriteFile(target, "older bytes");
          if (root) {
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
          }
          ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
          RecordingSource src(Pattern(static_cast<size_t>(size)));
          Error err;
          RunMayChown(chown, [&] { err = put(*dest(), src, target); });
          ASSERT_FALSE(err) << err.Text();
          EXPECT_EQ(ReadFile(target), Pattern(static_cast<size_t>(size)));
          struct stat st;
          ASSERT_EQ(::stat(target.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, chown ? c.kept : c.keptWithoutChown);
          if (root) {
            EXPECT_EQ(st.st_uid, chown ? 65534u : 0u);
            EXPECT_EQ(st.st_gid, chown ? 65534u : 0u);
          }
          EXPECT_EQ(List(base_), std::vector<std::string>{"private"});
        }
      }
      // A new file: the creation mode less the umask, the worker's own.
      const std::string fresh = base_ + "/fresh";
      fs::remove(fresh);
      RecordingSource src(Pattern(static_cast<size_t>(size)));
      ASSERT_FALSE(put(*dest(), src, fresh));
      struct stat st;
      ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
      EXPECT_EQ(st.st_uid, ::geteuid());
      fs::remove(fresh);
    }
  }
}

// An access ACL in the kernel's extended-attribute form: version 2, then (tag, permissions, id)
// entries, little-endian, in the kernel's order (by tag, then id).
std::string AccessACL(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::string out;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return out;
}
constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xffffffff;

std::string AccessACLOf(const std::string& path) {
  ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
  std::string blob(n < 0 ? 0 : static_cast<size_t>(n), '\0');
  n = ::getxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size());
  blob.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return blob;
}

// Whether a process of uid and gid (and no other group, no privilege) may open name in dir with
// access: asked of the kernel on a thread whose file-system ids are those (they are per thread).
bool MayOpen(int dir, const std::string& name, uid_t uid, gid_t gid, int access) {
  bool ok = false;
  std::thread th([&] {
    // The group first: with the user changed the thread may no longer change it.
    (void)::syscall(SYS_setfsgid, gid);
    (void)::syscall(SYS_setfsuid, uid);
    int fd = ::openat(dir, name.c_str(), access | O_CLOEXEC);
    ok = fd >= 0;
    if (fd >= 0) ::close(fd);
  });
  th.join();
  return ok;
}

// A file with an access ACL shows its mask as the mode's group bits: the copy that replaces it
// carries the ACL over, so the owning group gains nothing (the mask wider than its entry) and the
// named user keeps what it had; where the group is not kept its entry gets no more than everyone
// else. A target without an ACL in a directory with a default ACL gets a copy without one.
TEST_F(FSKinds, AReplacedFileWithAnACLGrantsTheOwningGroupNothingMore) {
  if (::geteuid() != 0) GTEST_SKIP() << "the kernel's access checks as other users need root";
  const std::string target = base_ + "/shared";
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  OwnedFd dir(::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  constexpr uid_t kOwner = 1234, kNamed = 65534, kStranger = 5555;
  constexpr gid_t kGroup = 4321, kOtherGroup = 9999;
  struct Case {
    uint32_t group;  // the owning group's entry; the mask is rw
    bool groupKept;  // whether the worker may give the file away
    bool groupReads, groupWrites;
  } cases[] = {
      {0, true, false, false},
      {4, true, true, false},
      {4, false, false, false},  // the group that owns the copy is not the target's
  };
  for (bool namedForm : {false, true}) {
    for (int64_t size : {10, 1500}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(strfmt::Sprintf("%s %d group %o%s", namedForm ? "named" : "unnamed", size,
                                     c.group, c.groupKept ? "" : " without CAP_CHOWN"));
        TempForm form(namedForm);
        fs::remove(target);
        WriteFile(target, "older bytes");
        ASSERT_EQ(::chown(target.c_str(), kOwner, kGroup), 0);
        const std::string acl = AccessACL({{kUserObj, 6, kNoId},
                                           {kUser, 6, kNamed},
                                           {kGroupObj, c.group, kNoId},
                                           {kMask, 6, kNoId},
                                           {kOther, 0, kNoId}});
        if (::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
          ASSERT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
          GTEST_SKIP() << "the file system of " << base_ << " has no POSIX ACLs";
        }
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 0777, 0660u);  // the mask shows as the group bits
        ASSERT_EQ(MayOpen(dir.get(), "shared", kStranger, kGroup, O_RDONLY), (c.group & 4) != 0);

        RecordingSource src(Pattern(static_cast<size_t>(size)));
        Error err;
        RunMayChown(c.groupKept, [&] { err = put(*dest(), src, target); });
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(ReadFile(target), Pattern(static_cast<size_t>(size)));
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        const gid_t owning = c.groupKept ? kGroup : 0;
        EXPECT_EQ(st.st_gid, owning);
        if (c.groupKept) {
          EXPECT_EQ(AccessACLOf(target), acl);
        }
        // What the kernel lets each one do with the copy.
        EXPECT_EQ(MayOpen(dir.get(), "shared", kStranger, owning, O_RDONLY), c.groupReads);
        EXPECT_EQ(MayOpen(dir.get(), "shared", kStranger, owning, O_WRONLY), c.groupWrites);
        EXPECT_TRUE(MayOpen(dir.get(), "shared", kNamed, kOtherGroup, O_RDWR));
        EXPECT_FALSE(MayOpen(dir.get(), "shared", kStranger, kOtherGroup, O_RDONLY));
        EXPECT_EQ(List(base_), std::vector<std::string>{"shared"});
      }
    }
  }

  // No ACL on the target, a default ACL on its directory that a new file would inherit: the
  // copy has exactly the target's mode and no ACL.
  const std::string sub = base_ + "/inherits";
  fs::create_directories(sub);
  const std::string def = AccessACL({{kUserObj, 7, kNoId},
                                     {kUser, 7, kNamed},
                                     {kGroupObj, 5, kNoId},
                                     {kMask, 7, kNoId},
                                     {kOther, 5, kNoId}});
  ASSERT_EQ(::setxattr(sub.c_str(), "system.posix_acl_default", def.data(), def.size(), 0), 0);
  const std::string plain = sub + "/plain";
  WriteFile(plain, "older bytes");
  ASSERT_EQ(::removexattr(plain.c_str(), "system.posix_acl_access"), 0);  // inherited
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  RecordingSource src(Pattern(10));
  ASSERT_FALSE(put(*dest(), src, plain));
  struct stat st;
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(AccessACLOf(plain), "");
}

// A tmpfs mounted at a directory for the scope (it holds an ACL up to the attribute's 64 KiB,
// where ext4 holds one block); mounted() is false where the process may not mount.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::string at) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// An ACL far beyond 16 KiB (3,000 named users, 24 KiB) on a replaced file is carried over byte
// for byte, and each named user keeps exactly what it had.
TEST_F(FSKinds, AReplacedFileKeepsAnACLOfThousandsOfEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TmpfsMount tmpfs(dir_.path() + "/tmpfs");
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  base_ = dir_.path() + "/tmpfs/data";
  fs::create_directories(base_);
  const std::string target = base_ + "/big";
  WriteFile(target, "older bytes");
  ASSERT_EQ(::chown(target.c_str(), 1234, 4321), 0);
  constexpr uint32_t kFirst = 100000, kUsers = 3000;
  std::vector<ACLEntry> entries{{kACLUserObj, 6, kACLUndefinedID}};
  for (uint32_t i = 0; i < kUsers; ++i) {
    entries.push_back({kACLUser, static_cast<uint16_t>(i % 2 ? 6 : 4), kFirst + i});
  }
  entries.push_back({kACLGroupObj, 0, kACLUndefinedID});
  entries.push_back({kACLMask, 6, kACLUndefinedID});
  entries.push_back({kACLOther, 0, kACLUndefinedID});
  const std::string acl = EncodeACL(entries);
  ASSERT_GT(acl.size(), 16u * 1024);
  if (::setxattr(target.c_str(), kAccessACL, acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this tmpfs holds no such ACL: " << std::strerror(errno);
  }
  for (int64_t size : {10, 1500}) {
    SCOPED_TRACE(size);
    RecordingSource src(Pattern(static_cast<size_t>(size)));
    Error err = put(*dest(), src, target);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadFile(target), Pattern(static_cast<size_t>(size)));
    EXPECT_EQ(AccessACLOf(target), acl);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    OwnedFd dir(::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(MayOpen(dir.get(), "big", kFirst + kUsers - 1, 9999, O_RDWR));
    EXPECT_TRUE(MayOpen(dir.get(), "big", kFirst + kUsers - 2, 9999, O_RDONLY));
    EXPECT_FALSE(MayOpen(dir.get(), "big", kFirst + kUsers - 2, 9999, O_WRONLY));
    EXPECT_FALSE(MayOpen(dir.get(), "big", 5555, 4321, O_RDONLY));
    EXPECT_EQ(List(base_), std::vector<std::string>{"big"});
  }
}

// An ACL that could not be given to the copy (malformed, as a file system that does not check
// what it keeps may hand out) is taken as unreadable: the copy gets no ACL and group bits no wider
// than everyone else's, so nobody gains and the named user loses what only the ACL granted; the
// copy still lands. The malformed bytes are read from a user attribute, which the kernel keeps as
// given.
TEST_F(FSKinds, AReplacedFileWithAMalformedACLGetsANarrowCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the kernel's access checks as other users need root";
  constexpr const char* kPlanted = "user.planted-acl";
  struct ReadFrom {
    ReadFrom() { FSDataDestination::ReadACLFrom(kPlanted); }
    ~ReadFrom() { FSDataDestination::ReadACLFrom(""); }
  } readFrom;
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  OwnedFd dir(::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  constexpr uint32_t kNamed = 65534;
  const std::string valid = AccessACL({{kUserObj, 6, kNoId},
                                       {kUser, 6, kNamed},
                                       {kGroupObj, 4, kNoId},
                                       {kMask, 6, kNoId},
                                       {kOther, 0, kNoId}});
  const struct {
    const char* name;
    std::string blob;
  } cases[] = {
      {"three OTHER entries",
       AccessACL({{kOther, 6, kNoId}, {kOther, 6, kNoId}, {kOther, 6, kNoId}})},
      {"truncated", valid.substr(0, valid.size() - 3)},
      {"a user named twice", AccessACL({{kUserObj, 6, kNoId},
                                        {kUser, 6, kNamed},
                                        {kUser, 6, kNamed},
                                        {kGroupObj, 4, kNoId},
                                        {kMask, 6, kNoId},
                                        {kOther, 0, kNoId}})},
      {"a named user without a mask",
       AccessACL(
           {{kUserObj, 6, kNoId}, {kUser, 6, kNamed}, {kGroupObj, 6, kNoId}, {kOther, 0, kNoId}})},
  };
  const std::string target = base_ + "/shared";
  for (const auto& c : cases) {
    for (int64_t size : {10, 1500}) {
      SCOPED_TRACE(strfmt::Sprintf("%s, %d bytes", c.name, size));
      fs::remove(target);
      WriteFile(target, "older bytes");
      ASSERT_EQ(::chown(target.c_str(), 1234, 4321), 0);
      if (::setxattr(target.c_str(), kAccessACL, valid.data(), valid.size(), 0) != 0 ||
          ::setxattr(target.c_str(), kPlanted, c.blob.data(), c.blob.size(), 0) != 0) {
        GTEST_SKIP() << "the file system of " << base_ << " keeps no such attributes";
      }
      ASSERT_TRUE(MayOpen(dir.get(), "shared", kNamed, 9999, O_RDWR));
      RecordingSource src(Pattern(static_cast<size_t>(size)));
      Error err = put(*dest(), src, target);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(ReadFile(target), Pattern(static_cast<size_t>(size)));
      struct stat st;
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(AccessACLOf(target), "");
      EXPECT_FALSE(MayOpen(dir.get(), "shared", kNamed, 9999, O_RDONLY));
      EXPECT_FALSE(MayOpen(dir.get(), "shared", 5555, 4321, O_RDONLY));
      EXPECT_TRUE(MayOpen(dir.get(), "shared", 1234, 9999, O_RDWR));
      EXPECT_EQ(List(base_), std::vector<std::string>{"shared"});
    }
  }
}

// The commit against a name swapped in: another file renamed onto the temporary name before the
// rename is refused with the write's code and never becomes the target; a file put at the target
// right after the rename is refused the same way and not removed; a forged /proc that links the
// temporary name to another file is refused and the link taken back. Nothing of another file is
// reported written.
TEST_F(FSKinds, TheCommitRefusesANameThatIsNotTheFileWritten) {
  using Point = FSDataDestination::CommitPoint;
  const std::string target = base_ + "/t.bin";
  const std::string other = dir_.path() + "/other";
  for (bool namedForm : {false, true}) {
    for (int64_t size : {10, 1500}) {
      const int32_t code = size > 1000 ? DEST_UPLOAD_PART_ERROR : DEST_SINGLE_UPLOAD_ERROR;
      for (Point at : {Point::kNamed, Point::kRenamed}) {
        SCOPED_TRACE(strfmt::Sprintf("%s %d %s", namedForm ? "named" : "unnamed", size,
                                     at == Point::kNamed ? "named" : "renamed"));
        TempForm form(namedForm);
        WriteFile(target, "the old target");
        WriteFile(other, "another file");
        auto d = dest();
        auto* fsd = dynamic_cast<FSDataDestination*>(d.get());
        std::string swappedOnto;
        fsd->setCommitHook([&](Point p, const std::string& temp, const std::string& t) {
          if (p != at) return;
          swappedOnto = p == Point::kNamed ? temp : t;
          fs::rename(other, swappedOnto);
        });
        RecordingSource src(Pattern(static_cast<size_t>(size)));
        Error err = put(*d, src, target);
        ASSERT_TRUE(err);
        EXPECT_EQ(codeOf(err), code);
        EXPECT_EQ(err.Text(), at == Point::kNamed
                                  ? "[FILESYSTEM] commit file failed: " + swappedOnto +
                                        " is no longer the written file"
                                  : "[FILESYSTEM] commit file failed: " + target +
                                        " is not the written file after the rename");
        d->Cleanup(target);
        d.reset();
        // The other file is where it was put, whole; the target is the old one, or the other
        // file put there after the rename; the written bytes are nowhere.
        EXPECT_EQ(ReadFile(swappedOnto), "another file");
        if (at == Point::kNamed) {
          EXPECT_EQ(ReadFile(target), "the old target");
        }
        for (const auto& n : List(base_)) EXPECT_NE(ReadFile(base_ + "/" + n), Pattern(size)) << n;
        fs::remove_all(base_);
        fs::create_directories(base_);
      }
    }
  }
  // A forged /proc: the link for every descriptor leads to another file.
  if (!unnamedHere()) GTEST_SKIP() << "no unnamed files here: the name is made at creation";
  const std::string forged = dir_.path() + "/forged";
  fs::create_directories(forged);
  for (int fd = 0; fd < 1024; ++fd) fs::create_symlink(other, forged + "/" + std::to_string(fd));
  for (int64_t size : {10, 1500}) {
    SCOPED_TRACE(size);
    WriteFile(target, "the old target");
    WriteFile(other, "another file");
    FSDataDestination::UseProcFdDir(forged);
    RecordingSource src(Pattern(static_cast<size_t>(size)));
    Error err = put(*dest(), src, target);
    FSDataDestination::UseProcFdDir("");
    ASSERT_TRUE(err);
    EXPECT_EQ(codeOf(err), size > 1000 ? DEST_UPLOAD_PART_ERROR : DEST_SINGLE_UPLOAD_ERROR);
    EXPECT_NE(err.Text().find("[FILESYSTEM] commit file failed: the name " + base_ + "/.t.bin."),
              std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find(" made for the written file is another file"), std::string::npos);
    EXPECT_EQ(ReadFile(target), "the old target");
    EXPECT_EQ(ReadFile(other), "another file");
    EXPECT_EQ(fs::hard_link_count(other), 1u);
    EXPECT_EQ(List(base_), std::vector<std::string>{"t.bin"});
  }
}

// A failed attempt into directories it made leaves none of them, in both forms of the temporary
// file: refused before the commit (which gets no Cleanup), a chunk that fails, a directory object
// with a file in its way. Directories that were there stay, and so does one that someone put a
// file into meanwhile.
TEST_F(FSKinds, AFailedCopyRemovesTheDirectoriesItMadeAndOnlyThose) {
  auto refuse = [](const StagedObject&) {
    return NewDestinationError(codeMD5Mismatch, "FILESYSTEM", errors::New("md5 differs"));
  };
  for (bool namedForm : {false, true}) {
    for (int64_t size : {10, 1500}) {
      SCOPED_TRACE(strfmt::Sprintf("%s %d", namedForm ? "named" : "unnamed", size));
      TempForm form(namedForm);
      fs::remove_all(base_);
      fs::create_directories(base_ + "/kept/old");
      RecordingSource src(Pattern(static_cast<size_t>(size)));
      auto d = dest();
      PutOptions refused;
      refused.Check = refuse;
      Error err = put(*d, src, base_ + "/kept/new1/new2/x.bin", refused);
      EXPECT_EQ(codeOf(err), codeMD5Mismatch);
      EXPECT_EQ(List(base_), std::vector<std::string>{"kept"});
      EXPECT_EQ(List(base_ + "/kept"), std::vector<std::string>{"old"});
      // A chunk that fails (Cleanup follows in the road).
      src.failAt = 300;
      err = put(*d, src, base_ + "/n1/n2/x.bin");
      EXPECT_EQ(codeOf(err), size > 1000 ? DEST_GET_SOURCE_ERROR : RUK_OK);
      d->Cleanup(base_ + "/n1/n2/x.bin");
      if (size > 1000) {
        EXPECT_EQ(List(base_), std::vector<std::string>{"kept"});
      } else {
        EXPECT_EQ(List(base_ + "/n1/n2"), std::vector<std::string>{"x.bin"});
        fs::remove_all(base_ + "/n1");
      }
      // A directory object refused before it is made: the parents made for it go.
      src.failAt = -1;
      err = put(*d, src, base_ + "/kept/d1/d2/d3/", refused);
      EXPECT_EQ(codeOf(err), codeMD5Mismatch);
      EXPECT_EQ(List(base_ + "/kept"), std::vector<std::string>{"old"});
      // A directory that someone wrote into meanwhile is not empty and stays; the one below it
      // that the attempt made goes.
      std::once_flag once;
      src.onRead = [&](const PartInfo&) {
        std::call_once(once, [&] { WriteFile(base_ + "/a/theirs", "theirs"); });
      };
      err = put(*d, src, base_ + "/a/b/x.bin", refused);
      EXPECT_EQ(codeOf(err), codeMD5Mismatch);
      EXPECT_EQ(List(base_ + "/a"), std::vector<std::string>{"theirs"});
      src.onRead = nullptr;
      // A retry that succeeds keeps what it made.
      ASSERT_FALSE(put(*d, src, base_ + "/a/b/x.bin"));
      d->Cleanup(base_ + "/a/b/x.bin");
      d.reset();
      EXPECT_EQ(ReadFile(base_ + "/a/b/x.bin"), Pattern(static_cast<size_t>(size)));
    }
  }
}

// A step another thread waits for, with a bound.
class Step {
 public:
  void Done() { p_.set_value(); }
  bool Wait() { return f_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

 private:
  std::promise<void> p_;
  std::shared_future<void> f_ = p_.get_future().share();
};

// Two tasks in one directory: A makes photos/ for its file and fails while C, meanwhile, reports
// the folder object photos/ (it found the directory A made) or writes photos/c.txt. What C
// reported or wrote stays: A's failure does not remove the directory. When C fails before A,
// nothing holds the directory and A's failure removes it as a failed copy alone does.
TEST_F(FSKinds, ADirectoryAnotherTaskWroteIntoOrReportedStaysAfterAFailure) {
  enum class Other { kFolderObject, kFile, kFailedFile };
  for (bool namedForm : {false, true}) {
    for (Other other : {Other::kFolderObject, Other::kFile, Other::kFailedFile}) {
      SCOPED_TRACE(
          strfmt::Sprintf("%s %d", namedForm ? "named" : "unnamed", static_cast<int>(other)));
      TempForm form(namedForm);
      fs::remove_all(base_ + "/photos");
      auto a = dest();
      auto c = dest();
      Step aReading, aRelease, cReading, cRelease;
      RecordingSource srcA(Pattern(10));
      srcA.brokenAfter = 3;  // A fails
      srcA.onRead = [&](const PartInfo&) {
        aReading.Done();
        EXPECT_TRUE(aRelease.Wait());
      };
      Error errA;
      std::thread taskA([&] {
        errA = put(*a, srcA, base_ + "/photos/a.txt");
        a->Cleanup(base_ + "/photos/a.txt");
      });
      ASSERT_TRUE(aReading.Wait());
      ASSERT_TRUE(fs::is_directory(base_ + "/photos"));

      RecordingSource srcC(other == Other::kFolderObject ? "" : "theirs");
      if (other == Other::kFailedFile) srcC.brokenAfter = 2;
      const std::string nameC =
          base_ + (other == Other::kFolderObject ? "/photos/" : "/photos/c.txt");
      Error errC;
      if (other == Other::kFolderObject) {
        errC = put(*c, srcC, nameC);
        aRelease.Done();
        taskA.join();
      } else {
        srcC.onRead = [&](const PartInfo&) {
          cReading.Done();
          EXPECT_TRUE(cRelease.Wait());
        };
        std::thread taskC([&] {
          errC = put(*c, srcC, nameC);
          if (errC) c->Cleanup(nameC);
        });
        ASSERT_TRUE(cReading.Wait());
        if (other == Other::kFailedFile) {
          cRelease.Done();
          taskC.join();
          aRelease.Done();
          taskA.join();
        } else {
          aRelease.Done();
          taskA.join();
          cRelease.Done();
          taskC.join();
        }
      }
      EXPECT_EQ(codeOf(errA), DEST_SINGLE_UPLOAD_ERROR);
      switch (other) {
        case Other::kFolderObject:
          EXPECT_FALSE(errC) << errC.Text();
          EXPECT_TRUE(fs::is_directory(base_ + "/photos"));
          EXPECT_EQ(List(base_ + "/photos"), std::vector<std::string>{});
          break;
        case Other::kFile:
          ASSERT_FALSE(errC) << errC.Text();
          EXPECT_EQ(ReadFile(base_ + "/photos/c.txt"), "theirs");
          EXPECT_EQ(List(base_ + "/photos"), std::vector<std::string>{"c.txt"});
          break;
        case Other::kFailedFile:
          EXPECT_EQ(codeOf(errC), DEST_SINGLE_UPLOAD_ERROR);
          EXPECT_FALSE(fs::exists(base_ + "/photos"));
          break;
      }
    }
  }
  // A directory removed between a task's lookup and its claim is not claimed: the task looks it
  // up again (and makes it), never writes into or reports a directory that is gone.
  fs::create_directories(base_ + "/gone");
  OwnedFd gone(::open((base_ + "/gone").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(gone);
  DirClaim claim;
  EXPECT_TRUE(DirClaim::Claim(gone.get(), claim));
  ASSERT_EQ(::rmdir((base_ + "/gone").c_str()), 0);
  EXPECT_FALSE(DirClaim::Claim(gone.get(), claim));
}

// ---- The file-system source ----

TEST(FSReadFileRange, Texts) {
  TempDir dir;
  const std::string f = dir / "r.txt";
  WriteFile(f, "0123456789");
  struct Case {
    int64_t s, e;
    std::string data, err;
  } cases[] = {
      {0, 9, "0123456789", ""},
      {3, 5, "345", ""},
      {4, 3, "", ""},  // e = s - 1: nothing
      {4, 2, "", "invalid range: endOffset (2) less than startOffset (4)"},
      {8, 11, "", "read length mot match: request 4 bytes, only read 2 bytes"},
      {-1, 3, "", "cannot move pointer to start offset: seek " + f + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    auto [data, err] = ReadFileRange(f, c.s, c.e);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    if (!err) {
      EXPECT_EQ(data, c.data);
    }
  }
  EXPECT_EQ(ReadFileRange(dir / "none", 0, 1).err.Text(),
            "cannot open file: open " + (dir / "none") + ": No such file or directory");
}

class FSSource : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "tree";
    fs::create_directories(root_ + "/sub");
    WriteFile(root_ + "/sub/a.txt", "0123456789");
    WriteFile(dir_ / "outside.txt", "secret");
    fs::create_symlink(dir_ / "outside.txt", root_ + "/link-out");
    fs::create_symlink(root_ + "/sub/a.txt", root_ + "/link-in");
    fs::create_directories(dir_ / "tree2");
    WriteFile(dir_ / "tree2/b.txt", "b");
  }
  common::TaskInfo task(const std::string& name) {
    common::TaskInfo t;
    t.SrcType = 13;
    t.SrcPrefix = root_;
    t.SrcObjectName = name;
    t.ObjectSize = 10;
    return t;
  }
  TempDir dir_{"fs_kinds"};
  std::string root_;
};

TEST_F(FSSource, WhatTheConstructorAcceptsAndRefuses) {
  struct Case {
    std::string name;
    std::string err;  // empty: accepted
  } cases[] = {
      {root_ + "/sub/a.txt", ""},
      {root_ + "/sub/../sub/a.txt", ""},
      {root_ + "/link-in", ""},  // a link that stays inside the tree
      {root_ + "/link-out",
       "source path " + root_ + "/link-out is outside the source prefix " + root_},
      {root_ + "/../tree2/b.txt",
       "source path " + root_ + "/../tree2/b.txt is outside the source prefix " + root_},
      {root_ + "/sub", root_ + "/sub is not a regular file"},
      {root_ + "/none", "stat " + root_ + "/none: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::TaskInfo t = task(c.name);
    SourceBuild b = NewFSDataSource(t, 3);
    EXPECT_EQ(b.Err ? b.Err.Text() : "", c.err);
    EXPECT_FALSE(b.Skip);
    if (!c.err.empty()) continue;
    ASSERT_NE(b.Source, nullptr);
    SourceMeta meta = b.Source->getMeta();
    EXPECT_EQ(meta.StorageClass, "unknown");
    EXPECT_EQ(meta.Args, b.Source->getMeta().Args);  // the same record on every call
    EXPECT_EQ(meta.Args->ContentLength, 10);
    EXPECT_EQ(t.ObjectSize, 10);  // left as listed
  }
  // An empty prefix gives nothing to check a path against.
  common::TaskInfo t = task(root_ + "/sub/a.txt");
  t.SrcPrefix.clear();
  EXPECT_NE(NewFSDataSource(t, 3).Err.Text().find("SrcPrefix"), std::string::npos);
}

TEST_F(FSSource, TimeTextIsGMTWhateverTheZone) {
  struct timespec when[2] = {{kMon2Jan2006, 0}, {kMon2Jan2006, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/sub/a.txt").c_str(), when, 0), 0);
  const char* oldTz = std::getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  common::TaskInfo t = task(root_ + "/sub/a.txt");
  SourceBuild b = NewFSDataSource(t, 3);
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_FALSE(b.Err);
  EXPECT_EQ(b.Source->getLastModified(), "Mon, 02 Jan 2006 15:04:05 GMT");
}

TEST_F(FSSource, ReadsAndAFileThatChangedSinceTheConstructor) {
  const std::string path = root_ + "/sub/a.txt";
  common::TaskInfo t = task(path);
  SourceBuild b = NewFSDataSource(t, 3);
  ASSERT_FALSE(b.Err);
  DataSource& src = *b.Source;
  auto text = [](Result<StreamBody> r) {
    if (r.err) return "error: " + r.err.Text();
    return io::ReadAll(*r.value.Reader).value;
  };
  EXPECT_EQ(text(src.getBodyStream({false, 0, 0, 10})), "0123456789");
  EXPECT_EQ(text(src.getBodyStream({true, 2, 4, 3})), "234");
  EXPECT_EQ(text(src.getBodyStream({false, 0, 0, 9})),
            "error: get body stream size: 10 not match the actual content length: 9");
  EXPECT_EQ(text(src.getBodyStream({true, 8, 12, 5})),
            "error: read length mot match: request 5 bytes, only read 2 bytes");
  EXPECT_NE(text(src.getBodyStream({false, 0, 0, -1})).find("unknown"), std::string::npos);

  // The Part reads what is there now; these reads refuse a file that grew, shrank or was
  // replaced, since the bytes would no longer be the object the task measured.
  const std::string changed = "error: source file " + path + " changed since the task started";
  WriteFile(path, "0123456789AB");  // grown
  EXPECT_EQ(text(src.getBodyStream({false, 0, 0, 10})), changed);
  WriteFile(path, "0123");  // shrunk: a chunk past its end
  EXPECT_EQ(text(src.getBodyStream({true, 5, 9, 5})), changed);
  // Same size, another file (the old one kept linked, so its inode cannot come back).
  fs::create_hard_link(path, dir_ / "old-a.txt");
  fs::remove(path);
  WriteFile(path, "9876543210");
  EXPECT_EQ(text(src.getBodyStream({false, 0, 0, 10})), changed);
}

// Every name outside the prefix gets one text, whether or not something stands there, and
// nothing outside is looked at (a link that leads out included).
TEST_F(FSSource, NamesOutsideThePrefixAllGetOneText) {
  fs::create_symlink(dir_ / "nothing.txt", root_ + "/link-out-dangling");
  fs::create_symlink("../../outside.txt", root_ + "/sub/link-up");
  WithEachResolution([&] {
    for (const std::string& name :
         {root_ + "/../outside.txt", root_ + "/../nothing.txt", root_ + "/link-out",
          root_ + "/link-out-dangling", root_ + "/sub/link-up", dir_ / "tree2/b.txt"}) {
      SCOPED_TRACE(name);
      common::TaskInfo t = task(name);
      SourceBuild b = NewFSDataSource(t, 3);
      EXPECT_EQ(b.Err ? b.Err.Text() : "",
                "source path " + name + " is outside the source prefix " + root_);
    }
    // Inside, a missing name is told as missing.
    common::TaskInfo t = task(root_ + "/none");
    EXPECT_EQ(NewFSDataSource(t, 3).Err.Text(),
              "stat " + root_ + "/none: No such file or directory");
  });
}

// A file swapped for a FIFO after the constructor looked: the read refuses it at once instead of
// waiting for a writer that never comes; a FIFO that was there from the start is no regular file.
TEST_F(FSSource, AFifoInPlaceOfTheFileDoesNotBlockTheRead) {
  const std::string path = root_ + "/sub/a.txt";
  common::TaskInfo t = task(path);
  SourceBuild b = NewFSDataSource(t, 3);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::packaged_task<Result<StreamBody>()> read([&] {
    return b.Source->getBodyStream({false, 0, 0, 10});
  });
  std::future<Result<StreamBody>> result = read.get_future();
  std::thread reader(std::move(read));
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the blocked open go (a writer that closes at once), then report.
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    reader.join();
    FAIL() << "the read waits on the FIFO";
  }
  reader.join();
  Result<StreamBody> r = result.get();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "source file " + path + " changed since the task started");
  common::TaskInfo f = task(path);
  EXPECT_EQ(NewFSDataSource(f, 3).Err.Text(), path + " is not a regular file");
}

// ---- The road ----

class FSRoad : public FSKinds {
 protected:
  void SetUp() override {
    FSKinds::SetUp();
    prevDst_ = RegisterDataDestination(common::DestinationKind::kFileSystem, NewFSDataDestination);
    prevSrc_ = RegisterDataSource(common::SourceKind::kFileSystem, NewFSDataSource);
  }
  void TearDown() override {
    RegisterDataDestination(common::DestinationKind::kFileSystem, prevDst_);
    RegisterDataSource(common::SourceKind::kFileSystem, prevSrc_);
    FSKinds::TearDown();
  }
  // A task from the file-system source into the prefix.
  common::TaskInfo fileTask(const std::string& srcPrefix, const std::string& name, int64_t listed) {
    common::TaskInfo t;
    t.SrcType = 13;
    t.DstType = 1;
    t.TaskID = "t";
    t.SrcPrefix = srcPrefix;
    t.SrcObjectName = name;
    t.DstPrefix = base_;
    t.ObjectSize = listed;
    return t;
  }
  TaskResult road(common::TaskInfo& t) {
    (void)completeTaskInfo(t);
    NewTaskResult built = NewTask(t, 9);
    if (built.err || built.skip) return {INIT_TASK_INSTANCE_ERROR, built.err, built.skip};
    return built.task->Run(VerifyTiming{1, std::chrono::nanoseconds(0)});
  }
  testing::ScriptedKinds kinds_;  // entered first, so the file-system kinds win
  DataDestinationConstructor prevDst_;
  DataSourceConstructor prevSrc_;
};

TEST_F(FSRoad, ScriptedSourceToFiles) {
  auto fsTask = [&](int32_t strategy) {
    common::TaskInfo t = testing::scriptedTask(strategy);
    t.DstType = 1;
    t.DstPrefix = base_;
    t.SrcPrefix = "dir/";
    t.SrcObjectName = "dir/sub/a.txt";
    return t;
  };
  const std::string target = base_ + "/sub/a.txt";
  {
    common::TaskInfo t = fsTask(0);
    TaskResult r = road(t);
    EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
    EXPECT_EQ(t.DstObjectName, base_ + "/sub/a.txt");
    EXPECT_EQ(ReadFile(target), "0123456789");
  }
  {
    // KEEP_DESTINATION: the file stands, nothing is read.
    common::TaskInfo t = fsTask(1);
    kinds_.src->body = "abcdefghij";
    kinds_.src->crc64 = std::to_string(util::Crc64Checksum("abcdefghij"));
    kinds_.src->md5.clear();
    TaskResult r = road(t);
    EXPECT_TRUE(r.Skipped);
    EXPECT_EQ(ReadFile(target), "0123456789");
  }
  {
    // KEEP_NEWER: the scripted source's 2006 time is older than the file's.
    common::TaskInfo t = fsTask(2);
    TaskResult r = road(t);
    EXPECT_EQ(r.Code, RUK_OK);
    EXPECT_EQ(ReadFile(target), "0123456789");
    // A file older than the source is replaced.
    struct timespec old[2] = {{kMon2Jan2006 - 60, 0}, {kMon2Jan2006 - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
    common::TaskInfo t2 = fsTask(2);
    EXPECT_EQ(road(t2).Code, RUK_OK);
    EXPECT_EQ(ReadFile(target), "abcdefghij");
  }
  {
    // Digests asked for: a source that declares another CRC-64 than that of its bytes fails
    // (22, with or without the validation); with the real digests the copy verifies, and the
    // report carries the file's digest as its read-back gives it.
    kinds_.src->crc64 = "42";
    for (bool validate : {true, false}) {
      common::TaskInfo t = fsTask(0);
      t.EnableCRC64ECMAValidation = validate;
      TaskResult r = road(t);
      EXPECT_EQ(r.Code, codeCRC64Mismatch);
      EXPECT_EQ(r.Err.Text(),
                "validate crc64-ecma failed, source declared crc64: 42, crc64 of the bytes read: " +
                    std::to_string(util::Crc64Checksum("abcdefghij")));
    }
    kinds_.src->crc64 = std::to_string(util::Crc64Checksum("abcdefghij"));
    util::Md5 md5;
    (void)md5.Write("abcdefghij", 10);
    kinds_.src->md5 = md5.SumBase64();
    common::TaskInfo t2 = fsTask(0);
    t2.EnableCRC64ECMAValidation = true;
    t2.EnableMD5Validation = true;
    TaskResult r = road(t2);
    EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
    EXPECT_EQ(t2.RUKObjectCRC64, kinds_.src->crc64);
    EXPECT_EQ(t2.RUKObjectMD5, kinds_.src->md5);
  }
  {
    // A name that climbs out of the prefix: code 25 on every attempt, nothing written.
    common::TaskInfo t = fsTask(0);
    t.SrcObjectName = "dir/../escape.txt";
    TaskResult r = road(t);
    EXPECT_EQ(r.Code, DEST_PREPARE_ERROR);
    EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  }
}

// A name that leaves the prefix, lexically or through a link planted below it, ends with 25
// whatever the strategy (the keeping strategies meet it in their lookup).
TEST_F(FSRoad, ANameThatLeavesThePrefixEndsWith25UnderEveryStrategy) {
  const std::string out = dir_.path() + "/elsewhere";
  fs::create_directories(out);
  WriteFile(out + "/x", "outside");
  fs::create_symlink(out, base_ + "/evil");
  for (int32_t strategy : {0, 1, 2}) {
    for (const char* name : {"dir/../escape.txt", "dir/evil/x", "dir/evil/new/y"}) {
      SCOPED_TRACE(std::to_string(strategy) + " " + name);
      common::TaskInfo t = testing::scriptedTask(strategy);
      t.DstType = 1;
      t.DstPrefix = base_;
      t.SrcPrefix = "dir/";
      t.SrcObjectName = name;
      TaskResult r = road(t);
      EXPECT_EQ(r.Code, DEST_PREPARE_ERROR) << (r.Err ? r.Err.Text() : "");
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  EXPECT_EQ(List(out), std::vector<std::string>{"x"});
  EXPECT_EQ(ReadFile(out + "/x"), "outside");
}

// A name longer than the file system allows ends with 25 and the text that says so under every
// strategy, and nothing is made.
TEST_F(FSRoad, ANameTooLongEndsWith25UnderEveryStrategy) {
  const std::string tooLong(static_cast<size_t>(::pathconf(base_.c_str(), _PC_NAME_MAX)) + 1, 'n');
  for (int32_t strategy : {0, 1, 2}) {
    for (const std::string& name : {tooLong, "d/" + tooLong, tooLong + "/x"}) {
      SCOPED_TRACE(std::to_string(strategy) + " " + name.substr(0, 8));
      common::TaskInfo t = testing::scriptedTask(strategy);
      t.DstType = 1;
      t.DstPrefix = base_;
      t.SrcObjectName = name;
      TaskResult r = road(t);
      EXPECT_EQ(r.Code, DEST_PREPARE_ERROR) << (r.Err ? r.Err.Text() : "");
      EXPECT_NE(r.Err.Text().find("file name too long: "), std::string::npos) << r.Err.Text();
    }
  }
  EXPECT_TRUE(List(base_).empty());
}

// A FILESYSTEM task whose srcPrefix is one regular file (its listing holds that file alone): the
// target is the file's own name below DstPrefix, for an empty file too.
TEST_F(FSRoad, ASourcePrefixThatIsOneFileLandsUnderItsOwnName) {
  for (const std::string content : {"6bytes", ""}) {
    SCOPED_TRACE(content.size());
    TempDir src;
    WriteFile(src / "one.txt", content);
    common::TaskInfo t =
        fileTask(src / "one.txt", src / "one.txt", static_cast<int64_t>(content.size()));
    TaskResult r = road(t);
    EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
    EXPECT_EQ(t.DstObjectName, base_ + "/one.txt");
    ASSERT_TRUE(fs::is_regular_file(base_ + "/one.txt"));
    EXPECT_EQ(ReadFile(base_ + "/one.txt"), content);
    fs::remove(base_ + "/one.txt");
  }
}

TEST_F(FSRoad, FileToFileAndAFileThatChangedSinceTheListing) {
  TempDir src;
  WriteFile(src / "tree/x/big.bin", Pattern(2500, 5));
  auto fsTask = [&](int64_t listed) {
    return fileTask(src / "tree", src / "tree/x/big.bin", listed);
  };
  common::TaskInfo t = fsTask(2500);
  TaskResult r = road(t);
  ASSERT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
  EXPECT_EQ(ReadFile(base_ + "/x/big.bin"), Pattern(2500, 5));  // chunked (threshold 1000)
  // Grown since it was listed: the road ends it with code 13 instead of copying it cut short.
  common::TaskInfo grown = fsTask(2000);
  r = road(grown);
  EXPECT_EQ(r.Code, CONTENT_LENGTH_NOT_EQUAL);
}

}  // namespace
}  // namespace tarnwell::mig_worker
