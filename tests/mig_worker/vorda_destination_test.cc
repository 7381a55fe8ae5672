// The vorda destination against the platform's emulator on loopback (file API over plain HTTP,
// upload host over TLS trusted through the test's own certificate): geometry, the requests as
// they reach the platform, part passes, precreate and create attempts with their pauses on a
// recording clock, the upload-host location and its fallback, file metadata, reply bodies in
// error texts, the space token kept out of every log line and error, the constructor's
// refusals, and the road from the ruk source to this destination.
#include "mig_worker/destinations/vorda_destination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "base/mutex.h"
#include "emulators/object_store/object_store_emulator.h"
#include "emulators/origin_emulator.h"
#include "emulators/self_signed.h"
#include "emulators/vorda/vorda_emulator.h"
#include "mig_worker/configure.h"
#include "mig_worker/floor_scope.h"
#include "mig_worker/kinds.h"
#include "mig_worker/log_capture.h"
#include "mig_worker/read_digests.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/safe_client_scope.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/sources/ruk_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "support/recording_clock.h"
#include "util/crc.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::Reply;
using emulators::ServedRequest;
using emulators::VordaEmulator;
using support::RecordingClock;
using testing::LoggerCapture;
using testing::Pattern;

// The 64-bit operand keeps the terabyte products in the tests in 64 bits: 1024 * 2 * kGiB is
// 2199023255552, far past what a 32-bit int holds.
constexpr int64_t kGiB = int64_t{1} << 30;
const std::string kApp = "app-1";
// Holds only letters, digits and hyphens, which form escaping leaves alone. The same text
// therefore appears unescaped in the request queries and is what ExpectNoToken searches for in
// logs and errors.
const std::string kToken = "SpAcE-ToKeN-7f3a9c";

// A source over bytes in memory. Reads of the ranges that start at a planned offset fail as many
// times as planned; a hook runs before the first read.
class MemorySource : public DataSource {
 public:
  // A negative announced length means the size of the content. Any other value is given out as
  // ContentLength without matching bytes, which lets a test offer an object of more than 2 TiB
  // while holding none of it.
  explicit MemorySource(std::string content, int64_t announced = -1)
      : content_(std::move(content)), args_(std::make_shared<ruk::api::PutObjectArgs>()) {
    args_->ContentLength = announced >= 0 ? announced : static_cast<int64_t>(content_.size());
  }
  // A positive count is used up one read at a time, after which the range reads normally. A
  // negative count moves away from zero with each read, so -1 makes the range fail on every
  // attempt a test can make.
  void FailAt(int64_t rangeStart, int times) {
    MutexLock lk(mu_);
    failures_[rangeStart] = times;
  }
  // Stored without the lock, so it has to be set before the upload starts its concurrent reads.
  void OnFirstRead(std::function<void()> hook) { hook_ = std::move(hook); }
  // Counts attempts, the failed ones included. Looking up an offset that was not read inserts it
  // with zero, so asking about an unread range is valid and gives 0.
  int Reads(int64_t rangeStart) {
    MutexLock lk(mu_);
    return reads_[rangeStart];
  }

  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    // Parts are read concurrently; the atomic exchange lets exactly one reader run the hook. It
    // runs outside the lock, so the hook may take its time or call back into this source, and
    // other readers do not wait for it to finish.
    if (hook_ && !fired_.exchange(true)) hook_();
    {
      MutexLock lk(mu_);
      // Counted before the planned failure is looked up, which is why a range that fails once and
      // then succeeds shows two reads.
      ++reads_[part.RangeStart];
      if (auto it = failures_.find(part.RangeStart); it != failures_.end() && it->second != 0) {
        --it->second;
        return {{}, errors::Errorf("planned failure of the range from %d", part.RangeStart)};
      }
    }
    // A multipart read gets a copy of just its own range, while a read that is not multipart
    // starts from the whole content. The lock is already released here, since the content does not
    // change after construction.
    io::BytesReader r(part.IsMultipart ? content_.substr(static_cast<size_t>(part.RangeStart),
                                                         static_cast<size_t>(part.ContentLength))
                                       : content_);
    return readBodyExactly(r, part.ContentLength);
  }
  std::string getLastModified() override { return "Mon, 02 Jan 2006 15:04:05 GMT"; }
  // Hands out the same argument object as Args(), so a change made through one is seen through the
  // other.
  SourceMeta getMeta() override { return {"STANDARD", args_}; }
  ruk::api::PutObjectArgs& Args() { return *args_; }

 private:
  std::string content_;
  std::shared_ptr<ruk::api::PutObjectArgs> args_;
  Mutex mu_;
  std::map<int64_t, int> failures_ GUARDED_BY(mu_);
  std::map<int64_t, int> reads_ GUARDED_BY(mu_);
  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// Fixture with a fresh platform emulator per test and one certificate per suite. The worker's
