// The generator's state against the control-server emulator over loopback: sign-in and the
// records it makes, local list-file names, the reload after an expired token, and the stop with
// its quit call and file removals.
#include "agent/generator.h"

#include <gtest/gtest.h>

#include "agent/conf/configure.h"
#include "agent/object_list.h"
#include "emulators/control_emulator.h"
#include "generator_peer.h"
#include "test_support.h"
#include "utils/file_helpers.h"

namespace tarnwell::agent {
namespace {

using emulators::ControlEmulator;
using emulators::MigrationTaskScenario;
using emulators::Reply;
using testing::LogCapture;
using testing::TempDir;

TEST(ListFileNames, GenFileNameFromURL) {
  struct Case {
    const char* url;
    const char* name;  // null: "the url not format"
  };
  const Case cases[] = {
      {"http://h:1/list.txt?key=s", "list.txt"},
      {"https://h/a%20b?x=1&y=2", "a%20b"},
      {"http://h/dir/list.txt?key=s", nullptr},  // two path segments
      {"http://h/list.txt", nullptr},            // no query
      {"http://h/list.txt?a?b", nullptr},        // two question marks
      {"list.txt?key", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto [name, err] = GenFileNameFromURL(c.url);
    if (c.name) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(name, c.name);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "the url not format");
    }
  }
}

// Names joined to the data directory: only plain base names are used; generated ones are made
// plain.
TEST(ListFileNames, RefusedAndPlainNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"list.txt", true},       {"t1_0", true},       {".hidden", true},
      {"", false},              {"../x", false},      {"a/b", false},
      {"..", false},            {"a..b", false},      {std::string("a\0b", 3), false},
      {"/etc/passwd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!CheckListFileName(c.name), c.ok);
    if (!c.name.empty()) {
      EXPECT_FALSE(CheckListFileName(PlainFileName(c.name)));
    }
  }
  EXPECT_EQ(PlainFileName("../a/..b"), ".__a_._b");

  MigrationTaskInfo t;
  t.SrcDataProvider = "http";
  t.TaskID = "t1";
  t.SrcBucket = "srcb";
  t.SrcPrefix = "a/b";
  t.DstBucket = "dstb";
  EXPECT_EQ(GenMigrationTaskFileName(t), "HTTP_t1_srcb_a%2Fb_dstb");

  Cfg.Agent.DataPath = "/tmp/data";
  MutexLock lk(t.TaskBuffer.Mu);  // ListFilePath's callers hold it
  t.LocalTaskFileName = "";
  EXPECT_EQ(ListFilePath(t).err.Text(), "no list file");
  t.LocalTaskFileName = "../../etc/passwd";
  EXPECT_TRUE(ListFilePath(t).err);
  t.LocalTaskFileName = "x_data";
  EXPECT_EQ(ListFilePath(t).value, "/tmp/data/x_data");
}

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseControlServer(emu_, dir_.path());
    pool_ = testing::OpenPool();
    gen_ = std::make_unique<AgentGenerator>(pool_.get(), NewListHTTPClient());
  }

  void AddTask(const std::string& id, const std::string& item_json,
               std::vector<emulators::SliceFile> slices, bool names = true) {
    MigrationTaskScenario t;
    t.task_id = id;
    t.item_json = item_json;
    t.slices = std::move(slices);
    t.send_slice_names = names;
    std::string why;
    ASSERT_TRUE(emu_.AddTask(t, &why)) << why;
  }

  MigrationTaskInfo& Task(const std::string& id) {
    EXPECT_TRUE(AgentGeneratorTestPeer::Map(*gen_).count(id)) << id;
    return *AgentGeneratorTestPeer::Map(*gen_).at(id);
  }

  TempDir dir_;
  ControlEmulator emu_;
  std::unique_ptr<common::TaskManager> pool_;
  std::unique_ptr<AgentGenerator> gen_;
};

