// The digests of the bytes an attempt reads (ReadDigests): the CRC-64 of ranges combined in
// offset order, the MD5 in offset order over the part-thread runner with a slow or failed part at
// the cursor (no slot waits for the order; kept bytes within a bound), the memory floor taken in
// part order, the MD5 completed by reading again only what could not be kept (with the part
// concurrency), a range read twice with other bytes refused, and the check of what a source
// declared against the digests.
#include "mig_worker/read_digests.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/cleanup.h"
#include "base/mutex.h"
#include "mig_worker/copy_stop.h"
#include "mig_worker/floor_scope.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/log_capture.h"
#include "mig_worker/part_threads.h"
#include "mig_worker/scripted_kinds.h"
#include "support/files.h"
#include "support/recording_clock.h"
#include "util/crc.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {
namespace {

using testing::Pattern;

std::string md5Of(std::string_view s) {
  util::Md5 m;
  (void)m.Write(s.data(), s.size());
  return m.SumBase64();
}

// A source over bytes in memory that counts its reads per first byte, fails the planned reads,
// runs a hook before a read, and serves its bytes in memory or as a plain stream.
class BytesSource : public DataSource {
 public:
  explicit BytesSource(std::string content) : content_(std::move(content)) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    const int64_t start = part.IsMultipart ? part.RangeStart : 0;
    std::function<void()> hook;
    std::string content;
    {
      MutexLock lk(mu_);
      ++reads_[start];
      readsCv_.notify_all();
      if (failures_[start] > 0) {
        --failures_[start];
        return {{}, errors::Errorf("planned failure at %d", start)};
      }
      if (changed_.count(start) > 0) {
        return {{},
                errors::Errorf("read at %d: %w", start,
                               NewSourceChanged("the object's ETag is not the one looked up"))};
      }
      if (auto it = hooks_.find(start); it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
      }
      content = content_;
    }
    if (hook) hook();
    std::string bytes =
        content.substr(static_cast<size_t>(start), static_cast<size_t>(part.ContentLength));
    if (streamed_) {
      const auto n = static_cast<int64_t>(bytes.size());
      return {{io::NopCloser(std::make_shared<io::BytesReader>(std::move(bytes))), n}, Error()};
    }
    io::BytesReader r(std::move(bytes));
    return readBodyExactly(r, part.ContentLength);
  }
  std::string getLastModified() override { return ""; }
  SourceMeta getMeta() override { return {}; }

  void Fail(int64_t start, int times) {
    MutexLock lk(mu_);
    failures_[start] = times;
  }
  // Every read at start is refused: the source changed.
  void Changed(int64_t start) {
    MutexLock lk(mu_);
    changed_.insert(start);
  }
  void Before(int64_t start, std::function<void()> hook) {
    MutexLock lk(mu_);
    hooks_[start] = std::move(hook);
  }
  void Replace(std::string content) {
    MutexLock lk(mu_);
    content_ = std::move(content);
  }
  int Reads(int64_t start) {
    MutexLock lk(mu_);
    return reads_[start];
  }
  // Waits (bounded) until the range at start has been read n times.
  bool WaitForReads(int64_t start, int n) {
    MutexLock lk(mu_);
    return readsCv_.wait_for(lk, std::chrono::seconds(30),
                             [&]() REQUIRES(mu_) { return reads_[start] >= n; });
  }
  bool streamed_ = false;  // set before the reads

 private:
  Mutex mu_;
  CondVar readsCv_;
  std::string content_ GUARDED_BY(mu_);
  std::map<int64_t, int> reads_ GUARDED_BY(mu_);
  std::map<int64_t, int> failures_ GUARDED_BY(mu_);
  std::set<int64_t> changed_ GUARDED_BY(mu_);
  std::map<int64_t, std::function<void()>> hooks_ GUARDED_BY(mu_);
};

PartInfo partAt(int64_t start, int64_t length) { return {true, start, start + length - 1, length}; }

// Reads the part through rd as a destination does: the whole stream, then the close.
Error readPart(ReadDigests& rd, const PartInfo& part) {
  auto [body, err] = rd.getBodyStream(part);
  if (err) return err;
  auto [all, rerr] = io::ReadAll(*body.Reader);
  (void)body.Reader->Close();
  if (rerr) return rerr;
  if (static_cast<int64_t>(all.size()) != part.ContentLength) return errors::New("short");
  return {};
}

constexpr int64_t kPart = 1000;

// The parts of an object of n bytes, kPart each (the last one shorter).
std::vector<PartInfo> partsOf(int64_t n) {
  std::vector<PartInfo> parts;
  for (int64_t at = 0; at < n; at += kPart) parts.push_back(partAt(at, std::min(kPart, n - at)));
  return parts;
}

