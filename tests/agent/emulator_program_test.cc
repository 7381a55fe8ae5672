// The standalone emulator program as the end-to-end test and the demo use it: a process of its
// own started with a port, a data directory and a scenario, which prints its addresses when
// ready; the control-server client talks to it over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/control_client.h"
#include "agent/list_lines.h"
#include "child_process/child_process.h"
#include "common/code_tables.h"
#include "emulators/control_emulator.h"
#include "emulators/object_store/dataset.h"
#include "http/transport.h"
#include "mig_worker/configure.h"
#include "mig_worker/kinds.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "support/files.h"
#include "util/util.h"
#include "utils/crypto_util/rsa.h"

namespace tarnwell::agent {
namespace {

// One run of the program with its standard output and error on pipes; it dies with the test
// (see child_process.h).
class Program {
 public:
  // A constructor returns no value, so gtest's ASSERT macros cannot be used here; the checks are
  // EXPECTs, and a program that did not start shows up again as a failed wait for "ready".
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of other programs this process starts; a stray copy of
    // a write end elsewhere would hold the pipe open after the program has ended.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    child_ = std::make_unique<child_process::ChildProcess>(
        TARNWELL_EMULATOR_PROGRAM, args, child_process::ChildOutput{out[1], err[1]});
    EXPECT_TRUE(child_->Started()) << child_->StartError();
    // The test's own copies of the write ends must go, or read would not report end of file when
    // the program dies and ReadUntilReady would sit out its whole bound.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // The child goes before the read ends are closed, so a program still writing does not lose its
    // reader and run into SIGPIPE or EPIPE.
    child_.reset();
    close(out_);
    close(err_);
  }

  // Lines of standard output up to "ready", or every line until the program ended; at most
  // `bound` of waiting in all.
  std::vector<std::string> ReadUntilReady(std::chrono::seconds bound) {
    std::vector<std::string> lines;
    // A read can cut a line anywhere, so the unfinished part is kept between reads: "rea" and then
    // "dy\n" still give the one line "ready".
    std::string pending;
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // The wait is what is left of the bound, not the bound anew. It is held at 0 or more because
      // the deadline can pass after the loop's test, and a negative timeout would make poll wait
      // without limit.
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      // 0 is end of file, so the program has closed its output. A last line without a newline
      // stays in pending and is not returned.
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        // Text that came in the same read after "ready" is dropped with pending, so this is meant
        // to be called once per program.
        if (lines.back() == "ready") return lines;
      }
    }
    // Reached on timeout, error or end of file. The last line is then not "ready", which is how
    // the caller tells failure from success.
    return lines;
  }

  // SIGTERM, then the exit status.
  int Stop() {
    // The tests expect 0 from this, so the program has to catch the signal and leave in an orderly
    // way; dying of SIGTERM would give 128 + 15 = 143.
    child_->Signal(SIGTERM);
    return Wait();
  }
  // The exit status (128 + the signal for a program that a signal ended), or -1 when it did not
  // end within 20 s.
  int Wait() { return child_->Wait(std::chrono::seconds(20)); }
  // What the program wrote on standard error so far, without waiting for more.
  std::string Stderr() {
    // Reading takes the bytes out of the pipe, so a second call returns just what was written
    // since the first.
    std::string text;
    char buf[512];
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      // A timeout of 0 asks without waiting. After the program has ended, poll still reports the
      // closed pipe, and the read of 0 bytes below ends the loop.
      if (poll(&p, 1, 0) <= 0) break;
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  // Held by pointer so that the destructor can end the child at a chosen moment, before the pipes
  // are closed.
  std::unique_ptr<child_process::ChildProcess> child_;
  // Read ends of the two pipes, owned by this object and closed in its destructor.
  int out_ = -1;
  int err_ = -1;
};

