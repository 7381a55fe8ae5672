// An object that changes while it is copied, for the HTTP, VORDA, TAVORIX and WebHDFS sources on
// their emulators, through the road into the ruk destination: replaced after the first part of a
// multipart copy, or between the lookup and a whole read, with the service honouring the
// condition the read carries and with the service ignoring it; and unchanged, when the reads carry
// the condition and cost no request more. A changed object never ends as copied: 28 with the
// upload aborted, or 24, the changed-object text without a link's query, and the next lease (a
// source looked up afresh) copies the new version whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulators/object_store/object_store_emulator.h"
#include "emulators/origin_emulator.h"
#include "emulators/tavorix/tavorix_emulators.h"
#include "emulators/vorda/vorda_emulator.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/fs_destination.h"
#include "mig_worker/destinations/ruk_destination.h"
#include "mig_worker/log_capture.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/safe_client_scope.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/sources/http_source.h"
#include "mig_worker/sources/tavorix_source.h"
#include "mig_worker/sources/vorda_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "support/files.h"
#include "util/md5.h"
#include "vendor_clients/common/request.h"

namespace tarnwell::mig_worker {
namespace {

using common::SourceKind;
using emulators::ObjectStoreEmulator;
using emulators::OriginEmulator;
using emulators::OriginFile;
using emulators::RecordedRequest;
using emulators::TavorixObjectService;
using emulators::VordaEmulator;
using emulators::WebHDFSCluster;
using testing::HookedSource;
using testing::Pattern;
using testing::SourceKindOverride;

constexpr const char* kChanged = "the source object changed after it was looked up";
constexpr int64_t kBaseTime = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT

std::string md5Hex(const std::string& s) {
  util::Md5 m;
  (void)m.Write(s.data(), s.size());
  return m.SumHex();
}

// One body read as the source's service saw it: whether it asked for a range, the condition it
// carried ("Header: value", empty when none) and the status answered.
struct SeenRead {
  bool ranged = false;
  std::string condition;
  int status = 0;
};

std::string conditionOf(const RecordedRequest& r) {
  for (const char* h : {"If-Range", "If-Match", "If-Unmodified-Since"}) {
    if (!r.Header(h).empty()) return std::string(h) + ": " + r.Header(h);
  }
  return {};
}

// The requests of a link's path: the first the constructor's GET, the others body reads.
struct LinkRequests {
  size_t lookups = 0;
  std::vector<SeenRead> reads;
};
LinkRequests linkRequests(const std::vector<RecordedRequest>& all, const std::string& path) {
  LinkRequests out;
  for (const auto& r : all) {
    if (r.path != path) continue;
    if (out.lookups == 0) {
      out.lookups = 1;
      continue;
    }
    out.reads.push_back({!r.Header("Range").empty(), conditionOf(r), r.status});
  }
  return out;
}

// One source kind on its emulator: objects in versions (each version its own ETag and times),
// the switch between a service that honours conditions and one that ignores them, and what the
// service saw.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool Start() = 0;
  virtual SourceKind Kind() const = 0;
  virtual DataSourceConstructor Constructor() const = 0;
  // Puts (or replaces) the object as version v.
  virtual void Put(const std::string& name, const std::string& content, int v) = 0;
  virtual void IgnoreConditions(bool ignore) = 0;
  // The source fields of a task for the object (the destination's are the test's).
  virtual void Fill(common::TaskInfo& t, const std::string& name, int64_t size) = 0;
  // The object's body reads in order; lookups: the requests that looked it up.
  virtual std::vector<SeenRead> Reads(const std::string& name) = 0;
  virtual size_t Lookups(const std::string& name) = 0;
  // The condition an unchanged version-1 object's reads carry (ranged, whole); empty: none.
  virtual std::string Condition(const std::string& name, bool ranged) const = 0;
  // The part of a task's link that no text may show.
  virtual std::string Secret() const = 0;
};

std::string dateOf(int v) { return vendor_clients::common::FormatHTTPDate(kBaseTime + v); }

// HTTP origins: a strong ETag ("If-Range" / "If-Match"), or with weak ETags the Last-Modified
// date ("If-Range" / "If-Unmodified-Since").
class HTTPBackend : public Backend {
 public:
  explicit HTTPBackend(bool weak) : weak_(weak) {}
  bool Start() override { return origin_.Start(); }
  SourceKind Kind() const override { return SourceKind::kHTTP; }
  DataSourceConstructor Constructor() const override { return NewHTTPDataSource; }
  void Put(const std::string& name, const std::string& content, int v) override {
    OriginFile f(content);
    f.headers = {{"ETag", etag(name, v)}, {"Last-Modified", dateOf(v)}};
    f.ignore_conditions = ignore_;
    origin_.Put("/o/" + name, f);
  }
  void IgnoreConditions(bool ignore) override { ignore_ = ignore; }
  void Fill(common::TaskInfo& t, const std::string& name, int64_t) override {
    t.SrcType = 9;
    t.SrcObjectURL = origin_.Url("/o/" + name + "?sig=SECRET-SIG&e=1");
    t.SrcObjectName = name;
  }
  std::vector<SeenRead> Reads(const std::string& name) override {
    return linkRequests(origin_.Service().Requests(), "/o/" + name).reads;
  }
  size_t Lookups(const std::string& name) override {
    return linkRequests(origin_.Service().Requests(), "/o/" + name).lookups;
  }
  std::string Condition(const std::string& name, bool ranged) const override {
    if (weak_) return ranged ? "If-Range: " + dateOf(1) : "If-Unmodified-Since: " + dateOf(1);
    return (ranged ? "If-Range: " : "If-Match: ") + etag(name, 1);
  }
  std::string Secret() const override { return "SECRET-SIG"; }

