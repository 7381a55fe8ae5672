// The TAVORIX object-service and WebHDFS sources against their emulators over loopback: the
// backup address (table, and the fall-back when the service cannot be reached), the fixed
// headers, the statuses and their texts, the digest check, the body reads; WebHDFS names that
// hold query or escape characters, the status checks, ranged OPEN through the name node's
// redirect, the address check on that redirect, the user name and the last-modified time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emulators/tavorix/tavorix_emulators.h"
#include "http/client.h"
#include "mig_worker/access_capture.h"
#include "mig_worker/configure.h"
#include "mig_worker/safe_client_scope.h"
#include "mig_worker/sources/tavorix_source.h"
#include "mig_worker/static_var.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::Reply;
using emulators::TavorixObjectService;
using emulators::WebHDFSCluster;

// A loopback port that was bound and closed again: nothing listens there.
int closedPort() {
  // Port 0, left by the zeroed address below, makes bind pick a free port; getsockname then reads
  // back which one. Closing the descriptor leaves a number that refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the room it may fill and writes the address's real size back, so it
  // must hold the full size before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Drains and closes the body. A read error is not reported by itself: it shows as a text shorter
// than the one the caller compares with.
std::string readAll(StreamBody& b) {
  auto [text, err] = io::ReadAll(*b.Reader);
  (void)b.Reader->Close();
  return text;
}

// Substring search, not equality, so a caller can give just the fixed start of a message whose end
// varies, such as a socket error. With no lines captured it returns false.
bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

using testing::SafeClientScope;

// ---- Backup address ----

TEST(TavorixBackupAddress, Table) {
  // `want` is compared only where `error` is empty. Otherwise `error` is the start the message
  // must have, since the parser's own words follow it.
  struct Case {
    std::string url, backup, want, error;
  } cases[] = {
      {"h.example:8080/b/o?x=1", "backup.example", "http://backup.example:8080/b/o?x=1", ""},
      {"http://h.example:8080/b/o?x=1", "fd00::1", "http://[fd00::1]:8080/b/o?x=1", ""},
      {"http://h.example:8080/b/o?x=1", "::1", "http://[::1]:8080/b/o?x=1", ""},
      {"https://h.example:8080/b/o", "backup.example", "https://backup.example:8080/b/o", ""},
      {"http://h.example/b/o", "backup.example", "http://backup.example/b/o", ""},
      {"http://h.example/b/o", "10.0.0.2:9000", "http://10.0.0.2:9000/b/o", ""},
      // A backup that names its own port keeps it (joined again it would be no host).
      {"http://h.example:8080/b/o", "10.0.0.2:9000", "http://10.0.0.2:9000/b/o", ""},
      {"http://h.example:8080/b/o", "[fd00::2]:9000", "http://[fd00::2]:9000/b/o", ""},
      {"http://h.example:8080/b/o?x=1&y=%20#frag", "b.example",
       "http://b.example:8080/b/o?x=1&y=%20#frag", ""},
      {"http://u@h.example:81/o", "b.example", "http://u@b.example:81/o", ""},
      // The scheme is compared with its case: an upper-case one gets "http://" in front as well.
      {"HTTP://h.example/o", "b.example", "http://b.example//h.example/o", ""},
      {"http://h.example:99999/o", "b.example", "", "failed to parse URL: "},
      {"http://[::1/o", "b.example", "", "failed to parse URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.backup);
    auto [got, err] = replaceEndpoint(c.url, c.backup);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_TRUE(err) << got;
      // rfind with position 0 can match only at index 0, which makes this a prefix test. The later
      // tests use the same idiom.
      EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    }
  }
}

// ---- Object service ----

class TavorixObjects : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on with a service that
  // did not start.
  void SetUp() override { ASSERT_TRUE(svc_.Start()); }
  // The object name loses the leading slash, which is why the error texts below say "b/obj" and
  // not "/b/obj". SrcEndpoint is the backup host; having no port of its own, it takes the URL's,
  // so by default the backup is this same service.
  common::TaskInfo Task(const std::string& path) {
    common::TaskInfo t;
    t.SrcType = 16;
    t.SrcObjectName = path.substr(1);
    t.SrcObjectURL = "http://" + svc_.Endpoint() + path;
    t.SrcEndpoint = "127.0.0.1";
    return t;
  }
  static PartInfo whole(int64_t n) { return {false, 0, 0, n}; }
  // Both ends are inclusive: range(4, 9) gives {true, 4, 9, 6}, as 9 - 4 + 1 = 6.
  static PartInfo range(int64_t a, int64_t b) { return {true, a, b, b - a + 1}; }

  // Built with false and no host list, unlike the scope in TavorixHDFS. Being declared before the
  // service, it is destroyed after it.
  SafeClientScope client_{false};
  TavorixObjectService svc_;
};