// settings, limits and HTTP client are process-wide globals, so SetUp saves and replaces them and
// TearDown puts them back; tests may change them freely in between.
class VordaDest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new emulators::SelfSignedCert(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pki_->ok());
    // The globals are saved before the first of them is overwritten. StartPlatform has to come
    // last, because it writes the emulator's addresses into Cfg, and the assignment of a new
    // Configure would wipe them.
    savedCfg_ = Cfg;
    Cfg = Configure();
    saved_ = {MaxRetry, MultiMaxConcurrency, BlockSize, MultipartUploadThreshold};
    savedClient_ = HTTPClient;
    // Two retries mean three attempts in total for precreate and create, and three passes over the
    // parts. The expected counts and pauses in the tests derive from this unless a test sets its
    // own value.
    MaxRetry = 2;
    MultiMaxConcurrency = 3;
    // Four MiB is also the smallest part size the geometry gives out, so the tests' sizes split
    // predictably: 9 MiB + 5 bytes makes parts of 4 MiB, 4 MiB and 1 MiB + 5 bytes.
    BlockSize = 4 * kMiB;
    HTTPClient = Client(false);
    StartPlatform();
  }
  // A fresh platform with the test's account, and the settings pointing at it.
  void StartPlatform(bool blockListMd5 = false) {
    // The old platform goes before the new one starts, and its files, scripts, routes and recorded
    // requests go with it. A destination made earlier still points at the old addresses, so call
    // Dest() again after this.
    emu_.reset();
    VordaEmulator::Options o;
    o.tls_cert_file = pki_->CertFile();
    o.tls_key_file = pki_->KeyFile();
    o.block_list_md5 = blockListMd5;
    emu_ = std::make_unique<VordaEmulator>(o);
    ASSERT_TRUE(emu_->Start());
    emu_->AddAccount(kApp, kToken);
    Cfg.Worker.VordaLocateURL = emu_->LocateURL();
    Cfg.Worker.VordaLocateAppID = emu_->LocateAppID();
    // A plain-HTTP fallback on the API's host, so a test sees which host took the parts.
    Cfg.Worker.VordaFallbackUploadDomain = emu_->ApiOrigin();
  }
  void TearDown() override {
    emu_.reset();
    // The indexes follow the order in which SetUp filled the array: retries, concurrency, block
    // size, multipart threshold. Change both places together.
    MaxRetry = saved_[0];
    MultiMaxConcurrency = saved_[1];
    BlockSize = saved_[2];
    MultipartUploadThreshold = saved_[3];
    HTTPClient = savedClient_;
    Cfg = savedCfg_;
  }

  // The worker's client over the worker's transport, trusting the test's certificate.
  static std::shared_ptr<http::Client> Client(bool checkInternal,
                                              std::vector<std::string> whites = {}) {
    // Built from a local Configure rather than Cfg, so the address check and its list of permitted
    // hosts depend only on the arguments. Without the CA file the TLS handshake with the upload
    // host would fail, as its certificate is self-signed.
    Configure c;
    c.Worker.IsCheckInternalIP = checkInternal;
    c.Worker.InternalAccessWhites = std::move(whites);
    c.HTTP.GetValidAddrsMaxNum = 4;
    auto t = newWorkerTransport(transportSettingsOf(c));
    t->CAFile = pki_->CertFile();
    auto client = std::make_shared<http::Client>();
    client->Transport = t;
    return client;
  }

  // Describes only the destination side; road tests add the source fields. The endpoint is read
  // from the running emulator at the time of the call, so a task made before StartPlatform would
  // name the earlier one.
  common::TaskInfo Task() {
    common::TaskInfo t;
    t.DstType = 2;
    t.DstBucketName = kApp;
    t.DstSessionToken = kToken;
    t.DstEndpoint = emu_->ApiOrigin() + "/";  // one trailing slash is dropped
    return t;
  }
  // Builds through the factory, so its checks run, then passes ownership on under the concrete
  // type to reach methods such as precreate and lastUploadID. On a refusal it records a failure
  // and returns null.
  std::unique_ptr<VORDADataDestination> Dest() {
    common::TaskInfo t = Task();
    // The second argument is the log id, which is where the "[logid:5]" in the expected log lines
    // comes from.
    auto [d, err] = NewVORDADataDestination(t, 5);
    EXPECT_FALSE(err) << err.Text();
    if (err) return nullptr;
    auto* v = static_cast<VORDADataDestination*>(d.release());
    // With the recording clock the pauses between attempts are noted instead of waited out. The
    // destination keeps a pointer to the fixture's clock, so it must not outlive the test.
    v->SetClock(&clock_);
    return std::unique_ptr<VORDADataDestination>(v);
  }
  // Uploads content under name with the road's options.
  Error Put(VORDADataDestination& d, MemorySource& src, const std::string& name) {
    // Leaves out the check before the commit and the fence; EveryCreateRequestIsFenced passes its
    // own options to set those two.
    return d.PutObject(src, name, src.Args(),
                       PutOptions{static_cast<int>(MultiMaxConcurrency), BlockSize});
  }
  // Returns the requests in the order the emulator recorded them. Part uploads run concurrently,
  // so for them that order says nothing about part numbers.
  std::vector<emulators::RecordedRequest> Calls(emulators::ServiceEmulator& s,
                                                const std::string& path) {
    std::vector<emulators::RecordedRequest> out;
    for (auto& r : s.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Every text a test saw: the log lines and the given error texts.
  void ExpectNoToken(const LoggerCapture& logs, const std::vector<std::string>& texts) {
    for (const auto& l : logs.Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    for (const auto& t : texts) EXPECT_EQ(t.find(kToken), std::string::npos) << t;
  }

  static emulators::SelfSignedCert* pki_;
  Configure savedCfg_;
  // Holds MaxRetry, MultiMaxConcurrency, BlockSize and MultipartUploadThreshold, in that order.
  std::array<int64_t, 4> saved_{};
  std::shared_ptr<http::Client> savedClient_;
  std::unique_ptr<VordaEmulator> emu_;
  RecordingClock clock_;
};

emulators::SelfSignedCert* VordaDest::pki_ = nullptr;

// ---- Geometry ----

TEST(VordaGeometry, Table) {
  struct Case {
    const char* name;
    int64_t length, blockSize, partSize, parts, lastPart;
  } cases[] = {
      {"100 MiB with 1 MiB blocks: raised to 4 MiB", 100 * kMiB, kMiB, 4 * kMiB, 25, 4 * kMiB},
      {"10 GiB with 8 MiB blocks: 1024 parts of 10 MiB", 10 * kGiB, 8 * kMiB, 10 * kMiB, 1024,
       10 * kGiB - 1023 * 10 * kMiB},
      {"3 GiB with 4 GiB blocks: lowered to 2 GiB", 3 * kGiB, 4 * kGiB, 2 * kGiB, 2, kGiB},
      {"exactly 4 MiB", 4 * kMiB, 4 * kMiB, 4 * kMiB, 1, 4 * kMiB},
      {"empty: no part", 0, 8 * kMiB, 8 * kMiB, 0, 0},
      {"2 TiB: 1024 parts of 2 GiB", 1024 * 2 * kGiB, 8 * kMiB, 2 * kGiB, 1024, 2 * kGiB},
  };
  // The 10 GiB case shows how the part limit drives the size: 8 MiB blocks would need 1280 parts,
  // more than 1024, so the size grows to 10 GiB / 1024 = 10 MiB. The last part is then 10240 -
  // 1023 * 10 = 10 MiB as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plan, err] = vordaPartPlan(c.length, 0, c.blockSize);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(plan.PartSize, c.partSize);
    EXPECT_EQ(plan.PartCount, c.parts);
    auto ranges = partRanges(plan, c.length);
    ASSERT_EQ(static_cast<int64_t>(ranges.size()), c.parts);
    if (!ranges.empty()) {
      // Both ends of a range are inclusive, hence the + 1. An empty object has no range, and
      // back() on an empty vector would be undefined, hence the guard.
      EXPECT_EQ(ranges.back().End - ranges.back().Start + 1, c.lastPart);
    }
  }
  // One byte past the largest size that the table accepts, which pins the limit from both sides:
  // 2199023255552 bytes pass and 2199023255553 are refused.
  auto [plan, err] = vordaPartPlan(1024 * 2 * kGiB + 1, 0, 8 * kMiB);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "object of 2199023255553 bytes is larger than the platform's 1024 parts "
            "of 2 GiB");
}

TEST_F(VordaDest, AnObjectAbove2TiBIsRefusedBeforeAnyRequest) {
  auto d = Dest();
  MemorySource src("", 1024 * 2 * kGiB + 1);  // never read
  Error err = Put(*d, src, "huge");
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_INIT_UPLOAD_ERROR);
  EXPECT_EQ(err.Text(),
            "[VORDA] object of 2199023255553 bytes is larger than the platform's 1024 parts of 2 "
            "GiB");
  // Zero on both hosts means the size is checked even before the upload host is located, not
  // merely before precreate.
  EXPECT_EQ(emu_->Api().RequestCount() + emu_->Upload().RequestCount(), 0u);
}

// ---- Uploads ----

