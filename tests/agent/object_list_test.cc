// Object-list files over loopback: slice downloads from a file server, the resumable reading of a
// slice into a task's buffer, IP lists read from the object store emulator and their rotation.
#include "agent/object_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/conf/configure.h"
#include "agent/generator.h"
#include "emulators/control_emulator.h"
#include "emulators/object_store/object_store_emulator.h"
#include "emulators/service_emulator.h"
#include "test_support.h"
#include "utils/crypto_util/rsa.h"
#include "utils/file_helpers.h"

namespace tarnwell::agent {
namespace {

using emulators::Reply;
using emulators::ServedRequest;
using emulators::ServiceEmulator;
using testing::LocalTasks;
using testing::LogCapture;
using testing::TempDir;

// Every test gets its own file server. The links built here carry a recognisable key in the query,
// and the tests search error texts for it to show that a failed download does not print the link's
// secret part.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceEmulator::Options o;
    o.verify_auth = false;
    files_ = std::make_unique<ServiceEmulator>(o);
    ASSERT_TRUE(files_->Start());
  }
  std::string Url(const std::string& name) {
    return "http://" + files_->Endpoint() + "/" + name + "?key=SECRETKEY";
  }
  TempDir dir_;
  std::unique_ptr<ServiceEmulator> files_;
  std::shared_ptr<http::Client> client_ = NewListHTTPClient();
};

// Builds a reply whose body comes from a callback. The announced length is the full content size
// even when cut_at is set, so a cut reply promises more bytes than it delivers; a negative cut_at
// means no cut.
Reply Streamed(std::string content, bool chunked, int64_t cut_at = -1) {
  Reply r;
  r.content_type = "text/plain";
  r.stream_length = static_cast<int64_t>(content.size());
  r.chunked = chunked;
  // The content is captured by value because the callback runs later, when the server answers, and
  // must outlive this function's parameter.
  r.stream = [content, cut_at](int64_t off, int64_t len, std::string* out) {
    // With a cut at 5000, a read of 8192 bytes from offset 0 is shortened to 5000 bytes, and the
    // next one, at offset 5000, fails here.
    if (cut_at >= 0 && off >= cut_at) return false;
    // The last read may ask for more than is left, so its end is clamped to the content size
    // before the substring is taken.
    int64_t end = std::min<int64_t>(static_cast<int64_t>(content.size()), off + len);
    if (cut_at >= 0) end = std::min(end, cut_at);
    *out = content.substr(static_cast<size_t>(off), static_cast<size_t>(end - off));
    return true;
  };
  return r;
}

TEST_F(DownloadTest, SliceDownloads) {
  const std::string content(100000, 'x');
  const std::string path = dir_ / "slice";
  // With a length: the file holds exactly the body, mode 0644.
  files_->Script("/s", {Streamed(content, false)});
  auto [n, err] = downloadFile2Local(*client_, Url("s"), path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 100000);
  EXPECT_EQ(testing::ReadFile(path), content);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644);

  struct Case {
    const char* name;
    Reply reply;
    std::string err;  // part of the error
  };
  // Each case must yield a count of -1 with an error. A chunked reply carries no Content-Length,
  // so even a body that arrives whole is refused: there is no announced size for the written bytes
  // to match.
  const Case cases[] = {
      {"chunked, no length", Streamed(content, true),
       "written content size does not match the response content"},
      {"short body", Streamed(content, false, 5000), ""},
      {"not found", Reply::Error(404, "NoSuchKey"),
       "download task list file failed, status: 404 Not Found, statusCode: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_->Script("/s", {c.reply});
    auto [m, e] = downloadFile2Local(*client_, Url("s"), path);
    EXPECT_EQ(m, -1);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(c.err), std::string::npos) << e.Text();
    EXPECT_EQ(e.Text().find("SECRETKEY"), std::string::npos) << e.Text();
  }
  // A transport failure's text names the link without its key.
  int port = files_->Port();
  // The port is read before the stop, so the link below names an address where the server no
  // longer listens. The request then fails in the transport, without an HTTP status.
  files_->Stop();
  auto [m, e] =
      downloadFile2Local(*client_, "http://127.0.0.1:" + std::to_string(port) + "/s?key=SECRETKEY",
                         path);
  EXPECT_EQ(m, -1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().find("SECRETKEY"), std::string::npos) << e.Text();
}

