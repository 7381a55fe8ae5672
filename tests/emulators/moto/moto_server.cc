/*
 * Runs moto as a child process and talks to it over signed HTTP. Start finds the program, forks it
 * with its output going to a temporary log file, polls that file for the port, and then makes the
 * IAM user whose keys later requests carry. The process id, port, log path and keys are state that
 * the methods share, so Start has to succeed before Send or the seeding calls built on it, and
 * Stop has to come before a second Start. Every request ends in sendAndRead, and the seeding calls
 * turn the status it returns into an Error.
 */
#include "emulators/moto/moto_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/strings.h"
#include "http/round_trip.h"
#include "vendor_clients/common/client.h"
#include "vendor_clients/common/signer.h"

namespace tarnwell::emulators {

namespace {

using namespace std::chrono_literals;

// The program on PATH, or empty.
std::string findProgram(const std::string& name) {
  // An unset PATH counts as an empty one, and empty entries are skipped rather than read as the
  // current directory.
  const char* path = std::getenv("PATH");
  for (const std::string& dir : strings::Split(path ? path : "", ":")) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// The port of moto's "Running on http://127.0.0.1:<port>" line (its server prints the address
// it bound once it listens), or 0 while the line is not there.
int listeningPort(const std::string& log) {
  static const std::string kLine = "Running on http://127.0.0.1:";
  size_t at = log.find(kLine);
  if (at == std::string::npos) return 0;
  at += kLine.size();
  int port = 0;
  size_t i = at;
  // At most five digits are read, so port stays at or below 99999 and cannot overflow before the
  // range test.
  for (; i < log.size() && i < at + 5 && log[i] >= '0' && log[i] <= '9'; ++i) {
    port = port * 10 + (log[i] - '0');
  }
  // The whole number, not a line still being written.
  if (i == at || i >= log.size() || port > 65535) return 0;
  return port;
}

// Returns what lies between the first open and the first close after it, or an empty string when
// either is absent: "[x]" with "[" and "]" gives "x".
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  size_t b = s.find(close, a);
  return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

std::string formEscape(std::string_view s) { return vendor_clients::common::EscapeQuery(s); }

// An error here means that no reply came. A reply with status 404 or 500 is returned as a value,
// so callers test the status themselves.
Result<MotoServer::Reply> sendAndRead(const vendor_clients::common::ObjectClient& c,
                                      vendor_clients::common::Request& r) {
  auto [resp, err] = c.Send(r);
  if (err) return {{}, err};
  MotoServer::Reply out{resp->StatusCode, ""};
  if (resp->Body) {
    auto [text, rerr] = io::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    out.body = text;
  }
  return {out, {}};
}

}  // namespace

MotoServer::MotoServer() {
  http_ = std::make_shared<http::Client>();
  auto t = std::make_shared<http::Transport>();
  http_->Transport = t;
}

MotoServer::~MotoServer() { Stop(); }

std::string MotoServer::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Reads the file afresh on each call, since the child keeps writing to it. Of 2500 bytes the short
// form drops the first 500.
std::string MotoServer::log(bool whole) const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return !whole && s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// Returns as soon as the child is forked. A program that cannot be executed still counts as
// started here; the child then exits with 127, and Start notices that through waitpid.
Error MotoServer::spawn(const std::string& program) {
  char tmpl[] = "/tmp/tarnwell-moto-XXXXXX";
  int logFd = ::mkstemp(tmpl);
  if (logFd < 0) return errors::Errorf("moto: log file: %s", std::string(std::strerror(errno)));
  logPath_ = tmpl;
  // Read before the fork, because the child compares it with its own parent's pid.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logFd);
    return errors::Errorf("moto: fork: %s", std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    // A group of its own, so Stop reaches whatever it starts; dies with the test process.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died between fork and prctl sends no death signal, but the child then has a
    // new parent, which this test catches. Linux ties the signal to the thread that forked, so the
    // thread that calls Start has to outlive the server.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::setenv("INITIAL_NO_AUTH_ACTION_COUNT", "3", 1);
    // Port 0: moto binds an ephemeral port itself and prints it, so no other server can take
    // the port between our choosing it and moto's binding it.
    const char* p = "0";
    // findProgram joins directory and name with a slash, so the python3 fallback always ends this
    // way; it needs -m to name the module.
    if (strings::HasSuffix(program, "/python3")) {
      ::execl(program.c_str(), program.c_str(), "-m", "moto.server", "-H", "127.0.0.1", "-p", p,
              static_cast<char*>(nullptr));
    } else {
      ::execl(program.c_str(), program.c_str(), "-H", "127.0.0.1", "-p", p,
              static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(logFd);
  ::setpgid(pid, pid);  // also from here, so Stop never races the child's own call
  // The child's pid is also its group id, which is why Stop can signal -pid_. Clearing port_ drops
  // the port of an earlier run.
  pid_ = pid;
  port_ = 0;
  return {};
}

Error MotoServer::Start(std::chrono::seconds bound) {
  // moto_server, else the module through python3 (a PATH without the script's directory).
  std::string program = findProgram("moto_server");
  if (program.empty()) program = findProgram("python3");
  if (program.empty()) {
    return errors::New(
        "neither moto_server nor python3 is on PATH: moto is part of this machine's test setup "
        "(scripts/setup)");
  }
  if (Error err = spawn(program)) return err;
  // The bound covers the wait for the port only; the requests of makeUser come after it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The port moto printed is the one its own socket holds; it listens before it prints.
  while ((port_ = listeningPort(log(true))) == 0) {
    // The loop reads the whole log, since the port line may lie further back than the last 2000
    // bytes.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its number may be reused and Stop must not signal it. The
      // log file stays until Stop removes it.
      pid_ = -1;
      return errors::Errorf("moto_server ended before it answered: %s", log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Taken before Stop, which deletes the log file.
      std::string text = log();
      Stop();
      return errors::Errorf("moto_server did not answer within %d s: %s",
                            static_cast<int64_t>(bound.count()), text);
    }
    std::this_thread::sleep_for(20ms);
  }
  if (Error err = makeUser()) {
    std::string text = log();
    Stop();
    return errors::Errorf("%w; moto said: %s", err, text);
  }
  return {};
}

// May be called again: the first call leaves pid_ at -1 and logPath_ empty, so the next one does
// nothing. The port and the keys keep their last values.
void MotoServer::Stop() {
  // With pid_ at 0, kill(-pid_) would signal the caller's own group, and with -1 it would signal
  // process 1.
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    int status = 0;
    // waitpid gives 0 while the child still runs, so its exit ends the loop early. After SIGKILL
    // the wait blocks, which leaves no zombie.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }
  if (!logPath_.empty()) {
    ::unlink(logPath_.c_str());
    logPath_.clear();
  }
}

Result<MotoServer::Reply> MotoServer::iam(const std::string& form) {
  // moto routes a request by the service of its signature's scope; these first calls are let
  // through unchecked (INITIAL_NO_AUTH_ACTION_COUNT), so any key signs them.
  vendor_clients::common::V4Params p;
  p.Region = kRegion;
  p.Service = "iam";
  p.PayloadHeader = false;
  vendor_clients::common::ClientOptions o;
  o.endpoint = {"http", "127.0.0.1:" + std::to_string(port_)};
  o.addressing = vendor_clients::common::Addressing::kPath;
  o.signer = std::make_shared<vendor_clients::common::V4Signer>(
      vendor_clients::common::Credentials{"AKIAMOTOSETUP", "setup"}, p);
  o.httpClient = http_;
  vendor_clients::common::ObjectClient c(o);
  vendor_clients::common::Request r;
  r.Method = "POST";
  r.Scheme = "http";
  r.Host = o.endpoint.Host;
  r.Path = "/";
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  // Callers give the action and its arguments, with values already escaped; the version parameter
  // is the same for each call.
  r.Body = form + "&Version=2010-05-08";
  return sendAndRead(c, r);
}

// Makes three iam calls, as many as spawn lets through with INITIAL_NO_AUTH_ACTION_COUNT, so a
// further call here needs a higher count there. The user comes first because the key and the
// policy are attached to it.
Error MotoServer::makeUser() {
  auto [u, uerr] = iam("Action=CreateUser&UserName=tarnwell");
  if (uerr || u.status != 200) {
    return errors::Errorf("moto: create user: %s %d %s", uerr ? uerr.Text() : "", u.status, u.body);
  }
  auto [k, kerr] = iam("Action=CreateAccessKey&UserName=tarnwell");
  if (kerr || k.status != 200) {
    return errors::Errorf("moto: create access key: %s %d %s", kerr ? kerr.Text() : "", k.status,
                          k.body);
  }
  ak_ = between(k.body, "<AccessKeyId>", "</AccessKeyId>");
  sk_ = between(k.body, "<SecretAccessKey>", "</SecretAccessKey>");
  // A 200 reply without both elements is a failure too, or later requests would be signed with
  // empty keys.
  if (ak_.empty() || sk_.empty()) return errors::Errorf("moto: no access key in %s", k.body);
  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
  auto [pr, perr] = iam("Action=PutUserPolicy&UserName=tarnwell&PolicyName=all&PolicyDocument=" +
                        formEscape(policy));
  if (perr || pr.status != 200) {
    return errors::Errorf("moto: put user policy: %s %d %s", perr ? perr.Text() : "", pr.status,
                          pr.body);
  }
  return {};
}

// Builds the signer on each call from ak_ and sk_ as they stand, so makeUser must have filled
// them.
Result<MotoServer::Reply> MotoServer::Send(const std::string& method, const std::string& bucket,
                                           const std::string& key, const std::string& query,
                                           const Headers& headers, const std::string& body) {
  vendor_clients::common::V4Params p;
  p.Region = kRegion;
  vendor_clients::common::ClientOptions o;
  o.endpoint = {"http", "127.0.0.1:" + std::to_string(port_)};
  o.addressing = vendor_clients::common::Addressing::kPath;
  o.signer = std::make_shared<vendor_clients::common::V4Signer>(
      vendor_clients::common::Credentials{ak_, sk_}, p);
  o.httpClient = http_;
  vendor_clients::common::ObjectClient c(o);
  vendor_clients::common::Request r = c.NewRequest(method, bucket, key);
  // Without a key the request addresses the bucket itself, with no slash after its name.
  if (key.empty()) r.Path = "/" + bucket;
  // query is one bare parameter name such as "acl", pushed with an empty value; it is not a string
  // of pairs.
  if (!query.empty()) r.Query.push_back({query, ""});
  for (const auto& [n, v] : headers) r.Header.Add(n, v);
  r.Body = body;
  return sendAndRead(c, r);
}

namespace {

// Any status outside 200 to 299 becomes an error that carries the reply's body, so a failed
// seeding step shows moto's own message.
Error expectOk(const char* what, Result<MotoServer::Reply> r) {
  if (r.err) return errors::Errorf("moto: %s: %w", std::string(what), r.err);
  if (r.value.status < 200 || r.value.status > 299) {
    return errors::Errorf("moto: %s: status %d: %s", std::string(what), r.value.status,
                          r.value.body);
  }
  return {};
}

}  // namespace

Error MotoServer::CreateBucket(const std::string& bucket) {
  // S3 takes a bucket creation without a location in its body for us-east-1, the region that Send
  // signs for.
  return expectOk("create bucket", Send("PUT", bucket, ""));
}

Error MotoServer::PutObject(const std::string& bucket, const std::string& key,
                            const std::string& body, const Headers& headers) {
  return expectOk("put object", Send("PUT", bucket, key, "", headers, body));
}

Error MotoServer::PutObjectAcl(const std::string& bucket, const std::string& key,
                               const Headers& headers) {
  return expectOk("put object acl", Send("PUT", bucket, key, "acl", headers));
}

Error MotoServer::RestoreObject(const std::string& bucket, const std::string& key, int days) {
  return expectOk("restore object", Send("POST", bucket, key, "restore", {},
                                         "<RestoreRequest><Days>" + std::to_string(days) +
                                             "</Days></RestoreRequest>"));
}

Error MotoServer::EnableVersioning(const std::string& bucket) {
  return expectOk("enable versioning",
                  Send("PUT", bucket, "", "versioning", {},
                       "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                       "<Status>Enabled</Status></VersioningConfiguration>"));
}

}  // namespace tarnwell::emulators
