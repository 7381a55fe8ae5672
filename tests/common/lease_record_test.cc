#include "common/lease_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace tarnwell::common {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kStart = int64_t{1700000000} * 1000;  // Unix ms

class LeaseRecordTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / LeaseRecord::kFileName; }
  LeaseRecord record(seconds span = seconds(100)) {
    return LeaseRecord(path(), span, &clock_, &boot_);
  }
  int64_t bootMs() const { return boot_.NowMs(); }
  std::string v2(int64_t untilFromNowMs, int64_t span, bool quiet = false) const {
    return LeaseRecord::Format(boot_.Id(), bootMs() + untilFromNowMs, span, quiet);
  }

  support::TempDir dir_;
  FakeClock clock_{system_clock::time_point(milliseconds(kStart))};
  // The boot clock runs with the fake clock's steady time, as CLOCK_BOOTTIME does with the
  // machine's: a step of the wall clock leaves it.
  SteadyBootClock boot_{clock_, "0d5c6a10-3c1e-4bd6-9f1c-6f2b8b0a7e11"};
};

// What a restarted agent makes of what it finds, read with a span of 100 s.
TEST_F(LeaseRecordTest, ReadsWhatAnEarlierProcessLeft) {
  const std::string good = v2(40000, 100);
  std::string badSum = good;
  badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
  std::string flipped = good;
  flipped[good.find("until=") + 6] ^= 1;  // a digit, under a stale checksum
  const std::string otherBoot =
      LeaseRecord::Format("7e0b2c5e-0000-4000-8000-000000000000", bootMs() + 40000, 60, false);
  struct Case {
    const char* name;
    bool present;
    std::string text;
    int64_t waitMs;
    bool warn;
    const char* says;
  } cases[] = {
      {"missing", false, "", 0, false, "no lease record"},
      {"ahead", true, good, 40000, false, "may hold a lease until"},
      {"past", true, v2(-1, 100), 0, false, "none to wait for"},
      {"now", true, v2(0, 100), 0, false, "none to wait for"},
      // No lease was open when it was written: nothing to wait for, whatever else it says.
      {"quiet", true, v2(90000, 100, true), 0, false, "no worker of another process held"},
      // The step ahead is never waited for: no lease outlasts the writer's end by its span.
      {"beyond its span by the step", true, v2(105000, 100), 100000, false,
       "may hold a lease until"},
      // The earlier process kept longer leases than this one does: its span holds, at Warn.
      {"a longer span", true, v2(300000, 400), 300000, true, "longer than this process's own"},
      // Further ahead than that process could lease: not believed; its span bounds it.
      {"far ahead", true, v2(86400000, 100), 100000, true, "not believed"},
      {"far ahead, span 0", true, v2(86400000, 0), 0, true, "not believed"},
      // Another boot: its boot clock says nothing here, and workers elsewhere may still run.
      {"another boot", true, otherBoot, 60000, false, "written in another boot"},
      {"another boot, quiet", true,
       LeaseRecord::Format("7e0b2c5e-0000-4000-8000-000000000000", 5, 60, true), 0, false,
       "none to wait for"},
      // The wall-clock format of earlier versions, read as they wrote it.
      {"old format ahead", true, LeaseRecord::FormatV1(kStart + 40000, 100), 40000, false,
       "a record of an earlier version"},
      {"old format past", true, LeaseRecord::FormatV1(kStart - 1, 100), 0, false,
       "none to wait for"},
      {"old format far ahead", true, LeaseRecord::FormatV1(kStart + 86400000, 100), 100000, true,
       "the wall clock was set back"},
      // No agent.conf gives such a span: this process's span, at Warn.
      {"span beyond any setting", true, v2(1000, LeaseRecord::kMaxSpanSeconds + 1), 100000, true,
       "out of range"},
      {"empty", true, "", 100000, true, "is not valid (no line end)"},
      {"garbage", true, "hello\n", 100000, true, "is not valid (no checksum)"},
      {"no line end", true, good.substr(0, good.size() - 1), 100000, true, "no line end"},
      {"bad checksum", true, badSum, 100000, true, "checksum mismatch"},
      {"flipped digit", true, flipped, 100000, true, "checksum mismatch"},
      {"too long", true, std::string(300, 'x') + "\n", 100000, true, "too long"},
      {"negative", true, LeaseRecord::FormatV1(-5, 100), 100000, true, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path().c_str());
    if (c.present) {
      ASSERT_TRUE(support::WriteFile(path(), c.text));
    }
    LeaseRecord::Earlier e = record().ReadEarlier();
    EXPECT_EQ(e.wait, milliseconds(c.waitMs));
    EXPECT_EQ(e.warn, c.warn);
    EXPECT_NE(e.line.find(c.says), std::string::npos) << e.line;
  }
}