TEST_F(GeneratorTest, SignInWithoutTasksKeepsTheToken) {
  auto log = LogCapture::Install();
  ASSERT_FALSE(gen_->init());
  EXPECT_TRUE(AgentGeneratorTestPeer::Map(*gen_).empty());
  EXPECT_FALSE(gen_->AgentToken().empty());
  EXPECT_TRUE(log->Has("there has no task to migrate, agent master init success"));
}

TEST_F(GeneratorTest, SignInRefusedAndEmptyKeys) {
  Cfg.Account.SecretAccessKey = "wrong";
  Error err = gen_->init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("query server init agent error: ", 0), 0u) << err.Text();
  EXPECT_EQ(err.Text().find("wrong"), std::string::npos);
  Cfg.Account.AccessKeyID = "";
  EXPECT_EQ(gen_->init().Text(), "accessKeyId should not be empty");
}

TEST_F(GeneratorTest, SignInMakesOneRecordPerItem) {
  AddTask("t1",
          R"({"name":"n1","strategy":2,"totalBytes":77,"finishedCount":3,"failedCount":1,)"
          R"("offset":13,"srcEndpoint":"ruk:/ipb/ips.txt","dstEndpoint":"d.example",)"
          R"("keepPath":1,"enableMD5Validation":true})",
          {{"t1_0", "a,STANDARD,1\nb,STANDARD,2\n"}});
  AddTask("t2", "{}", {{"list.txt", "c,STANDARD,3\n"}}, /*names=*/false);
  AddTask("fs", R"({"srcProvider":"FILESYSTEM","fileSystemListDone":0})", {}, false);
  AddTask("evil", "{}", {{"../escape", "d,STANDARD,4\n"}});
  Cfg.Agent.SrcInternalEndpoint = "10.1.1.1:80";
  auto log = LogCapture::Install();
  ASSERT_FALSE(gen_->init());
  ASSERT_EQ(AgentGeneratorTestPeer::Map(*gen_).size(), 4u);

  MigrationTaskInfo& t1 = Task("t1");
  EXPECT_EQ(t1.Name, "n1");
  EXPECT_EQ(t1.Strategy, 2);
  EXPECT_EQ(t1.LocalTaskFileName, "t1_0");  // the server's name, no suffix
  EXPECT_EQ(t1.DispcheckPoint.Offset.load(), 13);
  EXPECT_EQ(t1.SnapShotCheckPoint.DispatchOffset, 13);
  EXPECT_EQ(t1.DispcheckPoint.DispatchProcessedCount.TotalObjectCount, 2);
  EXPECT_EQ(t1.DispcheckPoint.DispatchProcessedCount.TotalObjectBytes, 77);
  EXPECT_EQ(t1.DispcheckPoint.DispatchProcessedCount.TotalFinishedCount, 3);
  EXPECT_EQ(t1.DispcheckPoint.DispatchProcessedCount.TotalFailCount, 1);
  EXPECT_EQ(t1.SrcEndpoint, "10.1.1.1:80");  // the override wins over an IP-list location
  EXPECT_EQ(t1.DstEndpoint, "d.example");
  EXPECT_EQ(t1.KeepPath, 1);
  EXPECT_TRUE(t1.EnableMD5Validation);
  EXPECT_TRUE(t1.IsListFileURLValid.load());
  EXPECT_EQ(t1.TaskBuffer.LocalBufferTaskSize, 10);

  // No name from the server: the URL's one segment, "_" and ten characters.
  const std::string& n2 = Task("t2").LocalTaskFileName;
  ASSERT_EQ(n2.size(), std::string("list.txt_").size() + 10) << n2;
  EXPECT_EQ(n2.rfind("list.txt_", 0), 0u);
  // A FILESYSTEM task still waiting for its listing has no list file yet.
  EXPECT_EQ(Task("fs").LocalTaskFileName, "");
  // A name that would leave the data directory is not used.
  const std::string& ne = Task("evil").LocalTaskFileName;
  EXPECT_FALSE(CheckListFileName(ne)) << ne;
  EXPECT_NE(ne.find("escape_"), std::string::npos) << ne;
  EXPECT_TRUE(log->Has("[task:evil] slice file name from the server refused"));
  // The slice URL's key is cut from the log line.
  EXPECT_TRUE(log->Has("[task:t2] get taskinfo from server, object list url: http://"));
  EXPECT_FALSE(log->Has("?key=")) << log->All();
  EXPECT_TRUE(log->Has("total get 4 tasks, agent master init success"));
}