 private:
  std::string etag(const std::string& name, int v) const {
    return std::string(weak_ ? "W/" : "") + "\"" + name + "-v" + std::to_string(v) + "\"";
  }
  const bool weak_;
  bool ignore_ = false;
  OriginEmulator origin_;
};

// VORDA download links: the file's modification time is its one validator.
class VORDABackend : public Backend {
 public:
  bool Start() override {
    vorda_.AddAccount("app", "space-token");
    return vorda_.Start();
  }
  SourceKind Kind() const override { return SourceKind::kVORDA; }
  DataSourceConstructor Constructor() const override { return NewVORDADataSource; }
  void Put(const std::string& name, const std::string& content, int v) override {
    vorda_.SeedFile("app", "/d/" + name, content, kBaseTime + v);
  }
  void IgnoreConditions(bool ignore) override { vorda_.SetIgnoreConditions(ignore); }
  void Fill(common::TaskInfo& t, const std::string& name, int64_t size) override {
    t.SrcType = 12;
    t.SrcObjectURL = vorda_.DownloadLink("app", "/d/" + name);
    t.SrcObjectName = "/d/" + name;
    t.ObjectSize = size;  // as listed: the source does not write it
  }
  std::vector<SeenRead> Reads(const std::string&) override {
    return linkRequests(vorda_.Api().Requests(), "/vorda/file/download").reads;
  }
  size_t Lookups(const std::string&) override {
    return linkRequests(vorda_.Api().Requests(), "/vorda/file/download").lookups;
  }
  std::string Condition(const std::string&, bool ranged) const override {
    return ranged ? "If-Range: " + dateOf(1) : "If-Unmodified-Since: " + dateOf(1);
  }
  std::string Secret() const override { return "sign="; }

 private:
  VordaEmulator vorda_;
};

// The TAVORIX object service: "If-Match" with the HEAD's ETag on every read.
class TavorixBackend : public Backend {
 public:
  bool Start() override { return svc_.Start(); }
  SourceKind Kind() const override { return SourceKind::kTAVORIX; }
  DataSourceConstructor Constructor() const override { return NewTAVORIXDataSource; }
  void Put(const std::string& name, const std::string& content, int v) override {
    TavorixObjectService::Object o;
    o.content = content;
    o.etag = "\"" + md5Hex(content) + "\"";
    o.last_modified = dateOf(v);
    o.ignore_conditions = ignore_;
    svc_.Put("/b/" + name, o);
    etags_[{name, v}] = o.etag;
  }
  void IgnoreConditions(bool ignore) override { ignore_ = ignore; }
  void Fill(common::TaskInfo& t, const std::string& name, int64_t) override {
    t.SrcType = 16;
    t.SrcObjectURL = "http://" + svc_.Endpoint() + "/b/" + name + "?token=SECRET-TOKEN";
    t.SrcEndpoint = "127.0.0.1";
    t.SrcBucketName = "customer";
    t.SrcObjectName = name;
  }
  std::vector<SeenRead> Reads(const std::string& name) override {
    std::vector<SeenRead> out;
    for (const auto& r : svc_.Emulator().Requests()) {
      if (r.path == "/b/" + name && r.method == "GET") {
        out.push_back({!r.Header("Range").empty(), conditionOf(r), r.status});
      }
    }
    return out;
  }
  size_t Lookups(const std::string& name) override {
    size_t n = 0;
    for (const auto& r : svc_.Emulator().Requests()) {
      if (r.path == "/b/" + name && r.method == "HEAD") ++n;
    }
    return n;
  }
  std::string Condition(const std::string& name, bool) const override {
    return "If-Match: " + etags_.at({name, 1});
  }
  std::string Secret() const override { return "SECRET-TOKEN"; }