// Leases granted and renewed one after the other write the record once a step, each time a step
// ahead of what they need; a process that reads it after a crash waits exactly until the last
// lease may end (within the step), and a later one nothing.
TEST_F(LeaseRecordTest, IsWrittenAheadInStepsAndCoversEveryLease) {
  LeaseRecord r = record(seconds(100));
  ASSERT_EQ(r.Step(), seconds(10));
  int64_t lastLease = 0;
  for (int i = 0; i < 600; ++i) {  // a lease or renewal every 100 ms for a minute
    ASSERT_FALSE(r.Cover());
    lastLease = bootMs();
    clock_.Advance(milliseconds(100));
    // Every lease granted so far is covered by what is on disk.
    LeaseRecord::Earlier e = record().ReadEarlier();
    ASSERT_GE(bootMs() + e.wait.count(), lastLease + 100000) << i;
  }
  EXPECT_EQ(r.Writes(), 6u);  // 60 s of leases, a write per 10 s step
  LeaseRecord::Earlier e = record().ReadEarlier();
  EXPECT_LE(bootMs() + e.wait.count(), lastLease + 100000 + 10000);
  EXPECT_FALSE(e.warn);

  clock_.Advance(seconds(111));
  e = record().ReadEarlier();
  EXPECT_EQ(e.wait, milliseconds(0)) << e.line;
}

// The wall clock stepped either way between the crash and the restart moves nothing; a reboot
// in between makes the whole span the wait.
TEST_F(LeaseRecordTest, TheWaitIsOnTheBootClock) {
  ASSERT_FALSE(record(seconds(100)).Cover());
  clock_.Advance(seconds(30));
  for (int64_t step : {int64_t{0}, int64_t{3600}, int64_t{-7200}, int64_t{86400 * 365}}) {
    SCOPED_TRACE(step);
    clock_.StepWall(seconds(step));
    LeaseRecord::Earlier e = record().ReadEarlier();
    EXPECT_EQ(e.wait, milliseconds(80000)) << e.line;  // 100 s + the 10 s step, 30 s later
    EXPECT_FALSE(e.warn);
  }
  boot_.SetId("11111111-2222-4333-8444-555555555555");
  LeaseRecord::Earlier e = record().ReadEarlier();
  EXPECT_EQ(e.wait, seconds(100)) << e.line;
  boot_.SetId("");  // no boot id to be had: not the same boot
  EXPECT_EQ(record().ReadEarlier().wait, seconds(100));
}

