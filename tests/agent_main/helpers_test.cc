/*
 * Checks the agent program's helpers by calling them inside the test process: flags and paths, the
 * two waiting loops, the system queries, the stop signals and the key file's checks. Where a loop
 * has to pause, it runs on a second thread against a recording clock. The test waits until the
 * loop's next pause is recorded, and only then moves the time on or cancels, so the results don't
 * depend on real time. FakeLog collects the loops' lines, and their text and order are part of
 * what is checked.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "agent_main/entry.h"
#include "agent_main/flags.h"
#include "agent_main/stop_signals.h"
#include "agent_main/system.h"
#include "agent_main/waits.h"
#include "base/errors.h"
#include "support/files.h"
#include "support/recording_clock.h"

namespace tarnwell::agent_main {
namespace {

using std::chrono::seconds;

TEST(AgentMainFlags, Table) {
  // One command line without the program name. When error is set, the loop compares only the
  // message, so the other fields of such a row have no effect.
  struct Case {
    std::vector<const char*> args;
    bool help, version;
    std::string dir;
    const char* error;  // part of the error, or null
  };
  const Case cases[] = {
      {{}, false, false, "../conf", nullptr},
      {{"-h"}, true, false, "../conf", nullptr},
      {{"-h", "-v"}, true, true, "../conf", nullptr},
      {{"--v"}, false, true, "../conf", nullptr},
      {{"-c", "/etc/x"}, false, false, "/etc/x", nullptr},
      {{"-c=/etc/y", "-v=false"}, false, false, "/etc/y", nullptr},
      {{"-c"}, false, false, "", "flag needs an argument: -c"},
      {{"-x"}, false, false, "", "flag provided but not defined: -x"},
      {{"-v=maybe"}, false, false, "", "invalid boolean value \"maybe\" for -v"},
      {{"conf"}, false, false, "", "unexpected argument \"conf\""},
      {{"--", "more"}, false, false, "", "unexpected argument \"more\""},
  };
  for (const Case& c : cases) {
    // The array has no null after its last entry, so the parser has to stop by the count it is
    // given.
    std::vector<const char*> argv = {"agent_main"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto [f, err] = ParseFlags(static_cast<int>(argv.size()), argv.data());
    // Only the first argument names the row in a failure, so rows that begin alike, such as the
    // three with "-c" first, need the values in the message to tell them apart.
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
    if (c.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(f.help, c.help);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.conf_dir, c.dir);
  }
  // The separator is added only where it is missing: "../conf" gains a slash, "/etc/" does not get
  // a second one.
  EXPECT_EQ(ConfPath("../conf"), "../conf/agent.conf");
  EXPECT_EQ(ConfPath("/etc/"), "/etc/agent.conf");
  // rfind with position 0 can match only at the start, so this is a prefix check; what follows
  // "from " is left open.
  EXPECT_EQ(VersionLine().rfind("tarnwell agent v1.3.3 from ", 0), 0u);
}

// Keeps the lines a waiting loop writes.
struct FakeLog {
  // Info and Trace go into one list, so a test sees the order of the lines but not their level.
  template <class... A>
  void Info(std::string_view f, const A&... a) const {
    add(strfmt::Sprintf(f, a...));
  }
  template <class... A>
  void Trace(std::string_view f, const A&... a) const {
    add(strfmt::Sprintf(f, a...));
  }
  void add(std::string line) const {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
  }
  // Returns a copy made under the lock, because the loop's thread may still be adding lines.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu);
    return lines;
  }
  // Mutable, since the logging methods are const and still have to lock and append.
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
};

using support::FakeRecordingClock;

TEST(AgentMainWaitRunningTasks, EndsWhenIdleOrTimedOut) {
  FakeLog log;
  FakeRecordingClock clock;
  // An idle worker stops at once, without a pause.
  WaitRunningTasks(
      seconds(10), [] { return int64_t{0}; }, log, &clock);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"now mig_worker concurrency chan len is: 0, waiting..."});
  EXPECT_TRUE(clock.Sleeps().empty());

  // No worker and no time-out (the agent-only role): nothing to wait for.
  FakeLog none;
  WaitRunningTasks(seconds(0), {}, none, &clock);
  EXPECT_EQ(none.Lines(), std::vector<std::string>{"context time out done"});

  // Three running tasks that do not end: one line a second until the time-out.
  FakeLog busy;
  // With a 3 second limit the count is logged at 0, 1 and 2 seconds, each time followed by a one
  // second pause; the third pause uses up the limit and the time-out line ends the wait.
  std::thread t([&] {
    WaitRunningTasks(
        seconds(3), [] { return int64_t{3}; }, busy, &clock);
  });
  for (size_t i = 1; i <= 3; ++i) {
    // The i-th pause must have begun before the clock moves. An earlier Advance would be spent
    // before the loop sleeps, and the loop would then wait for time that nobody adds.
    ASSERT_GE(clock.WaitForSleeps(i).size(), i);
    clock.Advance(seconds(1));
  }
  t.join();
  std::vector<std::string> want(3, "now mig_worker concurrency chan len is: 3, waiting...");
  want.push_back("context time out done");
  EXPECT_EQ(busy.Lines(), want);
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(3, seconds(1)));
}

TEST(AgentMainAutoGcWhenMemFull, PausesAndReclaimsByAvailableMemory) {
  FakeLog log;
  FakeRecordingClock clock;
  auto [ctx, cancel] = WithCancel(Context());
  // Atomic because the watchdog's thread writes these while the test reads them.
  std::atomic<int64_t> total{0};
  std::atomic<int> reclaims{0};
  std::atomic<int> reads{0};
  // Readings: a failure, 32 GiB, then 8 GiB, against a 15 GiB threshold.
  MemWatchdog w;
  w.available = [&]() -> Result<int64_t> {
    int n = ++reads;
    if (n == 1) return {0, errors::New("no meminfo")};
    // The type is given before the shift because 32 << 30 does not fit in an int.
    return {n == 2 ? int64_t{32} << 30 : int64_t{8} << 30, {}};
  };
  w.reclaim = [&] { ++reclaims; };
  w.total_available = &total;
  w.threshold = int64_t{15} << 30;
  w.clock = &clock;
  w.ctx = ctx;
  std::thread t([&] { AutoGcWhenMemFull(w, log); });
  ASSERT_GE(clock.WaitForSleeps(1).size(), 1);
  // The failed reading leaves the shared total as it was and is followed by the ordinary 5 second
  // pause.
  EXPECT_EQ(total.load(), 0);
  clock.Advance(seconds(5));
  ASSERT_GE(clock.WaitForSleeps(2).size(), 2);
  EXPECT_EQ(total.load(), int64_t{32} << 30);
  EXPECT_EQ(reclaims.load(), 0);
  clock.Advance(seconds(5));
  ASSERT_GE(clock.WaitForSleeps(3).size(), 3);
  // 8 GiB is below the 15 GiB threshold, so the third reading reclaims once. The loop now rests in
  // its third pause, so no further reading can change the count before this check.
  EXPECT_EQ(reclaims.load(), 1);
  EXPECT_EQ(total.load(), int64_t{8} << 30);
  clock.Advance(seconds(1));
  ASSERT_GE(clock.WaitForSleeps(4).size(), 4);
  // The clock is not advanced again, so the join returns only if the cancel itself ends the fourth
  // pause.
  cancel();
  t.join();
  // Pauses are 5 seconds after a failure or a reading above the threshold, and 1 second after a
  // reading below it.
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(5), seconds(5),
                                                                   seconds(1), seconds(1)}));
  std::vector<std::string> lines = log.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "gain mem usage fail");
  EXPECT_EQ(lines[1], "obtain ststem mem info, current free mem: 34359738368");
  EXPECT_EQ(lines[2], "obtain ststem mem info, current free mem: 8589934592");
  EXPECT_EQ(lines[3], "start gc when mem full");
}

TEST(AgentMainSystem, AvailableMemoryFromMeminfo) {
  support::TempDir dir("agent_main_meminfo");
  const std::string path = dir / "meminfo";
  support::WriteFile(path,
                     "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\n");
  auto [v, err] = AvailableMemory(path);
  ASSERT_FALSE(err) << err.Text();
  // The file counts in kB and the result is in bytes: 2048 * 1024 = 2097152.
  EXPECT_EQ(v, 2048 * 1024);
  // Without a MemAvailable line the result is an error; MemTotal does not stand in for it.
  support::WriteFile(path, "MemTotal: 1 kB\n");
  EXPECT_TRUE(AvailableMemory(path).err);
  auto [real, rerr] = AvailableMemory();
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_GT(real, 0);
}

TEST(AgentMainSystem, FirstIPv4SkipsLoopbackDownAndOtherFamilies) {
  // Allocated as sockaddr_in and handed out as sockaddr, so it has to be cast back before the
  // delete at the end of the test.
  auto v4 = [](const char* ip) {
    auto* sa = new sockaddr_in{};
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa->sin_addr);
    return reinterpret_cast<sockaddr*>(sa);
  };
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  // The list is built from its tail, as each entry points to the next. Walked from lo the order is
  // lo, noaddr, v6, down, up, so all the entries to be skipped come before the one that counts.
  ifaddrs up{nullptr, const_cast<char*>("eth1"), IFF_UP, v4("192.0.2.7"), nullptr, {}, nullptr};
  ifaddrs down{&up, const_cast<char*>("eth0"), 0, v4("198.51.100.1"), nullptr, {}, nullptr};
  ifaddrs v6{
      &down,  const_cast<char*>("eth0"), IFF_UP, reinterpret_cast<sockaddr*>(&six), nullptr, {},
      nullptr};
  ifaddrs noaddr{&v6, const_cast<char*>("tun0"), IFF_UP, nullptr, nullptr, {}, nullptr};
  ifaddrs lo{&noaddr, const_cast<char*>("lo"), IFF_UP | IFF_LOOPBACK, v4("127.0.0.1"), nullptr, {},
             nullptr};
  EXPECT_EQ(FirstIPv4(&lo), "192.0.2.7");
  EXPECT_EQ(FirstIPv4(&down), "192.0.2.7");
  up.ifa_flags = 0;
  EXPECT_EQ(FirstIPv4(&lo), "0.0.0.0");
  EXPECT_EQ(FirstIPv4(nullptr), "0.0.0.0");
  // Only these three own a heap address; v6 points to a local variable and noaddr has none.
  for (ifaddrs* i : {&up, &down, &lo}) delete reinterpret_cast<sockaddr_in*>(i->ifa_addr);
}

TEST(AgentMainSystem, SetMaxCpusNarrowsAffinity) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int n = CPU_COUNT(&before);
  ASSERT_FALSE(SetMaxCpus(n + 4));  // more than there are: unchanged
  cpu_set_t same;
  sched_getaffinity(0, sizeof same, &same);
  EXPECT_EQ(CPU_COUNT(&same), n);
  if (n < 2) GTEST_SKIP() << "one processor only";
  // A thread that already runs (as those libraries start before main) is narrowed as well.
  std::promise<void> limited;
  // Linux keeps the affinity per thread, so a running thread has to be narrowed itself.
  // launch::async makes sure that there is such a thread, and the promise holds it back from
  // reading its mask until the limit is set.
  std::future<int> earlier = std::async(std::launch::async, [&] {
    limited.get_future().wait();
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    return CPU_COUNT(&s);
  });
  ASSERT_FALSE(SetMaxCpus(1));
  limited.set_value();
  EXPECT_EQ(earlier.get(), 1);
  cpu_set_t after;
  sched_getaffinity(0, sizeof after, &after);
  EXPECT_EQ(CPU_COUNT(&after), 1);
  // Threads made later inherit the limit.
  int in_thread = 0;
  std::thread([&] {
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    in_thread = CPU_COUNT(&s);
  }).join();
  EXPECT_EQ(in_thread, 1);
}

// The watcher takes its signals on its own thread from the moment it exists: the first ends its
// context and is kept, later ones are taken and dropped. (Signals of its own set are sent to its
// thread alone, so nothing else in this test process sees them.)
TEST(AgentMainStopWatcher, FirstSignalCancelsTheContext) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  StopWatcher& w = *new StopWatcher(set);  // never destroyed, like the program's
  EXPECT_EQ(w.Received(), 0);
  EXPECT_FALSE(w.Ctx().Done());
  // Sent to the watcher's thread directly; SIGUSR2 goes first so that the later SIGUSR1 can be
  // told apart from it.
  ASSERT_EQ(pthread_kill(w.Thread(), SIGUSR2), 0);
  EXPECT_EQ(w.Wait(), SIGUSR2);
  EXPECT_TRUE(w.Ctx().Done());
  EXPECT_TRUE(errors::Is(w.Ctx().Err(), context::Canceled));
  ASSERT_EQ(pthread_kill(w.Thread(), SIGUSR1), 0);
  EXPECT_EQ(w.Wait(), SIGUSR2);
  char name[32] = {};
  // Linux thread names hold at most 15 characters and a null, so a longer kStopWatcherName could
  // not match here.
  ASSERT_EQ(pthread_getname_np(w.Thread(), name, sizeof name), 0);
  EXPECT_STREQ(name, kStopWatcherName);
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  // A signal without a name of its own is given by its number.
  EXPECT_EQ(SignalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

// The key file lies beside agent.conf, as an absolute path whatever the working directory.
TEST(AgentMainFiles, KeyFileBesideConfAndPermissionWarning) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    // Relative directories are joined to the working directory and normalised: from /a/b,
    // "../conf" gives /a/conf/rsa_private_key.pem.
    std::string dir, want;
  } cases[] = {
      {"/etc/tarnwell", "/etc/tarnwell/rsa_private_key.pem"},
      {"/etc/tarnwell/", "/etc/tarnwell/rsa_private_key.pem"},
      {"conf", cwd + "/conf/rsa_private_key.pem"},
      {"../conf", std::filesystem::path(cwd).parent_path().string() + "/conf/rsa_private_key.pem"},
      {"", cwd + "/rsa_private_key.pem"},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyFilePath(c.dir), c.want) << c.dir;

  support::TempDir dir("agent_main_files");
  const std::string path = dir / "key.pem";
  support::WriteFile(path, "k");
  // 0640 adds only the group's read bit and 0604 only that of others, so each is shown to warn by
  // itself.
  struct Mode {
    mode_t mode;
    bool warns;
  } modes[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
  for (const Mode& m : modes) {
    ::chmod(path.c_str(), m.mode);
    std::string w = PermissionWarning(path, "the key");
    EXPECT_EQ(w, m.warns ? "warning: " + path +
                               " is readable by group or others but holds the key; restrict it "
                               "with chmod 600"
                         : "")
        << std::oct << m.mode;
  }
  // A file that does not exist gives no warning.
  EXPECT_EQ(PermissionWarning(dir / "absent", "x"), "");
}

}  // namespace
}  // namespace tarnwell::agent_main