// Gives each test its own directory with a key pair and one list file. A test adds its scenario
// there, starts a Program on the directory, and reads back with Read what the program left in it.
class EmulatorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The public half goes to the program through a scenario's publicKeyFile; the private half
    // lets the test decrypt what the program encrypted. A failure here keeps the test body from
    // running.
    ASSERT_TRUE(emulators::MakeRsaKeyPair(&keys_));
    Write("rsa_public_key.pem", keys_.public_pem);
    Write("rsa_private_key.pem", keys_.private_pkcs8_pem);
    Write("lists/t1_0.txt", "a,STANDARD,1\nb,STANDARD,2\n");
  }
  void Write(const std::string& name, const std::string& text) {
    support::WriteFile(dir_ / name, text);
  }
  std::string Read(const std::string& name) { return support::ReadFile(dir_ / name); }

  // Waits for the program's "ready" line and reads the addresses it printed before it.
  static bool WaitReady(Program& program, std::map<std::string, std::string>* endpoints) {
    auto lines = program.ReadUntilReady(std::chrono::seconds(20));
    if (lines.empty() || lines.back() != "ready") return false;
    // Stops one short of the end to leave out "ready" itself.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      size_t sp = lines[i].find(' ');
      (*endpoints)[lines[i].substr(0, sp)] = lines[i].substr(sp + 1);
    }
    return true;
  }

  // Serves as the program's data directory as well, which is why files named in a scenario and
  // files the program writes are both relative to it.
  support::TempDir dir_{"emu_prog"};
  emulators::RsaKeyPair keys_;
};

TEST_F(EmulatorProgramTest, ServesAScenarioUntilTerminated) {
  Write("scenario.json", R"({"control": {
      "accounts": [{"accessKey": "AK", "secretKey": "SK"}],
      "publicKeyFile": "rsa_public_key.pem",
      "tasks": [{"taskId": "t1", "srcAk": "plain-src-ak",
                 "slices": [{"name": "t1_0", "file": "lists/t1_0.txt"}],
                 "item": {"srcProvider": "RUK", "dstEndpoint": "${control-files}"}}]}})");
  // The two flag forms are mixed on purpose of coverage: "--data-dir=" carries its value after the
  // equals sign, "--scenario" takes it from the next argument. With port 0 the address is known
  // just from the printed lines.
  Program program(
      {"--port=0", "--data-dir=" + dir_.path(), "--scenario", dir_.path() + "/scenario.json"});
  std::map<std::string, std::string> endpoints;
  // The streamed Stderr call is evaluated only when the assertion fails, so it costs nothing and
  // consumes nothing on the good path.
  ASSERT_TRUE(WaitReady(program, &endpoints)) << program.Stderr();
  ASSERT_EQ(endpoints.count("control"), 1u);
  ASSERT_EQ(endpoints.count("control-files"), 1u);
  // rfind with position 0 can match at the very start alone, which makes this a prefix test; the
  // port after the colon varies.
  EXPECT_EQ(endpoints["control"].rfind("127.0.0.1:", 0), 0u);

  auto [client, cerr] = NewClientWithConfig({"AK", "SK", endpoints["control"], false, ""});
  ASSERT_FALSE(cerr) << cerr.Text();
  auto [body, berr] = jex::NewBodyFromString(Marshal(AgentInitializationConfig{}).value);
  ASSERT_FALSE(berr);
  auto [init, ierr] = client->agentInitialization(body);
  ASSERT_FALSE(ierr) << ierr.Text();
  ASSERT_EQ(init.StatusCode, common::AGENT_STATUS_OK);
  ASSERT_EQ(init.Result.size(), 1u);
  const TaskInfoItem& t1 = init.Result[0];
  EXPECT_EQ(t1.SrcProvider, "RUK");
  EXPECT_EQ(t1.DstEndpoint, endpoints["control-files"]);  // the placeholder, filled in
  // The scenario states no count; 2 is the number of lines in lists/t1_0.txt as written by SetUp.
  EXPECT_EQ(t1.TotalCount, 2);
  // The path is a process-wide setting, so it must point at this test's key before RsaDecrypt.
  // Getting "plain-src-ak" back shows the program encrypted the scenario's plain value with the
  // matching public key.
  utils::crypto_util::SetPrivateKeyPath(dir_.path() + "/rsa_private_key.pem");
  EXPECT_EQ(utils::crypto_util::RsaDecrypt(t1.SrcAkEncrypt).value, "plain-src-ak");

  auto [slice, gerr] = http::DefaultHTTPClient()->Get(t1.ListFileSliceURL);
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(slice->StatusCode, 200);
  EXPECT_EQ(io::ReadAll(*slice->Body).value, Read("lists/t1_0.txt"));
  (void)slice->Body->Close();

  // Tokens expire on command from outside the process.
  auto [expire, eerr] = http::DefaultHTTPClient()->Post(
      "http://" + endpoints["control-files"] + "/_emulator/expire-tokens", "application/json",
      nullptr);
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_EQ(expire->StatusCode, 200);
  (void)expire->Body->Close();
  // The token was issued before the expiry command. The refusal arrives as a status code inside
  // the reply, so the value is inspected rather than the error.
  EXPECT_EQ(client->agentListTask(init.AgentToken).value.StatusCode, common::AGENT_TOKEN_EXPIRE);

  // The program is stopped before its call log is read, so the file can no longer grow under the
  // reader.
  EXPECT_EQ(program.Stop(), 0);
  // Every call, one JSON line each, in the data directory.
  std::istringstream calls(Read("control-calls.jsonl"));
  std::vector<std::string> seen;
  for (std::string line; std::getline(calls, line);) {
    seen.push_back(nlohmann::json::parse(line).at("call").get<std::string>());
  }
  // The exact comparison also shows what is not logged: the slice download and the expire request
  // leave no line, while the refused listTask does.
  EXPECT_EQ(seen, (std::vector<std::string>{"initialization", "listTask"}));
}