 private:
  bool ignore_ = false;
  TavorixObjectService svc_;
  std::map<std::pair<std::string, int>, std::string> etags_;
};

// WebHDFS: OPEN carries no condition; one more GETFILESTATUS after the last read.
class HDFSBackend : public Backend {
 public:
  bool Start() override { return hdfs_.Start(); }
  SourceKind Kind() const override { return SourceKind::kTAVORIXHDFS; }
  DataSourceConstructor Constructor() const override { return NewTAVORIXHDFSDataSource; }
  void Put(const std::string& name, const std::string& content, int v) override {
    hdfs_.Put("/d/" + name, {content, "FILE", (kBaseTime + v) * 1000 + 123});
  }
  void IgnoreConditions(bool) override {}
  void Fill(common::TaskInfo& t, const std::string& name, int64_t size) override {
    t.SrcType = 17;
    t.SrcEndpoint = hdfs_.Base();
    t.SrcBucketName = "customer";  // the road asks for one of every object source
    t.SrcObjectName = "/d/" + name;
    t.ObjectSize = size;
  }
  std::vector<SeenRead> Reads(const std::string& name) override {
    std::vector<SeenRead> out;
    for (const auto& r : hdfs_.Reads()) {
      if (r.path == "/webhdfs/v1/d/" + name) out.push_back({r.offset.has_value(), "", 200});
    }
    return out;
  }
  size_t Lookups(const std::string& name) override {
    size_t n = 0;
    for (const auto& r : hdfs_.NameNodeRequests()) {
      if (r.path == "/webhdfs/v1/d/" + name && r.op == "GETFILESTATUS") ++n;
    }
    return n;
  }
  std::string Condition(const std::string&, bool) const override { return ""; }
  std::string Secret() const override { return "user.name"; }

 private:
  WebHDFSCluster hdfs_;
};

enum class KindId { kHTTP, kHTTPWeakETag, kVORDA, kTAVORIX, kTAVORIXHDFS };

std::unique_ptr<Backend> makeBackend(KindId k) {
  switch (k) {
    case KindId::kHTTP:
      return std::make_unique<HTTPBackend>(false);
    case KindId::kHTTPWeakETag:
      return std::make_unique<HTTPBackend>(true);
    case KindId::kVORDA:
      return std::make_unique<VORDABackend>();
    case KindId::kTAVORIX:
      return std::make_unique<TavorixBackend>();
    case KindId::kTAVORIXHDFS:
      return std::make_unique<HDFSBackend>();
  }
  return nullptr;
}

enum class Change { kAfterFirstPart, kBeforeWholeRead, kNone };

struct Case {
  KindId kind;
  const char* kindName;
  Change change;
  bool multipart;  // the object above MultipartUploadThreshold (read in ranges)
  bool ignore;     // the service ignores conditions
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  std::string n = c.kindName;
  n += c.change == Change::kAfterFirstPart    ? "_ReplacedAfterFirstPart"
       : c.change == Change::kBeforeWholeRead ? "_ReplacedBeforeWholeRead"
                                              : "_Unchanged";
  if (c.change == Change::kNone) n += c.multipart ? "_Parts" : "_Whole";
  if (c.change != Change::kNone) n += c.ignore ? "_ConditionIgnored" : "_ConditionHonoured";
  return n;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << caseName(::testing::TestParamInfo<Case>(c, 0));
}

std::vector<Case> allCases() {
  std::vector<Case> out;
  const std::pair<KindId, const char*> kinds[] = {{KindId::kHTTP, "HTTP"},
                                                  {KindId::kHTTPWeakETag, "HTTPWeakETag"},
                                                  {KindId::kVORDA, "VORDA"},
                                                  {KindId::kTAVORIX, "TAVORIX"},
                                                  {KindId::kTAVORIXHDFS, "TAVORIXHDFS"}};
  for (const auto& [k, name] : kinds) {
    for (bool ignore : {false, true}) {
      out.push_back({k, name, Change::kAfterFirstPart, true, ignore});
      out.push_back({k, name, Change::kBeforeWholeRead, false, ignore});
    }
    out.push_back({k, name, Change::kNone, true, false});
    out.push_back({k, name, Change::kNone, false, false});
  }
  return out;
}

constexpr size_t kSize = 300'000;  // three parts of 100 KiB

// The worker's settings for these roads (parts of 100 KiB one after the other, two attempts, the
// VORDA source's transport), put back afterwards.
class RoadSettings {
 public:
  RoadSettings()
      : cfg_(Cfg),
        saved_{MultipartUploadThreshold, MaxRetry, MultiMaxConcurrency, BlockSize},
        transport_(DefaultTransport) {
    Cfg.Worker.IsCheckInternalIP = false;
    Cfg.Worker.MemUsedThreshHold = 0;
    Cfg.Worker.WebHDFSUser = "";
    MaxRetry = 2;
    MultiMaxConcurrency = 1;  // parts one after the other: a replacement falls after part 1
    BlockSize = 100 * 1024;
    TransportSettings s;
    s.ConnectTimeout = std::chrono::seconds(5);
    s.LowSpeedTimeout = std::chrono::seconds(10);
    DefaultTransport = newWorkerTransport(s);
  }
  ~RoadSettings() {
    DefaultTransport = transport_;
    MultipartUploadThreshold = saved_[0];
    MaxRetry = saved_[1];
    MultiMaxConcurrency = saved_[2];
    BlockSize = saved_[3];
    Cfg = cfg_;
  }

