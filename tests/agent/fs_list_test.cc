// The local directory listing against the control-server and object-store emulators over
// loopback: the walk of a real temporary tree, the slices and their names, the uploads signed with
// the temporary token, the notification, the failure paths (a missing or unreadable tree, a
// refused upload, a writer that fails while the walk waits) and a FILESYSTEM task from listing to
// transfer tasks through the dispatch passes.
#include "agent/fs_list.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/conf/configure.h"
#include "agent/generator.h"
#include "agent/list_lines.h"
#include "agent/object_list.h"
#include "child_process/child_process.h"
#include "emulators/control_emulator.h"
#include "emulators/object_store/object_store_emulator.h"
#include "generator_peer.h"
#include "test_support.h"
#include "utils/crypto_util/rsa.h"
#include "utils/file_helpers.h"

namespace tarnwell::agent {
namespace {

using emulators::ControlCall;
using emulators::ControlEmulator;
using emulators::MigrationTaskScenario;
using emulators::ObjectStoreEmulator;
using emulators::Reply;
using testing::LocalTasks;
using testing::LogCapture;
using testing::TempDir;
using Json = nlohmann::json;

void MakeFile(const std::string& path, const std::string& content, int64_t mtime = 0) {
  testing::WriteFile(path, content);
  if (mtime > 0) support::SetMtime(path, std::chrono::system_clock::from_time_t(mtime));
}

// Runs fn on a thread without the capabilities that let root read any directory, so that a
// directory of mode 0 is unreadable also when the tests run as root. Threads fn starts inherit
// that.
void WithoutDirOverride(const std::function<void()>& fn) {
  std::thread th([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
    fn();
  });
  th.join();
}

TEST(LocalListFilters, ExclusionsAndTimeWindow) {
  EXPECT_EQ(SplitNotInclude(""), std::vector<std::string>{});
  EXPECT_EQ(SplitNotInclude("tmp=:==:=.log"), (std::vector<std::string>{"tmp", "", ".log"}));
  const std::vector<std::string> parts = SplitNotInclude("tmp=:==:=.log");
  EXPECT_TRUE(HitNotInclude(parts, "%2Fdata%2Ftmp%2Fa"));
  EXPECT_TRUE(HitNotInclude(parts, "%2Fdata%2Fa.log"));
  EXPECT_FALSE(HitNotInclude(parts, "%2Fdata%2Fa.txt"));  // the empty element excludes nothing
  EXPECT_FALSE(HitNotInclude({}, "x"));

  struct Case {
    int64_t start, end, mtime;
    bool out;
  };
  const Case cases[] = {
      {100, 200, 100, false}, {100, 200, 150, true}, {100, 200, 200, false},
      {100, 200, 250, false}, {0, 200, 150, false},  {100, 0, 150, false},
  };
  for (const Case& c : cases) {
    MigrationTaskInfo t;
    t.SrcObjectStartTime = c.start;
    t.SrcObjectEndTime = c.end;
    EXPECT_EQ(OutsideTimeFilter(t, c.mtime), c.out) << c.start << "-" << c.end << " " << c.mtime;
  }
}

// The walk: depth first in byte order, links listed and not followed, empty files, odd names.
TEST(LocalListWalk, SortedTreeWithLinks) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/b dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/b dir/deep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/empty dir").c_str(), 0755), 0);
  MakeFile(root + "/a+b.txt", "12345");
  MakeFile(root + "/b dir/deep/z", "");
  MakeFile(root + "/b dir/c", "xy");
  MakeFile(root + "/B", "1");
  ASSERT_EQ(::symlink("b dir", (root + "/link").c_str()), 0);  // to a directory: not followed

  std::vector<std::string> seen;
  std::vector<int64_t> sizes;
  Error err = WalkLocalTree(root + "/", [&](const std::string& p, int64_t, int64_t size) {
    seen.push_back(p);
    sizes.push_back(size);
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{root + "/B", root + "/a+b.txt", root + "/b dir/c",
                                            root + "/b dir/deep/z", root + "/link"}));
  EXPECT_EQ(sizes, (std::vector<int64_t>{1, 5, 2, 0, 5}));  // the link's own size

