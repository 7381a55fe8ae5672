// List lines to fields and to transfer tasks, and the download-link lookup against a stand-in of
// the file platform's metas interface over loopback.
#include "agent/list_lines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/conf/configure.h"
#include "base/strings.h"
#include "emulators/service_emulator.h"
#include "test_support.h"

namespace tarnwell::agent {
namespace {

using emulators::Reply;
using emulators::ServedRequest;
using emulators::ServiceEmulator;
using testing::DoneTasks;
using testing::LogCapture;
using Fields = std::vector<std::string>;

TEST(ListLines, UnescapeSizesAndDestinationNames) {
  struct Esc {
    const char* in;
    const char* query;  // null: failure
    const char* path;
  };
  // The two columns differ in how they treat a plus sign: a+b%2Fc gives "a b/c" as a query but
  // "a+b/c" as a path. Hex digits may be in either case, and an escape cut short or with other
  // characters fails in both.
  const Esc escapes[] = {
      {"a%20b.txt", "a b.txt", "a b.txt"}, {"a+b%2Fc", "a b/c", "a+b/c"},
      {"%e4%B8%AD", "\xe4\xb8\xad", "\xe4\xb8\xad"}, {"100%", nullptr, nullptr},
      {"%zz", nullptr, nullptr}, {"a%2", nullptr, nullptr}, {"", "", ""},
  };
  for (const Esc& e : escapes) {
    SCOPED_TRACE(e.in);
    auto q = QueryUnescape(e.in);
    auto p = PathUnescape(e.in);
    // An error must be present exactly when the table expects no value; the values are compared
    // only for the inputs that should succeed.
    EXPECT_EQ(!q.err, e.query != nullptr);
    EXPECT_EQ(!p.err, e.path != nullptr);
    if (e.query) {
      EXPECT_EQ(q.value, e.query);
    }
    if (e.path) {
      EXPECT_EQ(p.value, e.path);
    }
  }
  // The message quotes the input from the faulty percent sign on, not the whole of it.
  EXPECT_EQ(QueryUnescape("100%").err.Text(), "invalid URL escape \"%\"");
  EXPECT_EQ(QueryEscape("a/b c~"), "a%2Fb+c~");

  EXPECT_EQ(ParseListSize("10"), 10);
  // Text that is no number counts as 0 and a number out of range is clamped to the nearer int64
  // limit, so a size never stops a line from becoming a task.
  EXPECT_EQ(ParseListSize("x"), 0);
  EXPECT_EQ(ParseListSize(""), 0);
  EXPECT_EQ(ParseListSize("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(ParseListSize("-99999999999999999999"), INT64_MIN);

  // A destination name is taken only from a line of exactly four fields. FORCE_OVERWRITE in that
  // place is a switch rather than a name, and a name that cannot be unescaped gives an empty
  // result; for an empty result the default builder falls back to the source name.
  EXPECT_EQ(FindDstObjectNameForHttp({"a", "S", "1", "new%2Fname"}), "new/name");
  EXPECT_EQ(FindDstObjectNameForHttp({"a", "S", "1", "FORCE_OVERWRITE"}), "");
  EXPECT_EQ(FindDstObjectNameForHttp({"a", "S", "1", "new%2Fname", "x"}), "");
  EXPECT_EQ(FindDstObjectNameForHttp({"a", "S", "1"}), "");
  EXPECT_EQ(FindDstObjectNameForHttp({"a", "S", "1", "bad%"}), "");

  // The cut runs from a link's question mark to the closing quote or the next blank. A question
  // mark outside a link, as in "a?b", stays.
  EXPECT_EQ(CutLinkQueries(R"({"dlink":"https://d.example/f?sign=S&x=1","n":"a?b"})"),
            R"({"dlink":"https://d.example/f","n":"a?b"})");
  EXPECT_EQ(CutLinkQueries("see http://h/p?k=v and http://g/q"), "see http://h/p and http://g/q");
}

// Holds one migration task with recognisable settings, so a test can tell which of them a builder
// copied into the transfer task and which the list line replaced.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cfg.Agent.TaskExpireTime = 600;
    Cfg.Agent.DispatchMaxRetryTimes = 5;
    task_.TaskID = "m1";
    task_.SrcDataProvider = "RUK";
    task_.DstDataProvider = "ruk";
    task_.SrcBucket = "srcb";
    task_.SrcEndpoint = "src.example";
    task_.DstBucket = "dstb";
    task_.Strategy = 2;
    task_.EnableMD5Validation = true;
    task_.TaskBuffer.LocalBufferTaskSize = 100;
  }

  // Clears the waiting list first, so that back() is the task made from this very line, at list
  // offset 42. The returned pointer shares ownership, so the task outlives the next call's clear.
  // Tests that hold Mu themselves call the builders directly instead of coming through here, where
  // it would be locked again.
  std::shared_ptr<common::TransferTask> Build(const Fields& f, const std::string& address = "") {
    MutexLock lk(task_.TaskBuffer.Mu);  // the builders' callers hold it
    task_.TaskBuffer.LocalTaskBuffer.clear();
    Error err = gen_.processObjectTransfer(f, 42, task_, address);
    EXPECT_FALSE(err) << err.Text();
    return task_.TaskBuffer.LocalTaskBuffer.empty() ? nullptr
                                                    : task_.TaskBuffer.LocalTaskBuffer.back();
  }

  // There is no task pool behind this generator; the builders under test only fill the task's own
  // buffer.
  AgentGenerator gen_{nullptr, NewListHTTPClient()};
  MigrationTaskInfo task_;
};

TEST_F(BuilderTest, DefaultLines) {
  auto t = Build({"a%20b.txt", "STANDARD", "10"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SrcObjectName, "a b.txt");
  EXPECT_EQ(t->DstObjectName, "a b.txt");
  EXPECT_EQ(t->SrcStorageClass, "STANDARD");
  EXPECT_EQ(t->ObjectSize, 10);
  EXPECT_EQ(t->Strategy, 2);
  EXPECT_EQ(t->Offset, 42);
  EXPECT_EQ(t->SrcType, 8);
  EXPECT_EQ(t->DstType, 0);
  EXPECT_EQ(t->SrcEndpoint, "src.example");
  EXPECT_EQ(t->EncryptionType, 1);
  EXPECT_EQ(t->TaskExpiretime, 600);
  EXPECT_EQ(t->MaxRetryTime, 5);
  EXPECT_EQ(t->Status.Load(), common::TASK_WAITING);
  EXPECT_EQ(t->MigTaskInfoID, "m1");
  EXPECT_TRUE(t->EnableMD5Validation);
  EXPECT_FALSE(t->TaskID.empty());
  // The line is entered here as soon as it is built, while it still waits in the local buffer.
  EXPECT_EQ(DoneTasks(task_.TaskBuffer).size(), 1u);

  struct Case {
    Fields fields;
    std::string address;
    std::string dst, endpoint;
    int32_t strategy;
  };
  const Case cases[] = {
      {{"a", "S", "1", "FORCE_OVERWRITE"}, "", "a", "src.example", 0},
      {{"a", "S", "1", "new%2Fname"}, "", "new/name", "src.example", 2},
      {{"a", "S", "1", "new%2Fname", "x"}, "", "a", "src.example", 2},
      {{"a", "S", "1", ""}, "", "a", "src.example", 2},
      {{"a", "S", "1"}, "10.0.0.5", "a", "http://10.0.0.5", 2},
      {{"a", "S", "1"}, "https://10.0.0.5:8", "a", "https://10.0.0.5:8", 2},
      {{"a", "S", "1"}, "htt", "a", "http://htt", 2},
      {{"bad%zz", "S", "x"}, "", "bad%zz", "src.example", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strings::Join(c.fields, ","));
    auto b = Build(c.fields, c.address);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->DstObjectName, c.dst);
    EXPECT_EQ(b->SrcEndpoint, c.endpoint);
    EXPECT_EQ(b->Strategy, c.strategy);
  }
}

TEST_F(BuilderTest, HttpLines) {
  task_.SrcDataProvider = "HTTP";
  struct Case {
    std::string url;
    int64_t keep;
    std::string name;
    bool err;
  };
  // With keep 0 the name is the last path element; with 1 it is the whole path without its leading
  // slash, so /dir/file.bin gives "file.bin" or "dir/file.bin". A path ending in a slash has no
  // last element: with 0 the line is an error and the URL serves as the name, with 1 it is simply
  // "dir/".
  const Case cases[] = {
      {"http://h/dir/file.bin?sig=1", 0, "file.bin", false},
      {"http://h/dir/file.bin", 1, "dir/file.bin", false},
      {"http://h/dir/", 0, "http://h/dir/", true},
      {"http://h/dir/", 1, "dir/", false},
      {"http://h/d%20x/f%2Bg", 0, "f+g", false},
      {"not a url", 0, "not a url", true},
  };
  auto log = LogCapture::Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    task_.KeepPath = c.keep;
    // The URL is escaped once more, as a list line carries it, and the builder's first unescape
    // brings c.url back. Only the name is unescaped a second time: f%2Bg becomes "f+g" while
    // SrcObjectURL keeps the escaped form.
    auto t = Build({QueryEscape(c.url), "STANDARD", "1"});
    // A wrong URL still yields a task, marked with ErrTask and left without a source URL, instead
    // of an error from the builder.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->SrcObjectName, c.name);
    EXPECT_EQ(t->ErrTask, c.err);
    EXPECT_EQ(t->SrcObjectURL, c.err ? "" : c.url);
    EXPECT_EQ(t->SrcType, 9);
  }
  EXPECT_TRUE(log->Has("[task:m1] wrong url path"));
  // Written in lower case the provider is not an URL list, though its source type is HTTP's.
  task_.SrcDataProvider = "http";
  auto t = Build({"http%3A%2F%2Fh%2Fd%2Ff", "S", "1"});
  EXPECT_EQ(t->SrcObjectName, "http://h/d/f");
  EXPECT_EQ(t->SrcObjectURL, "");
  EXPECT_EQ(t->SrcType, 9);
}

TEST_F(BuilderTest, TavorixLines) {
  // Held for the whole test, because the builders need it and the buffer is read between the
  // calls.
  MutexLock lk(task_.TaskBuffer.Mu);
  task_.SrcDataProvider = "TAVORIX";
  // The fields are URL, destination bucket, destination name, size, MD5, CRC64 and modification
  // time. The host "ip" is a placeholder that the first address replaces, keeping port and path;
  // the second address becomes the endpoint as it is, with no scheme added.
  ASSERT_FALSE(gen_.processTAVORIXObjectTransfer(
      {"http://ip:8080/v/o", "b2", "d%2Fo", "7", "md5", "crc", "mt"}, 9, task_, "10.0.0.1",
      "10.0.0.2"));
  auto t = task_.TaskBuffer.LocalTaskBuffer.back();
  EXPECT_EQ(t->SrcObjectURL, "http://10.0.0.1:8080/v/o");
  EXPECT_EQ(t->SrcObjectName, "http://10.0.0.1:8080/v/o");
  EXPECT_EQ(t->SrcEndpoint, "10.0.0.2");
  EXPECT_EQ(t->DstBucketName, "b2");
  EXPECT_EQ(t->DstObjectName, "d/o");
  EXPECT_EQ(t->ObjectSize, 7);
  EXPECT_EQ(t->ListObjectMD5, "md5");
  EXPECT_EQ(t->ListObjectCRC64, "crc");
  EXPECT_EQ(t->MTime, "mt");
  EXPECT_EQ(t->SrcStorageClass, "");
  EXPECT_EQ(t->SrcType, 16);
  // Without the placeholder the URL stays; a bad destination name becomes empty.
  ASSERT_FALSE(gen_.processTAVORIXObjectTransfer({"http://h/v", "b", "bad%", "1", "", "", ""}, 9,
                                                 task_, "10.0.0.1", "10.0.0.1"));
  t = task_.TaskBuffer.LocalTaskBuffer.back();
  EXPECT_EQ(t->SrcObjectURL, "http://h/v");
  EXPECT_EQ(t->DstObjectName, "");

  task_.SrcDataProvider = "TAVORIXHDFS";
  // This line has no checksums, and MD5 validation is off in the result although the task turns it
  // on. The plus sign survives in the source name, so it is unescaped as a path, and the empty
  // address leaves the task's own endpoint in place.
  ASSERT_FALSE(gen_.processTAVORIXHDFSObjectTransfer({"a+b%2Fc", "b3", "x%zz", "5", "mt2"}, 3,
                                                     task_, ""));
  t = task_.TaskBuffer.LocalTaskBuffer.back();
  EXPECT_EQ(t->SrcObjectName, "a+b/c");
  EXPECT_EQ(t->DstObjectName, "x%zz");  // raw when it cannot be unescaped
  EXPECT_EQ(t->SrcEndpoint, "src.example");
  EXPECT_EQ(t->MTime, "mt2");
  EXPECT_FALSE(t->EnableMD5Validation);
  EXPECT_EQ(t->SrcObjectURL, "");
}

TEST_F(BuilderTest, FullBufferIsTheBuildersError) {
  MutexLock lk(task_.TaskBuffer.Mu);
  // Even a limit of 0 lets an empty buffer take one line; the second is refused, and the builder
  // must pass that refusal on to its caller.
  task_.TaskBuffer.LocalBufferTaskSize = 0;
  ASSERT_FALSE(gen_.processObjectTransfer({"a", "S", "1"}, 1, task_, ""));
  Error err = gen_.processObjectTransfer({"b", "S", "1"}, 2, task_, "");
  EXPECT_EQ(err.Text(), "the task buffer is full");
}

// Points the task at an emulator on loopback that answers with reply_ and records the query it was
// sent. The handler runs on the server's side while a test waits in a lookup, so mu_ guards the
// reply and the recorded query.
class VordaTest : public BuilderTest {
 protected:
  void SetUp() override {
    BuilderTest::SetUp();
    ServiceEmulator::Options o;
    o.verify_auth = false;
    emu_ = std::make_unique<ServiceEmulator>(o);
    emu_->Route("GET", "/vorda/1.0/file/metas", [this](const ServedRequest& r) {
      std::lock_guard lk(mu_);
      params_ = r.params;
      raw_query_ = r.raw_query;
      return reply_;
    });
    ASSERT_TRUE(emu_->Start());
    task_.SrcDataProvider = "VORDA";
    task_.SrcEndpoint = "http://" + emu_->Endpoint();
    // The lookup sends the source bucket as appid and SrcAkEncrypt as spacetoken. The blank is
    // there to show the escaping: it must arrive as app+1.
    task_.SrcBucket = "app 1";
    task_.SrcAkEncrypt = "space-token-secret";
  }
  // Replaces the whole reply, so a stream set up earlier is dropped too, and sets the status apart
  // from the body so that the two can disagree.
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    reply_ = Reply::Ok(std::move(body));
    reply_.status = status;
  }
  std::mutex mu_;
  Reply reply_;
  std::multimap<std::string, std::string> params_;
  std::string raw_query_;
  // Declared last and therefore destroyed first, before the mutex and the fields that its handler
  // uses.
  std::unique_ptr<ServiceEmulator> emu_;
};

TEST_F(VordaTest, LinkLookup) {
  auto log = LogCapture::Install();
  // An error status with a body that carries errno 0 and an item succeeds: the body decides.
  Answer(500, R"({"errno":0,"info":[{"dlink":"https://d.example/f?sign=SECRET1"}],"x":1})");
  auto t = Build({"dir%2Fa.txt", "STANDARD", "3"});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->ErrTask);
  EXPECT_EQ(t->SrcObjectURL, "https://d.example/f?sign=SECRET1");
  EXPECT_EQ(t->SrcObjectName, "dir/a.txt");
  {
    std::lock_guard lk(mu_);
    std::map<std::string, std::string> got(params_.begin(), params_.end());
    // In this order, each value escaped as a query component.
    EXPECT_EQ(raw_query_,
              "appid=app+1&dlink=1&dlink_expire_min=10080&paths=%5B%22dir%2Fa.txt%22%5D&"
              "spacetoken=space-token-secret");
    EXPECT_EQ(got["dlink"], "1");
    EXPECT_EQ(got["dlink_expire_min"], "10080");
    EXPECT_EQ(got["paths"], R"(["dir/a.txt"])");
    EXPECT_EQ(got["spacetoken"], "space-token-secret");
  }
  // The task keeps the complete link, since the transfer needs its query, but the log may show it
  // only up to the question mark.
  EXPECT_TRUE(log->Has("[task:m1] get VORDA final dlink:https://d.example/f"));
  EXPECT_TRUE(log->Has("get VORDA object meta response body:"));
  EXPECT_FALSE(log->Has("SECRET1")) << log->All();
  EXPECT_FALSE(log->Has("space-token-secret")) << log->All();

  struct Case {
    const char* body;
    const char* err;
  };
  // A nonzero errno fails the lookup even though that reply carries a link, and an errno of "0" as
  // a string is refused rather than converted.
  const Case cases[] = {
      {R"({"errno":0,"info":[]})", "get VORDA object meta error"},
      {R"({"errno":31066,"info":[{"dlink":"x"}]})", "get VORDA object meta error"},
      {R"(not json)", "the reply is not a JSON object"},
      {R"({"errno":"0"})", "json: \"errno\" is not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(200, c.body);
    // The lookup is called directly to see its error, because the builder returns none: it logs
    // the failure and marks the task, as the Build call after it shows.
    auto [link, err] = GetDlinkForVORDAObject("a", task_, gen_.ListClient());
    EXPECT_EQ(err.Text(), c.err);
    auto b = Build({"a", "S", "1"});
    EXPECT_TRUE(b->ErrTask);
    EXPECT_EQ(b->SrcObjectURL, "");
  }
  EXPECT_TRUE(log->Has("[task:m1] get dlink err for VORDA object:a, err:get VORDA object meta error"));
}

// A lookup that fails on the wire logs the request's error, whose URL carries the space token:
// the token is masked there as in every other text.
TEST_F(VordaTest, FailedLookupLogsNoSpaceToken) {
  auto log = LogCapture::Install();
  {
    std::lock_guard lk(mu_);
    // The connection ends before any response, so the error comes from the HTTP client and quotes
    // the request URL.
    reply_ = Reply::CutBeforeResponse();
  }
  auto b = Build({"a", "S", "1"});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ErrTask);
  EXPECT_TRUE(log->Has("[task:m1] get VORDA object meta failed, appid: app 1, path: [\"a\"], "
                       "errmsg: Get \""))
      << log->All();
  EXPECT_TRUE(log->Has("spacetoken=***")) << log->All();
  EXPECT_TRUE(log->Has("[task:m1] get dlink err for VORDA object:a, err:Get \"")) << log->All();
  EXPECT_FALSE(log->Has("space-token-secret")) << log->All();
}

// A metas reply that never ends (the endpoint is the task's) is refused once it passes the limit
// the worker holds the platform's replies to; the lookup returns, so what it kept is bounded. A
// reply of exactly that size is read.
TEST_F(VordaTest, RepliesAreReadUpToTheLimit) {
  auto log = LogCapture::Install();
  {
    std::lock_guard lk(mu_);
    reply_ = Reply::Ok();
    reply_.chunked = true;
    // The first piece opens an object and a string that is never closed, and each later piece is
    // as much padding as was asked for, so only the reader's own limit can end the reply.
    reply_.stream = [](int64_t offset, int64_t length, std::string* out) {
      *out = offset == 0 ? R"({"errno":0,"pad":")" : std::string(static_cast<size_t>(length), 'p');
      return true;
    };
  }
  auto [link, err] = GetDlinkForVORDAObject("a", task_, gen_.ListClient());
  EXPECT_EQ(err.Text(), "reply larger than 1048576 bytes");
  EXPECT_EQ(link, "");
  auto b = Build({"a", "S", "1"});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ErrTask);
  EXPECT_EQ(b->SrcObjectURL, "");
  EXPECT_TRUE(log->Has("[task:m1] get VORDA object meta read body failed, appid: app 1, path: "
                       "[\"a\"], errmsg: reply larger than 1048576 bytes"))
      << log->All();

  std::string body = R"({"errno":0,"info":[{"dlink":"https://d.example/f"}],"pad":""})";
  // The padding goes before the last two characters, the closing quote and brace, and so lands
  // inside the value of "pad". Its length is 1048576 less the size so far, which makes the body
  // exactly as large as the limit while it stays valid JSON.
  body.insert(body.size() - 2, std::string((1 << 20) - body.size(), 'p'));
  ASSERT_EQ(body.size(), size_t{1} << 20);
  Answer(200, body);
  auto [whole, werr] = GetDlinkForVORDAObject("a", task_, gen_.ListClient());
  EXPECT_FALSE(werr) << werr.Text();
  EXPECT_EQ(whole, "https://d.example/f");
}

}  // namespace
}  // namespace tarnwell::agent