TEST_F(VordaDest, UploadsThroughTheLocatedHostWithThePlatformsRequests) {
  LoggerCapture logs;
  auto d = Dest();
  // Blanks and non-ASCII travel form-escaped; the platform sees the path unchanged.
  const std::string name = "dir/a b+c%20\xc3\xbc.bin";
  const std::string path = "/" + name;
  // 9 * 1048576 + 5 = 9437189 bytes, the size expected in the precreate and create bodies. With 4
  // MiB parts this gives partseq 0 to 2.
  const std::string content = Pattern(9 * kMiB + 5);
  MemorySource src(content);
  Error err = Put(*d, src, name);
  ASSERT_FALSE(err) << err.Text();
  auto file = emu_->FileAt(kApp, path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, content);
  // A successful create clears the remembered upload id, so a Cleanup afterwards has nothing to
  // forget.
  EXPECT_EQ(d->lastUploadID(), "");
  EXPECT_EQ(d->uploadDomain(), emu_->UploadOrigin());
  EXPECT_EQ(emu_->OpenUploads(), 0u);

  // Shows that escaping is applied exactly once: the blank becomes "+", the real plus becomes %2B,
  // and the literal "%20" in the name becomes %2520 instead of being taken for a blank. The two
  // UTF-8 bytes of the last letter become %C3%BC.
  const std::string escapedPath = "%2Fdir%2Fa+b%2Bc%2520%C3%BC.bin";
  auto locate = Calls(emu_->Api(), "/rest/2.0/qiv/file");
  ASSERT_EQ(locate.size(), 1u);
  // This call carries the configured locate app id, not the task's own, and no space token.
  EXPECT_EQ(locate[0].raw_query,
            "app_id=" + emu_->LocateAppID() + "&method=locateupload&upload_version=2.0");
  auto pre = Calls(emu_->Api(), "/vorda/1.0/file/precreate");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].raw_query, "appid=" + kApp + "&spacetoken=" + kToken);
  EXPECT_EQ(pre[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // ["placeholder","placeholder","placeholder"] escaped
  const std::string ph = "%22placeholder%22";
  // The block list sent here has one fixed text per part, so it tells the platform the number of
  // parts and nothing of their content. The real md5s go only into the create call.
  EXPECT_EQ(pre[0].body, "autoinit=1&block_list=%5B" + ph + "%2C" + ph + "%2C" + ph +
                             "%5D&isdir=0&path=" + escapedPath + "&size=9437189");
  auto parts = Calls(emu_->Upload(), "/rest/2.0/qiv/superfile2");
  ASSERT_EQ(parts.size(), 3u);
  std::vector<std::string> queries;
  for (auto& p : parts) {
    queries.push_back(p.raw_query);
    EXPECT_EQ(p.Header("Content-Length"), std::to_string(p.body_size));
    EXPECT_EQ(p.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  }
  // Restores part order after the concurrent uploads. The queries are equal up to the partseq
  // value, so a text sort is a sort by part number; that holds only while the numbers have a
  // single digit.
  std::sort(queries.begin(), queries.end());
  // uploadid is the last parameter, so everything after its nine-character key is the id. The
  // platform picks it, so the test takes it from the first part and requires the same one in the
  // other parts and in create.
  const std::string id = queries[0].substr(queries[0].rfind("uploadid=") + 9);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(queries[k], "appid=" + kApp + "&method=upload&partseq=" + std::to_string(k) +
                              "&path=" + escapedPath + "&product_type=vorda&spacetoken=" + kToken +
                              "&type=tmpfile&uploadid=" + id);
  }
  auto create = Calls(emu_->Api(), "/vorda/1.0/file/create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].raw_query, "appid=" + kApp + "&spacetoken=" + kToken);
  // The md5s between the brackets are not spelled out; the test pins the opening bracket and quote
  // here and everything from the closing quote onwards below.
  EXPECT_EQ(create[0].body.rfind("block_list=%5B%22", 0), 0u) << create[0].body;
  EXPECT_NE(create[0].body.find("%22%5D&isdir=0&path=" + escapedPath +
                                "&rtype=2&size=9437189&uploadid=" + id),
            std::string::npos)
      << create[0].body;
  EXPECT_EQ(logs.Matching("[logid:5] vorda put object start, path: " + path +
                          ", size: 9437189, partSize: 4194304, totalPartNum: 3")
                .size(),
            1u);
  EXPECT_EQ(logs.Matching("[logid:5] vorda upload domain: " + emu_->UploadOrigin()).size(), 1u);
  EXPECT_EQ(logs.Matching("[logid:5] vorda put object success, path: " + path).size(), 1u);
  EXPECT_TRUE(logs.Matching("vorda upload retry").empty());
  ExpectNoToken(logs, {});
  // The same path in the metadata call's "paths" (a JSON string, then escaped) finds the file.
  auto [exist, xerr] = d->CheckObjectExist(name);
  ASSERT_FALSE(xerr) << xerr.Text();
  EXPECT_TRUE(exist.Exists);
  auto [meta, merr] = d->GetObjectMeta(name);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(meta.ContentLength, static_cast<int64_t>(content.size()));
  // The platform's md5 of a file of three parts need not be its content's: none is given, the
  // parts' md5s compared on the way vouch for it.
  EXPECT_EQ(meta.ContentMD5, "");
  EXPECT_TRUE(d->LastPutVouch().BytesAsRead);

  // A name that begins with "/" goes as it is; the upload host is located once per destination.
  MemorySource small("tiny");
  ASSERT_FALSE(Put(*d, small, "/top.txt"));
  EXPECT_EQ(emu_->FileAt(kApp, "/top.txt")->content, "tiny");
  EXPECT_EQ(Calls(emu_->Api(), "/rest/2.0/qiv/file").size(), 1u);
}

TEST_F(VordaDest, AnEmptyObjectHasNoPartAndEmptyBlockLists) {
  auto d = Dest();
  MemorySource src("");
  ASSERT_FALSE(Put(*d, src, "empty"));
  // The file exists although no part was sent: with nothing to upload, the create call alone
  // brings it into being.
  EXPECT_EQ(emu_->FileAt(kApp, "/empty")->content, "");
  auto pre = Calls(emu_->Api(), "/vorda/1.0/file/precreate");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].body, "autoinit=1&block_list=%5B%5D&isdir=0&path=%2Fempty&size=0");
  EXPECT_TRUE(Calls(emu_->Upload(), "/rest/2.0/qiv/superfile2").empty());
  auto create = Calls(emu_->Api(), "/vorda/1.0/file/create");
  ASSERT_EQ(create.size(), 1u);
  // The expected text stops at the "&" after the size because the upload id that follows is chosen
  // by the platform.
  EXPECT_EQ(create[0].body.rfind("block_list=%5B%5D&isdir=0&path=%2Fempty&rtype=2&size=0&", 0), 0u)
      << create[0].body;
}

TEST_F(VordaDest, FailedPartsGoAgainInFurtherPassesAndCreateListsThemInPartOrder) {
  LoggerCapture logs;
  auto d = Dest();
  const std::string content = Pattern(12 * kMiB + 1, 2);  // parts 0..3
  MemorySource src(content);
  // The parts start at 0, 4, 8 and 12 MiB, the last holding a single byte. Failing the ranges at 0
  // and 8 MiB makes the successes finish as 1 and 3, so a list built in order of completion would
  // come out wrong.
  src.FailAt(0, 1);
  src.FailAt(8 * kMiB, 1);
  Error err = Put(*d, src, "retried.bin");
  ASSERT_FALSE(err) << err.Text();
  // The platform refuses a block list out of partseq order.
  EXPECT_EQ(emu_->FileAt(kApp, "/retried.bin")->content, content);
  auto retry = logs.Matching("vorda upload retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0], "[logid:5] vorda upload retry 1, totalPartNum: 4, 2 success, 2 failed");
  EXPECT_EQ(src.Reads(0), 2);
  // A part that went up in the first pass is not read again; only the failed ones are taken into
  // the next pass.
  EXPECT_EQ(src.Reads(4 * kMiB), 1);
  EXPECT_EQ(logs.Matching("vorda getBodyStream error: planned failure").size(), 2u);
}

// The memory floor never waits on what the task keeps for its own MD5: the first part fails both
// its reads in the first pass while the parts behind it are read and kept until the machine's
// memory (modelled) reaches the floor. The copy ends within the test's bound, the file right and
// the MD5 that of its bytes.
TEST_F(VordaDest, APartFailingItsPassUnderTheMd5EndsDespiteTheMemoryFloor) {
  auto d = Dest();
  const std::string content = Pattern(8 * 4 * kMiB, 16);  // parts 0..7
  MemorySource src(content);
  src.FailAt(0, 2);
  // Wraps the source so that the MD5 is computed from the same reads the upload makes. An MD5
  // needs its bytes in order, so later parts have to be kept while part 0 is outstanding.
  ReadDigests rd(src, static_cast<int64_t>(content.size()), true, 5);
  // Five parts' worth of bytes, which is less than the seven parts that follow the failing one.
  testing::FloorScope floor(5 * 4 * kMiB);
  Error err;
  ReadDigests::Finished sums;
  // A copy that hangs on the floor shows as a false result here rather than as a test that does
  // not end. Error and digests are declared outside because the closure fills them.
  EXPECT_TRUE(floor.RunWithin([&] {
    err = d->PutObject(rd, "/floor.bin", src.Args(),
                       PutOptions{static_cast<int>(MultiMaxConcurrency), BlockSize});
    if (!err) sums = rd.Finish();
  }));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(sums.Err) << sums.Err.Text();
  util::Md5 md5;
  (void)md5.Write(content.data(), content.size());
  EXPECT_EQ(sums.Digests.MD5, md5.SumBase64());
  EXPECT_EQ(emu_->FileAt(kApp, "/floor.bin")->content, content);
  // Two planned failures and the one read that succeeded.
  EXPECT_EQ(src.Reads(0), 3);
}

TEST_F(VordaDest, PartsStillFailingAfterThePassesEndWith28AndCleanupOnlyForgets) {
  LoggerCapture logs;
  auto d = Dest();
  // Two parts: 4 MiB from offset 0 and 1 MiB from offset 4 MiB. Only the second fails, which
  // matches the "1 parts still failed" in the log.
  MemorySource src(Pattern(5 * kMiB));
  src.FailAt(4 * kMiB, -1);  // always
  Error err = Put(*d, src, "never");
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_UPLOAD_PART_ERROR);
  EXPECT_EQ(err.Text(), "[VORDA] upload parts failed after 2 retries");
  EXPECT_EQ(src.Reads(4 * kMiB), 3);  // the first pass and MaxRetry more
  EXPECT_EQ(logs.Matching("vorda upload retry").size(), 2u);
  EXPECT_EQ(
      logs.Matching("[logid:5] vorda upload failed after 2 retries, 1 parts still failed").size(),
      1u);
  EXPECT_TRUE(Calls(emu_->Api(), "/vorda/1.0/file/create").empty());
  const std::string id = d->lastUploadID();
  ASSERT_FALSE(id.empty());
  // Taken before Cleanup so that the comparison below proves it sends nothing to either host: the
  // upload is only dropped from memory.
  const size_t sent = emu_->Api().RequestCount() + emu_->Upload().RequestCount();
  d->Cleanup("never");
  EXPECT_EQ(d->lastUploadID(), "");
  EXPECT_EQ(
      logs.Matching("[logid:5] cleanup: vorda uploadid " + id + " will expire naturally").size(),
      1u);
  d->Cleanup("never");  // nothing left to forget
  EXPECT_EQ(logs.Matching("cleanup:").size(), 1u);
  EXPECT_EQ(emu_->Api().RequestCount() + emu_->Upload().RequestCount(), sent);
  // The road's next attempt opens an upload of its own, which replaces the one remembered.
  ASSERT_TRUE(Put(*d, src, "never"));
  EXPECT_FALSE(d->lastUploadID().empty());
  // The source still fails at the same range, so this attempt ends in an error too, but with an
  // upload id of its own.
  EXPECT_NE(d->lastUploadID(), id);
}