// The dataset section (what the demo and the end-to-end benchmark run on): the objects are in the
// store with the generator's bytes, the named task's slices list them (names escaped),
// dataset.json describes them, and the progress view shows the task.
// With "checkSignatures": false the store also answers unsigned requests.
TEST_F(EmulatorProgramTest, DataSetSectionSeedsTheStoreAndTheTask) {
  // The control task has no slices of its own; the dataset section supplies them through its
  // "tasks" list, so the two sections must agree on the id t1.
  Write("scenario.json", R"({
    "control": {"accounts": [{"accessKey": "AK", "secretKey": "SK"}],
                "publicKeyFile": "rsa_public_key.pem",
                "tasks": [{"taskId": "t1", "item": {"srcProvider": "RUK"}}]},
    "ruk": {"checkSignatures": false},
    "dataset": {"bucket": "src", "prefix": "p/", "seed": 7, "small": {"count": 3, "size": 10},
                "large": {"count": 1, "size": 5000}, "escapedName": true, "missing": true,
                "sliceLines": 2, "unterminatedTail": true, "tasks": ["t1"]}})");
  Program program({"--data-dir=" + dir_.path(), "--scenario=" + dir_.path() + "/scenario.json"});
  std::map<std::string, std::string> endpoints;
  ASSERT_TRUE(WaitReady(program, &endpoints)) << program.Stderr();

  nlohmann::json manifest = nlohmann::json::parse(Read("dataset.json"));
  const auto& objects = manifest.at("objects");
  // 3 small, 1 large, 1 with an escaped name and 1 missing make 6 entries; at 2 lines a slice that
  // gives the 3 slices checked next.
  ASSERT_EQ(objects.size(), 6u);
  EXPECT_EQ(manifest.at("slices"), 3);
  int64_t present = 0, bytes = 0;
  std::string escaped;
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    std::string key = o.at("key");
    std::string url = "http://" + endpoints["ruk"] + "/src/" + util::UriEncode(key, false);
    auto [got, gerr] = http::DefaultHTTPClient()->Get(url);
    ASSERT_FALSE(gerr) << gerr.Text();
    std::string body = io::ReadAll(*got->Body).value;
    (void)got->Body->Close();
    // The missing object is listed in the manifest but absent from the store. It is checked for
    // 404 and skipped, so it adds nothing to present or bytes.
    if (!o.at("present").get<bool>()) {
      EXPECT_EQ(got->StatusCode, 404) << key;
      continue;
    }
    EXPECT_EQ(got->StatusCode, 200) << key;
    // The expected bytes are generated again from the scenario's seed 7 and the object's own index
    // and size, so the test needs no stored copy of the content.
    EXPECT_EQ(body, emulators::DataSetBytes(7, o.at("index"), o.at("size"))) << key;
    if (key.find(' ') != std::string::npos) escaped = o.at("listName");
    ++present;
    bytes += o.at("size").get<int64_t>();
  }
  EXPECT_EQ(present, 5);
  EXPECT_EQ(manifest.at("presentBytes"), bytes);
  // In this escaping a slash is %2F, a space is a plus sign and a real plus is %2B. The %2520
  // stands for a literal "%20" in the key, which would be lost if a name were escaped too little
  // or decoded twice.
  EXPECT_EQ(escaped, "p%2Fescaped+name%2Fa%2Bb%2520c%26d%3De%C3%BC+%231.txt");

  auto [client, cerr] = NewClientWithConfig({"AK", "SK", endpoints["control"], false, ""});
  ASSERT_FALSE(cerr) << cerr.Text();
  auto [body, berr] = jex::NewBodyFromString(Marshal(AgentInitializationConfig{}).value);
  ASSERT_FALSE(berr);
  auto [init, ierr] = client->agentInitialization(body);
  ASSERT_FALSE(ierr) << ierr.Text();
  ASSERT_EQ(init.Result.size(), 1u);
  // The missing object counts here too: 6 lines are listed although 5 objects exist.
  EXPECT_EQ(init.Result[0].TotalCount, 6);
  auto [slice, serr] = http::DefaultHTTPClient()->Get(init.Result[0].ListFileSliceURL);
  ASSERT_FALSE(serr) << serr.Text();
  // The first slice holds the first two objects, each line ending in a newline; the unterminated
  // tail asked for in the scenario does not touch it.
  EXPECT_EQ(io::ReadAll(*slice->Body).value,
            objects[0].at("listName").get<std::string>() + ",STANDARD,10\n" +
                objects[1].at("listName").get<std::string>() + ",STANDARD," +
                std::to_string(objects[1].at("size").get<int64_t>()) + "\n");
  (void)slice->Body->Close();

  auto [progress, perr] =
      http::DefaultHTTPClient()->Get("http://" + endpoints["control-files"] + "/_emulator/progress");
  ASSERT_FALSE(perr) << perr.Text();
  auto view = nlohmann::json::parse(io::ReadAll(*progress->Body).value);
  (void)progress->Body->Close();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].at("taskId"), "t1");
  EXPECT_EQ(view[0].at("totalCount"), 6);
  EXPECT_EQ(view[0].at("slices"), 3);
  // The client has signed in but reported no progress, so the task is shown as not dispatched and
  // without failures.
  EXPECT_EQ(view[0].at("dispatchDone"), false);
  EXPECT_TRUE(view[0].at("failed").empty());
  EXPECT_EQ(program.Stop(), 0);
}