TEST(IPLists, LinesKeptAndDropped) {
  auto [ips, err] = ParseIPList(
      "10.0.0.1:8080\r\n\r\n  http://10.0.0.2/x  \n256.1.1.1\nhost.example:80\n"
      "https://name.example/\nhttp://[::1]/\n\t\n1.2.3.4");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1:8080", "http://10.0.0.2/x", "1.2.3.4"}));
  std::string longLine(65536, '1');
  // An overlong line fails the whole list, although a valid address stands before it.
  EXPECT_EQ(ParseIPList("1.1.1.1\n" + longLine + "\n").err.Text(),
            "error reading IP list: a line of 65536 bytes or more");
  // One byte below the limit is still an ordinary line: its blanks trim to nothing, it is dropped,
  // and reading goes on.
  EXPECT_FALSE(ParseIPList(std::string(65535, ' ') + "\n1.1.1.1").err);
}

TEST(IPLists, Rotation) {
  const std::vector<std::string> three{"a", "b", "c"};
  // The first address moves on with each n and wraps after the last. The second is taken from the
  // remaining ones and changes only after a full round: n = 0 gives a with b, while n = 3 gives a
  // again, now with c.
  const std::pair<std::string, std::string> want3[] = {{"a", "b"}, {"b", "a"}, {"c", "a"},
                                                       {"a", "c"}};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(RotateAddress(three, n), want3[n]) << n;
  // With two addresses the second is simply the other one, in every round.
  for (int n = 0; n < 4; ++n) {
    auto [a, b] = RotateAddress({"a", "b"}, n);
    EXPECT_NE(a, b);
  }
  // A single address has no alternative, so it fills both places, whatever n is.
  EXPECT_EQ(RotateAddress({"a"}, 5), std::make_pair(std::string("a"), std::string("a")));
}

