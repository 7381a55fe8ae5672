// Parallel transfers in parts: the part plans of the four operations (golden sizes), the part
// runner's guard, and UploadSuperFile, DownloadSuperFile, ParallelUpload and ParallelCopy against
// the object store emulator over loopback (aborts, removed files, ranges that are not the part's,
// the number of requests in flight, copies by range under If-Match).
#include "services/ruk/parallel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "emulators/object_store/object_store_emulator.h"
#include "jex/errors.h"
#include "services/ruk/client.h"
#include "support/eventually.h"
#include "support/files.h"
#include "util/crc.h"

namespace tarnwell::ruk {
namespace {

using emulators::ObjectStoreEmulator;
using emulators::RecordedRequest;
using support::Exists;
using support::ReadFile;
using support::WriteFile;

// The type is 64 bits wide so that products such as 10000 * 13 * MiB, about 136 billion bytes, fit
// without overflowing.
constexpr int64_t MiB = 1048576;
// Longest wait for an event on another thread. It only bounds a failing run: the waits that use it
// end as soon as their condition holds.
constexpr auto kBound = std::chrono::seconds(20);

// Letters that step by 7 modulo 26 and shift by one more at each 4096 bytes. Bytes one MiB apart
// lie 20 letters apart, since (7 * 1048576 + 256) % 26 is 20, so 1 MiB parts stored in the wrong
// order change the content. Another seed shifts every byte, which gives different data of the same
// length.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 4096) % 26);
  return s;
}

// The part threads a failed call left in flight end once their requests are answered.
bool PartThreadsEnded() {
  // The count comes from a free function and not from a client, so threads started by another
  // client in this process count too. Returns false if some are still running when the bound is
  // over.
  return support::Eventually([] { return PartThreadsRunning() == 0; }, kBound);
}

// The rows sit on the edges of the rules. 125829120000 bytes are exactly 10000 parts of 12 MiB;
// one byte more forces larger parts, 13 MiB for the two uploads (9230 full parts and a last one of
// 10485761 bytes) and 24 MiB for the copy. At 10000 * 13 MiB the uploads differ: one keeps 13 MiB,
// the other goes on to 14 MiB. A size of 0 gives a parallel upload one empty part, while download
// and copy get no parts.
TEST(PartPlan, SizingRulesOfEachOperation) {
  enum Op { kSuper, kParallel, kDownload, kCopy };
  struct {
    Op op;
    int64_t size;
    int64_t multipartSize;
    int64_t partSize;
    int64_t parts;
    int64_t lastLength;
  } cases[] = {
      {kSuper, 102400, 12582912, 12 * MiB, 1, 102400},
      {kSuper, 102400, 102400, MiB, 1, 102400},
      {kSuper, 125829120000, 12582912, 12 * MiB, 10000, 12 * MiB},
      {kParallel, 125829120000, 12582912, 12 * MiB, 10000, 12 * MiB},
      {kSuper, 125829120001, 12582912, 13 * MiB, 9231, 125829120001 - 9230 * 13 * MiB},
      {kParallel, 125829120001, 12582912, 13 * MiB, 9231, 125829120001 - 9230 * 13 * MiB},
      {kSuper, 10000 * 13 * MiB, 12582912, 13 * MiB, 10000, 13 * MiB},
      {kParallel, 10000 * 13 * MiB, 12582912, 14 * MiB, 9286, 10000 * 13 * MiB - 9285 * 14 * MiB},
      {kParallel, 0, 12582912, 12 * MiB, 1, 0},
      {kParallel, 5, 1, MiB, 1, 5},
      {kDownload, 0, 12582912, 12 * MiB, 0, 0},
      {kDownload, 10 * MiB, 12582912, 12 * MiB, 1, 10 * MiB},
      {kDownload, 200000 * MiB, 1, MiB, 200000, MiB},  // no limit on the number of parts
      {kCopy, 0, 0, 12 * MiB, 0, 0},
      {kCopy, 125829120000, 0, 12 * MiB, 10000, 12 * MiB},
      {kCopy, 125829120001, 0, 24 * MiB, 5001, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " size " << c.size);
    // The copy plan depends on the object's size alone, which is why the kCopy rows carry 0 as
    // multipartSize.
    PartPlan p = c.op == kSuper      ? PlanSuperFileUpload(c.size, c.multipartSize)
                 : c.op == kParallel ? PlanParallelUpload(c.size, c.multipartSize)
                 : c.op == kDownload ? PlanSuperFileDownload(c.size, c.multipartSize)
                                     : PlanParallelCopy(c.size);
    EXPECT_EQ(p.partSize, c.partSize);
    EXPECT_EQ(p.partCount, c.parts);
    // With no parts there is no last part: its index would be -1.
    if (c.parts > 0) {
      EXPECT_EQ(p.Length(c.parts - 1), c.lastLength);
      // The last part has to end exactly at the size, otherwise the tail would be lost or bytes
      // past the end requested.
      EXPECT_EQ(p.Offset(c.parts - 1) + p.Length(c.parts - 1), c.size);
    }
  }
  // The last copy part of 125829120001 bytes is the object's last byte alone.
  PartPlan copy = PlanParallelCopy(125829120001);
  EXPECT_EQ(copy.Offset(5000), 125829120000);
  // An exact multiple stays as it is; a single byte over it costs a whole further MiB.
  EXPECT_EQ(RoundUpToMiB(MiB), MiB);
  EXPECT_EQ(RoundUpToMiB(MiB + 1), 2 * MiB);
}

// An exception that left a thread's function would end the process, so the runner has to turn it
// into the part's error. The caller gets the runner's fixed text and not the exception's "boom".
TEST(PartRunner, AJobThatThrowsFailsItsPartAndGivesItsSlotBack) {
  PartRunnerHooks hooks;
  std::vector<int64_t> succeeded;
  hooks.makeJob = [](int64_t i) -> PartJob {
    // The index is captured by value because the job runs after makeJob has returned, when its
    // parameter no longer exists. Indexes count from 0, so the job that throws is the second of
    // three.
    return [i]() -> Result<std::string> {
      if (i == 1) throw std::runtime_error("boom");
      return {"e" + std::to_string(i), {}};
    };
  };
  hooks.onSuccess = [&](int64_t i, const std::string&) { succeeded.push_back(i); };
  // One slot: part 2 can only start once the thrown part gave its slot back.
  Error err = RunParts(3, 1, hooks);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "parallelPartUpload panic");
  // The thread whose job threw must be taken off the running count as well, or this wait would run
  // into its bound.
  EXPECT_TRUE(PartThreadsEnded());
}