  // A root that is a file lists that file alone; a missing root is the walk's error.
  seen.clear();
  ASSERT_FALSE(WalkLocalTree(root + "/B", [&](const std::string& p, int64_t, int64_t) {
    seen.push_back(p);
    return Error();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{root + "/B"});
  EXPECT_EQ(
      WalkLocalTree(root + "/none", [](const std::string&, int64_t, int64_t) { return Error(); })
          .Text(),
      "lstat " + root + "/none: No such file or directory");
}

// A tree deeper than the directories a walk holds open lists the same as with room for all, in
// the same order, and never holds more than that many open; a directory above the open ones that
// is swapped for a link while the walk is below it ends the walk, and nothing outside is listed.
TEST(LocalListWalk, DeepTreesWithFewOpenDirectories) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  std::string d = root;
  std::vector<std::string> want;
  for (int level = 0; level < 12; ++level) {
    d += "/d" + std::to_string(level);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    MakeFile(d + "/a", "1");
    MakeFile(d + "/z", "22");
  }
  auto countFds = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  auto list = [&](size_t maxOpen, size_t* mostFds, const std::function<void(const std::string&)>&
                                                       onVisit) {
    std::vector<std::string> seen;
    const size_t base = countFds();
    Error err = WalkLocalTree(
        root,
        [&](const std::string& p, int64_t, int64_t) {
          seen.push_back(p);
          if (mostFds) *mostFds = std::max(*mostFds, countFds() - base);
          if (onVisit) onVisit(p);
          return Error();
        },
        maxOpen);
    return std::pair{seen, err};
  };
  auto [all, err] = list(kWalkMaxOpenDirs, nullptr, nullptr);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(all.size(), 24u);
  EXPECT_EQ(all[0], root + "/d0/a");
  EXPECT_EQ(all[1], root + "/d0/d1/a");
  EXPECT_EQ(all.back(), root + "/d0/z");
  for (size_t maxOpen : {1, 2, 5}) {
    SCOPED_TRACE(maxOpen);
    size_t most = 0;
    auto [few, ferr] = list(maxOpen, &most, nullptr);
    ASSERT_FALSE(ferr) << ferr.Text();
    EXPECT_EQ(few, all);
    // The root, maxOpen directories below it, and the directory iterator counting them.
    EXPECT_LE(most, maxOpen + 2);
  }
  // The walk stands in d0/.../d4 with only d4 open; d1 is swapped for a link to a copy outside,
  // or for that copy itself: going back up, the walk finds d1 is not the directory it entered.
  const std::string outside = dir / "outside";
  std::filesystem::copy(root + "/d0/d1", outside, std::filesystem::copy_options::recursive);
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "directory");
    const std::string deep = root + "/d0/d1/d2/d3/d4/a";
    auto [seen, serr] = list(1, nullptr, [&](const std::string& p) {
      if (p != deep) return;
      std::filesystem::rename(root + "/d0/d1", dir / "moved");
      if (link) {
        std::filesystem::create_symlink(outside, root + "/d0/d1");
      } else {
        std::filesystem::rename(outside, root + "/d0/d1");
      }
    });
    ASSERT_TRUE(serr);
    EXPECT_EQ(serr.Text(), root + "/d0/d1 changed while the walk was below it");
    // Down to the deepest file of what was entered, nothing after it.
    EXPECT_EQ(seen.back(), root + "/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/z");
    EXPECT_EQ(seen.size(), 12u + 1);
    if (link) {
      std::filesystem::remove(root + "/d0/d1");
    } else {
      std::filesystem::rename(root + "/d0/d1", outside);
    }
    std::filesystem::rename(dir / "moved", root + "/d0/d1");
  }
}

// A directory swapped for a link to outside in a loop (bounded) while walks run: no walk lists a
// name from outside; the swapped name is listed as the link or walked as the directory.
TEST(LocalListWalk, ADirectorySwappedForALinkIsNeverFollowed) {
  TempDir dir;
  const std::string root = dir / "root";
  const std::string outside = dir / "outside";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  for (int i = 0; i < 5; ++i) MakeFile(outside + "/secret" + std::to_string(i), "s");
  ASSERT_EQ(::mkdir((root + "/sw").c_str(), 0755), 0);
  for (int i = 0; i < 5; ++i) MakeFile(root + "/sw/in" + std::to_string(i), "i");
  MakeFile(root + "/a", "a");
  MakeFile(root + "/z", "z");
  // The other half of the swap stands beside the root.
  const std::string stash = dir / "stash";
  ASSERT_EQ(::symlink(outside.c_str(), stash.c_str()), 0);
  auto exchange = [&] {
    return ::syscall(SYS_renameat2, AT_FDCWD, (root + "/sw").c_str(), AT_FDCWD, stash.c_str(),
                     RENAME_EXCHANGE);
  };
  if (exchange() != 0) GTEST_SKIP() << "no RENAME_EXCHANGE here: " << std::strerror(errno);
  ASSERT_EQ(exchange(), 0);

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; i < 20000; ++i) {
      if (exchange() != 0) break;
    }
    done = true;
  });
  int walks = 0, asLink = 0, asDir = 0;
  std::vector<std::string> outsiders;
  while (!done.load() || walks == 0) {
    std::vector<std::string> seen;
    Error err = WalkLocalTree(root, [&](const std::string& p, int64_t, int64_t) {
      seen.push_back(p);
      return Error();
    });
    ++walks;
    for (const auto& p : seen) {
      if (p.find("secret") != std::string::npos) outsiders.push_back(p);
    }
    if (err) continue;  // a name that changed under a lookup: the listing tries again later
    if (std::find(seen.begin(), seen.end(), root + "/sw") != seen.end()) ++asLink;
    if (std::find(seen.begin(), seen.end(), root + "/sw/in0") != seen.end()) ++asDir;
  }
  swapper.join();
  EXPECT_TRUE(outsiders.empty()) << outsiders.size() << " of " << walks << " walks, first "
                                 << outsiders.front();
  EXPECT_GT(asLink + asDir, 0);
}

class LocalListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(emulators::MakeRsaKeyPair(&keys_));
    key_dir_ = new TempDir();
    testing::WriteFile(*key_dir_ / "rsa_private_key.pem", keys_.private_pkcs8_pem);
  }
  static void TearDownTestSuite() { delete key_dir_; }

  void SetUp() override {
    utils::crypto_util::SetPrivateKeyPath(*key_dir_ / "rsa_private_key.pem");
    capture_ = LogCapture::Install();
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
    emu_.SetPublicKey(keys_.public_pem);
    testing::UseControlServer(emu_, data_);
    Cfg.Agent.DispatchConcurrency = 1;
    Cfg.Agent.RequestTaskInterval = 0;
    Cfg.Agent.FileSystemMaxCountPerfile = 2;
    store_.Service().AddCredential("STSAK", "STSSK", "sts-token-1");
    ASSERT_TRUE(store_.Start());
    emu_.SetUploadSts({"STSAK", "STSSK", "sts-token-1", "listb", store_.Endpoint()});
    emu_.SetListingFetcher([this](const std::string& b, const std::string& o, std::string* out) {
      auto got = store_.Content(b, o);
      if (got) *out = *got;
      return got.has_value();
    });
    pool_ = testing::OpenPool();
    gen_ = std::make_unique<AgentGenerator>(pool_.get(), NewListHTTPClient());
  }

  // keys: the task carries destination keys (a FILESYSTEM destination has none).
  void AddTask(const std::string& item = "{}", const std::string& id = "t1", bool keys = true) {
    MigrationTaskScenario t;
    t.task_id = id;
    t.dst_ak = keys ? "DAK" : "";
    t.dst_sk = keys ? "DSK" : "";
    Json doc = Json::object();
    doc["srcProvider"] = "FILESYSTEM";
    doc["srcPrefix"] = tree_;
    doc["dstBucket"] = "dstb";
    doc["dstRegion"] = "r1";
    doc["totalCount"] = 0;
    Json extra = Json::parse(item);
    for (auto& [k, v] : extra.items()) doc[k] = v;
    t.item_json = doc.dump();
    std::string why;
    ASSERT_TRUE(emu_.AddTask(t, &why)) << why;
  }

  // Signs in and gives the task record.
  MigrationTaskInfo& Task(const std::string& id = "t1") {
    EXPECT_FALSE(gen_->init());
    return *AgentGeneratorTestPeer::Map(*gen_).at(id);
  }

  // Five files; escaped names in walk order.
  std::vector<std::string> FiveFiles() {
    EXPECT_EQ(::mkdir((tree_ + "/sub dir").c_str(), 0755), 0);
    MakeFile(tree_ + "/a b.txt", "aaa");
    MakeFile(tree_ + "/c+d", "");
    MakeFile(tree_ + "/sub dir/e", "eeeee");
    MakeFile(tree_ + "/sub dir/f", "f");
    EXPECT_EQ(::symlink("a b.txt", (tree_ + "/z-link").c_str()), 0);
    return {QueryEscape(tree_ + "/a b.txt"), QueryEscape(tree_ + "/c+d"),
            QueryEscape(tree_ + "/sub dir/e"), QueryEscape(tree_ + "/sub dir/f"),
            QueryEscape(tree_ + "/z-link")};
  }

  static std::string Prefix(const std::string& id = "t1") {
    return "FILESYSTEM_" + id + "_FS_dstb";
  }
  std::optional<std::string> Uploaded(int64_t index, const std::string& id = "t1") {
    return store_.Content(
        "listb", "objectlist/" + Prefix(id) + "/" + Prefix(id) + "_" + std::to_string(index));
  }
  size_t Puts() {
    size_t n = 0;
    for (const auto& r : store_.Service().Requests()) n += r.method == "PUT";
    return n;
  }

  static inline emulators::RsaKeyPair keys_;
  static inline TempDir* key_dir_ = nullptr;
  TempDir dir_;
  const std::string data_ = dir_ / "data";
  const std::string tree_ = dir_ / "tree";
  std::shared_ptr<LogCapture> capture_;
  ControlEmulator emu_;
  ObjectStoreEmulator store_;
  std::unique_ptr<common::TaskManager> pool_;
  std::unique_ptr<AgentGenerator> gen_;
};