TEST_F(TavorixObjects, ReadsWholeAndRangedWithTheFixedHeaders) {
  svc_.Put("/b/obj", {"0123456789abcdef", "", "\"0123456789abcdef0123456789abcdef\"",
                      "Mon, 02 Jan 2006 15:04:05 GMT", false});
  common::TaskInfo t = Task("/b/obj");
  SourceBuild b = NewTAVORIXDataSource(t, 7);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  ASSERT_FALSE(b.Skip);
  // The constructor writes what the HEAD gave back into the task: size, ETag with its quotes, and
  // an empty CRC-64 because this object has none.
  EXPECT_EQ(t.ObjectSize, 16);
  EXPECT_EQ(t.ObjectMD5, "\"0123456789abcdef0123456789abcdef\"");
  EXPECT_EQ(t.ObjectCRC64, "");
  EXPECT_EQ(b.Source->getLastModified(), "Mon, 02 Jan 2006 15:04:05 GMT");
  SourceMeta meta = b.Source->getMeta();
  EXPECT_EQ(meta.StorageClass, "unknown");
  EXPECT_EQ(meta.Args->ContentLength, 16);
  // The upload wants the digest in Base64: the 32 hex digits between the ETag's quotes are decoded
  // to 16 bytes and encoded again, giving 24 characters that end in "==".
  EXPECT_EQ(meta.Args->ContentMD5, "ASNFZ4mrze8BI0VniavN7w==");

  auto [all, err] = b.Source->getBodyStream(whole(16));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readAll(all), "0123456789abcdef");
  auto [part, perr] = b.Source->getBodyStream(range(4, 9));
  ASSERT_FALSE(perr) << perr.Text();
  // The size is the part's, not the object's: bytes 4 to 9 of the 16 are "456789".
  EXPECT_EQ(part.Size, 6);
  EXPECT_EQ(readAll(part), "456789");
  EXPECT_EQ(svc_.Refused(), 0);
  // The emulator's record holds the lookup and both reads, so this checks the headers on each kind
  // of request the source has sent so far.
  for (const auto& r : svc_.Emulator().Requests()) {
    EXPECT_EQ(r.Header("User-Agent"), "ruk-tavorix-migration") << r.method;
    EXPECT_EQ(r.Header("service"), "ruk-tavorix-migration") << r.method;
  }
  // The emulator refuses a request without them, so the reads above prove they were sent.
  http::Client plain;
  auto [bare, berr] = plain.Get("http://" + svc_.Endpoint() + "/b/obj");
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(bare->StatusCode, 400);
  (void)bare->Body->Close();
  EXPECT_EQ(svc_.Refused(), 1);

  // A read of a vanished object and a reply that is not the range asked for.
  svc_.Emulator().Script("/b/obj", {Reply::Ok("0123456789abcdef")});
  // The scripted reply is a plain 200 with the whole content. Taken as the part, it would put
  // bytes from offset 0 where those from offset 4 belong, so the read must fail and name the
  // status.
  auto [bad, rerr] = b.Source->getBodyStream(range(4, 9));
  ASSERT_TRUE(rerr);
  EXPECT_NE(rerr.Text().find("200"), std::string::npos) << rerr.Text();
  svc_.Remove("/b/obj");
  // The source was built while the object existed, so the 404 first shows on the read. It gives
  // the same wording as a 404 on the lookup.
  auto [gone, gerr] = b.Source->getBodyStream(whole(16));
  ASSERT_TRUE(gerr);
  EXPECT_EQ(gerr.Text(), "source object: b/obj not exits");
}