// The vorda section: the agent's download-link lookup against the program, and the link served
// (whole and one range) with the file's time and digest; the upload host's certificate is in the
// data directory and the host speaks TLS with it.
TEST_F(EmulatorProgramTest, VordaSectionServesFilesAndDownloadLinks) {
  Write("big.bin", std::string(70000, 'b'));
  Write("scenario.json", R"({"vorda": {
      "accounts": [{"appId": "app-1", "spaceToken": "TOKEN-9"}],
      "files": [{"appId": "app-1", "path": "/docs/a b.txt", "content": "hello vorda",
                 "mtime": 1700000000},
                {"appId": "app-1", "path": "/big.bin", "file": "big.bin"}]}})");
  Program program({"--data-dir=" + dir_.path(), "--scenario=" + dir_.path() + "/scenario.json"});
  std::map<std::string, std::string> endpoints;
  ASSERT_TRUE(WaitReady(program, &endpoints)) << program.Stderr();
  ASSERT_EQ(endpoints.count("vorda"), 1u);
  ASSERT_EQ(endpoints.count("vorda-upload"), 1u);

  // For this lookup the bucket field carries the app id and SrcAkEncrypt the space token, here as
  // the same plain text the scenario lists.
  MigrationTaskInfo task;
  task.TaskID = "v1";
  task.SrcEndpoint = "http://" + endpoints["vorda"];
  task.SrcBucket = "app-1";
  task.SrcAkEncrypt = "TOKEN-9";
  http::Client client;
  auto [link, lerr] = GetDlinkForVORDAObject("/docs/a b.txt", task, client);
  ASSERT_FALSE(lerr) << lerr.Text();
  // The helper returns a response, so it has to use EXPECT: ASSERT needs a function that returns
  // nothing.
  auto get = [&](const std::string& range) {
    auto [req, err] = http::NewRequest("GET", link);
    EXPECT_FALSE(err);
    // An empty range sends no Range header, so the same helper fetches the whole file and a part.
    if (!range.empty()) req->Header.Set("Range", range);
    auto [resp, derr] = client.Do(req);
    EXPECT_FALSE(derr) << derr.Text();
    return resp;
  };
  auto whole = get("");
  EXPECT_EQ(whole->StatusCode, 200);
  // The scenario's mtime 1700000000, in seconds since 1970, written as an HTTP date.
  EXPECT_EQ(whole->Header.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  // The digest is expected as 32 hex digits, not in the Base64 form the Content-MD5 header is
  // standardised with.
  EXPECT_EQ(whole->Header.Get("Content-Md5"), "516ac97374182f5da2ea73b3adf025b1");
  EXPECT_EQ(io::ReadAll(*whole->Body).value, "hello vorda");
  (void)whole->Body->Close();
  // Both ends of a byte range are included, so 6-10 of the 11 bytes in "hello vorda" are the 5
  // bytes "vorda".
  auto part = get("bytes=6-10");
  EXPECT_EQ(part->StatusCode, 206);
  EXPECT_EQ(part->Header.Get("Content-Range"), "bytes 6-10/11");
  EXPECT_EQ(io::ReadAll(*part->Body).value, "vorda");
  (void)part->Body->Close();
  auto [big, berr] = GetDlinkForVORDAObject("/big.bin", task, client);
  EXPECT_FALSE(berr) << berr.Text();
  // The same path was found a moment ago with the right token, so the error now can be put down to
  // the token.
  task.SrcAkEncrypt = "another token";
  EXPECT_TRUE(GetDlinkForVORDAObject("/big.bin", task, client).err);

  auto tls = std::make_shared<http::Transport>();
  // The client is given the certificate the program wrote to its data directory as its CA. The
  // reply's status is not checked: getting an answer at all shows the handshake succeeded.
  tls->CAFile = dir_.path() + "/vorda-upload-cert.pem";
  http::Client trusting;
  trusting.Transport = tls;
  auto [up, uerr] = trusting.Get("https://" + endpoints["vorda-upload"] + "/");
  ASSERT_FALSE(uerr) << uerr.Text();
  (void)up->Body->Close();
  EXPECT_EQ(program.Stop(), 0);
}