TEST_F(VordaDest, OnlyThePartUploadLooksAtTheStatus) {
  struct Case {
    const char* name;
    VordaEmulator::PartFault fault;
    bool ok;
  } cases[] = {
      {"503 fails whatever the body says", VordaEmulator::PartFault::k503, false},
      {"404 with a good body succeeds", VordaEmulator::PartFault::k404WithGoodBody, true},
  };
  // A single pass, so that a failure is not repeated and the log line appears exactly once.
  MaxRetry = 0;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerCapture logs;
    emu_->SetPartFault(c.fault);
    auto d = Dest();
    MemorySource src("some bytes");
    // A new name for each case keeps a file created by one from satisfying the existence check of
    // another.
    std::string name = "status-" + std::to_string(i++);
    Error err = Put(*d, src, name);
    EXPECT_EQ(!err, c.ok) << (err ? err.Text() : "");
    EXPECT_EQ(emu_->FileAt(kApp, "/" + name).has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(logs.Matching("vorda upload server error, status: 503, partSeq: 0, body: {").size(),
                1u);
    }
  }
}

TEST_F(VordaDest, PartRepliesThatFail) {
  struct Case {
    const char* name;
    Reply reply;
    std::string line;
  } cases[] = {
      {"error_code", Reply::Ok(R"({"error_code":31064,"error_msg":"denied","md5":"x"})"),
       "[logid:5] vorda upload error_code: 31064, error_msg: denied, partSeq: 0"},
      {"no md5", Reply::Ok(R"({"error_code":0})"),
       "[logid:5] vorda upload returned empty md5, partSeq: 0"},
      {"md5 of the wrong type", Reply::Ok(R"({"md5":5})"),
       "[logid:5] vorda upload unmarshal error: json: \"md5\" is not a text, partSeq: 0, body: "
       "{\"md5\":5}"},
      {"cut", Reply::CutBeforeResponse(), "[logid:5] vorda upload request error: "},
  };
  MaxRetry = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerCapture logs;
    // One scripted reply is enough because there is one part and one pass. This also covers the
    // cut connection: an upload POST sent a second time would get the emulator's normal answer and
    // the Put would succeed.
    emu_->Upload().Script("/rest/2.0/qiv/superfile2", {c.reply});
    auto d = Dest();
    MemorySource src("abc");
    Error err = Put(*d, src, "refused");
    ASSERT_TRUE(err);
    EXPECT_EQ(putObjectErrorCode(err), DEST_UPLOAD_PART_ERROR);
    // The reason for a single part's failure is looked for in the log; the returned error is
    // checked only for its code.
    auto lines = logs.Matching(c.line);
    EXPECT_EQ(lines.size(), 1u) << c.line;
  }
}

// ---- Attempts and pauses ----

TEST_F(VordaDest, PrecreateIsTriedMaxRetryPlusOneTimesWithGrowingPauses) {
  LoggerCapture logs;
  MaxRetry = 3;
  // Four replies for the four attempts that MaxRetry = 3 allows. With fewer, the emulator's
  // ordinary handler would answer a later attempt and precreate would succeed.
  emu_->Api().Script("/vorda/1.0/file/precreate",
                     std::vector<Reply>(4, Reply::Ok(R"({"errno":5,"request_id":1})")));
  auto d = Dest();
  MemorySource src("abc");
  Error err = Put(*d, src, "pre");
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_INIT_UPLOAD_ERROR);
  EXPECT_EQ(err.Text(),
            "[VORDA] precreate failed: precreate errno: 5, body: {\"errno\":5,\"request_id\":1}");
  EXPECT_EQ(Calls(emu_->Api(), "/vorda/1.0/file/precreate").size(), 4u);
  using std::chrono::milliseconds;
  // The pause before attempt n + 1 is n seconds: 1, 2 and 3. Nothing follows the fourth attempt,
  // so no pause is recorded after it.
  EXPECT_EQ(
      clock_.SleepsIn<milliseconds>(),
      (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(3000)}));
  // The opening parenthesis in the pattern keeps out the closing line, which says "failed after 4
  // attempts" and is checked separately.
  auto retrying = logs.Matching("vorda precreate failed (attempt");
  ASSERT_EQ(retrying.size(), 3u);
  EXPECT_EQ(retrying[0],
            "[logid:5] vorda precreate failed (attempt 1/4): precreate errno: 5, body: "
            "{\"errno\":5,\"request_id\":1}, retrying...");
  EXPECT_EQ(logs.Matching("[logid:5] vorda precreate failed after 4 attempts: ").size(), 1u);
  EXPECT_EQ(d->lastUploadID(), "");
}

TEST_F(VordaDest, CreateFailingOnceSucceedsOnItsSecondAttempt) {
  // One refusal; the second attempt reaches the emulator's own handler and creates the file.
  emu_->Api().Script("/vorda/1.0/file/create", {Reply::Ok(R"({"errno":31299})")});
  auto d = Dest();
  MemorySource src("abc");
  ASSERT_FALSE(Put(*d, src, "second"));
  EXPECT_EQ(emu_->FileAt(kApp, "/second")->content, "abc");
  EXPECT_EQ(clock_.SleepsIn<std::chrono::milliseconds>(),
            std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_EQ(d->lastUploadID(), "");

  // Every create attempt failing: 29, and the upload stays remembered until Cleanup.
  clock_.Clear();
  emu_->Api().Script("/vorda/1.0/file/create", std::vector<Reply>(3, Reply::Ok(R"({"errno":2})")));
  MemorySource again("def");
  Error err = Put(*d, again, "third");
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_COMPLETE_UPLOAD_ERROR);
  EXPECT_EQ(err.Text(), "[VORDA] create failed: create errno: 2, body: {\"errno\":2}");
  EXPECT_EQ(clock_.Sleeps().size(), 2u);
  EXPECT_FALSE(d->lastUploadID().empty());
}

// Every create request is let go by the fence first: the first is lost (the platform reads it
// and resets the connection); the fence then refuses and no create follows, whatever tries are
// left. The check before the commit is told what the create may come to.
TEST_F(VordaDest, EveryCreateRequestIsFenced) {
  for (bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "the fence lets every request go" : "the fence refuses the retry");
    const std::string name = holds ? "fenced-lands" : "fenced-held";
    // The lost request still counts among the recorded ones, because the platform reads it before
    // the connection is reset.
    emu_->Api().Script("/vorda/1.0/file/create", {Reply::CutBeforeResponse()});
    // Both turns share one platform, so the expectations are relative to the creates already
    // recorded.
    const size_t creates = Calls(emu_->Api(), "/vorda/1.0/file/create").size();
    auto d = Dest();
    MemorySource src("abc");
    CommitCall told;
    int asked = 0;
    // The third member is called before the commit with what the destination is about to do; the
    // fourth is the fence, asked ahead of every create request.
    PutOptions options{static_cast<int>(MultiMaxConcurrency), BlockSize,
                       [&](const StagedObject& s) {
                         told = s.Commit;
                         return Error();
                       },
                       [&]() -> Error {
                         // Lets the first request go in both turns, so the refusal falls on the
                         // retry, when a request is already out and its outcome unknown.
                         if (++asked == 1 || holds) return {};
                         return errors::New("the lease may end first");
                       }};
    Error err = d->PutObject(src, name, src.Args(), options);
    // With MaxRetry = 2 the check is told of at most 3 requests and of 1 + 2 = 3 seconds of
    // pauses, the sum 2 * 3 / 2.
    EXPECT_EQ(told.Requests, MaxRetry + 1);
    EXPECT_EQ(told.BackOff, std::chrono::seconds(MaxRetry * (MaxRetry + 1) / 2));
    // Two in both turns, for different reasons: either the second create succeeds, or the refusal
    // ends the loop although a third attempt was still allowed. The fence is not asked again after
    // it refuses.
    EXPECT_EQ(asked, 2);
    if (holds) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(Calls(emu_->Api(), "/vorda/1.0/file/create").size(), creates + 2);
      EXPECT_EQ(emu_->FileAt(kApp, "/" + name)->content, "abc");
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("the lease may end first"), std::string::npos) << err.Text();
    EXPECT_EQ(Calls(emu_->Api(), "/vorda/1.0/file/create").size(), creates + 1);
    EXPECT_FALSE(emu_->FileAt(kApp, "/" + name));
  }
}