TEST(IPLists, FromTheObjectStore) {
  emulators::ObjectStoreEmulator store;
  ASSERT_TRUE(store.Start());
  store.Service().AddCredential("AK", "SK");
  ASSERT_TRUE(store.Seed("ipb", "dir/ips.txt", "10.0.0.1\r\nbad\n10.0.0.2"));
  // The location has a doubled slash after the bucket, yet the object seeded as dir/ips.txt is
  // found: the extra slash does not become part of the object name.
  auto [ips, err] = GetIPListTypeEndpoint("AK", "SK", store.Endpoint(), "ruk:/ipb//dir/ips.txt");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  struct Case {
    const char* location;
    const char* err;
  };
  // The prefix is checked first, then that a slash separates bucket and object, then that neither
  // side is empty. Hence ruk:/ipb counts as missing a part, while ruk:/ipb/ has an empty object.
  const Case cases[] = {
      {"ipb/ips.txt", "invalid ruk path format: missing 'ruk:/' prefix"},
      {"ruk:/ipb", "invalid ruk path format: missing bucket or object"},
      {"ruk://ips.txt", "invalid ruk path format: bucket or object is empty"},
      {"ruk:/ipb/", "invalid ruk path format: bucket or object is empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetIPListTypeEndpoint("AK", "SK", store.Endpoint(), c.location).err.Text(), c.err);
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the rest of the text is left open.
  EXPECT_EQ(GetIPListTypeEndpoint("AK", "SK", store.Endpoint(), "ruk:/ipb/none").err.Text().rfind(
                "failed to get object from RUK: ", 0),
            0u);
}

// An IP list is read up to kMaxIPListBytes: an object of that size is a list, one byte more is
// refused with a text naming the object and the limit.
TEST(IPLists, ObjectsAboveTheLimitAreRefused) {
  emulators::ObjectStoreEmulator store;
  ASSERT_TRUE(store.Start());
  store.Service().AddCredential("AK", "SK");
  const std::string line = "10.0.0.1\n";
  // The limit is 1048576 bytes and a line takes 9, so 116508 lines fit and 4 bytes remain. Those
  // are filled with spaces, which bring the object to the exact limit without adding an address.
  const size_t lines = kMaxIPListBytes / line.size();
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += line;
  text.append(kMaxIPListBytes - text.size(), ' ');
  ASSERT_TRUE(store.Seed("ipb", "full.txt", text));
  ASSERT_TRUE(store.Seed("ipb", "big.txt", text + "\n"));

  auto [ips, err] = GetIPListTypeEndpoint("AK", "SK", store.Endpoint(), "ruk:/ipb/full.txt");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ips.size(), lines);
  auto [none, berr] = GetIPListTypeEndpoint("AK", "SK", store.Endpoint(), "ruk:/ipb/big.txt");
  EXPECT_EQ(berr.Text(),
            "error reading IP list: object ruk:/ipb/big.txt larger than 1048576 bytes");
  // An object above the limit gives no partial list, even though its first lines are valid.
  EXPECT_TRUE(none.empty());
}

// The reading of a slice into the buffer: offsets, partial tails, a full buffer, end of file.
class ReaderTest : public ::testing::Test {
 protected:
  // One key pair serves the whole suite, as generating RSA keys is slow. The private half is
  // written to a file and its path registered for the process, so that the code under test can
  // decrypt what Encrypt produces with the public half.
  static void SetUpTestSuite() {
    ASSERT_TRUE(emulators::MakeRsaKeyPair(&keys_));
    key_dir_ = new TempDir();
    testing::WriteFile(*key_dir_ / "rsa_private_key.pem", keys_.private_pkcs8_pem);
    utils::crypto_util::SetPrivateKeyPath(*key_dir_ / "rsa_private_key.pem");
  }
  static void TearDownTestSuite() { delete key_dir_; }

  void SetUp() override {
    // The configuration is process-wide, so each test points it at its own directory. The
    // generator looks there for the slice named by the task.
    Cfg.Agent.DataPath = dir_.path();
    task_.TaskID = "m1";
    task_.SrcDataProvider = "RUK";
    task_.LocalTaskFileName = "slice";
    // Large enough that no test fills the buffer unless it lowers the limit itself.
    task_.TaskBuffer.LocalBufferTaskSize = 100;
  }
  std::string Path() { return dir_ / task_.LocalTaskFileName; }
  // A transfer task's offset is the position just after its line, the place where reading would
  // resume once that line is taken. A first line of 13 bytes, line feed included, gives 13.
  std::vector<int64_t> Offsets() {
    std::vector<int64_t> out;
    for (const auto& t : LocalTasks(task_.TaskBuffer)) out.push_back(t->Offset);
    return out;
  }
  static std::string Encrypt(const std::string& plain) {
    std::string cipher;
    // A fatal assertion is not possible in a function that returns a value, so a failure is
    // recorded and the test goes on.
    EXPECT_TRUE(emulators::RsaEncrypt(keys_.public_pem, plain, &cipher));
    return cipher;
  }

  static inline emulators::RsaKeyPair keys_;
  static inline TempDir* key_dir_ = nullptr;
  TempDir dir_;
  AgentGenerator gen_{nullptr, NewListHTTPClient()};
  // The task keeps its state between passes. A test that runs several must reset the offset, the
  // done flag and the buffer itself.
  MigrationTaskInfo task_;
};

// The bytes after the last line feed are the last line: the downloaded file is whole, and its
// object counts in the task's total.
TEST_F(ReaderTest, AnUnterminatedTailIsTheLastLine) {
  testing::WriteFile(Path(), "a,STANDARD,1\nb,STANDARD,2\nc,STANDARD,3");
  gen_.generateTaskTolocalBuffer(task_);
  // The first two lines take 13 bytes each with their line feed, the third 12 without one: 13, 26,
  // 38.
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{13, 26, 38}));
  ASSERT_EQ(LocalTasks(task_.TaskBuffer).size(), 3u);
  EXPECT_EQ(LocalTasks(task_.TaskBuffer).back()->SrcObjectName, "c");
  EXPECT_EQ(LocalTasks(task_.TaskBuffer).back()->ObjectSize, 3);
  EXPECT_EQ(task_.DispcheckPoint.Offset.load(), 38);
  EXPECT_TRUE(task_.DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_FALSE(utils::FileExists(Path()));

  // Resumed before the tail: the tail alone; resumed at the end: nothing.
  for (int64_t at : {26, 38}) {
    // Reading to the end removes the file, so each round has to write it anew.
    testing::WriteFile(Path(), "a,STANDARD,1\nb,STANDARD,2\nc,STANDARD,3");
    task_.DispcheckPoint.Offset = at;
    // Cleared so that the check below shows this pass set the flag, not an earlier one.
    task_.DispcheckPoint.CurrentSliceReadDone = false;
    LocalTasks(task_.TaskBuffer).clear();
    gen_.generateTaskTolocalBuffer(task_);
    EXPECT_EQ(Offsets(), at == 26 ? std::vector<int64_t>{38} : std::vector<int64_t>{});
    EXPECT_EQ(task_.DispcheckPoint.Offset.load(), 38);
    EXPECT_TRUE(task_.DispcheckPoint.CurrentSliceReadDone.load());
  }

  // At or past the end: no line, end of file, the file removed.
  for (int64_t at : {26, 400}) {
    testing::WriteFile(Path(), "a,STANDARD,1\nb,STANDARD,2\n");
    // The two lines fill exactly 26 bytes, so 26 is the end of the file and 400 lies far beyond
    // it.
    task_.DispcheckPoint.Offset = at;
    task_.DispcheckPoint.CurrentSliceReadDone = false;
    LocalTasks(task_.TaskBuffer).clear();
    gen_.generateTaskTolocalBuffer(task_);
    EXPECT_TRUE(LocalTasks(task_.TaskBuffer).empty());
    EXPECT_TRUE(task_.DispcheckPoint.CurrentSliceReadDone.load());
    EXPECT_FALSE(utils::FileExists(Path()));
  }
  // A name ending in "data" survives the end of its slice.
  task_.LocalTaskFileName = "keep_data";
  task_.DispcheckPoint.Offset = 0;
  testing::WriteFile(Path(), "a,STANDARD,1\n");
  gen_.generateTaskTolocalBuffer(task_);
  EXPECT_TRUE(utils::FileExists(Path()));
}