// The task service's calls cover their leases from many threads at once while time moves: each
// returns only once the record on disk covers it.
TEST_F(LeaseRecordTest, CoversFromManyThreadsAtOnce) {
  LeaseRecord r = record(seconds(20));
  std::atomic<bool> done{false};
  std::atomic<int64_t> latest{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        const int64_t at = bootMs();
        ASSERT_FALSE(r.Cover());
        int64_t seen = latest.load();
        while (at > seen && !latest.compare_exchange_weak(seen, at)) {
        }
      }
    });
  }
  std::thread ticker([&] {
    // 10 s of leases: a write per 2 s step.
    for (int k = 0; k < 200 && !done.load(); ++k) {
      clock_.Advance(milliseconds(50));
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  ticker.join();
  LeaseRecord::Earlier e = record(seconds(20)).ReadEarlier();
  EXPECT_GE(bootMs() + e.wait.count(), std::min(latest.load() + 20000, bootMs() + 20000));
  EXPECT_GE(r.Writes(), 1u);
}

TEST_F(LeaseRecordTest, StepsAreBetweenASecondAndHalfAMinute) {
  EXPECT_EQ(record(seconds(3)).Step(), seconds(1));
  EXPECT_EQ(record(seconds(700)).Step(), seconds(30));
  EXPECT_EQ(record(seconds(0)).Step(), seconds(1));
}

TEST_F(LeaseRecordTest, ARecordThatCannotBeWrittenFailsTheCover) {
  LeaseRecord r(dir_ / "gone/" + LeaseRecord::kFileName, seconds(100), &clock_, &boot_);
  Error err = r.Cover();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("gone"), std::string::npos) << err.Text();
  EXPECT_EQ(r.Writes(), 0u);
  // Nothing was taken for covered: the next lease tries again.
  ASSERT_TRUE(support::MakeDirs(dir_ / "gone"));
  EXPECT_FALSE(r.Cover());
  EXPECT_EQ(r.Writes(), 1u);
}

// Whatever is planted at the record's name (or at the fixed temporary name of earlier versions)
// is not believed, blocks neither the read nor the write, and is replaced without being opened:
// nothing outside DataPath is written. Only a directory with something in it stays, and every
// cover then fails at once.
TEST_F(LeaseRecordTest, NothingPlantedTurnsTheRecordAgainstTheAgent) {
  support::TempDir outside;
  const std::string victim = outside / "victim", missing = outside / "missing";
  ASSERT_TRUE(support::WriteFile(victim, "keep me\n"));
  const std::string data = dir_ / "data", at = data + "/" + LeaseRecord::kFileName;
  struct Case {
    const char* name;
    std::function<int()> plant;  // 0, or the errno that skips the row
    bool replaced;
  } cases[] = {
      {"link to a file outside", [&] { return ::symlink(victim.c_str(), at.c_str()); }, true},
      {"link to a missing name", [&] { return ::symlink(missing.c_str(), at.c_str()); }, true},
      {"FIFO", [&] { return ::mkfifo(at.c_str(), 0644); }, true},
      {"empty directory", [&] { return ::mkdir(at.c_str(), 0755); }, true},
      {"directory with a file", [&] { return support::WriteFile(at + "/x", "x") ? 0 : -1; }, false},
      {"device", [&] { return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)); }, true},
      {"link at the old temporary name",
       [&] {
         return ::symlink(victim.c_str(), (at + ".tmp").c_str()) ||
                ::symlink(missing.c_str(), at.c_str());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    ASSERT_TRUE(support::MakeDirs(data));
    if (c.plant() != 0) {
      ASSERT_STREQ(c.name, "device") << "cannot plant: " << std::strerror(errno);
      continue;  // mknod needs privileges this run lacks
    }
    LeaseRecord r(at, seconds(100), &clock_, &boot_);
    LeaseRecord::Earlier e = r.ReadEarlier();
    EXPECT_EQ(e.wait, seconds(100)) << e.line;
    EXPECT_TRUE(e.warn);
    EXPECT_NE(e.line.find("not trusted"), std::string::npos) << e.line;
    Error err = r.Cover();
    EXPECT_EQ(!err, c.replaced) << err.Text();
    if (c.replaced) {
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      LeaseRecord::Earlier again = r.ReadEarlier();
      EXPECT_FALSE(again.warn) << again.line;
    }
    EXPECT_EQ(support::ReadFile(victim), "keep me\n");
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
    // Nothing else is left under DataPath by the write, tried or done.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {LeaseRecord::kFileName};
    if (std::string(c.name) == "link at the old temporary name")
      want.push_back(".lease-record.tmp");
    EXPECT_EQ(names, want);
  }
}

// DataPath as agent.conf names it may be a link (to another disk): the record lives where it
// points, and is read from there by the next process.
TEST_F(LeaseRecordTest, ADataPathThatIsALinkIsTheDirectoryItNames) {
  support::TempDir target;
  const std::string link = dir_ / "data";
  ASSERT_EQ(::symlink(target.path().c_str(), link.c_str()), 0);
  LeaseRecord r(link + "/" + LeaseRecord::kFileName, seconds(100), &clock_, &boot_);
  ASSERT_FALSE(r.Cover());
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(target / LeaseRecord::kFileName)));
  LeaseRecord next(link + "/" + LeaseRecord::kFileName, seconds(100), &clock_, &boot_);
  LeaseRecord::Earlier e = next.ReadEarlier();
  EXPECT_FALSE(e.warn) << e.line;
  EXPECT_GT(e.wait, seconds(0));
}