TEST_F(TavorixObjects, BackupServesHeadAndReadsWhenThePrimaryIsUnreachable) {
  svc_.Put("/b/obj", {"hello backup", "12345", "", "", false});
  // Both cases must end at the same URL. In the first the backup's own port replaces the dead one;
  // in the second the missing scheme is added and the port comes from the URL.
  struct Case {
    std::string name, url, backup;
  } cases[] = {
      // Nothing listens at the primary; the backup names the service's own port.
      {"closed port", "http://127.0.0.1:" + std::to_string(closedPort()) + "/b/obj?v=1",
       svc_.Endpoint()},
      // No scheme: the request cannot be built; the backup takes the address's port.
      {"no scheme", svc_.Endpoint() + "/b/obj?v=1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the source is built, since the warnings are written during
    // construction. One per round keeps an earlier case's lines out of the check.
    testing::WarnCapture warns;
    common::TaskInfo t = Task("/b/obj");
    t.SrcObjectURL = c.url;
    t.SrcEndpoint = c.backup;
    SourceBuild b = NewTAVORIXDataSource(t, 9);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    EXPECT_TRUE(hasLine(warns.Lines(), "[logid:9] Do tavorix request error: "));
    // After the fall-back the source keeps the backup's URL, query included, so later reads go
    // straight there and do not try the primary again.
    EXPECT_EQ(static_cast<TAVORIXDataSource&>(*b.Source).accessURL(),
              "http://" + svc_.Endpoint() + "/b/obj?v=1");
    EXPECT_EQ(b.Source->getMeta().Args->ContentCrc64ECMA, "12345");
    // Bytes 6 to 11 of "hello backup" are "backup", which shows that a ranged read works through
    // the backup as well as the lookup did.
    auto [part, err] = b.Source->getBodyStream(range(6, 11));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(readAll(part), "backup");
  }

  // Both unreachable: the transport error, after one try of each.
  testing::WarnCapture warns;
  common::TaskInfo t = Task("/b/obj");
  const std::string port = std::to_string(closedPort());
  t.SrcObjectURL = "http://127.0.0.1:" + port + "/b/obj?sig=SECRET";
  // Without a port of its own the backup takes the closed one from the URL, so the second try
  // fails like the first.
  t.SrcEndpoint = "127.0.0.1";
  SourceBuild b = NewTAVORIXDataSource(t, 9);
  ASSERT_TRUE(b.Err);
  // A transport error says nothing about whether the object exists, so the task fails instead of
  // being skipped.
  EXPECT_FALSE(b.Skip);
  EXPECT_TRUE(hasLine(warns.Lines(), "[logid:9] Do tavorix backup endpoint request error: "));
  // The query can carry a signature. Transport errors tend to quote the URL, so both the log lines
  // and the returned text are searched for the marker.
  for (const auto& l : warns.Lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  EXPECT_EQ(b.Err.Text().find("SECRET"), std::string::npos) << b.Err.Text();

  // A backup address that cannot be built.
  t.SrcObjectURL = "http://[::1/b/obj";
  // The bracket is never closed, so the primary request cannot be built and neither can the
  // backup's. The error returned is the one from replaceEndpoint.
  b = NewTAVORIXDataSource(t, 9);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.Text().rfind("failed to parse URL: ", 0), 0u) << b.Err.Text();
}

TEST_F(TavorixObjects, StatusesOfTheHead) {
  // This second service holds the object. Were an HTTP status taken as a reason to fall back, the
  // lookup would succeed here and the request count at the end would not be 0.
  TavorixObjectService backup;
  ASSERT_TRUE(backup.Start());
  backup.Put("/b/gone", {"x", "", "", "", false});
  // Only the 404 skips the task. 499 and 500 sit on either side of the line where the text changes
  // from a request error to a server error.
  struct Case {
    int status;
    bool skip;
    std::string text;
  } cases[] = {
      {404, true, "source object: b/gone not exits"},
      {403, false, "http request error, status code: 403"},
      {499, false, "http request error, status code: 499"},
      {500, false, "resource server error, status code: 500"},
      {503, false, "resource server error, status code: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The 404 needs no script: the object was never put into the primary, so the emulator answers
    // that by itself.
    if (c.status != 404) {
      Reply r;
      r.status = c.status;
      r.no_error_body = true;
      svc_.Emulator().Script("/b/gone", {r});
    }
    common::TaskInfo t = Task("/b/gone");
    t.SrcEndpoint = backup.Endpoint();
    testing::WarnCapture warns;
    SourceBuild b = NewTAVORIXDataSource(t, 3);
    ASSERT_TRUE(b.Err);
    EXPECT_EQ(b.Skip, c.skip);
    EXPECT_EQ(b.Err.Text(), c.text);
    EXPECT_TRUE(hasLine(warns.Lines(), "[logid:3] " + c.text));
  }
  // An HTTP status is a reply: the backup host is never asked.
  EXPECT_EQ(backup.Emulator().RequestCount(), 0u);
}

TEST_F(TavorixObjects, DigestCheck) {
  // The CRC-64 goes first. When the service sends one, the ETag is neither compared nor turned
  // into an MD5: "778" against "777" fails although the ETags are equal. Without it the ETag is
  // held against the list's. One ending in "-3" is not an MD5, so a different list value passes,
  // an error line is logged and ContentMD5 stays empty. A list digest with nothing from the
  // service to compare it with passes too.
  struct Case {
    std::string name, crc, etag, listCrc, listMd5;
    std::string error;  // empty: passes
    std::string argCrc, argMd5;
    bool errorLine;
  } cases[] = {
      {"crc, empty list crc", "777", "\"x\"", "", "", "", "777", "", false},
      {"crc equal", "777", "", "777", "", "", "777", "", false},
      {"crc differs, etag equal", "777", "\"0123456789abcdef0123456789abcdef\"", "778",
       "\"0123456789abcdef0123456789abcdef\"", "source CRC64: 777 and list CRC64: 778 not match!",
       "", "", false},
      {"single etag equal", "", "\"0123456789abcdef0123456789abcdef\"", "",
       "\"0123456789abcdef0123456789abcdef\"", "", "", "ASNFZ4mrze8BI0VniavN7w==", false},
      {"single etag differs", "", "\"0123456789abcdef0123456789abcdef\"", "", "\"ffff\"",
       "source etag: \"0123456789abcdef0123456789abcdef\" and list etag: \"ffff\" not match!", "",
       "", false},
      {"multipart etag differs", "", "\"0123456789abcdef0123456789abcdef-3\"", "", "\"other-2\"",
       "", "", "", true},
      {"no digest", "", "", "1", "\"a\"", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.Put("/b/d", {"data", c.crc, c.etag, "", false});
    common::TaskInfo t = Task("/b/d");
    t.ListObjectCRC64 = c.listCrc;
    t.ListObjectMD5 = c.listMd5;
    testing::LogCapture errors(worker_log::Logger, worker_log::filterlog::ERROR);
    SourceBuild b = NewTAVORIXDataSource(t, 5);
    // Checked ahead of the error branch because the task gets the service's digests even when the
    // comparison fails.
    EXPECT_EQ(t.ObjectCRC64, c.crc);
    EXPECT_EQ(t.ObjectMD5, c.etag);
    if (!c.error.empty()) {
      ASSERT_TRUE(b.Err);
      EXPECT_EQ(b.Err.Text(), c.error);
      EXPECT_FALSE(b.Skip);
      continue;
    }
    ASSERT_FALSE(b.Err) << b.Err.Text();
    auto args = b.Source->getMeta().Args;
    EXPECT_EQ(args->ContentCrc64ECMA, c.argCrc);
    EXPECT_EQ(args->ContentMD5, c.argMd5);
    // Comparing with the flag checks both ways: the line must be there for the multipart ETag and
    // absent in the other passing cases.
    EXPECT_EQ(hasLine(errors.Lines(), "[logid:5] transform Etag to MD5 err: "), c.errorLine);
  }
}

TEST_F(TavorixObjects, HeadWithoutLengthRefusesTheReadBeforeAnyRequest) {
  svc_.Put("/b/n", {"abc", "", "", "", true});
  common::TaskInfo t = Task("/b/n");
  SourceBuild b = NewTAVORIXDataSource(t, 1);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // -1 stands for an unknown length. It is kept apart from 0, which would mean an empty object.
  EXPECT_EQ(t.ObjectSize, -1);
  EXPECT_EQ(b.Source->getMeta().Args->ContentLength, -1);
  // Neither Last-Modified: the strategy that compares times cannot pass.
  EXPECT_EQ(b.Source->getLastModified(), "");
  // Taken after the lookup, so an equal count below proves that the refused read sent nothing.
  const size_t before = svc_.Emulator().RequestCount();
  auto [body, err] = b.Source->getBodyStream(whole(-1));
  ASSERT_TRUE(err);
  EXPECT_EQ(svc_.Emulator().RequestCount(), before);
}

// A reply of another version than the HEAD's is refused before its bytes are used, also from a
// service that ignores "If-Match": by its ETag, its CRC-64, its Last-Modified or its length.
TEST_F(TavorixObjects, AReplyOfAnotherVersionIsRefusedBeforeItsBytesAreUsed) {
  const std::string etag = "\"0123456789abcdef0123456789abcdef\"";
  const std::string date = "Mon, 02 Jan 2006 15:04:05 GMT";
  auto put = [&](std::string content, std::string crc, std::string tag, std::string modified) {
    // The last flag makes the emulator answer even when If-Match does not hold, so the source has
    // to notice the change from the reply's own headers. A service that honours the header would
    // refuse the request first.
    TavorixObjectService::Object o{std::move(content),  std::move(crc), std::move(tag),
                                   std::move(modified), false,          true};
    svc_.Put("/b/v", o);
  };
  // Each case changes one property and leaves the others as the lookup saw them, so no other check
  // can catch it. `what` quotes the value from the lookup, not the new one.
  struct Case {
    std::string name, content, crc, etag, modified, what;
  } cases[] = {
      {"another etag", "0123456789", "11", "\"ffffffffffffffffffffffffffffffff\"", date,
       "(etag " + etag + " no longer matches)"},
      {"another crc", "0123456789", "12", etag, date, "(crc64 11 no longer matches)"},
      {"another time", "0123456789", "11", etag, "Tue, 03 Jan 2006 15:04:05 GMT",
       "(last-modified " + date + " no longer matches)"},
      {"another length", "0123456789ab", "11", etag, date, "(length 10 no longer matches)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the first version back, so that the lookup of this round does not see the change left
    // by the round before.
    put("0123456789", "11", etag, date);
    common::TaskInfo t = Task("/b/v?token=SECRET");
    SourceBuild b = NewTAVORIXDataSource(t, 7);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    // The swap comes after the build and before the reads, which is the moment an object being
    // overwritten during a copy would change.
    put(c.content, c.crc, c.etag, c.modified);
    // A part of 5 bytes is equally long from the 10-byte and the 12-byte object. The length case
    // must therefore be found from the object's total, not from the size of the part.
    for (PartInfo part : {range(0, 4), whole(10)}) {
      auto [body, err] = b.Source->getBodyStream(part);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind("get source object error: the source object changed after it was "
                                 "looked up " +
                                     c.what,
                                 0),
                0u)
          << err.Text();
      EXPECT_EQ(err.Text().find("SECRET"), std::string::npos) << err.Text();
    }
    auto reqs = svc_.Emulator().Requests();
    EXPECT_EQ(reqs.back().Header("If-Match"), etag);
  }
  // A weak ETag may not go into If-Match (it never matches there): the read is sent without it.
  put("0123456789", "", "W/\"abc\"", "");
  common::TaskInfo t = Task("/b/v");
  SourceBuild b = NewTAVORIXDataSource(t, 7);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  auto [body, err] = b.Source->getBodyStream(range(2, 4));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readAll(body), "234");
  // Header gives an empty string for a header that was not sent. The read still succeeds, as the
  // reply has the same ETag and length as the lookup.
  EXPECT_EQ(svc_.Emulator().Requests().back().Header("If-Match"), "");
}

// ---- WebHDFS ----

class TavorixHDFS : public ::testing::Test {
 protected:
  // Cfg is shared by the whole process, so the user is saved here and put back in TearDown.
  // Emptied, it lets the tests see the default, "hdfs".
  void SetUp() override {
    savedUser_ = Cfg.Worker.WebHDFSUser;
    Cfg.Worker.WebHDFSUser = "";
    ASSERT_TRUE(hdfs_.Start());
  }
  void TearDown() override { Cfg.Worker.WebHDFSUser = savedUser_; }
  // `size` is the length from the list. 0 means that the list gave none, and the source then takes
  // the length from the file status.
  common::TaskInfo Task(const std::string& path, int64_t size) {
    common::TaskInfo t;
    t.SrcType = 17;
    // The name node by a name of its own, so the address check tells it from the data node.
    t.SrcEndpoint = "http://localhost:" + std::to_string(hdfs_.NameNode().Port()) + "/webhdfs/v1";
    t.SrcObjectName = path;
    t.ObjectSize = size;
    return t;
  }
  // Held by pointer so that the redirect test can replace it with a scope that allows fewer hosts.
  // This default allows both nodes.
  std::unique_ptr<SafeClientScope> client_ =
      std::make_unique<SafeClientScope>(true, std::vector<std::string>{"localhost", "127.0.0.1"});
  // The name node is reached as "localhost", the data node by its address.
  WebHDFSCluster hdfs_{"127.0.0.1"};
  std::string savedUser_;
};

TEST_F(TavorixHDFS, NamesReachTheDataNodeUnchangedAndTheOperationStaysOpen) {
  // Each name would turn into another request if it were pasted in raw or decoded once too often:
  // "?" and "#" would cut the path, "%41" would become "A", "%2F" a slash and "+" perhaps a space.
  const std::string names[] = {"/data/a b.txt", "/data/q?op=DELETE", "/data/h#frag",
                               "/data/pct%41%2F", "/data/x&op=DELETE&recursive=true",
                               "/data/plus+semi;eq=at@"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The content repeats the name, so reading the wrong file would show in the bytes as well as
    // in the recorded path.
    hdfs_.Put(name, {"content of " + name});
    common::TaskInfo t = Task(name, 0);
    SourceBuild b = NewTAVORIXHDFSDataSource(t, 2);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    const int64_t n = static_cast<int64_t>(("content of " + name).size());
    EXPECT_EQ(t.ObjectSize, n);
    auto [body, err] = b.Source->getBodyStream({false, 0, 0, n});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(readAll(body), "content of " + name);
    auto reads = hdfs_.Reads();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().path, "/webhdfs/v1" + name);
    EXPECT_EQ(reads.back().op, "OPEN");
    EXPECT_EQ(reads.back().user, "hdfs");
    // An "op=DELETE" inside a name must stay part of the path. The name node may see just the two
    // operations that the source itself asks for.
    for (const auto& r : hdfs_.NameNodeRequests()) {
      EXPECT_TRUE(r.op == "GETFILESTATUS" || r.op == "OPEN") << r.op;
    }
  }
}

TEST_F(TavorixHDFS, StatusChecks) {
  hdfs_.Put("/f", {"0123456789"});
  hdfs_.Put("/dir", {"", "DIRECTORY"});
  // A length other than the list's, or a 404, skips the task; the other failures do not. The text
  // "400" is the same for a 500 and a 403. A length sent as the string "10" is refused even though
  // the list says 10, because only a JSON number counts.
  struct Case {
    std::string name, path;
    int64_t listSize;
    std::string script;  // status body
    int status;          // scripted status; 0: none
    bool skip;
    std::string error;  // empty: passes
  } cases[] = {
      {"list size 0 takes the status length", "/f", 0, "", 0, false, ""},
      {"list size equal", "/f", 10, "", 0, false, ""},
      {"size mismatch", "/f", 11, "", 0, true, "file size mismatch: actual=10, expected=11"},
      {"missing file", "/nope", 0, "", 0, true, "404"},
      {"server error", "/f", 0, "", 500, false, "400"},
      {"forbidden", "/f", 0, "", 403, false, "400"},
      {"no FileStatus", "/f", 0, R"({"Other":{}})", 0, false,
       "webhdfs status of /f has no file length"},
      {"no length", "/f", 0, R"({"FileStatus":{"type":"FILE"}})", 0, false,
       "webhdfs status of /f has no file length"},
      {"text length", "/f", 10, R"({"FileStatus":{"type":"FILE","length":"10"}})", 0, false,
       "webhdfs status of /f has no file length"},
      {"directory", "/dir", 0, "", 0, false, "/dir is not a file"},
      {"not JSON", "/f", 0, "<html>", 0, false, "the reply is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty script leaves the emulator's own status in place, which is what the size,
    // missing-file and directory cases rely on.
    if (!c.script.empty()) hdfs_.ScriptStatusBody(c.path, c.script);
    if (c.status) {
      Reply r;
      r.status = c.status;
      r.body = "{}";
      hdfs_.NameNode().Script("/webhdfs/v1" + c.path, {r});
    }
    common::TaskInfo t = Task(c.path, c.listSize);
    testing::WarnCapture warns;
    SourceBuild b = NewTAVORIXHDFSDataSource(t, 4);
    if (c.error.empty()) {
      ASSERT_FALSE(b.Err) << b.Err.Text();
      EXPECT_EQ(t.ObjectSize, 10);
      EXPECT_EQ(b.Source->getMeta().Args->ContentLength, 10);
      EXPECT_EQ(b.Source->getMeta().StorageClass, "unknown");
      continue;
    }
    ASSERT_TRUE(b.Err);
    EXPECT_EQ(b.Skip, c.skip);
    EXPECT_EQ(b.Err.Text(), c.error);
    // Each failure must also leave a warning in the log, not just an error in the result.
    EXPECT_FALSE(warns.Lines().empty());
  }
}

TEST_F(TavorixHDFS, PartAsksOffsetAndLengthAndTheUserIsASetting) {
  std::string content(300, '\0');
  // The letters repeat every 26 bytes, so a part read from an offset that is wrong by less than
  // that cannot equal the expected one.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  // The time is in milliseconds since the epoch. Last-Modified has whole seconds, so the trailing
  // 123 is dropped in the date expected below.
  hdfs_.Put("/p", {content, "FILE", 1136214245123});
  Cfg.Worker.WebHDFSUser = "migrator";
  common::TaskInfo t = Task("/p", 300);
  SourceBuild b = NewTAVORIXHDFSDataSource(t, 6);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  EXPECT_EQ(b.Source->getLastModified(), "Mon, 02 Jan 2006 15:04:05 GMT");
  auto [part, err] = b.Source->getBodyStream({true, 100, 199, 100});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readAll(part), content.substr(100, 100));
  auto reads = hdfs_.Reads();
  // One data node read for one part: the file status was answered by the name node and does not
  // count here.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset, 100);
  EXPECT_EQ(reads[0].length, 100);
  EXPECT_EQ(reads[0].user, "migrator");
  for (const auto& r : hdfs_.NameNodeRequests()) EXPECT_EQ(r.user, "migrator");

  // A data node that answers short is refused, not copied.
  auto [whole, werr] = b.Source->getBodyStream({false, 0, 0, 301});
  ASSERT_TRUE(werr);
  // A vanished file and a failing data node.
  hdfs_.NameNode().Script("/webhdfs/v1/p", {Reply::Error(404, "x"), Reply::Error(503, "x")});
  // The two scripted replies are used in order: this read meets the 404 and the next one the 503.
  // The name keeps its leading slash here, as this fixture passes the path whole.
  auto [g, gerr] = b.Source->getBodyStream({false, 0, 0, 300});
  ASSERT_TRUE(gerr);
  EXPECT_EQ(gerr.Text(), "source object: /p not exits");
  auto [f, ferr] = b.Source->getBodyStream({false, 0, 0, 300});
  ASSERT_TRUE(ferr);
  EXPECT_EQ(ferr.Text(), "HDFS request error, status code: 503");
}

// OPEN carries no validator: once every byte has been read (in any order), one more status must
// be the lookup's, and every read after that asks again; a moved length or time fails the read.
TEST_F(TavorixHDFS, TheStatusIsAskedOnceEveryByteWasReadAndMustNotHaveMoved) {
  const std::string content(300, 'c');
  hdfs_.Put("/s", {content, "FILE", 1136214245123});
  common::TaskInfo t = Task("/s", 300);
  SourceBuild b = NewTAVORIXHDFSDataSource(t, 6);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // Counts the status requests seen so far, the lookup's included. The checks below depend on how
  // this number grows from read to read.
  auto statuses = [&] {
    size_t n = 0;
    for (const auto& r : hdfs_.NameNodeRequests()) n += r.op == "GETFILESTATUS";
    return n;
  };
  // Folds error and body into one string, so one comparison covers both. The error comes from
  // getBodyStream itself, which means the status is checked before the body is handed over.
  auto read = [&](int64_t a, int64_t z) {
    auto [body, err] = b.Source->getBodyStream({true, a, z, z - a + 1});
    if (err) return "error: " + err.Text();
    return readAll(body);
  };
  const std::string changed =
      "error: get source object error: the source object changed after it was looked up ";
  // The parts arrive out of order and leave a hole from 100 to 199. Two reads that include the
  // file's last byte are therefore not enough; the second status is asked only when the hole is
  // filled.
  EXPECT_EQ(read(200, 299), content.substr(200));
  EXPECT_EQ(read(0, 99), content.substr(0, 100));
  EXPECT_EQ(statuses(), 1u);  // the lookup's alone
  EXPECT_EQ(read(100, 199), content.substr(100, 100));
  EXPECT_EQ(statuses(), 2u);
  EXPECT_EQ(read(0, 99), content.substr(0, 100));  // a part read again
  EXPECT_EQ(statuses(), 3u);

  // Same length, later time: only modificationTime can give this rewrite away. The next case does
  // the opposite, with the old time and one byte more.
  hdfs_.Put("/s", {std::string(300, 'd'), "FILE", 1136214246000});
  EXPECT_EQ(read(0, 99), changed +
                             "(modificationTime 1136214245123 no longer matches): the file status "
                             "after the read gives modificationTime 1136214246000");
  hdfs_.Put("/s", {std::string(301, 'd'), "FILE", 1136214245123});
  EXPECT_EQ(read(0, 99), changed +
                             "(length 300 no longer matches): the file status after the read gives "
                             "length 301");
  // With the file back as it was, only the unreadable status can fail the next read. The script
  // serves one request, and the read after it passes, so a failed check does not stick to the
  // source.
  hdfs_.Put("/s", {content, "FILE", 1136214245123});
  hdfs_.ScriptStatusBody("/s", "<html>");
  EXPECT_EQ(read(0, 99),
            "error: get source object error: the file status after the read: the "
            "reply is not valid JSON");
  EXPECT_EQ(read(0, 99), content.substr(0, 100));

  // A whole read is the last read of its file at once.
  SourceBuild w = NewTAVORIXHDFSDataSource(t, 6);
  ASSERT_FALSE(w.Err) << w.Err.Text();
  // Taken after the new source's own lookup, so the one extra status belongs to the read. It is
  // counted before the body is drained, hence asked before getBodyStream returns.
  const size_t before = statuses();
  auto [all, aerr] = w.Source->getBodyStream({false, 0, 0, 300});
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(statuses(), before + 1);
}

// A status reply is read through a bound: one above 1 MiB, finite or endless, is refused with a
// text instead of being held in memory.
TEST_F(TavorixHDFS, AStatusReplyAboveTheBoundIsRefused) {
  hdfs_.Put("/big", {"0123456789"});
  // Type and length are valid and the length equals the list's 10, so nothing but the size of the
  // reply can make the lookup fail. The pad string is left open for the filler to follow.
  const std::string head = R"({"FileStatus":{"type":"FILE","length":10,"pad":")";
  // 2 << 20 is 2,097,152 bytes, twice the bound of 1,048,576.
  hdfs_.ScriptStatusBody("/big", head + std::string(2 << 20, 'p') + "\"}}");
  common::TaskInfo t = Task("/big", 10);
  testing::WarnCapture warns;
  SourceBuild b = NewTAVORIXHDFSDataSource(t, 4);
  ASSERT_TRUE(b.Err) << "a status of 2 MiB was read whole";
  EXPECT_FALSE(b.Skip);
  EXPECT_EQ(b.Err.Text(), "reply document larger than 1048576 bytes");
  EXPECT_TRUE(hasLine(warns.Lines(), "[logid:4] Read response body error: reply document larger"));

  Reply endless;
  endless.chunked = true;
  endless.content_type = "application/json";
  // Serves the opening of the document and then blanks without end. Each call reports success, so
  // the reader has to stop by itself. `head` is captured by value because the reply keeps its own
  // copy of this function.
  endless.stream = [head](int64_t offset, int64_t want, std::string* out) {
    out->assign(static_cast<size_t>(want), ' ');
    if (offset < static_cast<int64_t>(head.size())) *out = head.substr(offset, want);
    return true;
  };
  hdfs_.NameNode().Script("/webhdfs/v1/big", {endless});
  SourceBuild e = NewTAVORIXHDFSDataSource(t, 4);
  ASSERT_TRUE(e.Err);
  EXPECT_EQ(e.Err.Text(), "reply document larger than 1048576 bytes");
}