// A count that threads raise and a test waits on, with a bound.
class Counter {
 public:
  void Add() {
    {
      MutexLock lk(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::nanoseconds bound = std::chrono::seconds(30)) {
    MutexLock lk(mu_);
    return cv_.wait_for(lk, bound, [&]() REQUIRES(mu_) { return n_ >= n; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

// The machine's memory as the floor sees it, modelled: it falls by every byte rd keeps for the
// MD5. Run calls work on a thread of its own and says whether it returned within the test's bound;
// after that bound the memory is plenty, so that the work ends and the test goes on either way.
class FloorModel {
 public:
  FloorModel(ReadDigests& rd, int64_t machine) : pace_(std::chrono::microseconds(200)) {
    probe.clock = &pace_;
    probe.available = [this, &rd, machine]() -> Result<int64_t> {
      if (giveUp_) return {machine, Error()};
      return {machine - rd.HeldBytes().now, Error()};
    };
  }
  bool Run(const std::function<void()>& work) {
    return testing::runBounded(work, std::chrono::seconds(30), [this] { giveUp_ = true; });
  }
  MemoryProbe probe;

 private:
  support::RecordingClock pace_;
  std::atomic<bool> giveUp_{false};
};

// The parts read through rd as the destinations run them: the part-thread runner with w slots,
// a step in part order first (the memory floor), then the read of the whole stream and its
// close. Errors by part.
std::vector<Error> runReads(ReadDigests& rd, const std::vector<PartInfo>& parts, int w,
                            const std::function<void(size_t)>& inOrder = {},
                            Counter* done = nullptr) {
  std::vector<Error> errs(parts.size());
  std::vector<size_t> index(parts.size());
  for (size_t i = 0; i < index.size(); ++i) index[i] = i;
  runPartThreads(
      index, w,
      [&](size_t i, const PartTurn& turn) {
        turn.InOrder([&] {
          if (inOrder) inOrder(i);
        });
        errs[i] = readPart(rd, parts[i]);
        if (done) done->Add();
        return 0;
      },
      [](int) {});
  return errs;
}

// The digests as Finish gives them match those of the content taken apart, in offset order.
void expectDigestsOf(ReadDigests& rd, const std::string& content) {
  ReadDigests::Finished f = rd.Finish();
  ASSERT_FALSE(f.Err) << f.Err.Text();
  EXPECT_EQ(f.Digests.CRC64, util::Crc64Checksum(content));
  EXPECT_EQ(f.Digests.MD5, md5Of(content));
}

// No part waits for the order: while the part at the MD5's cursor is held, the other slots read
// every other part, whose bytes are kept (within the bound) until it comes; when the bound is
// reached, the next part waits for kept bytes to be digested, never for the order. A failed read
// is read again at once and keeps the order. Each case reads every byte once (the failed read
// aside) and gives the MD5 of the bytes in offset order.
TEST(ReadDigests, ASlowOrFailedPartAtTheCursorStopsNoOtherSlot) {
  const std::string content = Pattern(24 * kPart - 17, 3);
  const auto size = static_cast<int64_t>(content.size());
  const std::vector<PartInfo> parts = partsOf(size);
  const int n = static_cast<int>(parts.size());
  struct Case {
    const char* name;
    int64_t holdBound;
    int failAt;  // part whose first read fails, or -1
  } cases[] = {
      {"bound not reached", int64_t{1} << 30, -1},
      {"bound of 3 parts: the others wait for memory", 3 * kPart, -1},
      {"a failed read of the slow part", int64_t{1} << 30, 0},
      {"a failed read behind the slow part", int64_t{1} << 30, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesSource src(content);
    ReadDigests::Options o;
    o.holdBound = c.holdBound;
    ReadDigests rd(src, size, true, 1, o);
    if (c.failAt >= 0) src.Fail(parts[static_cast<size_t>(c.failAt)].RangeStart, 1);
    Counter done;
    bool others = false;
    ReadDigests::Held heldThen;
    // The first part's bytes come only once the other slots have done what they can without it:
    // every other part, or as many as the bound lets them keep (then one waits for memory).
    src.Before(0, [&] {
      others = c.holdBound >= size ? done.WaitFor(n - 1)
                                   : rd.WaitForWaiters(1, std::chrono::seconds(30));
      heldThen = rd.HeldBytes();
    });
    std::vector<Error> errs = runReads(rd, parts, 4, {}, &done);
    for (const Error& e : errs) EXPECT_FALSE(e) << e.Text();
    EXPECT_TRUE(others);
    if (c.holdBound < size) {
      // Part 0 reserved as the cursor and parts behind it kept up to the bound; the next one
      // waits. (Parts 1 to 3 may reach the bound before part 0 reserves: it reads all the same,
      // one part over.)
      EXPECT_GE(heldThen.now, 3 * kPart);
      EXPECT_LE(heldThen.now, c.holdBound + kPart);
      EXPECT_LE(rd.HeldBytes().most, c.holdBound + kPart);
    }
    expectDigestsOf(rd, content);
    EXPECT_FALSE(rd.ReadAgain());
    EXPECT_EQ(rd.HeldBytes().now, 0);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(src.Reads(parts[static_cast<size_t>(i)].RangeStart), i == c.failAt ? 2 : 1) << i;
    }
  }
}

// The memory floor is taken in part order: parts that reach it before the first one do not pass
// it, read and keep memory that the first one then waits for. Modelled here: the machine's
// available memory falls by every byte kept for the MD5 and the floor lets a part pass while at
// most 2 parts' bytes are kept; three parts reach the floor before the first does.
TEST(ReadDigests, TheMemoryFloorTakenInPartOrderEndsWithoutTheOrder) {
  const std::string content = Pattern(12 * kPart, 9);
  const auto size = static_cast<int64_t>(content.size());
  const std::vector<PartInfo> parts = partsOf(size);
  BytesSource src(content);
  ReadDigests rd(src, size, true, 1);
  const int64_t machine = 100 * kPart;
  const int64_t floor = machine - 2 * kPart - 1;
  FloorModel memory(rd, machine);
  Counter arrived;
  std::atomic<bool> waitedForOthers{false};
  std::vector<Error> errs(parts.size());
  const bool ended = memory.Run([&] {
    std::vector<size_t> index(parts.size());
    for (size_t i = 0; i < index.size(); ++i) index[i] = i;
    runPartThreads(
        index, 4,
        [&](size_t i, const PartTurn& turn) {
          arrived.Add();
          if (i == 0) waitedForOthers = arrived.WaitFor(4);
          PartRoom room;
          turn.InOrder(
              [&] { room = CheckSystemMemory(1, parts[i].ContentLength, floor, memory.probe); });
          errs[i] = readPart(rd, parts[i]);
          return 0;
        },
        [](int) {});
  });
  EXPECT_TRUE(ended);
  EXPECT_TRUE(waitedForOthers);
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Text();
  expectDigestsOf(rd, content);
  EXPECT_FALSE(rd.ReadAgain());
}

// At the bound the other slots go on: what passes the memory bound is kept in the spool, so a
// part at the cursor whose bytes come only after every other part has been read holds its own
// slot only. Each part is read once, nothing is read again, the memory kept stays within the
// bound (one part over) and the MD5 is that of the bytes in offset order. A spool that cannot be
// made is no spool: the parts wait for room as without one.
TEST(ReadDigests, AtTheBoundTheSlotsGoOnIntoTheSpool) {
  const std::string content = Pattern(20 * kPart - 7, 11);
  const auto size = static_cast<int64_t>(content.size());
  const std::vector<PartInfo> parts = partsOf(size);
  const int n = static_cast<int>(parts.size());
  support::TempDir dir("digest_spool");
  for (bool spool : {true, false}) {
    SCOPED_TRACE(spool ? "a spool" : "a spool directory that does not exist");
    BytesSource src(content);
    ReadDigests::Options o;
    o.holdBound = 3 * kPart;
    o.spoolDir = spool ? dir.path() : dir / "none";
    o.spoolBound = size;
    ReadDigests rd(src, size, true, 1, o);
    Counter done;
    bool others = false;
    src.Before(0, [&] {
      others = spool ? done.WaitFor(n - 1) : rd.WaitForWaiters(1, std::chrono::seconds(30));
    });
    std::vector<Error> errs = runReads(rd, parts, 4, {}, &done);
    for (const Error& e : errs) EXPECT_FALSE(e) << e.Text();
    EXPECT_TRUE(others);
    EXPECT_LE(rd.HeldBytes().most, o.holdBound + kPart);
    expectDigestsOf(rd, content);
    EXPECT_FALSE(rd.ReadAgain());
    // All but what memory holds (the bound, one part over) went to the spool.
    if (spool) {
      EXPECT_GE(rd.HeldBytes().spooledMost, size - o.holdBound - kPart);
    }
    for (const PartInfo& p : parts) EXPECT_EQ(src.Reads(p.RangeStart), 1) << p.RangeStart;
  }
  // The spool is a file without a name: nothing is left in its directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A spool write the disk refuses (here: past the process's file size limit, three parts) leaves
// that range unkept, to be read again for the MD5, and the spool takes nothing more; the slots
// still go on (nothing waits for room behind a range that will not come) and the MD5 is right.
TEST(ReadDigests, ASpoolWriteTheDiskRefusesLeavesItsRangeToBeReadAgain) {
  const std::string content = Pattern(20 * kPart, 17);
  const auto size = static_cast<int64_t>(content.size());
  const std::vector<PartInfo> parts = partsOf(size);
  const int n = static_cast<int>(parts.size());
  support::TempDir dir("digest_spool_refused");
  BytesSource src(content);
  ReadDigests::Options o;
  o.holdBound = 3 * kPart;
  o.spoolDir = dir.path();
  o.spoolBound = size;
  ReadDigests rd(src, size, true, 1, o);
  Counter done;
  bool others = false;
  src.Before(0, [&] { others = done.WaitFor(n - 1); });
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit small = was;
  small.rlim_cur = 3 * kPart;
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<Error> errs = runReads(rd, parts, 4, {}, &done);
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, oldHandler);
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Text();
  EXPECT_TRUE(others);
  expectDigestsOf(rd, content);
  EXPECT_TRUE(rd.ReadAgain());
  int twice = 0;
  for (const PartInfo& p : parts) {
    EXPECT_LE(src.Reads(p.RangeStart), 2) << p.RangeStart;
    twice += src.Reads(p.RangeStart) == 2;
  }
  EXPECT_GT(twice, 0);
}

// Copies that spool at once, each on its own thread: its first part is held until every other
// part has been read, so what passes the memory bound goes to the spool, or (no room left there,
// and no wait for it) is read again for the MD5 after the upload.
struct SpoolingCopies {
  SpoolingCopies(int copies, int64_t part, int64_t parts, ReadDigests::Options o) {
    for (int i = 0; i < copies; ++i) {
      contents.push_back(Pattern(static_cast<size_t>(parts * part), 40 + i));
    }
    std::vector<std::thread> threads;
    finished.resize(copies);
    for (int i = 0; i < copies; ++i) {
      threads.emplace_back([&, i] {
        const auto size = static_cast<int64_t>(contents[i].size());
        std::vector<PartInfo> ps;
        for (int64_t at = 0; at < size; at += part) ps.push_back(partAt(at, part));
        BytesSource src(contents[i]);
        ReadDigests rd(src, size, true, static_cast<uint32_t>(i), o);
        Counter done;
        src.Before(0, [&] { EXPECT_TRUE(done.WaitFor(static_cast<int>(ps.size()) - 1)); });
        for (const Error& e : runReads(rd, ps, 4, {}, &done)) EXPECT_FALSE(e) << e.Text();
        finished[i] = rd.Finish();
        readAgain += rd.ReadAgain();
      });
    }
    for (auto& th : threads) th.join();
  }
  void ExpectEveryMD5Right() const {
    for (size_t i = 0; i < contents.size(); ++i) {
      ASSERT_FALSE(finished[i].Err) << finished[i].Err.Text();
      EXPECT_EQ(finished[i].Digests.MD5, md5Of(contents[i])) << "copy " << i;
    }
  }
  std::vector<std::string> contents;
  std::vector<ReadDigests::Finished> finished;
  std::atomic<int> readAgain{0};
};

ReadDigests::Options spoolingOptions(const std::string& dir, int64_t holdBound,
                                     std::shared_ptr<SpoolBudget> budget) {
  ReadDigests::Options o;
  o.holdBound = holdBound;
  o.spoolDir = dir;
  o.spoolBound = int64_t{1} << 40;  // the disk's share is the bound that counts
  o.spoolBudget = std::move(budget);
  o.roomWait = std::chrono::nanoseconds(0);
  return o;
}

// Six copies spooling at once on a disk of 40 parts (modelled: its free space falls by what the
// spools hold) ask for far more than its quarter: together they never hold more than that, the
// copies that find no room read those bytes again, every MD5 is right and nothing is left.
TEST(DigestSpool, TheSpoolsOfOneDiskTogetherStayWithinItsShare) {
  support::TempDir dir("digest_spool_share");
  const int64_t disk = 40 * kPart;
  auto budget = std::make_shared<SpoolBudget>([disk](int, int64_t spooled) -> Result<int64_t> {
    return {disk - spooled, Error()};
  });
  SpoolingCopies copies(6, kPart, 20, spoolingOptions(dir.path(), 2 * kPart, budget));
  copies.ExpectEveryMD5Right();
  const SpoolBudget::Use use = budget->Used();
  EXPECT_GT(use.mostReserved, 0);
  EXPECT_LE(use.mostReserved, disk / SpoolBudget::kShareDivisor);
  EXPECT_GT(copies.readAgain, 0);  // the share, not the demand, bounded them
  EXPECT_EQ(use.reserved, 0);
  EXPECT_EQ(use.onDisk, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The same on a real small disk (a 8 MiB tmpfs, where this test may mount one) that already holds
// a list slice of 4 MiB: the process-wide budget of that disk measures its free space at each
// reservation, so the spools take at most a quarter of the 4 MiB left, and leave the disk as they
// found it.
TEST(DigestSpool, OnASmallDiskTheSpoolsLeaveRoomAndNothingBehind) {
  support::TempDir dir("digest_spool_tmpfs");
  const int64_t disk = 8 << 20, slice = 4 << 20;
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  auto unmount = MakeCleanup([&] { ::umount2(dir.path().c_str(), MNT_DETACH); });
  ASSERT_TRUE(support::WriteFile(dir / "slice", std::string(static_cast<size_t>(slice), 's')));
  struct statvfs before {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &before), 0);
  const int64_t part = 64 << 10;
  SpoolingCopies copies(6, part, 24, spoolingOptions(dir.path(), 2 * part, nullptr));
  copies.ExpectEveryMD5Right();
  auto [budget, err] = SpoolBudget::ForDirectory(dir.path());
  ASSERT_FALSE(err) << err.Text();
  const SpoolBudget::Use use = budget->Used();
  EXPECT_GT(use.mostReserved, 0);
  EXPECT_LE(use.mostReserved, (disk - slice) / SpoolBudget::kShareDivisor);
  EXPECT_EQ(use.reserved, 0);
  EXPECT_EQ(use.onDisk, 0);
  struct statvfs after {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &after), 0);
  EXPECT_EQ(after.f_bavail, before.f_bavail);
  EXPECT_EQ(support::List(dir.path()), std::vector<std::string>{"slice"});
}

// A spool write the disk refuses while Finish reads ranges again: the range is digested when the
// MD5 reaches it, as the Warn says, and the MD5 is right. Every range was a stream (so all are
// read again); the first one's second read is held until the next three have been read again:
// beyond the memory bound of one part they go to the spool, whose writes fail, or once it is
// closed find no room (and do not wait for it); each waits for its turn.
TEST(ReadDigests, ASpoolWriteRefusedWhileReadingAgainIsDigestedInTurn) {
  const std::string content = Pattern(8 * kPart, 23);
  const auto size = static_cast<int64_t>(content.size());
  support::TempDir dir("digest_spool_reread");
  BytesSource src(content);
  src.streamed_ = true;
  ReadDigests::Options o;
  o.concurrency = 4;
  o.holdBound = kPart;
  o.spoolDir = dir.path();
  o.spoolBound = size;
  o.roomWait = std::chrono::nanoseconds(0);
  ReadDigests rd(src, size, true, 1, o);
  for (const PartInfo& p : partsOf(size)) EXPECT_FALSE(readPart(rd, p));
  src.Before(0, [&] {
    for (int64_t k = 1; k < 4; ++k) EXPECT_TRUE(src.WaitForReads(k * kPart, 2));
  });
  testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::WARNING);
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit none = was;
  none.rlim_cur = 0;
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  ReadDigests::Finished f = rd.Finish();
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(f.Err) << f.Err.Text();
  EXPECT_EQ(f.Digests.MD5, md5Of(content));
  // Ranges that took spool room before the first refusal closed it are refused too.
  EXPECT_FALSE(log.Matching("read again for the md5 not kept").empty());
  EXPECT_TRUE(log.Matching("read again after the upload").empty());
  for (const PartInfo& p : partsOf(size)) EXPECT_EQ(src.Reads(p.RangeStart), 2) << p.RangeStart;
}

// No DataPath (a directory that is missing, or none at all) is no spool, said at Warn once for
// each, however many copies would have spooled there.
TEST(DigestSpool, AMissingDataPathSaysOnceThatTheSpoolIsOff) {
  support::TempDir dir("digest_spool_missing");
  testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::WARNING);
  for (const std::string& where : {dir / "none", std::string()}) {
    SCOPED_TRACE(where.empty() ? "DataPath not set" : "DataPath missing");
    log.Clear();
    for (int copy = 0; copy < 3; ++copy) {
      DigestSpool spool(where, 1 << 20, static_cast<uint32_t>(copy));
      EXPECT_EQ(spool.Take(kPart), -1);
      EXPECT_EQ(spool.Take(kPart), -1);
    }
    std::vector<std::string> lines = log.Matching("no spool for the md5");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(where.empty() ? "DataPath is not set" : "No such file"),
              std::string::npos)
        << lines[0];
  }
}

// The memory floor never waits on what the task keeps for its own MD5. The part at the cursor
// fails both its reads in the first round; the parts behind it are read and kept until the
// machine's memory (modelled: it falls by every byte kept) reaches the floor. The next part's
// floor check gives those bytes back (to the spool where there is one, else they are let go and
// read again for the MD5), the round ends, the next round reads the failed part and the copy
// ends with the MD5 of the bytes in offset order, within the test's bound.
TEST(ReadDigests, TheFloorGivesBackWhatTheTaskKeepsBehindAFailedPart) {
  const std::string content = Pattern(16 * kPart, 13);
  const auto size = static_cast<int64_t>(content.size());
  const std::vector<PartInfo> parts = partsOf(size);
  support::TempDir dir("digest_floor");
  for (bool spool : {false, true}) {
    SCOPED_TRACE(spool ? "into the spool" : "let go");
    BytesSource src(content);
    src.Fail(0, 2);
    ReadDigests::Options o;
    if (spool) {
      o.spoolDir = dir.path();
      o.spoolBound = size;
    }
    ReadDigests rd(src, size, true, 1, o);
    const int64_t machine = 100 * kPart;
    const int64_t floor = machine - 3 * kPart - 1;
    FloorModel memory(rd, machine);
    std::vector<Error> errs(parts.size());
    const bool ended = memory.Run([&] {
      std::vector<size_t> round(parts.size());
      for (size_t i = 0; i < round.size(); ++i) round[i] = i;
      for (int r = 0; r < 2 && !round.empty(); ++r) {
        std::vector<size_t> failed;
        runPartThreads(
            round, 4,
            [&](size_t i, const PartTurn& turn) {
              PartRoom room;
              turn.InOrder([&] {
                room = CheckSystemMemory(1, parts[i].ContentLength, floor, memory.probe,
                                         [&] { return rd.GiveBackMemory(); });
              });
              errs[i] = readPart(rd, parts[i]);
              return std::make_pair(i, static_cast<bool>(errs[i]));
            },
            [&](std::pair<size_t, bool> res) {
              if (res.second) failed.push_back(res.first);
            });
        round = std::move(failed);
      }
    });
    EXPECT_TRUE(ended);
    for (const Error& e : errs) EXPECT_FALSE(e) << e.Text();
    expectDigestsOf(rd, content);
    EXPECT_EQ(src.Reads(0), 3);
    int again = 0;
    for (const PartInfo& p : parts) again += p.RangeStart != 0 && src.Reads(p.RangeStart) == 2;
    // Into the spool nothing is read twice; let go, what was given back is.
    EXPECT_EQ(rd.ReadAgain(), !spool);
    if (spool) {
      EXPECT_EQ(again, 0);
    } else {
      EXPECT_GT(again, 0);
    }
  }
}

// A read refused because the source changed is not tried again, with the MD5 wanted too: the
// source sees one read of that range, and the refusal is handed on as it came.
TEST(ReadDigests, AReadRefusedAsSourceChangedIsNotTriedAgain) {
  const std::string content = Pattern(4 * kPart, 14);
  for (bool md5 : {true, false}) {
    SCOPED_TRACE(md5);
    BytesSource src(content);
    src.Changed(kPart);
    ReadDigests rd(src, 4 * kPart, md5, 1);
    std::vector<Error> errs = runReads(rd, partsOf(4 * kPart), 4);
    ASSERT_TRUE(errs[1]);
    EXPECT_TRUE(sourceChangedOf(errs[1])) << errs[1].Text();
    EXPECT_EQ(src.Reads(kPart), 1);
    for (size_t i : {0u, 2u, 3u}) EXPECT_FALSE(errs[i]) << errs[i].Text();
  }
}

// A part that fails for good in its round comes again in the next one and still finds the parts
// after it kept: nothing is read again. Finish reads again only the ranges whose bytes could not
// be kept (a stream not in memory, the bound reached after a failure), checked against their first
// CRC-64; the CRC-64 comes from the first reads in every case.
TEST(ReadDigests, OnlyRangesThatCouldNotBeKeptAreReadOnceMore) {
  const std::string content = Pattern(4 * kPart, 4);
  const auto size = static_cast<int64_t>(content.size());
  struct Case {
    const char* name;
    bool streamed;
    int64_t holdBound;
    std::function<void(BytesSource&, ReadDigests&)> reads;
    std::map<int64_t, int> want;  // reads per first byte, Finish's included
    bool readAgain;
  } cases[] = {
      {"the second part fails in both of its reads and comes again in a later round",
       false,
       int64_t{1} << 30,
       [](BytesSource& s, ReadDigests& rd) {
         s.Fail(kPart, 2);
         EXPECT_FALSE(readPart(rd, partAt(0, kPart)));
         EXPECT_TRUE(readPart(rd, partAt(kPart, kPart)));
         EXPECT_FALSE(readPart(rd, partAt(2 * kPart, kPart)));
         EXPECT_FALSE(readPart(rd, partAt(3 * kPart, kPart)));
         EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));  // the retry round
       },
       {{0, 1}, {kPart, 3}, {2 * kPart, 1}, {3 * kPart, 1}},
       false},
      {"parts read out of order on one thread",
       false,
       int64_t{1} << 30,
       [](BytesSource&, ReadDigests& rd) {
         for (int64_t k : {0, 2, 1, 3}) EXPECT_FALSE(readPart(rd, partAt(k * kPart, kPart)));
       },
       {{0, 1}, {kPart, 1}, {2 * kPart, 1}, {3 * kPart, 1}},
       false},
      {"a bound of one part: after the failure the last part cannot be kept",
       false,
       kPart,
       [](BytesSource& s, ReadDigests& rd) {
         s.Fail(kPart, 2);
         for (int64_t k = 0; k < 4; ++k) (void)readPart(rd, partAt(k * kPart, kPart));
         EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));  // the retry round
       },
       {{0, 1}, {kPart, 3}, {2 * kPart, 1}, {3 * kPart, 2}},
       true},
      {"a stream not in memory is digested as it is read, its MD5 afterwards",
       true,
       int64_t{1} << 30,
       [](BytesSource&, ReadDigests& rd) {
         for (int64_t k = 0; k < 4; ++k) EXPECT_FALSE(readPart(rd, partAt(k * kPart, kPart)));
       },
       {{0, 2}, {kPart, 2}, {2 * kPart, 2}, {3 * kPart, 2}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesSource src(content);
    src.streamed_ = c.streamed;
    ReadDigests::Options o;
    o.holdBound = c.holdBound;
    ReadDigests rd(src, size, true, 1, o);
    c.reads(src, rd);
    expectDigestsOf(rd, content);
    EXPECT_EQ(rd.ReadAgain(), c.readAgain);
    for (const auto& [start, n] : c.want) EXPECT_EQ(src.Reads(start), n) << start;
  }
  // Without the MD5 nothing is read again, whatever the order.
  BytesSource src(content);
  ReadDigests rd(src, size, false, 1);
  for (int64_t k : {3, 1, 0, 2}) EXPECT_FALSE(readPart(rd, partAt(k * kPart, kPart)));
  ReadDigests::Finished f = rd.Finish();
  ASSERT_FALSE(f.Err) << f.Err.Text();
  EXPECT_EQ(f.Digests.CRC64, util::Crc64Checksum(content));
  EXPECT_TRUE(f.Digests.MD5.empty());
  for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(src.Reads(k * kPart), 1);
}

// Finish's re-read runs with the part concurrency: while the first range's second read is held,
// the next two ranges are read again; their bytes wait for it and the MD5 stays in offset order.
TEST(ReadDigests, TheReadAgainRunsWithThePartConcurrency) {
  const std::string content = Pattern(6 * kPart - 5, 8);
  const auto size = static_cast<int64_t>(content.size());
  BytesSource src(content);
  src.streamed_ = true;
  ReadDigests::Options o;
  o.concurrency = 3;
  ReadDigests rd(src, size, true, 1, o);
  const std::vector<PartInfo> parts = partsOf(size);
  for (const PartInfo& p : parts) EXPECT_FALSE(readPart(rd, p));
  bool together = false;
  src.Before(0, [&] { together = src.WaitForReads(kPart, 2) && src.WaitForReads(2 * kPart, 2); });
  expectDigestsOf(rd, content);
  EXPECT_TRUE(together);
  EXPECT_TRUE(rd.ReadAgain());
  for (const PartInfo& p : parts) EXPECT_EQ(src.Reads(p.RangeStart), 2);
}

// A retried range whose bytes differ from its first read: the read is refused, the attempt's
// digests are refused, and so is an MD5 re-read that finds other bytes.
TEST(ReadDigests, ARangeReadAgainWithOtherBytesIsRefused) {
  const std::string before = Pattern(2 * kPart, 5), after = Pattern(2 * kPart, 6);
  {
    BytesSource src(before);
    ReadDigests rd(src, 2 * kPart, false, 1);
    EXPECT_FALSE(readPart(rd, partAt(0, kPart)));
    EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));
    src.Replace(after);
    Error again = readPart(rd, partAt(kPart, kPart));
    ASSERT_TRUE(again);
    EXPECT_NE(again.Text().find("the source's bytes are not one version: bytes 1000-1999 read "
                                "again with crc64 "),
              std::string::npos)
        << again.Text();
    EXPECT_EQ(rd.Inconsistency().Text(), again.Text());
    // A read failure of a part (the source changed), not a digest that differs.
    ReadDigests::Finished f = rd.Finish();
    EXPECT_EQ(f.Code, DEST_UPLOAD_PART_ERROR);
    EXPECT_EQ(f.Err.Text(), again.Text());
    EXPECT_TRUE(sourceChangedOf(again));
    // The same bytes again are no conflict.
    BytesSource same(before);
    ReadDigests ok(same, 2 * kPart, false, 1);
    EXPECT_FALSE(readPart(ok, partAt(0, kPart)));
    EXPECT_FALSE(readPart(ok, partAt(0, kPart)));
    EXPECT_FALSE(ok.Inconsistency());
  }
  for (bool changed : {true, false}) {
    // Streams not in memory are read again for the MD5, after the object changed or with a read
    // that fails every try: a read failure of a part either way (28), not a digest that differs.
    BytesSource src(before);
    src.streamed_ = true;
    ReadDigests rd(src, 2 * kPart, true, 1);
    EXPECT_FALSE(readPart(rd, partAt(0, kPart)));
    EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));
    if (changed) {
      src.Replace(after);
    } else {
      src.Fail(0, 100);
    }
    ReadDigests::Finished f = rd.Finish();
    EXPECT_EQ(f.Code, DEST_UPLOAD_PART_ERROR) << f.Err.Text();
    EXPECT_EQ(static_cast<bool>(sourceChangedOf(f.Err)), changed) << f.Err.Text();
    EXPECT_NE(f.Err.Text().find(changed ? "read again for their md5 with crc64"
                                        : "could not be read again"),
              std::string::npos)
        << f.Err.Text();
  }
  {
    // Reads that leave a hole cannot give the object's CRC-64.
    BytesSource src(before);
    ReadDigests rd(src, 2 * kPart, false, 1);
    EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));
    ReadDigests::Finished f = rd.Finish();
    EXPECT_EQ(f.Code, codeCRC64Mismatch);
    EXPECT_EQ(f.Err.Text(),
              "the reads do not make up the object: bytes 1000-1999 read, byte 0 next");
  }
}