 private:
  Configure cfg_;
  std::array<int64_t, 4> saved_;
  std::shared_ptr<http::Transport> transport_;
};

// The road with a kind's real constructor, its source hooked to replace the object (none: as
// built), bounded.
std::optional<TaskResult> hookedRoad(Backend& backend, common::TaskInfo t,
                                     std::function<void()> replace, HookedSource::When when) {
  SourceKindOverride kind(backend.Kind(), [&](common::TaskInfo& task, uint32_t logid) {
    SourceBuild b = backend.Constructor()(task, logid);
    if (b.Source && replace) {
      b.Source = std::make_unique<HookedSource>(std::move(b.Source), replace, when);
    }
    return b;
  });
  return testing::RunRoad(t, std::chrono::seconds(120));
}

class ChangedLinkSources : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("DSTAK", "DSTSK");
    backend_ = makeBackend(GetParam().kind);
    ASSERT_TRUE(backend_->Start());
    oldDst_ = RegisterDataDestination(common::DestinationKind::kRUK, NewRUKDataDestination);
  }
  void TearDown() override { RegisterDataDestination(common::DestinationKind::kRUK, oldDst_); }
  common::TaskInfo Task(const std::string& name) {
    common::TaskInfo t;
    t.TaskID = "t-" + name;
    backend_->Fill(t, name, kSize);
    t.DstType = 0;
    t.DstAk = "DSTAK";
    t.DstSk = "DSTSK";
    t.DstEndpoint = store_.Endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = name;
    t.DstStorageClass = "STANDARD";
    return t;
  }
  std::optional<TaskResult> Road(const std::string& name, std::function<void()> replace,
                                 HookedSource::When when) {
    return hookedRoad(*backend_, Task(name), std::move(replace), when);
  }
  size_t Aborts(const std::string& name) {
    size_t n = 0;
    for (const auto& r : store_.Service().Requests()) {
      if (r.method == "DELETE" && r.path == "/dst/" + name &&
          r.raw_query.find("uploadId=") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  RoadSettings settings_;
  DataDestinationConstructor oldDst_;
  testing::SafeClientScope client_{false};
  ObjectStoreEmulator store_;
  std::unique_ptr<Backend> backend_;
};

TEST_P(ChangedLinkSources, CopiesOneVersionOrFails) {
  const Case& c = GetParam();
  MultipartUploadThreshold = c.multipart ? 0 : 1'000'000;
  const std::string name = "obj.bin";
  const std::string before = Pattern(kSize, 31), after = Pattern(kSize, 32);
  backend_->IgnoreConditions(c.ignore);
  backend_->Put(name, before, 1);

  if (c.change == Change::kNone) {
    auto r = Road(name, nullptr, HookedSource::kBeforeFirstRead);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Code, RUK_OK) << (r->Err ? r->Err.Text() : "");
    EXPECT_EQ(store_.Content("dst", name), before);
    // Each read carries the condition, and the copy costs no request more than one lookup and
    // one read per part (WebHDFS: one status more, after the last read).
    auto reads = backend_->Reads(name);
    EXPECT_EQ(reads.size(), c.multipart ? 3u : 1u);
    for (const auto& read : reads) {
      EXPECT_EQ(read.ranged, c.multipart);
      EXPECT_EQ(read.condition, backend_->Condition(name, c.multipart));
    }
    EXPECT_EQ(backend_->Lookups(name), c.kind == KindId::kTAVORIXHDFS ? 2u : 1u);
    return;
  }

  testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::WARNING);
  const bool parts = c.change == Change::kAfterFirstPart;
  auto r = Road(
      name, [&] { backend_->Put(name, after, 2); },
      parts ? HookedSource::kAfterFirstRead : HookedSource::kBeforeFirstRead);
  ASSERT_TRUE(r) << "the road did not end";
  EXPECT_EQ(r->Code, parts ? DEST_UPLOAD_PART_ERROR : DEST_GET_SOURCE_ERROR)
      << (r->Err ? r->Err.Text() : "");
  EXPECT_FALSE(store_.Object("dst", name));  // nothing completed, nothing mixed
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
  if (parts) {
    EXPECT_GE(Aborts(name), 1u);
  }
  // The read's own text says why (for a part in the log, for a whole read in the result), and
  // no text shows the link's query.
  std::vector<std::string> texts = log.Lines();
  if (r->Err) texts.push_back(r->Err.Text());
  bool said = false;
  for (const auto& text : texts) {
    if (text.find(kChanged) != std::string::npos) said = true;
    EXPECT_EQ(text.find(backend_->Secret()), std::string::npos) << text;
  }
  EXPECT_TRUE(said) << ::testing::PrintToString(texts);
  if (!parts) {
    EXPECT_NE(r->Err.Text().find(kChanged), std::string::npos) << r->Err.Text();
  }
  // A service that honours the condition refused the read (412, or the whole new object for
  // If-Range); one that ignores it sent the new version's bytes, which the reply's validators
  // gave away.
  auto reads = backend_->Reads(name);
  ASSERT_GE(reads.size(), parts ? 2u : 1u);
  const SeenRead& changed = parts ? reads[1] : reads[0];
  if (c.kind != KindId::kTAVORIXHDFS) {
    const int refused = changed.ranged && c.kind != KindId::kTAVORIX ? 200 : 412;
    EXPECT_EQ(changed.status, c.ignore ? (changed.ranged ? 206 : 200) : refused);
    EXPECT_EQ(changed.condition, backend_->Condition(name, parts));
  }

  // The next lease looks the object up afresh and copies the new version whole.
  auto again = Road(name, nullptr, HookedSource::kBeforeFirstRead);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, RUK_OK) << (again->Err ? again->Err.Text() : "");
  EXPECT_EQ(store_.Content("dst", name), after);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangedLinkSources, ::testing::ValuesIn(allCases()), caseName);