TEST_F(LocalListTest, SlicesUploadedWithTheTemporaryTokenAndAnnounced) {
  std::vector<std::string> names = FiveFiles();
  AddTask();
  MigrationTaskInfo& t = Task();
  ASSERT_FALSE(gen_->FileSystemListLocal(t)) << capture_->All();

  EXPECT_EQ(t.DstAk, "DAK");
  EXPECT_EQ(t.DstSk, "DSK");
  EXPECT_EQ(t.FSListCheckPoint.SliceIndexNum, 3);
  EXPECT_EQ(t.FSListCheckPoint.TotalCount, 5);
  EXPECT_EQ(t.FSListCheckPoint.TotalBytes, 3 + 0 + 5 + 1 + 7);
  EXPECT_EQ(t.FSListCheckPoint.FsListDone, 1);
  EXPECT_EQ(Uploaded(0), names[0] + " STANDARD 3\n" + names[1] + " STANDARD 0\n");
  EXPECT_EQ(Uploaded(1), names[2] + " STANDARD 5\n" + names[3] + " STANDARD 1\n");
  EXPECT_EQ(Uploaded(2), names[4] + " STANDARD 7\n");
  EXPECT_EQ(names[0], "%2F" + QueryEscape(tree_.substr(1)) + "%2Fa+b.txt");
  // Uploaded slices leave the data directory.
  EXPECT_TRUE(std::filesystem::is_empty(data_));

  // Each upload signed by the temporary key with its token, credentials asked anew each time.
  auto requests = store_.Service().Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.access_key, "STSAK");
    EXPECT_EQ(r.Header("x-jex-security-token"), "sts-token-1");
    EXPECT_EQ(r.status, 200);
  }
  auto sts = emu_.Calls("getUploadSTS");
  ASSERT_EQ(sts.size(), 3u);
  EXPECT_EQ(Json::parse(sts[0].body),
            Json::parse(R"({"expirationTime":3600,"taskId":"t1","region":"r1"})"));

  ASSERT_FALSE(gen_->FileSystemNotifyMaster(t));
  EXPECT_EQ(t.FileSystemLocalListDone, 1);
  auto notes = emu_.Calls("fsNotify");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(Json::parse(notes[0].body), Json::parse(R"({"sliceIndexNum":3,"totalCount":5,
      "totalBytes":16,"fsListDone":1,"taskId":"t1","dstBucket":"dstb"})"));
  EXPECT_TRUE(capture_->Has("agent file system notify body: agent.AgentFileSystemNotify{"));
  // No key and no token in the log.
  for (const char* secret : {"STSSK", "sts-token-1", "DSK"}) {
    EXPECT_FALSE(capture_->Has(secret)) << secret;
  }
}

// Filtered entries at a slice boundary open no slice; an empty tree uploads nothing.
TEST_F(LocalListTest, FiltersAndEmptyTree) {
  MakeFile(tree_ + "/a", "1", 100);
  MakeFile(tree_ + "/b", "1", 150);  // inside the window: left out
  MakeFile(tree_ + "/c.log", "1", 250);
  MakeFile(tree_ + "/d", "1", 200);
  MakeFile(tree_ + "/skipfile", "1", 250);
  // (not "tmp": every path here is under /tmp)
  AddTask(
      R"({"srcObjectStartTime":100,"srcObjectEndTime":200,"notIncludeConfig":"skip=:==:=.log"})");
  MigrationTaskInfo& t = Task();
  ASSERT_FALSE(gen_->FileSystemListLocal(t)) << capture_->All();
  EXPECT_EQ(t.FSListCheckPoint.SliceIndexNum, 1);
  EXPECT_EQ(t.FSListCheckPoint.TotalCount, 2);
  EXPECT_EQ(Uploaded(0), QueryEscape(tree_ + "/a") + " STANDARD 1\n" + QueryEscape(tree_ + "/d") +
                             " STANDARD 1\n");
  EXPECT_FALSE(Uploaded(1));

  // Nothing left after the filters, and then nothing at all: no slice, still a finished listing.
  std::filesystem::remove(tree_ + "/a");
  std::filesystem::remove(tree_ + "/d");
  ASSERT_FALSE(gen_->FileSystemListLocal(t));
  EXPECT_EQ(t.FSListCheckPoint.SliceIndexNum, 0);
  EXPECT_EQ(t.FSListCheckPoint.FsListDone, 1);
  std::filesystem::remove_all(tree_);
  ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
  size_t puts = Puts();
  ASSERT_FALSE(gen_->FileSystemListLocal(t));
  EXPECT_EQ(Puts(), puts);
  EXPECT_EQ(t.FSListCheckPoint.FsListDone, 1);
  EXPECT_TRUE(capture_->Has("[task:t1] fs task list local path empty"));
  ASSERT_FALSE(gen_->FileSystemNotifyMaster(t));
  EXPECT_EQ(Json::parse(emu_.Calls("fsNotify").back().body)["sliceIndexNum"], 0);
}