TEST(ReadDigests, AnEmptyObjectHasTheDigestsOfNothing) {
  for (bool read : {true, false}) {  // a whole-object read of 0 bytes, or none at all
    BytesSource src("");
    ReadDigests rd(src, 0, true, 1);
    if (read) {
      EXPECT_FALSE(readPart(rd, PartInfo{false, 0, 0, 0}));
    }
    ReadDigests::Finished f = rd.Finish();
    ASSERT_FALSE(f.Err) << f.Err.Text();
    EXPECT_EQ(f.Digests.CRC64, 0u);
    EXPECT_EQ(f.Digests.MD5, "1B2M2Y8AsgTpgAmY7PhCfg==");
  }
}

TEST(ReadDigests, WhatTheSourceDeclaredIsHeldAgainstTheBytesRead) {
  const std::string content = "0123456789";
  const ReadDigests::Sums sums{util::Crc64Checksum(content), md5Of(content)};
  const std::string crc = std::to_string(sums.CRC64);
  const std::string hex = "781e5e245d69b566979b86e28d23f2c7";
  struct Case {
    const char* name;
    std::string crc64, listCrc64, md5, listMd5;
    bool md5Computed;
    WorkerErrorCodeType code;
    std::string text;
    bool declaresMD5 = false;  // DeclaresWholeMD5
    int32_t src = 8;           // RUK
  } cases[] = {
      {"nothing declared", "", "", "", "", true, RUK_OK, ""},
      {"all declared and right", crc, crc, "\"" + hex + "\"", hex, true, RUK_OK, "", true},
      {"a declared crc64 that differs", "42", "", "", "", false, codeCRC64Mismatch,
       "validate crc64-ecma failed, source declared crc64: 42, crc64 of the bytes read: " + crc},
      {"a list's crc64 that differs", crc, "42", "", "", false, codeCRC64Mismatch,
       "validate crc64-ecma failed, source declared crc64: 42, crc64 of the bytes read: " + crc},
      {"a declared md5 that differs", "", "", "kAFQmDzST7DWlj99KOF/cg==", "", true, codeMD5Mismatch,
       "validate md5 failed, source declared md5: kAFQmDzST7DWlj99KOF/cg==, md5 of the bytes "
       "read: " +
           sums.MD5,
       true},
      {"an md5 not computed is not compared", "", "", "kAFQmDzST7DWlj99KOF/cg==", "", false, RUK_OK,
       "", true},
      {"a multipart ETag declares no md5", "", "", "\"" + hex + "-3\"", "abc-2", true, RUK_OK, ""},
      // Kept in the record, never held against the bytes: KODO's md5 comes from a one-byte range
      // read, VORDA's may be a digest of its parts' digests (also in a list line).
      {"KODO's md5 is not the object's", "", "", "kAFQmDzST7DWlj99KOF/cg==", "", true, RUK_OK, "",
       false, 4},
      {"KODO's list md5 is", "", "", "", "kAFQmDzST7DWlj99KOF/cg==", true, codeMD5Mismatch,
       "validate md5 failed, source declared md5: kAFQmDzST7DWlj99KOF/cg==, md5 of the bytes "
       "read: " +
           sums.MD5,
       true, 4},
      {"VORDA's md5s are not the object's", "", "",
       "kAFQmDzST7DWlj99KOF/cg==", "kAFQmDzST7DWlj99KOF/cg==", true, RUK_OK, "", false, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TaskInfo t;
    t.ObjectCRC64 = c.crc64;
    t.ListObjectCRC64 = c.listCrc64;
    t.ObjectMD5 = c.md5;
    t.ListObjectMD5 = c.listMd5;
    t.SrcType = c.src;
    EXPECT_EQ(DeclaresWholeMD5(t), c.declaresMD5);
    ReadDigests::Sums s = sums;
    if (!c.md5Computed) s.MD5.clear();
    DeclaredCheck d = checkDeclaredDigests(t, s);
    EXPECT_EQ(d.Code, c.code);
    EXPECT_EQ(d.Err ? d.Err.Text() : "", c.text);
  }
}

// The bytes are digested once: a range in memory is handed on with the CRC-64 the read digests
// took of it, for the destination's check of what it sends; a stream not in memory, whose bytes
// pass later, carries none.
TEST(ReadDigests, ARangeInMemoryIsHandedOnWithItsCrc64) {
  const std::string content = Pattern(2 * kPart, 9);
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    BytesSource src(content);
    src.streamed_ = streamed;
    ReadDigests rd(src, static_cast<int64_t>(content.size()), false, 1);
    for (int64_t start : {int64_t{0}, kPart}) {
      auto [body, err] = rd.getBodyStream(partAt(start, kPart));
      ASSERT_FALSE(err) << err.Text();
      if (streamed) {
        EXPECT_FALSE(body.CRC64);
      } else {
        ASSERT_TRUE(body.CRC64);
        EXPECT_EQ(*body.CRC64, util::Crc64Checksum(std::string_view(content).substr(
                                   static_cast<size_t>(start), static_cast<size_t>(kPart))));
      }
      (void)io::ReadAll(*body.Reader);
      (void)body.Reader->Close();
    }
    ReadDigests::Finished f = rd.Finish();
    ASSERT_FALSE(f.Err) << f.Err.Text();
    EXPECT_EQ(f.Digests.CRC64, util::Crc64Checksum(content));
  }
}

}  // namespace
}  // namespace tarnwell::mig_worker