TEST_F(TavorixHDFS, RedirectToADataNodeUnderTheAddressCheck) {
  hdfs_.Put("/w", {"whitelisted"});
  struct Case {
    std::vector<std::string> whites;
    bool passes;
  } cases[] = {
      {{"localhost"}, false},
      {{"localhost", "127.0.0.1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passes);
    // The old scope must be gone before the new one is built. A plain assignment would build the
    // new one first and run the old one's destructor afterwards, on top of whatever the new one
    // had set up.
    client_.reset();
    client_ = std::make_unique<SafeClientScope>(true, c.whites);
    common::TaskInfo t = Task("/w", 0);
    SourceBuild b = NewTAVORIXHDFSDataSource(t, 8);
    ASSERT_FALSE(b.Err) << b.Err.Text();  // the name node is whitelisted
    // The lookup talks to the name node alone, so the first list is enough for it. OPEN is
    // redirected to the data node, and the host check has to be applied again to that address. 11
    // is the length of "whitelisted".
    auto [body, err] = b.Source->getBodyStream({false, 0, 0, 11});
    if (c.passes) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(readAll(body), "whitelisted");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind("http GET HDFS URL error: ", 0), 0u) << err.Text();
      // The redirect's delegation token is masked in the text.
      EXPECT_EQ(err.Text().find("SECRET-DT"), std::string::npos) << err.Text();
    }
  }
}

TEST(TavorixHDFSAddress, EscapesTheNameAndKeepsTheEndpointQuery) {
  // Slashes stay as separators, while the space, "?", "#" and "%" are escaped; "&" may stay
  // because it means nothing in a path. The endpoint's own query is taken off the path and kept
  // for later.
  WebHDFSAddress a = webHDFSAddressOf("http://nn:9870/webhdfs/v1?doas=x", "/a b/c?d#e%f&op=X");
  EXPECT_EQ(a.Path, "http://nn:9870/webhdfs/v1/a%20b/c%3Fd%23e%25f&op=X");
  // The operation comes first and the endpoint's "doas=x" last, after the extra arguments. The
  // name's "&op=X" stands before the "?", so the query holds a single op.
  EXPECT_EQ(a.With("OPEN", "hdfs", "&offset=1&length=2"),
            "http://nn:9870/webhdfs/v1/a%20b/c%3Fd%23e%25f&op=X?op=OPEN&user.name=hdfs&offset=1"
            "&length=2&doas=x");
}

}  // namespace
}  // namespace tarnwell::mig_worker