// A walk that cannot finish is a failed listing: nothing announced, the next pass lists again,
// and its totals start from 0.
TEST_F(LocalListTest, FailedWalkKeepsTheTaskForTheNextPass) {
  std::vector<std::string> names = FiveFiles();
  const std::string tree = tree_;
  std::filesystem::rename(tree_, dir_ / "away");
  AddTask();
  MigrationTaskInfo& t = Task();

  gen_->dispatchPass();
  EXPECT_TRUE(capture_->Has("[task:t1] fs task list local path " + tree + " err: lstat " + tree +
                            ": No such file or directory"));
  EXPECT_EQ(t.FSListCheckPoint.FsListDone, 0);
  EXPECT_EQ(t.FileSystemLocalListDone, 0);
  EXPECT_TRUE(emu_.Calls("fsNotify").empty());
  EXPECT_EQ(Puts(), 0u);

  // An unreadable directory part way: the slices before it may be up, the listing still fails.
  std::filesystem::rename(dir_ / "away", tree_);
  ASSERT_EQ(::chmod((tree_ + "/sub dir").c_str(), 0), 0);
  Cfg.Agent.FileSystemMaxCountPerfile = 1;
  Error err;
  WithoutDirOverride([&] { err = gen_->FileSystemListLocal(t); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + tree_ + "/sub dir: Permission denied");
  EXPECT_EQ(t.FSListCheckPoint.FsListDone, 0);
  EXPECT_TRUE(std::filesystem::is_empty(data_));

  // Readable again: the next pass lists the whole tree, counted once, and announces it.
  ASSERT_EQ(::chmod((tree_ + "/sub dir").c_str(), 0755), 0);
  gen_->dispatchPass();
  EXPECT_EQ(t.FSListCheckPoint.SliceIndexNum, 5);
  EXPECT_EQ(t.FSListCheckPoint.TotalCount, 5);
  EXPECT_EQ(t.FSListCheckPoint.TotalBytes, 16);
  EXPECT_EQ(t.FileSystemLocalListDone, 1);
  ASSERT_EQ(emu_.Calls("fsNotify").size(), 1u);
  EXPECT_EQ(Json::parse(emu_.Calls("fsNotify")[0].body)["totalCount"], 5);
  EXPECT_EQ(Uploaded(4), names[4] + " STANDARD 7\n");
}

// A refused upload fails the listing; a second run starts over and counts each file once.
TEST_F(LocalListTest, RefusedUploadThenRerun) {
  FiveFiles();
  AddTask();
  MigrationTaskInfo& t = Task();
  store_.Service().Script("/listb/objectlist/" + Prefix() + "/" + Prefix() + "_1",
                          {Reply::Error(400, "InvalidArgument", "refused")});
  Error err = gen_->FileSystemListLocal(t);
  ASSERT_TRUE(err);
  EXPECT_TRUE(capture_->Has("[task:t1] fs task upload failed!"));
  EXPECT_TRUE(capture_->Has("[task:t1] fs task upload objectlist/" + Prefix() + "/" + Prefix() +
                            "_1 to dst bucket listb failed: "));
  EXPECT_EQ(t.FSListCheckPoint.SliceIndexNum, 1);
  EXPECT_EQ(t.FSListCheckPoint.FsListDone, 0);
  // The refused slice is not left behind in the data directory.
  EXPECT_TRUE(std::filesystem::is_empty(data_));

  ASSERT_FALSE(gen_->FileSystemListLocal(t));
  EXPECT_EQ(t.FSListCheckPoint.SliceIndexNum, 3);
  EXPECT_EQ(t.FSListCheckPoint.TotalCount, 5);
  EXPECT_EQ(t.FSListCheckPoint.TotalBytes, 16);
}

// Listings that cannot start or cannot write: clear errors, nothing uploaded, and a writer that
// gives up while the walk waits on a full queue stops the walk too.
TEST_F(LocalListTest, ListingsThatCannotRun) {
  AddTask();
  MigrationTaskInfo& t = Task();
  MakeFile(tree_ + "/a", "1");

  Cfg.Agent.FileSystemMaxCountPerfile = 0;
  EXPECT_EQ(gen_->FileSystemListLocal(t).Text(),
            "\"FileSystemMaxCountPerfile\" must be at least 1 to list a local directory, it is 0");
  Cfg.Agent.FileSystemMaxCountPerfile = 2;

  // A task id that would put the slice outside the data directory.
  MigrationTaskInfo odd;
  odd.TaskID = "../t1";
  odd.SrcDataProvider = "FILESYSTEM";
  odd.SrcPrefix = tree_;
  odd.DstBucket = "dstb";
  odd.DstAkEncrypt = t.DstAkEncrypt;
  odd.DstSkEncrypt = t.DstSkEncrypt;
  EXPECT_EQ(gen_->FileSystemListLocal(odd).Text(),
            "list file name \"FILESYSTEM_../t1_FS_dstb_0\" is not a plain file name");

  // Keys that do not decrypt.
  odd.TaskID = "t1";
  odd.DstAkEncrypt = "garbage";
  EXPECT_TRUE(gen_->FileSystemListLocal(odd));
  EXPECT_EQ(odd.DstAk, "");
  EXPECT_TRUE(emu_.Calls("getUploadSTS").empty());

  // More files than the queue holds, and no data directory to write to.
  for (size_t i = 0; i < kLocalListQueueSize + 50; ++i) {
    int fd = ::open((tree_ + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Cfg.Agent.DataPath = dir_ / "no-data";
  auto done = std::make_shared<std::promise<Error>>();
  std::future<Error> result = done->get_future();
  std::thread([this, &t, done] { done->set_value(gen_->FileSystemListLocal(t)); }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the walk waits for ever on the full queue";
  EXPECT_EQ(result.get().Text(),
            "open " + dir_ / "no-data" + "/" + Prefix() + "_0: No such file or directory");
  EXPECT_EQ(Puts(), 0u);
}

// Destination keys that do not decrypt under the deployment's key never will: the listing ends
// with code 11 "ak/sk decrypt failed", the progress report tells the control server (a failed
// entry for the tree, the task dispatched done) and the task is not listed again, also not after
// a restart. A key file that cannot be read yet is a failure that can pass: tried again.
TEST_F(LocalListTest, KeysThatNeverDecryptEndTheListingAndTheServerIsTold) {
  Cfg.Agent.DispatchMaxRetryTimes = 2;
  MakeFile(tree_ + "/a", "1");
  AddTask("{}", "good");
  emulators::RsaKeyPair other;
  ASSERT_TRUE(emulators::MakeRsaKeyPair(&other));
  emu_.SetPublicKey(other.public_pem);  // "bad" gets keys for another deployment
  AddTask(R"({"dstDataProvider":"FILESYSTEM","dstPrefix":"/mnt/copy"})", "bad");
  emu_.SetPublicKey(keys_.public_pem);
  MigrationTaskInfo& good = Task("good");
  MigrationTaskInfo& bad = *AgentGeneratorTestPeer::Map(*gen_).at("bad");
  auto progress = [&](const std::string& id) {
    for (const Json& p : Json::parse(emu_.Progress())) {
      if (p["taskId"] == id) return p;
    }
    return Json();
  };

  // No key file yet: both listings fail, and both are tried again.
  const std::string keyFile = *key_dir_ / "rsa_private_key.pem";
  utils::crypto_util::SetPrivateKeyPath(dir_ / "missing.pem");
  gen_->dispatchPass();
  for (const char* id : {"good", "bad"}) {
    EXPECT_TRUE(capture_->Has(filterlog::WARNING, std::string("[task:") + id +
                                                      "] fs task list local path " + tree_ +
                                                      " err: decrypt destination key: open "
                                                      "private key file "))
        << capture_->All();
  }
  EXPECT_EQ(bad.FileSystemLocalListDone, 0);
  gen_->updatePass();
  EXPECT_EQ(progress("bad")["failed"], Json::array());
  EXPECT_EQ(progress("bad")["dispatchDone"], false);

  // The key is back: the good task is listed; the bad one ends, and the next report says so.
  utils::crypto_util::SetPrivateKeyPath(keyFile);
  gen_->dispatchPass();
  EXPECT_EQ(good.FileSystemLocalListDone, 1) << capture_->All();
  EXPECT_EQ(bad.FileSystemLocalListDone, 1);
  EXPECT_TRUE(capture_->Has(filterlog::WARNING, "[task:bad] fs task list local path " + tree_ +
                                                    " err: decrypt destination key: rsa "
                                                    "decryption error"));
  EXPECT_TRUE(capture_->Has(filterlog::ERROR, "[task:bad] fs task list local path " + tree_ +
                                                  " ends without a listing, code 11: ak/sk "
                                                  "decrypt failed"));
  gen_->updatePass();
  Json p = progress("bad");
  EXPECT_EQ(p["failedCount"], 1);
  EXPECT_EQ(p["dispatchDone"], true);
  ASSERT_EQ(p["failed"].size(), 1u) << p.dump();
  EXPECT_EQ(p["failed"][0]["objectName"], tree_);
  EXPECT_EQ(p["failed"][0]["retCode"], 11);
  EXPECT_EQ(p["failed"][0]["errInfo"], "ak/sk decrypt failed");
  EXPECT_EQ(p["failed"][0]["result"], -1);
  EXPECT_EQ(p["failed"][0]["size"], 0);
  EXPECT_EQ(Json::parse(emu_.TaskState("bad"))["runningStatus"], 6);  // finished, failed
  EXPECT_EQ(progress("good")["failed"], Json::array());
  for (const ControlCall& c : emu_.Calls()) {
    if (c.call == "getUploadSTS" || c.call == "fsNotify") {
      EXPECT_EQ(Json::parse(c.body)["taskId"], "good") << c.call;
    }
  }

  // Not listed again, and after a restart neither: the server holds the task as done.
  const size_t tries = capture_->Count("[task:bad] fs task list local path ");
  gen_->dispatchPass();
  gen_->updatePass();
  EXPECT_EQ(capture_->Count("[task:bad] fs task list local path "), tries);
  AgentGenerator restarted(pool_.get(), NewListHTTPClient());
  ASSERT_FALSE(restarted.init());
  restarted.dispatchPass();
  restarted.updatePass();
  EXPECT_EQ(capture_->Count("[task:bad] fs task list local path "), tries);
  EXPECT_EQ(progress("bad")["failedCount"], 1);
  EXPECT_EQ(progress("bad")["failed"].size(), 1u);
}

// A FILESYSTEM task without destination keys (a FILESYSTEM destination has none) is listed; a
// listing that fails says so at Warn.
TEST_F(LocalListTest, NoDestinationKeysAndNoTemporaryFilesOfTheWorker) {
  MakeFile(tree_ + "/a", "1");
  MakeFile(tree_ + "/.c.tmp", "a file of the operator's");
  AddTask(R"({"dstDataProvider":"FILESYSTEM","dstPrefix":"/mnt/copy"})", "t1", false);
  MigrationTaskInfo& t = Task();
  ASSERT_TRUE(t.DstAkEncrypt.empty());

  gen_->dispatchPass();
  EXPECT_EQ(t.FileSystemLocalListDone, 1) << capture_->All();
  EXPECT_EQ(Uploaded(0), QueryEscape(tree_ + "/.c.tmp") + " STANDARD 24\n" +
                             QueryEscape(tree_ + "/a") + " STANDARD 1\n");
  EXPECT_EQ(t.FSListCheckPoint.TotalCount, 2);

  // Failures are at Warn: keys that do not decrypt, a data directory that cannot be written.
  MigrationTaskInfo odd;
  odd.TaskID = "t9";
  odd.SrcDataProvider = "FILESYSTEM";
  odd.SrcPrefix = tree_;
  odd.DstBucket = "dstb";
  odd.DstAkEncrypt = "garbage";
  EXPECT_TRUE(gen_->FileSystemListLocal(odd));
  EXPECT_TRUE(capture_->Has(filterlog::WARNING, "[task:t9] fs task list local path " + tree_ +
                                                    " err: decrypt destination key: "))
      << capture_->All();
  odd.DstAkEncrypt.clear();
  Cfg.Agent.DataPath = dir_ / "no-data";
  EXPECT_TRUE(gen_->FileSystemListLocal(odd));
  EXPECT_TRUE(capture_->Has(filterlog::WARNING, "[task:t9] fs task list local path " + tree_ +
                                                    " err: open " + dir_ / "no-data"))
      << capture_->All();
}

// A worker killed (SIGKILL, a child process) while it copies into the listed tree leaves nothing
// the listing copies: with unnamed temporary files nothing at all, in the named form (a file
// system without O_TMPFILE) one name of the reserved form, which the listing leaves out with a
// Warn line naming it. The user's files that only look like temporary files (the forms earlier
// versions used among them) are listed like any other; a name of the reserved form is left out
// with a Warn line too (the listing cannot tell it from a killed worker's).
TEST_F(LocalListTest, AKilledWorkersCopyLeavesNothingTheListingCopies) {
  const std::vector<std::string> users = {".big.bin.tarnwell.0.tmp", ".big.bin.tarnwell.15.tmp",
                                          ".big.bin.1048583.0123456789abcdef.tmp", "big.bin.tmp"};
  const std::string reserved = ".x.tarnwell.0123456789abcdef0123456789abcdef.tmp";
  for (const char* mode : {"unnamed", "named"}) {
    for (const char* size : {"1000", "1500"}) {  // single, chunked
      SCOPED_TRACE(std::string(mode) + " " + size);
      std::filesystem::remove_all(tree_);
      ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
      for (const auto& u : users) MakeFile(tree_ + "/" + u, "the user's " + u);
      MakeFile(tree_ + "/" + reserved, "planted");
      std::vector<std::string> before = support::List(tree_);

      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      {
        child_process::ChildProcess child(TARNWELL_FS_WRITE_CHILD,
                                          {mode, tree_, tree_ + "/big.bin", size, "1000"},
                                          child_process::ChildOutput{out[1], -1});
        ::close(out[1]);
        ASSERT_TRUE(child.Started()) << child.StartError();
        std::string said;
        char buf[64];
        // Bounded: a child that ends or never gets there closes the pipe or runs out the bound.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             said.find("ready\n") == std::string::npos &&
             std::chrono::steady_clock::now() < until;) {
          pollfd p{out[0], POLLIN, 0};
          if (::poll(&p, 1, 1000) <= 0) continue;
          ssize_t n = ::read(out[0], buf, sizeof(buf));
          if (n <= 0) break;
          said.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        ASSERT_EQ(said, "ready\n");
        std::vector<std::string> during = support::List(tree_);
        child.Signal(SIGKILL);
        EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 128 + SIGKILL);
        std::vector<std::string> after = support::List(tree_);
        EXPECT_EQ(after, during);  // the kill itself changes nothing
        // Where the file system has no unnamed files, the worker takes the named form anyway.
        const bool unnamedHere =
            ::close(::open(tree_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) == 0;
        if (std::string(mode) == "named" || !unnamedHere) {
          ASSERT_EQ(after.size(), before.size() + 1);
        } else {
          EXPECT_EQ(after, before);  // nothing named while the copy runs
        }
      }

      AddTask("{}", std::string("t-") + mode + size);
      MigrationTaskInfo& t = Task(std::string("t-") + mode + size);
      ASSERT_FALSE(gen_->FileSystemListLocal(t)) << capture_->All();
      std::string lines;
      for (int i = 0;; ++i) {
        auto slice = Uploaded(i, t.TaskID);
        if (!slice) break;
        lines += *slice;
      }
      std::string want;
      for (const auto& u : before) {
        if (u == reserved) continue;
        want += QueryEscape(tree_ + "/" + u) + " STANDARD " + std::to_string(11 + u.size()) + "\n";
      }
      EXPECT_EQ(lines, want);
      for (const auto& name : support::List(tree_)) {
        const bool users_file = std::find(users.begin(), users.end(), name) != users.end();
        EXPECT_EQ(capture_->Has(filterlog::WARNING,
                                "[task:" + t.TaskID + "] fs task list leaves out " + tree_ + "/" +
                                    name + ": a FILESYSTEM destination's temporary file"),
                  !users_file)
            << name;
      }
    }
  }
}

// A FILESYSTEM task through the dispatch passes: listed and announced in the first, its first
// slice handed back by the server and read into transfer tasks afterwards.
TEST_F(LocalListTest, ListedTaskIsDispatchedFromItsSlices) {
  std::vector<std::string> names = FiveFiles();
  AddTask();
  MigrationTaskInfo& t = Task();

  gen_->dispatchPass();
  EXPECT_EQ(t.FileSystemLocalListDone, 1) << capture_->All();
  ASSERT_EQ(emu_.Calls("fsNotify").size(), 1u);
  EXPECT_TRUE(LocalTasks(t.TaskBuffer).empty());

  gen_->dispatchPass();  // the task list hands out the first slice; it is downloaded and read
  EXPECT_EQ(t.FileSystemListDone, 1);
  EXPECT_EQ(t.LocalTaskFileName, Prefix() + "_0");
  ASSERT_EQ(LocalTasks(t.TaskBuffer).size(), 2u) << capture_->All();
  EXPECT_EQ(LocalTasks(t.TaskBuffer)[0]->SrcObjectName, tree_ + "/a b.txt");
  EXPECT_EQ(LocalTasks(t.TaskBuffer)[0]->ObjectSize, 3);
  EXPECT_EQ(LocalTasks(t.TaskBuffer)[1]->SrcObjectName, tree_ + "/c+d");
  gen_->dispatchPass();
  EXPECT_EQ(pool_->GetTask(10).size(), 2u);
  EXPECT_EQ(emu_.Calls("fsNotify").size(), 1u);  // listed once
}

}  // namespace
}  // namespace tarnwell::agent