// The case as it was measured, into the file-system destination: an HTTP object replaced after
// its first chunk fails the chunk read (24, the file-system destination's code for it), leaves no
// file, and the next lease copies the new version.
TEST(ChangedLinkSourceIntoFiles, AnHTTPObjectReplacedMidCopyLeavesNoFileAndIsCopiedLater) {
  RoadSettings settings;
  testing::SafeClientScope client(false);
  MultipartUploadThreshold = 0;
  support::TempDir tmp("changed_link");
  auto oldDst = RegisterDataDestination(common::DestinationKind::kFileSystem, NewFSDataDestination);
  HTTPBackend origin(false);
  ASSERT_TRUE(origin.Start());
  const std::string before = Pattern(kSize, 33), after = Pattern(kSize, 34);
  origin.Put("m.bin", before, 1);
  common::TaskInfo t;
  t.TaskID = "t-m";
  origin.Fill(t, "m.bin", kSize);
  t.DstType = 1;
  t.DstPrefix = tmp.path();
  (void)completeTaskInfo(t);
  auto r =
      hookedRoad(origin, t, [&] { origin.Put("m.bin", after, 2); }, HookedSource::kAfterFirstRead);
  // Neither the target nor a temporary file of it is left.
  const bool empty = std::filesystem::is_empty(tmp.path());
  auto again = hookedRoad(origin, t, nullptr, HookedSource::kBeforeFirstRead);
  RegisterDataDestination(common::DestinationKind::kFileSystem, oldDst);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, DEST_GET_SOURCE_ERROR) << (r->Err ? r->Err.Text() : "");
  EXPECT_TRUE(empty);
  ASSERT_TRUE(r->Err);
  EXPECT_NE(r->Err.Text().find(kChanged), std::string::npos) << r->Err.Text();
  EXPECT_EQ(r->Err.Text().find("SECRET"), std::string::npos) << r->Err.Text();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, RUK_OK) << (again->Err ? again->Err.Text() : "");
  EXPECT_EQ(support::ReadFile(tmp.path() + "/m.bin"), after);
}

}  // namespace
}  // namespace tarnwell::mig_worker