TEST_F(VordaDest, RepliesThatAreNoRecordFailTheCallsWithTheirBodyCut) {
  const std::string page = "<html><body>" + std::string(3000, 'x') + "</body></html>";
  Reply html = Reply::Ok(page);
  // The error expected below is about the unreadable body and not about status 502, since the file
  // API calls judge a reply by its record.
  html.status = 502;
  html.content_type = "text/html";
  // Without retries one scripted page per call is enough.
  MaxRetry = 0;
  auto d = Dest();
  emu_->Api().Script("/vorda/1.0/file/precreate", {html});
  MemorySource src("abc");
  Error err = Put(*d, src, "html");
  ASSERT_TRUE(err);
  const std::string prefix = "[VORDA] precreate failed: unmarshal response failed: json: ";
  ASSERT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
  // Error texts carry at most the first 1024 bytes of a body: here the 12 characters of the
  // opening tags and 1012 of the 3000 x's.
  const std::string tail = ", body: " + page.substr(0, 1024);
  EXPECT_EQ(err.Text().substr(err.Text().size() - tail.size()), tail);

  // The scripted page is used up by now, so this precreate succeeds and supplies a genuine upload
  // id for the create call below.
  auto [id, perr] = d->precreate("/p", 3, 1);
  ASSERT_FALSE(perr) << perr.Text();
  emu_->Api().Script("/vorda/1.0/file/create", {html});
  Error cerr = d->create(Context::Background(), "/p", 3, id, {{0, "x"}});
  ASSERT_TRUE(cerr);
  EXPECT_EQ(cerr.Text().rfind("unmarshal response failed: json: ", 0), 0u) << cerr.Text();
  emu_->Api().Script("/vorda/1.0/file/metas", {html});
  auto [meta, merr] = d->getFileMetas("/p");
  ASSERT_TRUE(merr);
  EXPECT_EQ(merr.Text().rfind("unmarshal response failed: ", 0), 0u) << merr.Text();
  EXPECT_NE(merr.Text().find(", body: <html><body>xxx"), std::string::npos);

  // Replies whose records cannot be read, or that are too large to be read.
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"no upload id", R"({"errno":0})", "precreate returned empty uploadid, body: {\"errno\":0}"},
      {"errno as text", R"({"errno":"0","uploadid":"u"})",
       "unmarshal response failed: json: \"errno\" is not an integer, body: "
       "{\"errno\":\"0\",\"uploadid\":\"u\"}"},
      {"block_list of texts", R"({"errno":0,"uploadid":"u","block_list":["a"]})",
       "unmarshal response failed: json: an item of \"block_list\" is not an integer, body: "
       "{\"errno\":0,\"uploadid\":\"u\",\"block_list\":[\"a\"]}"},
      {"larger than 1 MiB", "{\"errno\":0,\"pad\":\"" + std::string(1 << 20, 'p') + "\"}",
       "read response body failed: reply larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->Api().Script("/vorda/1.0/file/precreate", {Reply::Ok(c.body)});
    // Called directly, precreate returns its bare error; the "[VORDA] precreate failed: " in front
    // of it is added by PutObject.
    auto [none, e] = d->precreate("/q", 1, 1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.error);
  }
  // One part means that only partseq 0 is needed, and the map has only key 1. The mismatch is
  // reported instead of a shorter block list being sent.
  EXPECT_EQ(d->create(Context::Background(), "/q", 1, "u", {{1, "x"}}).Text(),
            "missing md5 for partSeq 0, total 1 parts");
}

// ---- Locating the upload host ----

TEST_F(VordaDest, TheUploadHostIsTheFirstHttpsOriginElseTheFallback) {
  const std::string up = emu_->UploadOrigin();
  const std::string fallback = emu_->ApiOrigin();
  // Builds a locate reply from a list of hosts. The extra text goes in before "servers", so it
  // must be empty or end with a comma to keep the JSON valid.
  auto servers = [](std::vector<std::string> list, const std::string& extra = "") {
    std::string s = "{" + extra + "\"servers\":[";
    for (size_t i = 0; i < list.size(); ++i) {
      s += (i ? "," : "") + std::string("{\"server\":\"") + list[i] + "\"}";
    }
    return Reply::Ok(s + "]}");
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    std::string warn;
  } cases[] = {
      {"only http servers", servers({"http://127.0.0.1:1", "http://h"}), fallback,
       "no https upload domain found, using fallback"},
      {"an empty list", servers({}), fallback, "no https upload domain found, using fallback"},
      {"a transport failure", Reply::CutBeforeResponse(), fallback,
       "locate upload domain request failed: "},
      {"not JSON", Reply::Ok("<html>busy</html>"), fallback,
       "locate upload domain unmarshal failed: json: "},
      {"a server of the wrong type", Reply::Ok(R"({"servers":[{"server":7}]})"), fallback,
       "locate upload domain unmarshal failed: json: \"server\" is not a text"},
      {"error_code set with an https server",
       servers({up}, "\"error_code\":31045,\"error_msg\":\"busy\","), up, ""},
      {"https but not an origin, then one",
       servers({"https://h/path", "https://u@h", "https://h?x", "https://", "https://h:99999",
                "http://x", up + "/"}),
       up, ""},
  };
  // The last case walks past entries with a path, user info, a query, no host, a port above 65535
  // and plain http before it takes the emulator's origin, whose trailing slash is dropped. An
  // error_code in the reply does not keep a usable server from being chosen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerCapture logs;
    // Twice: a GET cut on a kept-alive connection is sent once more on a fresh one.
    emu_->Api().Script("/rest/2.0/qiv/file", {c.reply, c.reply});
    // A new destination for each case, because one that has located its host keeps it.
    auto d = Dest();
    // A lookup that fails or yields nothing usable is no error for the caller: the fallback is
    // chosen and a warning logged. Only a request that cannot be built is returned as an error, as
    // the next test shows.
    ASSERT_FALSE(d->locateUploadDomain());
    EXPECT_EQ(d->uploadDomain(), c.want);
    if (!c.warn.empty()) {
      EXPECT_EQ(logs.Matching(c.warn).size(), 1u) << c.warn;
    }
    // A case whose first reply was readable used only one of the two scripted ones; the other
    // would otherwise be served to the next case.
    emu_->Api().ClearScripts();
  }
  // The fallback takes the parts.
  emu_->SetLocateServers({"http://127.0.0.1:1"});
  auto d = Dest();
  MemorySource src("via fallback");
  ASSERT_FALSE(Put(*d, src, "fb"));
  EXPECT_EQ(Calls(emu_->Api(), "/rest/2.0/qiv/superfile2").size(), 1u);
  EXPECT_TRUE(Calls(emu_->Upload(), "/rest/2.0/qiv/superfile2").empty());
}