// The origin section: an HTTP-source task copied by the worker's road into a FILESYSTEM
// destination, once through a scripted redirect and once in chunks of ranged reads.
TEST_F(EmulatorProgramTest, OriginSectionServesAnHttpTaskIntoFiles) {
  std::string big(1000, '\0');
  // The alphabet's period of 26 does not divide the block size of 300, so blocks begin with
  // different letters (a, o, c, q) and a chunk written at the wrong place changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Write("big.bin", big);
  // One path has two scripted redirects, the first with a full address built from the ${origin}
  // placeholder, the second with a bare path, so both forms of Location are offered.
  Write("scenario.json", R"({"origin": {
      "files": [{"path": "/media/a.txt", "content": "0123456789",
                 "headers": {"Last-Modified": "Mon, 02 Jan 2006 15:04:05 GMT"}},
                {"path": "/media/big.bin", "file": "big.bin"}],
      "scripts": [{"path": "/media/moved.txt",
                   "replies": [{"status": 302, "headers": {"Location": "http://${origin}/media/a.txt"}},
                               {"status": 302, "headers": {"Location": "/media/a.txt"}}]}]}})");
  Program program({"--data-dir=" + dir_.path(), "--scenario=" + dir_.path() + "/scenario.json"});
  std::map<std::string, std::string> endpoints;
  ASSERT_TRUE(WaitReady(program, &endpoints)) << program.Stderr();
  ASSERT_EQ(endpoints.count("origin"), 1u);

  namespace mw = mig_worker;
  // These are globals of the worker shared by the whole test process. They are copied here and put
  // back after the loop so that later tests see the values they had.
  const auto savedCfg = mw::Cfg;
  const auto saved = std::make_tuple(mw::MultipartUploadThreshold, mw::BlockSize,
                                     mw::MultiMaxConcurrency, mw::MaxRetry);
  const auto savedClients =
      std::make_tuple(mw::DefaultTransport, mw::HTTPClient, mw::SafeHTTPClient);
  mw::Cfg.Worker.MemUsedThreshHold = 0;
  // With a threshold of 100 the 10-byte file stays below it and is copied in one piece, while the
  // 1000-byte file goes over it and splits into blocks of 300, 300, 300 and 100.
  mw::MultipartUploadThreshold = 100;
  mw::BlockSize = 300;
  mw::MultiMaxConcurrency = 2;
  mw::MaxRetry = 1;
  mw::TransportSettings ts;
  ts.LowSpeedTimeout = std::chrono::seconds(10);
  mw::DefaultTransport = mw::newWorkerTransport(ts);
  mw::HTTPClient = std::make_shared<http::Client>();
  mw::HTTPClient->Transport = mw::DefaultTransport;
  // Built last because it takes both the transport and the client, which must already be set up.
  mw::SafeHTTPClient = mw::newSafeClient(mw::DefaultTransport, *mw::HTTPClient, ts);
  mw::RegisterKinds();

  struct Case {
    std::string path, name, content;
  } cases[] = {{"/media/moved.txt", "moved.txt", "0123456789"},
               {"/media/big.bin", "big.bin", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    common::TaskInfo t;
    t.SrcType = 9;
    t.DstType = 1;
    t.TaskID = "http-" + c.name;
    t.SrcObjectURL = "http://" + endpoints["origin"] + c.path;
    t.SrcObjectName = c.name;
    t.DstPrefix = dir_.path() + "/out";
    t.Strategy = 0;
    ASSERT_FALSE(mw::completeTaskInfo(t));
    mw::NewTaskResult built = mw::NewTask(t, 1);
    ASSERT_FALSE(built.err) << built.err.Text();
    // Checked apart from the error, since the pointer is dereferenced on the next line.
    ASSERT_TRUE(built.task);
    mw::TaskResult r = built.task->Run(mw::VerifyTiming{1, std::chrono::nanoseconds(0)});
    EXPECT_EQ(r.Code, mw::RUK_OK) << (r.Err ? r.Err.Text() : "");
    // The test never sets a size, so it was found on the way. For moved.txt it is 10, the size of
    // the file behind the redirect.
    EXPECT_EQ(t.ObjectSize, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(Read("out/" + c.name), c.content);
  }

  mw::Cfg = savedCfg;
  // The assignment goes by position, so the order here must match the make_tuple that saved the
  // values.
  std::tie(mw::MultipartUploadThreshold, mw::BlockSize, mw::MultiMaxConcurrency, mw::MaxRetry) =
      saved;
  std::tie(mw::DefaultTransport, mw::HTTPClient, mw::SafeHTTPClient) = savedClients;
  EXPECT_EQ(program.Stop(), 0);
}

// The customer's object service and WebHDFS cluster, loaded from their sections.
TEST_F(EmulatorProgramTest, TavorixAndWebHDFSServices) {
  Write("scenario.json", R"({
    "tavorix": {"objects": [{"path": "/b/a.txt", "content": "hello", "crc64": "123",
                             "etag": "\"5d41402abc4b2a76b9719d911017c592\""}]},
    "webhdfs": {"files": [{"path": "/d/f.txt", "content": "0123456789",
                           "modificationTime": 1136214245000}]}})");
  Program program({"--data-dir=" + dir_.path(), "--scenario=" + dir_.path() + "/scenario.json"});
  std::map<std::string, std::string> endpoints;
  ASSERT_TRUE(WaitReady(program, &endpoints)) << program.Stderr();
  // In the WebHDFS protocol the name node answers OPEN by redirecting to a data node, hence two
  // addresses for one service.
  ASSERT_TRUE(endpoints.count("tavorix") && endpoints.count("webhdfs") &&
              endpoints.count("webhdfs-data"));

  auto [req, rerr] = http::NewRequest("HEAD", "http://" + endpoints["tavorix"] + "/b/a.txt");
  ASSERT_FALSE(rerr);
  for (const char* h : {"X-Qz-Client-Force", "X-Qz-Deep-Archive-Force"}) req->Header.Set(h, "true");
  for (const char* h : {"User-Agent", "Service"}) req->Header.Set(h, "ruk-tavorix-migration");
  auto [head, herr] = http::DefaultHTTPClient()->Do(req);
  ASSERT_FALSE(herr) << herr.Text();
  (void)head->Body->Close();
  EXPECT_EQ(head->StatusCode, 200);
  // The checksum is the scenario's own "123" handed back, so a test can choose any value it wants
  // to see compared.
  EXPECT_EQ(head->Header.Get("x-qz-hash-crc64ecma"), "123");
  // A HEAD reply has no body; the 5 bytes of "hello" show in the announced length alone.
  EXPECT_EQ(head->ContentLength, 5);

  auto [open, oerr] = http::DefaultHTTPClient()->Get(
      "http://" + endpoints["webhdfs"] + "/webhdfs/v1/d/f.txt?op=OPEN&user.name=u&offset=2&length=3");
  ASSERT_FALSE(oerr) << oerr.Text();
  EXPECT_EQ(open->StatusCode, 200);
  // Offset 2 and length 3 pick the characters at positions 2 to 4 of "0123456789".
  EXPECT_EQ(io::ReadAll(*open->Body).value, "234");
  (void)open->Body->Close();
  EXPECT_EQ(program.Stop(), 0);
}