TEST_F(GeneratorTest, StopQuitsThenRemovesListFiles) {
  AddTask("t1", "{}", {{"t1_0", "a,STANDARD,1\n"}});
  AddTask("t2", "{}", {{"t2_data", "a,STANDARD,1\n"}});
  AddTask("fs", R"({"srcProvider":"FILESYSTEM","fileSystemListDone":0})", {}, false);
  ASSERT_FALSE(gen_->init());
  testing::WriteFile(dir_ / "t1_0", "x\n");
  testing::WriteFile(dir_ / "t2_data", "x\n");

  // A refused quit leaves every file in place and returns the error.
  emu_.Server().Script("/v1/agent", {Reply::Error(403, "AccessDenied", "no")});
  Error err = gen_->Stop();
  ASSERT_TRUE(err);
  EXPECT_TRUE(gen_->Stopped());
  EXPECT_TRUE(utils::FileExists(dir_ / "t1_0"));
  EXPECT_TRUE(utils::FileExists(dir_ / "t2_data"));

  // A quit that succeeds removes them, the "data" one too, but never the data directory (the
  // FILESYSTEM task has no name); the map is kept.
  ASSERT_FALSE(gen_->Stop());
  EXPECT_FALSE(utils::FileExists(dir_ / "t1_0"));
  EXPECT_FALSE(utils::FileExists(dir_ / "t2_data"));
  EXPECT_TRUE(utils::FileExists(dir_.path()));
  EXPECT_EQ(AgentGeneratorTestPeer::Map(*gen_).size(), 3u);
  auto quits = emu_.Calls("quit");
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0].agent_token, gen_->AgentToken());
}

TEST_F(GeneratorTest, ReloadForgetsAndSignsInAgain) {
  AddTask("t1", "{}", {{"t1_0", "a,STANDARD,1\n"}});
  AddTask("t2", "{}", {{"t2_data", "a,STANDARD,1\n"}});
  ASSERT_FALSE(gen_->init());
  const std::string first = gen_->AgentToken();
  MigrationTaskPtr held = AgentGeneratorTestPeer::Map(*gen_).at("t1");
  testing::WriteFile(dir_ / "t1_0", "x\n");
  testing::WriteFile(dir_ / "t2_data", "x\n");
  auto t = std::make_shared<common::TransferTask>();
  t->MigTaskInfoID = "t1";
  t->SrcBucketName = "b";
  t->GenTransferID();
  ASSERT_EQ(pool_->AddTask(t).value, 0);

  emu_.ExpireTokens();
  ASSERT_FALSE(gen_->reLoadTaskList());
  EXPECT_NE(gen_->AgentToken(), first);
  EXPECT_FALSE(utils::FileExists(dir_ / "t1_0"));
  EXPECT_TRUE(utils::FileExists(dir_ / "t2_data"));  // a name ending in "data" survives a reload
  EXPECT_TRUE(pool_->GetTask(10).empty());    // the pool was emptied
  ASSERT_EQ(AgentGeneratorTestPeer::Map(*gen_).size(), 2u);
  // A record the map dropped lives on with whoever still holds it.
  EXPECT_NE(AgentGeneratorTestPeer::Map(*gen_).at("t1"), held);
  EXPECT_EQ(held->TaskID, "t1");
}

}  // namespace
}  // namespace tarnwell::agent