TEST_F(VordaDest, ALocatingRequestThatCannotBeBuiltEndsWith25AndIsTriedAgain) {
  LoggerCapture logs;
  // Set after the constructor's checks, as a deployment whose URL stops being one would.
  VordaSettings bad{"http://[::1", emu_->LocateAppID(), emu_->ApiOrigin()};
  // Constructed directly because the factory checks the locate URL and would refuse this one.
  VORDADataDestination d(kApp, kToken, emu_->ApiOrigin(), "", bad, HTTPClient, 5);
  MemorySource src("abc");
  Error err = d.PutObject(src, "x", src.Args(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_PREPARE_ERROR);
  EXPECT_EQ(err.Text().rfind("[VORDA] locate upload domain failed: create request failed: ", 0), 0u)
      << err.Text();
  // The fallback is not taken here, in contrast to a lookup that fails on the wire. An empty
  // domain is also what makes the next PutObject locate again.
  EXPECT_EQ(d.uploadDomain(), "");
  // Nothing was located, so the next attempt tries again (and fails alike).
  EXPECT_EQ(putObjectErrorCode(d.PutObject(src, "x", src.Args(), {})), DEST_PREPARE_ERROR);
  EXPECT_EQ(logs.Matching("[logid:5] vorda locate upload domain failed: ").size(), 2u);
  EXPECT_EQ(emu_->Api().RequestCount(), 0u);
}

TEST_F(VordaDest, TheLocatedHostPassesTheDialTimeAddressCheck) {
  // The file API's host is let through; the located host ("localhost", internal) is not.
  HTTPClient = Client(true, {"127.0.0.1"});
  // Names the running upload emulator, so the host is reachable and its refusal can only come from
  // the address check.
  emu_->SetLocateServers({"https://localhost:" + std::to_string(emu_->Upload().Port())});
  MaxRetry = 0;
  LoggerCapture logs;
  auto d = Dest();
  MemorySource src("abc");
  Error err = Put(*d, src, "checked");
  ASSERT_TRUE(err);
  // Locating and precreate have passed by this point. The located name is refused only when a
  // connection to it is opened, so the failure carries the code of a part upload.
  EXPECT_EQ(putObjectErrorCode(err), DEST_UPLOAD_PART_ERROR);
  EXPECT_EQ(logs.Matching("vorda upload request error: ").size(), 1u);
  EXPECT_EQ(logs.Matching("no valid addrs").size(), 1u);
  EXPECT_TRUE(Calls(emu_->Upload(), "/rest/2.0/qiv/superfile2").empty());
}

// ---- File metadata ----

TEST_F(VordaDest, ExistenceAndMetadataFromFileMetas) {
  LoggerCapture logs;
  auto d = Dest();
  // A modification time of 0 is a real time and must come out as the start of 1970, not as an
  // unknown one.
  emu_->SeedFile(kApp, "/epoch.txt", "12345", 0);
  auto [epoch, eerr] = d->CheckObjectExist("epoch.txt");
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_TRUE(epoch.Exists);
  EXPECT_EQ(epoch.LastModified, "Thu, 01 Jan 1970 00:00:00 GMT");
  auto [meta, merr] = d->GetObjectMeta("/epoch.txt");
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(meta.ContentLength, 5);
  EXPECT_EQ(meta.LastModified, "Thu, 01 Jan 1970 00:00:00 GMT");
  // A file this small is a single part, so the platform's md5 is that of its content and is passed
  // on, unlike the empty value given for the three-part file earlier.
  EXPECT_EQ(meta.ContentMD5, emu_->FileAt(kApp, "/epoch.txt")->md5);
  EXPECT_EQ(meta.ETag, "");
  auto metas = Calls(emu_->Api(), "/vorda/1.0/file/metas");
  ASSERT_FALSE(metas.empty());
  // The paths parameter is a JSON array, ["/epoch.txt"], escaped as a whole. The slash was added
  // by the destination, as the caller passed the name without it.
  EXPECT_EQ(metas[0].raw_query,
            "appid=" + kApp + "&paths=%5B%22%2Fepoch.txt%22%5D&spacetoken=" + kToken);
  auto requestLines = logs.Matching("vorda file metas request: ");
  ASSERT_FALSE(requestLines.empty());
  EXPECT_NE(requestLines[0].find("spacetoken=***"), std::string::npos) << requestLines[0];

  struct Case {
    const char* name;
    Reply reply;
    bool failed;
  } cases[] = {
      {"errno -9: no such file", Reply::Ok(R"({"errno":-9,"request_id":3})"), false},
      {"errno 0 with an empty info", Reply::Ok(R"({"errno":0,"info":[]})"), false},
      {"errno 0 without info", Reply::Ok(R"({"errno":0})"), false},
      {"errno 5", Reply::Ok(R"({"errno":5})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two replies, one for CheckObjectExist and one for GetObjectMeta. The seeded file is really
    // there, so the outcome rests on the scripted reply alone.
    emu_->Api().Script("/vorda/1.0/file/metas", {c.reply, c.reply});
    auto [exist, err] = d->CheckObjectExist("epoch.txt");
    // Exists is false for an absent file and for a failed lookup alike; callers have to look at
    // the error to tell the two apart.
    EXPECT_FALSE(exist.Exists);
    EXPECT_EQ(exist.LastModified, "");
    auto [m, gerr] = d->GetObjectMeta("epoch.txt");
    ASSERT_TRUE(gerr);
    if (c.failed) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "vorda file metas errno: 5");
      EXPECT_EQ(gerr.Text(), "vorda file metas errno: 5");
      EXPECT_FALSE(IsObjectNotExist(gerr));
      // Exactly one line although two calls failed: this message belongs to the existence check,
      // and GetObjectMeta does not log it.
      EXPECT_EQ(logs.Matching("[logid:5] check vorda object exist failed, path: /epoch.txt, err: "
                              "vorda file metas errno: 5")
                    .size(),
                1u);
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(IsObjectNotExist(gerr));
      EXPECT_EQ(gerr.Text(), "object not exist: /epoch.txt");
    }
  }
}

// A path with a "." or ".." element is refused with 25 by every operation before any request:
// the platform is not left to decide what it names.
TEST_F(VordaDest, PathsWithDotElementsAreRefusedWith25) {
  auto d = Dest();
  MemorySource src("0123456789");
  for (const std::string name :
       {"docs/../../other/x", "/docs/../x", "a/./b", "..", "docs/.", "/./x"}) {
    SCOPED_TRACE(name);
    Error err = Put(*d, src, name);
    EXPECT_EQ(putObjectErrorCode(err), DEST_PREPARE_ERROR) << err.Text();
    auto [exist, xerr] = d->CheckObjectExist(name);
    EXPECT_EQ(putObjectErrorCode(xerr), DEST_PREPARE_ERROR) << xerr.Text();
    EXPECT_FALSE(exist.Exists);
    Error merr = d->GetObjectMeta(name).err;
    EXPECT_EQ(putObjectErrorCode(merr), DEST_PREPARE_ERROR) << merr.Text();
    // The refusal must not read as "no such object", or a caller would take the path for one that
    // is free to be written.
    EXPECT_FALSE(IsObjectNotExist(merr));
  }
  EXPECT_TRUE(emu_->Api().Requests().empty());
  EXPECT_TRUE(emu_->Upload().Requests().empty());
  // The source is left untouched as well, so the name is checked before any bytes are fetched.
  EXPECT_EQ(src.Reads(0), 0);
  // Names that only look alike still go.
  for (const std::string name : {"a/..b/c", "a/.hidden", "x.."}) {
    // The check compares whole path elements: "..b", ".hidden" and "x.." contain dots but are not
    // equal to "." or "..".
    SCOPED_TRACE(name);
    EXPECT_FALSE(Put(*d, src, name));
  }
}

// ---- The space token ----

TEST_F(VordaDest, TheSpaceTokenIsInNoLogLineAndNoError) {
  // Stays open over all three blocks, so the final check covers the log lines of the whole test.
  LoggerCapture logs;
  std::vector<std::string> texts;
  // Error replies that echo the request, query and body.
  auto echo = [](const ServedRequest& r) {
    return Reply::Ok("<html>bad request " + r.raw_path + "?" + r.raw_query + " " +
                     r.body.substr(0, 200) + "</html>");
  };
  for (const char* p :
       {"^/vorda/1.0/file/precreate$", "^/vorda/1.0/file/create$", "^/vorda/1.0/file/metas$"}) {
    emu_->Api().Route("*", p, echo, true);
  }
  auto echoPart = [](const ServedRequest& r) {
    Reply reply = Reply::Ok(R"({"error_code":31045,"error_msg":"bad token )" + r.raw_query + "\"}");
    reply.status = 400;
    return reply;
  };
  MaxRetry = 1;
  {
    auto d = Dest();
    MemorySource src("abc");
    Error err = Put(*d, src, "echo");
    ASSERT_TRUE(err);
    texts.push_back(err.Text());
    auto [pid, perr] = d->precreate("/echo", 3, 1);
    texts.push_back(perr.Text());
    texts.push_back(d->create(Context::Background(), "/echo", 3, "u", {{0, "x"}}).Text());
    auto [exist, xerr] = d->CheckObjectExist("echo");
    texts.push_back(xerr.Text());
    // Proves that the echoed query did reach the error text with its token masked. Without this
    // the test would also pass if the body had been left out altogether.
    EXPECT_NE(perr.Text().find("spacetoken=***"), std::string::npos) << perr.Text();
  }
  // Part uploads answered with an error that echoes the query.
  StartPlatform();
  emu_->Upload().Route("POST", "^/rest/2.0/qiv/superfile2$", echoPart, true);
  {
    auto d = Dest();
    MemorySource src("abc");
    Error err = Put(*d, src, "part-echo");
    ASSERT_TRUE(err);
    texts.push_back(err.Text());
    // One part in two passes, as MaxRetry is 1.
    EXPECT_EQ(logs.Matching("vorda upload error_code: 31045, error_msg: bad token ").size(), 2u);
    EXPECT_FALSE(logs.Matching("spacetoken=***").empty());
  }
  // The platform gone in the middle of a task: every call fails on the wire.
  {
    auto d = Dest();
    MemorySource src(Pattern(9 * kMiB));
    // By the first read the upload host is located and precreate has been answered, so the
    // platform disappears before any part goes out. The failure is therefore that of the part
    // uploads.
    src.OnFirstRead([this] { emu_->Stop(); });
    Error err = Put(*d, src, "stopped");
    ASSERT_TRUE(err);
    EXPECT_EQ(putObjectErrorCode(err), DEST_UPLOAD_PART_ERROR);
    texts.push_back(err.Text());
    auto [exist, xerr] = d->CheckObjectExist("stopped");
    ASSERT_TRUE(xerr);
    texts.push_back(xerr.Text());
    auto [meta, merr] = d->GetObjectMeta("stopped");
    texts.push_back(merr.Text());
    auto [id, perr] = d->precreate("/stopped", 1, 1);
    ASSERT_TRUE(perr);
    EXPECT_EQ(perr.Text().rfind("request failed: ", 0), 0u) << perr.Text();
    texts.push_back(perr.Text());
    texts.push_back(d->create(Context::Background(), "/stopped", 1, "u", {{0, "x"}}).Text());
    // The earlier destination already has its upload host; a new one is needed to make the lookup
    // itself fail on the wire.
    auto fresh = Dest();
    ASSERT_FALSE(fresh->locateUploadDomain());  // falls back
    EXPECT_EQ(fresh->uploadDomain(), Cfg.Worker.VordaFallbackUploadDomain);
  }
  EXPECT_FALSE(logs.Matching("vorda upload request error: ").empty());
  EXPECT_FALSE(logs.Matching("locate upload domain request failed: ").empty());
  ExpectNoToken(logs, texts);
}