TEST_F(ReaderTest, FullBufferResumesAtTheLineItRefused) {
  std::string text;
  for (char c = 'a'; c <= 'e'; ++c) text += std::string(1, c) + ",STANDARD,1\n";
  text += "\n";  // an empty line: logged and skipped
  text += "f,STANDARD,1\n";
  testing::WriteFile(Path(), text);
  task_.TaskBuffer.LocalBufferTaskSize = 2;
  auto log = LogCapture::Install();
  gen_.generateTaskTolocalBuffer(task_);
  // With a limit of 2 the buffer still takes a third task and refuses the fourth. The checkpoint
  // stays at 39, the end of c, so the refused line d is read again by the next pass.
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{13, 26, 39}));
  EXPECT_EQ(task_.DispcheckPoint.Offset.load(), 39);
  EXPECT_FALSE(task_.DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_TRUE(log->Has("[task:m1] add task to local buffer err: the task buffer is full"));

  // Emptying the buffer stands for the tasks having been handed out; the checkpoint is left alone
  // so that the next pass continues from it.
  LocalTasks(task_.TaskBuffer).clear();
  gen_.generateTaskTolocalBuffer(task_);
  // d and e, then the empty line moves the end, and f's offset covers it.
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{52, 65, 79}));
  EXPECT_EQ(LocalTasks(task_.TaskBuffer).front()->SrcObjectName, "d");
  EXPECT_TRUE(task_.DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_TRUE(log->Has("[task:m1] split local file " + Path() + " error: line is null"));
}

TEST_F(ReaderTest, RefusedAndMissingNamesReadNothing) {
  auto log = LogCapture::Install();
  // A real file that x/../victim would reach once its dots were resolved, so an empty buffer below
  // shows the name was refused rather than tidied up.
  testing::WriteFile(dir_ / "victim", "a,STANDARD,1\n");
  for (const char* name : {"", "../victim", "x/../victim"}) {
    task_.LocalTaskFileName = name;
    gen_.generateTaskTolocalBuffer(task_);
    EXPECT_TRUE(LocalTasks(task_.TaskBuffer).empty());
    // A name that cannot be opened must not count as a slice read to its end, or its objects would
    // be passed over.
    EXPECT_FALSE(task_.DispcheckPoint.CurrentSliceReadDone.load());
  }
  // A finished slice is deleted, so this also checks that a refused name removes nothing.
  EXPECT_TRUE(utils::FileExists(dir_ / "victim"));
  EXPECT_TRUE(utils::FileExists(dir_.path()));
  EXPECT_TRUE(log->Has("[task:m1] open local file ../victim error: "));
}