// The record says quiet once the last lease of a worker of another process has ended and
// settled, at most once a step; the next lease after it is written again before it goes out.
TEST_F(LeaseRecordTest, SaysQuietWhenNoLeaseIsOpen) {
  LeaseRecord r = record(seconds(100));
  auto waitAfterCrash = [&] { return record().ReadEarlier().wait; };
  r.Opened("a");
  r.Opened("b");
  ASSERT_FALSE(r.Cover());
  r.Ended("a", clock_.Steady());
  r.Ended("someone else's", clock_.Steady());  // an in-process worker's lease: never opened here
  ASSERT_FALSE(r.Settle());
  EXPECT_EQ(waitAfterCrash(), seconds(100));  // b is open
  // b's requests may still land for 5 s.
  r.Ended("b", clock_.Steady() + seconds(5));
  ASSERT_FALSE(r.Settle());
  EXPECT_EQ(r.Writes(), 1u);
  clock_.Advance(seconds(5));
  {
    LeaseRecord::Handing handing(&r);  // a lease being handed out holds it back
    ASSERT_FALSE(r.Settle());
    EXPECT_EQ(r.Writes(), 1u);
  }
  ASSERT_FALSE(r.Settle());
  EXPECT_EQ(r.Writes(), 2u);
  EXPECT_EQ(waitAfterCrash(), seconds(0));
  ASSERT_FALSE(r.Settle());  // already quiet
  EXPECT_EQ(r.Writes(), 2u);

  // The first lease after the quiet moment is covered though the record was ahead before.
  r.Opened("c");
  ASSERT_FALSE(r.Cover());
  EXPECT_EQ(r.Writes(), 3u);
  EXPECT_EQ(waitAfterCrash(), seconds(100));
  // Quiet again within the step: written at the first settle after it.
  r.Ended("c", clock_.Steady());
  ASSERT_FALSE(r.Settle());
  EXPECT_EQ(r.Writes(), 3u);
  clock_.Advance(seconds(10));
  ASSERT_FALSE(r.Settle());
  EXPECT_EQ(r.Writes(), 4u);
  EXPECT_EQ(waitAfterCrash(), seconds(0));
}

// A lease handed out while another thread writes the quiet record is never left under it.
TEST_F(LeaseRecordTest, ALeaseHandedOutDuringTheQuietWriteIsCovered) {
  LeaseRecord r = record(seconds(20));
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::string token = "t" + std::to_string(round);
    r.Opened(token);
    ASSERT_FALSE(r.Cover());
    r.Ended(token, clock_.Steady());
    clock_.Advance(seconds(2));  // a step: the quiet write is due
    const std::string next = token + "'";
    std::thread quiet([&] { ASSERT_FALSE(r.Settle()); });
    {
      LeaseRecord::Handing handing(&r);
      r.Opened(next);
      ASSERT_FALSE(r.Cover());
    }
    quiet.join();
    // The lease is out: a restart now must wait for it.
    EXPECT_GE(record(seconds(20)).ReadEarlier().wait, seconds(20));
    r.Ended(next, clock_.Steady());
  }
}

}  // namespace
}  // namespace tarnwell::common