// ---- Construction ----

TEST_F(VordaDest, TheConstructorRefusesWhatItCannotWorkWith) {
  struct Case {
    const char* name;
    std::function<void(common::TaskInfo&)> change;
    std::string error;
  } cases[] = {
      {"no app id", [](common::TaskInfo& t) { t.DstBucketName = ""; },
       "vorda destination: DstBucketName (app id) is empty"},
      {"no space token", [](common::TaskInfo& t) { t.DstSessionToken = ""; },
       "vorda destination: DstSessionToken (space token) is empty"},
      {"no endpoint", [](common::TaskInfo& t) { t.DstEndpoint = ""; },
       "vorda destination: DstEndpoint is empty"},
      {"locate URL not set", [](common::TaskInfo&) { Cfg.Worker.VordaLocateURL = ""; },
       "agent.conf Worker.VordaLocateURL is not set"},
      {"locate app id not set", [](common::TaskInfo&) { Cfg.Worker.VordaLocateAppID = ""; },
       "agent.conf Worker.VordaLocateAppID is not set"},
      {"fallback not set", [](common::TaskInfo&) { Cfg.Worker.VordaFallbackUploadDomain = ""; },
       "agent.conf Worker.VordaFallbackUploadDomain is not set"},
      {"fallback with a path",
       [](common::TaskInfo&) { Cfg.Worker.VordaFallbackUploadDomain = "https://h/x"; },
       "agent.conf Worker.VordaFallbackUploadDomain is not an http or https origin: "
       "\"https://h/x\""},
      {"locate URL with a query",
       [](common::TaskInfo&) { Cfg.Worker.VordaLocateURL = "https://h/rest?x=1"; },
       "agent.conf Worker.VordaLocateURL is not an http or https URL without a query: "
       "\"https://h/rest?x=1\""},
  };
  // Taken after SetUp, so it includes the emulator's addresses. Several cases blank or alter a
  // setting in the global, and each turn starts again from this copy so that only one thing is
  // wrong at a time.
  const Configure good = Cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cfg = good;
    common::TaskInfo t = Task();
    c.change(t);
    auto [d, err] = NewVORDADataDestination(t, 1);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
  }
  // Undoes the change of the last case before the accepting construction.
  Cfg = good;
  common::TaskInfo t = Task();
  auto [d, err] = NewVORDADataDestination(t, 1);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d->GetDestType(), "VORDA");
  ruk::api::PutObjectArgs args;
  args.StorageClass = "COLD";
  // The storage class is accepted without an error and the arguments are left as they were.
  EXPECT_FALSE(d->ApplyStorageClass(args, t));
  EXPECT_EQ(args.StorageClass, "COLD");
}

// From an HTTP origin that serves damaged bytes under the right declared digests, with every
// validation setting and whatever the origin declares: the copy is refused before the create
// call, so a file planted beforehand stays as it was and no file appears where none was; damaged
// on the first attempt's reads only, the second attempt copies right. In one part and in two.
TEST_F(VordaDest, ACopyThatFailsItsCheckIsNeverCreated) {
  emulators::OriginEmulator origin;
  ASSERT_TRUE(origin.Start());
  testing::SafeClientScope safe(false);
  Cfg.Worker.IsCheckInternalIP = false;
  Cfg.Worker.MemUsedThreshHold = 0;
  RegisterKinds();
  auto md5Hex = [](const std::string& c) {
    util::Md5 m;
    (void)m.Write(c.data(), c.size());
    return m.SumHex();
  };
  // Feeds both the name and the content, so each combination has an object of its own and
  // leftovers of one cannot pass for the result of another.
  int seed = 60;
  for (int64_t size : {int64_t{1000}, 5 * kMiB}) {
    const int parts = size > BlockSize ? 2 : 1;
    for (const auto& v : testing::kValidationSettings) {
      for (const auto& dc : testing::kSourceDeclarations) {
        for (bool always : {true, false}) {
          const std::string name = "f-" + std::to_string(seed);
          SCOPED_TRACE(std::to_string(parts) + " part(s), validating " + v.name + ", declaring " +
                       dc.name + (always ? ", damaged always" : ", damaged once"));
          const std::string content = Pattern(static_cast<size_t>(size), seed);
          const bool planted = seed++ % 2 == 0;
          const std::string old = "the good older copy of " + name;
          if (planted) emu_->SeedFile(kApp, "/in/" + name, old);
          emulators::OriginFile f(content);
          // A strong ETag: each part is read as a range of its own GET.
          f.headers = {{"ETag", "\"" + md5Hex(content) + "\""}};
          if (dc.md5) f.headers.emplace_back("Content-Md5", md5Hex(content));
          origin.Put("/o/" + name, f);
          // The platform is shared by all combinations, so the check below compares against the
          // creates made so far.
          const size_t creates = Calls(emu_->Api(), "/vorda/1.0/file/create").size();

          common::TaskInfo t = Task();
          t.TaskID = "t-" + name;
          t.SrcType = 9;
          t.SrcObjectName = name;
          t.SrcObjectURL = origin.Url("/o/" + name);
          t.DstObjectName = name;
          t.DstPrefix = "/in";
          // The declared digests are computed from the undamaged content, so damaged bytes cannot
          // match them.
          if (dc.crc) t.ListObjectCRC64 = std::to_string(util::Crc64Checksum(content));
          t.EnableCRC64ECMAValidation = v.crc;
          t.EnableMD5Validation = v.md5;
          ASSERT_FALSE(completeTaskInfo(t));
          NewTaskResult nt = NewTask(t, 9);
          ASSERT_FALSE(nt.err) << nt.err.Text();
          ASSERT_TRUE(nt.task);
          // After the origin's lookup: the reads of the bytes.
          origin.DamageReads("/o/" + name, always ? 1000 : parts);
          TaskResult r = nt.task->Run({3, std::chrono::seconds(0), &clock_});

          auto file = emu_->FileAt(kApp, "/in/" + name);
          if (!always) {
            EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
            ASSERT_TRUE(file);
            EXPECT_EQ(file->content, content);
            continue;
          }
          // Where the listing declares a CRC64, that mismatch is reported; otherwise the one of
          // the MD5. With both declared the CRC64 decides the code.
          EXPECT_EQ(r.Code, dc.crc ? codeCRC64Mismatch : codeMD5Mismatch)
              << (r.Err ? r.Err.Text() : "");
          // Parts may have gone up, but a file appears under its name only through create, so an
          // unchanged count means that nothing at the destination was touched.
          EXPECT_EQ(Calls(emu_->Api(), "/vorda/1.0/file/create").size(), creates);
          if (planted) {
            ASSERT_TRUE(file);
            EXPECT_EQ(file->content, old);
          } else {
            EXPECT_FALSE(file);
          }
        }
      }
    }
  }
}