TEST_F(ReaderTest, TavorixAddressesFromTheIPList) {
  emulators::ObjectStoreEmulator store;
  ASSERT_TRUE(store.Start());
  store.Service().AddCredential("AK", "SK");
  task_.SrcDataProvider = "tavorix";
  // For this provider the source endpoint is the location of an IP list. The list is fetched from
  // the destination's endpoint with the destination's decrypted keys, which is why those are set
  // here.
  task_.SrcEndpoint = "ruk:/ipb/ips.txt";
  task_.DstEndpoint = store.Endpoint();
  task_.DstAkEncrypt = Encrypt("AK");
  task_.DstSkEncrypt = Encrypt("SK");
  std::string lines;
  for (int i = 0; i < 4; ++i) lines += "http://ip:81/o" + std::to_string(i) + ",b,o,1,m,c,t\n";
  // Too few fields: the line yields no task, but it does not keep the slice from being finished.
  lines += "short,line\n";
  auto log = LogCapture::Install();

  // An empty list is an error of the pass: nothing is read.
  ASSERT_TRUE(store.Seed("ipb", "ips.txt", "name.example\n"));
  testing::WriteFile(Path(), lines);
  gen_.generateTaskTolocalBuffer(task_);
  EXPECT_TRUE(LocalTasks(task_.TaskBuffer).empty());
  EXPECT_TRUE(log->Has("[task:m1] get tavorix endpoint error: the IP list ruk:/ipb/ips.txt holds "
                       "no address"));

  ASSERT_TRUE(store.Seed("ipb", "ips.txt", "10.0.0.1\n10.0.0.2\n10.0.0.3\n"));
  // The failed pass left the file and the offset untouched, so the same slice is read without
  // being written again.
  gen_.generateTaskTolocalBuffer(task_);
  ASSERT_EQ(LocalTasks(task_.TaskBuffer).size(), 4u);
  // Each pair is the rotation for the line's index. The first address replaces the host in the
  // object's URL, where port 81 and the path stay; the second becomes the task's source endpoint.
  const char* want[][2] = {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.1"},
                           {"10.0.0.3", "10.0.0.1"}, {"10.0.0.1", "10.0.0.3"}};
  for (size_t i = 0; i < 4; ++i) {
    auto& t = LocalTasks(task_.TaskBuffer)[i];
    EXPECT_EQ(t->SrcObjectURL, "http://" + std::string(want[i][0]) + ":81/o" + std::to_string(i));
    EXPECT_EQ(t->SrcEndpoint, want[i][1]);
  }
  EXPECT_TRUE(task_.DispcheckPoint.CurrentSliceReadDone.load());

  // A location without the prefix is an error in every pass.
  task_.SrcDataProvider = "TAVORIX";
  task_.SrcEndpoint = "ipb/ips.txt";
  // The pass before finished the slice and removed it. The provider is now in upper case, and it
  // still takes the IP list path.
  testing::WriteFile(Path(), lines);
  task_.DispcheckPoint.Offset = 0;
  LocalTasks(task_.TaskBuffer).clear();
  gen_.generateTaskTolocalBuffer(task_);
  EXPECT_TRUE(LocalTasks(task_.TaskBuffer).empty());
  EXPECT_TRUE(log->Has("[task:m1] get tavorix endpoint error: invalid ruk path format: missing "
                       "'ruk:/' prefix"));
}

// A TAVORIX task into a destination other than the store has no IP list to read (no keys, no
// store): its lines still become transfer tasks, which the worker refuses naming the pair, so
// the task does not stall at every pass on keys it was never given.
TEST_F(ReaderTest, TavorixIntoAnotherDestinationReadsNoIPList) {
  auto log = LogCapture::Install();
  for (const char* dst : {"FILESYSTEM", "vorda"}) {
    SCOPED_TRACE(dst);
    task_.SrcDataProvider = "TAVORIX";
    task_.SrcEndpoint = "ruk:/ipb/ips.txt";
    task_.DstDataProvider = dst;
    task_.DstAkEncrypt.clear();
    task_.DstSkEncrypt.clear();
    task_.DispcheckPoint.Offset = 0;
    task_.DispcheckPoint.CurrentSliceReadDone = false;
    LocalTasks(task_.TaskBuffer).clear();
    testing::WriteFile(Path(), "http://ip:81/o1,b,o1,1,m,c,t\nhttp://ip:81/o2,b,o2,1,m,c,t\n");
    gen_.generateTaskTolocalBuffer(task_);
    EXPECT_EQ(LocalTasks(task_.TaskBuffer).size(), 2u);
    EXPECT_TRUE(task_.DispcheckPoint.CurrentSliceReadDone.load());
  }
  // The capture was installed before the loop, so this covers both destinations.
  EXPECT_FALSE(log->Has("get tavorix endpoint"));
}

}  // namespace
}  // namespace tarnwell::agent