TEST_F(EmulatorProgramTest, FaultsInFlagsOrScenarioEndWithStatusTwo) {
  Write("bad.json", R"({"control": {"tasks": [{"taskId": "t", "slices": [{"file": "nope"}]}]}})");
  Write("notjson.json", "{");
  // The scenario has no control section, so the task t9 that the dataset names cannot be found.
  Write("notask.json", R"({"dataset": {"small": {"count": 1, "size": 1}, "tasks": ["t9"]}})");
  Write("badsmall.json", R"({"dataset": {"small": 3}})");
  Write("badcheck.json", R"({"ruk": {"checkSignatures": "no"}})");
  Write("badorigin.json", R"({"origin": {"files": [{"content": "x"}]}})");
  Write("badvorda.json", R"({"vorda": {"files": [{"appId": "a", "path": "no-slash"}]}})");
  // Pairs an argument list with a piece of the message it must produce. The last two cases need no
  // scenario: 70000 is above the highest port, 65535, and --colour is not a known flag.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--scenario=" + dir_.path() + "/bad.json", "--data-dir=" + dir_.path()},
       "cannot read slice file"},
      {{"--scenario=" + dir_.path() + "/notjson.json"}, "not a JSON object"},
      {{"--scenario=" + dir_.path() + "/notask.json"}, "dataset scenario: no control task t9"},
      {{"--scenario=" + dir_.path() + "/badsmall.json"}, "\"small\" and \"large\" are objects"},
      {{"--scenario=" + dir_.path() + "/badcheck.json"}, "checkSignatures is true or false"},
      {{"--scenario=" + dir_.path() + "/badorigin.json"}, "a file needs a path beginning with /"},
      {{"--scenario=" + dir_.path() + "/badvorda.json"},
       "vorda scenario: a file needs appId and a path"},
      {{"--port=70000"}, "bad port"},
      {{"--colour=blue"}, "unknown flag --colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Program program(c.args);
    // No signal is sent, so the program must end by itself. One that accepted the fault and went
    // on serving would give -1 after 20 s.
    EXPECT_EQ(program.Wait(), 2);
    // Read after the exit, so the message is complete in the pipe. Nothing empties the pipe during
    // Wait, so this relies on the output being short enough to fit in it.
    EXPECT_NE(program.Stderr().find(c.says), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwell::agent