// ---- The road ----

class VordaRoad : public VordaDest {
 protected:
  void SetUp() override {
    // The base goes first: it sets up the globals and the platform that the tasks of this fixture
    // point at.
    VordaDest::SetUp();
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("SRCAK", "SRCSK");
    RegisterKinds();
  }
  // The object has to be seeded in the store beforehand, because its size is read from there. The
  // source side is the object store emulator, the destination side comes from Task().
  common::TaskInfo RoadTask(const std::string& name) {
    common::TaskInfo t = Task();
    t.SrcType = 8;
    t.SrcAk = "SRCAK";
    t.SrcSk = "SRCSK";
    t.SrcEndpoint = store_.Endpoint();
    t.SrcBucketName = "src";
    t.SrcObjectName = name;
    t.DstObjectName = name;
    // The blanks and slashes are there on purpose: completeTaskInfo reduces the prefix so that
    // "big.bin" becomes "in/big.bin".
    t.DstPrefix = " /in/ ";
    t.TaskID = "transfer-v";
    t.ObjectSize = static_cast<int64_t>(store_.Object("src", name)->size);
    EXPECT_FALSE(completeTaskInfo(t));
    return t;
  }
  // Takes the task by reference because the run writes the compared digests back into it, where
  // tests read them.
  TaskResult Road(common::TaskInfo& t, bool* skipped = nullptr) {
    NewTaskResult nt = NewTask(t, 9);
    EXPECT_FALSE(nt.err) << nt.err.Text();
    if (skipped) *skipped = nt.skip;
    // A skipped object has no task to run. The caller gets a default result then and should go by
    // the skipped flag instead.
    if (!nt.task) return {};
    return nt.task->Run({3, std::chrono::seconds(5), &clock_});
  }

  emulators::ObjectStoreEmulator store_;
};

TEST_F(VordaRoad, FromTheObjectStoreToTheFilePlatformAndVerifiedThroughMetas) {
  const std::string content = Pattern(9 * kMiB, 7);
  ASSERT_TRUE(store_.Seed("src", "big.bin", content));
  common::TaskInfo t = RoadTask("big.bin");
  EXPECT_EQ(t.DstObjectName, "in/big.bin");
  t.EnableMD5Validation = true;  // the source's Base64 MD5 against the platform's hex one
  TaskResult r = Road(t);
  EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
  auto file = emu_->FileAt(kApp, "/in/big.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, content);
  EXPECT_GE(Calls(emu_->Api(), "/vorda/1.0/file/metas").size(), 1u);

  // "KEEP_DESTINATION": the file is there now.
  common::TaskInfo keep = RoadTask("big.bin");
  keep.Strategy = 1;
  bool skipped = false;
  Road(keep, &skipped);
  EXPECT_TRUE(skipped);
}

// A file of parts whose platform md5 is not its content's (a digest of its block list): the
// parts' md5s, each compared with the part's bytes as it went up, and the MD5 of the bytes read
// (held against the source's) verify the copy; the report carries the digests compared.
TEST_F(VordaRoad, AFileOfPartsIsVerifiedByItsPartsMd5s) {
  // Restarts the platform with its md5 of a file made of parts being a digest of the block list.
  // It must precede RoadTask, which copies the new endpoint into the task.
  StartPlatform(true);
  const std::string content = Pattern(5 * kMiB, 8);
  ASSERT_TRUE(store_.Seed("src", "parts.bin", content));
  common::TaskInfo t = RoadTask("parts.bin");
  t.EnableMD5Validation = true;
  TaskResult r = Road(t);
  EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
  auto file = emu_->FileAt(kApp, "/in/parts.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, content);
  // Confirms that the special mode is in effect: the platform's own md5 differs from the source's,
  // so a comparison of the two could not have verified this copy.
  EXPECT_NE(md5Base64(file->md5), store_.Object("src", "parts.bin")->md5_base64);
  EXPECT_EQ(t.ObjectMD5, store_.Object("src", "parts.bin")->md5_base64);
  EXPECT_EQ(t.RUKObjectMD5, t.ObjectMD5);
  // Two parts, each read once from the source.
  size_t reads = 0;
  // Adds 1 for each GET and 0 for the rest. 5 MiB is 4 MiB + 1 MiB, hence two; a second attempt or
  // a separate read for the MD5 would raise the count.
  for (const auto& q : store_.Service().Requests()) reads += q.method == "GET";
  EXPECT_EQ(reads, 2u);

  // A file of one part keeps the platform's md5, which is its content's, and is compared with it.
  ASSERT_TRUE(store_.Seed("src", "one.bin", "one part"));
  common::TaskInfo one = RoadTask("one.bin");
  one.EnableMD5Validation = true;
  r = Road(one);
  EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
  // Here the reported digest is the platform's hex md5 as it came, whereas for the file of two
  // parts it is the Base64 MD5 of the bytes read.
  EXPECT_EQ(one.RUKObjectMD5, emu_->FileAt(kApp, "/in/one.bin")->md5);
}

// Under every strategy a ".." in the destination name ends the task with 25, before any request.
TEST_F(VordaRoad, ADotDotNameEndsWith25UnderEveryStrategy) {
  ASSERT_TRUE(store_.Seed("src", "x.bin", "bytes"));
  for (int32_t strategy : {0, 1, 2}) {
    SCOPED_TRACE(strategy);
    common::TaskInfo t = RoadTask("x.bin");
    t.DstObjectName = "docs/../../other/x";
    // Completes the task again for the replaced name. The dots are kept as they are and not
    // resolved; resolved, the path would be "other/x", outside the "in" prefix.
    EXPECT_FALSE(completeTaskInfo(t));
    EXPECT_EQ(t.DstObjectName, "in/docs/../../other/x");
    t.Strategy = strategy;
    TaskResult r = Road(t);
    EXPECT_EQ(r.Code, DEST_PREPARE_ERROR) << (r.Err ? r.Err.Text() : "");
  }
  EXPECT_TRUE(emu_->Api().Requests().empty());
}

TEST_F(VordaRoad, AMetadataLookupThatFailsEndsKeepDestinationWith14) {
  ASSERT_TRUE(store_.Seed("src", "kept.bin", "keep me"));
  // Eight replies are more than the lookups use, so none of them reaches the emulator's own
  // handler, which would answer that there is no such file.
  emu_->Api().Script("/vorda/1.0/file/metas",
                     std::vector<Reply>(8, Reply::Ok(R"({"errno":5,"request_id":1})")));
  common::TaskInfo t = RoadTask("kept.bin");
  t.Strategy = 1;
  TaskResult r = Road(t);
  // A failed lookup is not taken for an absent file: the task ends here, because copying could
  // overwrite a file that the strategy wants kept.
  EXPECT_EQ(r.Code, GET_DST_OBJECT_LASTMODIFIED_ERROR);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Text(), "Destination error: vorda file metas errno: 5");
  EXPECT_FALSE(emu_->FileAt(kApp, "/in/kept.bin"));
  EXPECT_TRUE(Calls(emu_->Api(), "/vorda/1.0/file/precreate").empty());
}

}  // namespace
}  // namespace tarnwell::mig_worker