// Gives each test its own store, client and directory. Members are destroyed in reverse order, so
// the client goes before the store it talks to.
class ParallelTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use client_ without
  // checking it for null.
  void SetUp() override {
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("AK", "SK");
    client_ = NewTestClient(store_, "AK", "SK");
    ASSERT_TRUE(client_);
  }
  // The release comes first: a test that stopped at a failed ASSERT may still have transfers held,
  // and their threads could not end. The wait then keeps those threads from outliving the store
  // and from being counted in the next test.
  void TearDown() override {
    store_.ReleaseTransfers();
    EXPECT_TRUE(PartThreadsEnded());
  }

  // The store is a parameter so that a test can aim a client at a second emulator. ASSERT macros
  // need a function returning void, so an error is only recorded here and the pointer is returned
  // as it came; SetUp checks it.
  static std::shared_ptr<Client> NewTestClient(ObjectStoreEmulator& store, const std::string& ak,
                                               const std::string& sk) {
    auto config = NewRukClientConfig(ak, sk, store.Endpoint());
    config.retryPolicy = std::make_shared<api::RukRetryPolicy>(3, 8, 1);
    auto [c, err] = NewClientWithConfig(config);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  // Copies of the recorded requests with this method whose raw query contains the given text; an
  // empty text matches every query. The tests tell the steps of an upload apart this way: POST
  // with "uploads" starts it, PUT with "partNumber=" sends a part, POST with "uploadId=" completes
  // it and DELETE with "uploadId=" aborts it.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& query = "") {
    std::vector<RecordedRequest> out;
    for (auto& r : store_.Service().Requests()) {
      if (r.method == method && r.raw_query.find(query) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  ObjectStoreEmulator store_;
  std::shared_ptr<Client> client_;
  support::TempDir dir_{"ruk_parallel"};
};

TEST_F(ParallelTest, UploadSuperFileSendsEveryPartWithItsCrcAndCompletesWithTheFileCrc) {
  // The odd 777 bytes make the third part a short one, so a checksum taken over a full part's
  // length would not match.
  const std::string data = Pattern(2 * MiB + 777);
  const std::string file = dir_.path() + "/up.bin";
  WriteFile(file, data);
  client_->MultipartSize = MIN_MULTIPART_SIZE;  // 1 MiB parts: three of them
  client_->MaxParallel = 2;
  ASSERT_FALSE(client_->UploadSuperFile("bkt", "big", file, "COLD"));

  EXPECT_EQ(store_.Content("bkt", "big"), data);
  EXPECT_EQ(store_.Object("bkt", "big")->storage_class, "COLD");
  auto parts = Requests("PUT", "partNumber=");
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) {
    // Two parts travel at a time and may arrive in either order, so the part's number is read from
    // its query and not from its place in the list. 11 is the length of "partNumber=", and stoi
    // stops at the first character that is no digit.
    int n = std::stoi(p.raw_query.substr(p.raw_query.find("partNumber=") + 11));
    std::string_view bytes(data);
    // Part numbers count from 1. For part 3 the view starts at 2097152, and substr clips the
    // length from 1 MiB to the 777 bytes that are left.
    bytes = bytes.substr(static_cast<size_t>((n - 1) * MiB), static_cast<size_t>(MiB));
    EXPECT_EQ(p.Header("x-jex-content-crc32"), std::to_string(util::Crc32Checksum(bytes)));
    EXPECT_EQ(p.Header("x-jex-content-crc32c-flag"), "true");
    EXPECT_EQ(p.Header("Content-Md5"), "");
  }
  auto complete = Requests("POST", "uploadId=");
  ASSERT_EQ(complete.size(), 1u);
  // The completion carries the checksum of the whole file, not one made for a part.
  EXPECT_EQ(complete[0].Header("x-jex-content-crc32"),
            std::to_string(util::Crc32Checksum(data)));
  // The parts set this flag but the completion of UploadSuperFile does not, unlike that of
  // ParallelUpload.
  EXPECT_NE(complete[0].Header("x-jex-content-crc32c-flag"), "true");
}

// The first failure must end the call at once, with one abort, while other parts are still on
// their way. Holding the transfers makes that moment stable enough to inspect.
TEST_F(ParallelTest, UploadSuperFileWhosePartTwoFailsAbortsOnceWithThatError) {
  const std::string file = dir_.path() + "/up.bin";
  WriteFile(file, Pattern(2 * MiB + 10));
  client_->MultipartSize = MiB;
  store_.FailPartOnce("bkt", "big", 2, 400, "InvalidPart2");
  // Both the fault and the hold have to be in place before the call, since the parts start inside
  // it.
  store_.HoldTransfers();  // parts 1 and 3 wait until released
  Error err = client_->UploadSuperFile("bkt", "big", file, "");
  ASSERT_TRUE(err);
  // The call did not wait for the parts in flight: they are still held.
  EXPECT_TRUE(store_.WaitHeld(2, kBound));
  EXPECT_EQ(store_.HeldTransfers(), 2);
  auto se = errors::As<jex::JexServiceError>(err);
  ASSERT_TRUE(se) << err.Text();
  EXPECT_EQ(se->Code, "InvalidPart2");
  EXPECT_EQ(Requests("DELETE", "uploadId=").size(), 1u);
  EXPECT_TRUE(Requests("POST", "uploadId=").empty());  // no completion
  // The abort has reached the store and removed the upload, even though two of its parts are still
  // held.
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
  store_.ReleaseTransfers();
  // The threads must have ended before the aborts are counted again, or one sent late could be
  // missed.
  EXPECT_TRUE(PartThreadsEnded());
  EXPECT_EQ(Requests("DELETE", "uploadId=").size(), 1u);  // the parts' late failures add none
  EXPECT_FALSE(store_.Object("bkt", "big"));
}

// Settings and sizes are checked before any request is sent and before the target file is touched.
TEST_F(ParallelTest, RefusedSettingsAndSizesSendNothing) {
  const std::string file = dir_.path() + "/small.bin";
  // The refusal speaks of 1MB, but the bound is 102400 bytes. This file is one byte below it;
  // big.bin is exactly on it, so the cases using that file are refused for their settings.
  WriteFile(file, Pattern(102399));
  const std::string big = dir_.path() + "/big.bin";
  WriteFile(big, Pattern(102400));
  const std::string target = dir_.path() + "/kept.bin";
  WriteFile(target, "keep me");
  store_.Seed("bkt", "src", "x");
  struct {
    const char* name;
    int64_t maxParallel, multipartSize;
    // The lambdas hold references to the paths above, which live until the test ends. Calls that
    // return a result with an error are reduced to the error, so that one loop can check them all.
    std::function<Error(Client&)> call;
    std::string text;
  } cases[] = {
      {"file below 102400", 10, 12582912,
       [&](Client& c) { return c.UploadSuperFile("bkt", "o", file, ""); },
       "multipart size should not be less than 1MB"},
      {"MultipartSize below 102400", 10, 102399,
       [&](Client& c) { return c.UploadSuperFile("bkt", "o", big, ""); },
       "multipart size should not be less than 1MB"},
      {"upload, MaxParallel 0", 0, 12582912,
       [&](Client& c) { return c.UploadSuperFile("bkt", "o", big, ""); },
       "MaxParallel should be at least 1, it is 0"},
      {"download, MaxParallel 0", 0, 12582912,
       [&](Client& c) { return c.DownloadSuperFile("bkt", "src", target); },
       "MaxParallel should be at least 1, it is 0"},
      {"download, MultipartSize 0", 4, 0,
       [&](Client& c) { return c.DownloadSuperFile("bkt", "src", target); },
       "MultipartSize should be at least 1, it is 0"},
      {"parallel upload, MultipartSize -1", 4, -1,
       [&](Client& c) { return c.ParallelUpload("bkt", "o", big, "", nullptr).err; },
       "MultipartSize should be at least 1, it is -1"},
      {"parallel upload, MaxParallel -3", -3, 12582912,
       [&](Client& c) { return c.ParallelUpload("bkt", "o", big, "", nullptr).err; },
       "MaxParallel should be at least 1, it is -3"},
      {"copy, MaxParallel 0", 0, 12582912,
       [&](Client& c) { return c.ParallelCopy("bkt", "src", "bkt", "o", nullptr, nullptr).err; },
       "MaxParallel should be at least 1, it is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are written for every case because the client is shared, and a value left from
    // the case before could cause the wrong refusal.
    client_->MaxParallel = c.maxParallel;
    client_->MultipartSize = c.multipartSize;
    Error err = c.call(*client_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    // A client error, as opposed to a service error, since no reply from the store is involved.
    EXPECT_TRUE(errors::As<jex::JexClientError>(err));
    // The count is not cleared between cases, so a request sent by an earlier one would show here
    // too.
    EXPECT_EQ(store_.Service().RequestCount(), 0u);
    EXPECT_EQ(ReadFile(target), "keep me");  // a refused download leaves the file alone
  }
}

TEST_F(ParallelTest, DownloadSuperFileWritesEveryPartAtItsOffset) {
  // Three full parts and a last one of 5 bytes.
  const std::string data = Pattern(3 * MiB + 5, 3);
  store_.Seed("bkt", "obj", data);
  store_.Seed("bkt", "empty", "");
  const std::string file = dir_.path() + "/down.bin";
  WriteFile(file, Pattern(5 * MiB));      // longer: truncated first
  client_->MultipartSize = 1;             // 1 MiB parts: four
  client_->MaxParallel = 3;
  store_.NoLengthOnce("bkt", "obj");  // one part comes chunked, without a length
  ASSERT_FALSE(client_->DownloadSuperFile("bkt", "obj", file));
  EXPECT_EQ(ReadFile(file), data);
  // One request for each part: the reply without a length was accepted and not asked for again.
  EXPECT_EQ(Requests("GET").size(), 4u);

  store_.Service().ClearRequests();
  // The file still holds the 3 MiB + 5 bytes of the first download, so an empty result shows that
  // it is truncated even when there is no part to write.
  ASSERT_FALSE(client_->DownloadSuperFile("bkt", "empty", file));
  EXPECT_EQ(ReadFile(file), "");
  ASSERT_EQ(store_.Service().RequestCount(), 1u);  // the metadata request alone
  EXPECT_EQ(store_.Service().Requests()[0].method, "HEAD");
}

// A reply written without checking its range would leave a damaged file of plausible size. Each
// fault hits a single request, so a download that asked again would succeed and fail this test.
TEST_F(ParallelTest, DownloadWhoseReplyIsNotThePartsRangeFailsAndLeavesNoFile) {
  const std::string data = Pattern(3 * MiB, 5);
  store_.Seed("bkt", "obj", data);
  const std::string file = dir_.path() + "/down.bin";
  struct {
    const char* name;
    std::function<void()> fault;
    std::string text;
  } cases[] = {
      {"one range answered short", [&] { store_.ShortRangeOnce("bkt", "obj", 1000); },
       "the reply is not the part's range"},
      {"200 with the whole object", [&] { store_.WholeObjectForRangeOnce("bkt", "obj"); },
       "the reply is not the part's range"},
      {"body cut short", [&] { store_.ShortBodyOnce("bkt", "obj", 1000); }, ""},
      {"no such object", [] {}, ""},
  };
  // Three parts, so the object as a whole is never a correct reply to one part's range.
  client_->MultipartSize = MiB;
  client_->MaxParallel = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the failed download before it removed the file.
    WriteFile(file, "old");
    c.fault();
    // The case's name selects the missing key here, so renaming that case in the table means
    // changing this line as well.
    Error err = client_->DownloadSuperFile("bkt", std::string(c.name) == "no such object" ? "none"
                                                                                          : "obj",
                                           file);
    ASSERT_TRUE(err);
    // An empty text accepts any error; the call must still fail.
    if (!c.text.empty()) {
      EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    }
    EXPECT_FALSE(Exists(file));
    // The next case writes the same path and arms a fault on the same object, so a thread still at
    // work could disturb either.
    ASSERT_TRUE(PartThreadsEnded());
  }
}

// Holding every transfer at the store lets the requests in flight pile up to the limit, so the
// peak does not depend on how fast a part is served.
TEST_F(ParallelTest, TheStoreNeverSeesMoreThanMaxParallelTransfersAtOnce) {
  const std::string data = Pattern(7 * MiB, 9);
  const std::string up = dir_.path() + "/up.bin";
  WriteFile(up, data);
  store_.Seed("bkt", "down", data);
  struct {
    const char* name;
    int64_t maxParallel;
    // The lambdas reach client_ through the fixture when they are called, so they use the client
    // that the loop puts there for its own store.
    std::function<Error()> call;
  } cases[] = {
      {"upload super file", 3, [&] { return client_->UploadSuperFile("bkt", "a", up, ""); }},
      {"download super file", 2,
       [&] { return client_->DownloadSuperFile("bkt", "down", dir_.path() + "/down.bin"); }},
      {"parallel upload", 4,
       [&] { return client_->ParallelUpload("bkt", "b", up, "", nullptr).err; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case: the highest number of concurrent requests is kept by the store,
    // and the peak of one case would hide that of the next.
    ObjectStoreEmulator store;
    ASSERT_TRUE(store.Start());
    store.Service().AddCredential("AK", "SK");
    store.Seed("bkt", "down", data);
    client_ = NewTestClient(store, "AK", "SK");
    client_->MaxParallel = c.maxParallel;
    client_->MultipartSize = MiB;  // seven parts
    store.HoldTransfers();
    Error err;
    // The call blocks as long as its parts are held, so it needs its own thread while this one
    // watches the gate. err is read only after join, which makes the write visible here.
    std::thread t([&] { err = c.call(); });
    // The limit is reached while every part waits at the gate; no further part starts.
    EXPECT_TRUE(store.WaitHeld(static_cast<int>(c.maxParallel), kBound));
    store.ReleaseTransfers();
    t.join();
    EXPECT_FALSE(err) << err.Text();
    // Equality checks both sides: the limit was used in full and never exceeded. Seven parts are
    // more than any limit in the table, so there was further work to start.
    EXPECT_EQ(store.MaxConcurrentRequests(), c.maxParallel);
  }
}

TEST_F(ParallelTest, ParallelUploadReturnsTheCompletionWithBothCrcFields) {
  const std::string data = Pattern(MiB + 3, 1);
  const std::string file = dir_.path() + "/up.bin";
  WriteFile(file, data);
  // Rounded up to 1 MiB, so the file makes two parts, the second of 3 bytes.
  client_->MultipartSize = 1;
  api::InitiateMultipartUploadArgs args;
  args.StorageClass = "STANDARD_IA";
  auto [done, err] = client_->ParallelUpload("bkt", "p", file, "text/plain", &args);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(done->Key, "p");
  EXPECT_EQ(store_.Content("bkt", "p"), data);
  EXPECT_EQ(store_.Object("bkt", "p")->content_type, "text/plain");
  auto complete = Requests("POST", "uploadId=");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].Header("x-jex-content-crc32"),
            std::to_string(util::Crc32Checksum(data)));
  // Here the completion carries the flag along with the checksum, which UploadSuperFile's
  // completion leaves out.
  EXPECT_EQ(complete[0].Header("x-jex-content-crc32c-flag"), "true");
  EXPECT_EQ(Requests("PUT", "partNumber=").size(), 2u);

  // An empty file is one part of 0 bytes.
  store_.Service().ClearRequests();
  const std::string empty = dir_.path() + "/empty.bin";
  WriteFile(empty, "");
  // ParallelUpload has no lower bound on the file's size, whereas UploadSuperFile refuses files
  // below 102400 bytes.
  auto [e, eerr] = client_->ParallelUpload("bkt", "e", empty, "", nullptr);
  ASSERT_FALSE(eerr) << eerr.Text();
  auto parts = Requests("PUT", "partNumber=");
  // A request is sent even though there are no bytes, which gives the completion a part to list.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].body_size, 0);
  EXPECT_EQ(store_.Object("bkt", "e")->size, 0);
}

TEST_F(ParallelTest, ParallelUploadAbortsWhenTheFileCannotBeOpenedOrAPartFails) {
  auto [none, err] = client_->ParallelUpload("bkt", "p", dir_.path() + "/missing", "", nullptr);
  ASSERT_TRUE(err);
  EXPECT_FALSE(none);
  EXPECT_NE(err.Text().find("missing"), std::string::npos) << err.Text();
  // The upload was already started when opening the file failed, so it has to be aborted or it
  // would stay open in the store.
  EXPECT_EQ(Requests("POST", "uploads").size(), 1u);
  EXPECT_EQ(Requests("DELETE", "uploadId=").size(), 1u);

  store_.Service().ClearRequests();
  const std::string file = dir_.path() + "/up.bin";
  WriteFile(file, Pattern(3 * MiB));
  client_->MultipartSize = MiB;
  // The last of the three parts fails, so the abort is also needed when other parts may already be
  // stored.
  store_.FailPartOnce("bkt", "p", 3, 400, "BadPart");
  auto [none2, err2] = client_->ParallelUpload("bkt", "p", file, "", nullptr);
  ASSERT_TRUE(err2);
  EXPECT_EQ(errors::As<jex::JexServiceError>(err2)->Code, "BadPart");
  EXPECT_EQ(Requests("DELETE", "uploadId=").size(), 1u);
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

TEST_F(ParallelTest, ParallelCopyCopiesByRangesUnderTheSourcesETag) {
  // The lengths are 12, 12 and 1 MiB. The copy takes its part size from its own plan, not from the
  // client's MultipartSize.
  const std::string data = Pattern(25 * MiB, 4);  // three parts of 12 MiB
  store_.Seed("src", "obj", data, "image/png");
  store_.Service().ClearRequests();
  api::MultiCopyObjectArgs args;
  args.StorageClass = "COLD";
  args.UserMeta = {{"x-jex-meta-owner", "me"}};
  client_->MaxParallel = 2;
  auto [done, err] = client_->ParallelCopy("src", "obj", "dst", "copy", &args, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(done->Key, "copy");
  EXPECT_EQ(store_.Content("dst", "copy"), data);
  EXPECT_EQ(store_.Object("dst", "copy")->storage_class, "COLD");
  // The arguments set no content type, so the one of the source is carried over.
  EXPECT_EQ(store_.Object("dst", "copy")->content_type, "image/png");
  const std::string etag = store_.Object("src", "obj")->etag;
  auto copies = Requests("PUT", "partNumber=");
  ASSERT_EQ(copies.size(), 3u);
  std::set<std::string> ranges;
  for (const auto& c : copies) {
    EXPECT_EQ(c.Header("x-jex-copy-source"), "/src/obj");
    // Every part names the ETag from the metadata read, so a source replaced between two parts is
    // refused instead of being mixed into the copy.
    EXPECT_EQ(c.Header("x-jex-copy-source-if-match"), etag);
    ranges.insert(c.Header("x-jex-copy-source-range"));
  }
  // A set, because two copies run at a time and their order may vary. Range ends are inclusive:
  // 0-12582911 is 12582912 bytes, and the last range ends at 26214399, one below the size.
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-12582911", "bytes=12582912-25165823",
                                           "bytes=25165824-26214399"}));
}

TEST_F(ParallelTest, ParallelCopyReadsMetadataThroughTheSourceClientOnly) {
  // The source client sees another store whose object of that name differs: its ETag is not the
  // copied object's, so every part copy fails its If-Match and the upload is aborted.
  ObjectStoreEmulator other;
  ASSERT_TRUE(other.Start());
  other.Service().AddCredential("AK2", "SK2");
  // Same length but another seed, so both stores lead to the same plan of one part and only the
  // ETag tells the objects apart.
  other.Seed("src", "obj", Pattern(100, 1));
  store_.Seed("src", "obj", Pattern(100, 2));
  store_.Service().ClearRequests();
  auto srcClient = NewTestClient(other, "AK2", "SK2");
  // The source client is passed as a plain pointer; srcClient keeps it alive for the length of the
  // call.
  auto [none, err] = client_->ParallelCopy("src", "obj", "dst", "copy", nullptr, srcClient.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::As<jex::JexServiceError>(err)->Code, "PreconditionFailed");
  // The source client is used for one HEAD request and nothing else; the part copies and the abort
  // go to the destination's store.
  ASSERT_EQ(other.Service().RequestCount(), 1u);
  EXPECT_EQ(other.Service().Requests()[0].method, "HEAD");
  EXPECT_TRUE(Requests("HEAD").empty());
  EXPECT_EQ(Requests("DELETE", "uploadId=").size(), 1u);

  // With the source's own metadata the same copy goes through.
  store_.Service().ClearRequests();
  // Without a source client the metadata is read through client_ itself, so the ETag matches the
  // object that is copied.
  auto [done, cerr] = client_->ParallelCopy("src", "obj", "dst", "copy", nullptr, nullptr);
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(store_.Content("dst", "copy"), Pattern(100, 2));
}

TEST_F(ParallelTest, ParallelCopyOfAnEmptyObjectCompletesWithNoPartsAndAbortsOnRefusal) {
  store_.Seed("src", "empty", "");
  store_.Service().ClearRequests();
  // The plan for 0 bytes has no parts, yet the upload is started and its completion sent. The
  // refusal of that completion must lead to an abort, just as a failed part does.
  auto [none, err] = client_->ParallelCopy("src", "empty", "dst", "copy", nullptr, nullptr);
  ASSERT_TRUE(err);  // the store refuses a completion without parts
  EXPECT_FALSE(none);
  EXPECT_TRUE(Requests("PUT").empty());
  EXPECT_EQ(Requests("POST", "uploadId=").size(), 1u);
  EXPECT_EQ(Requests("DELETE", "uploadId=").size(), 1u);
}

}  // namespace
}  // namespace tarnwell::ruk
