// A real S3-compatible peer for the tests: moto's server (moto_server, shipped with the machine's
// Python), started on an ephemeral 127.0.0.1 port that it binds itself and names in its output
// (so no other server can take it first), in a process group of its own, with an IAM user
// whose access key may do everything, so that moto then checks Signature V4 on every request.
// The server dies with the test: Stop (also from the destructor) ends its process group by the
// pid this object started, and the child is asked to die with its parent should the test crash.
// Seeding (buckets, objects, ACLs, restores) goes through our own Signature V4 signer.
//
// One MotoServer belongs to one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error_value.h"
#include "http/client.h"

namespace tarnwell::emulators {

class MotoServer {
 public:
  MotoServer();
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // Starts the server (moto_server, else "python3 -m moto.server") and makes the user. An error
  // when neither is there or moto is missing (moto is part of the machine's setup, so a test
  // fails rather than skips), when it does not answer within bound, or when the user cannot be
  // made; what the server printed is in the text.
  Error Start(std::chrono::seconds bound = std::chrono::seconds(60));
  // Ends the server's process group (SIGTERM, then SIGKILL after two seconds) and reaps it.
  void Stop();

  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  std::string Endpoint() const;  // "http://127.0.0.1:<port>"
  const std::string& AccessKey() const { return ak_; }
  const std::string& SecretKey() const { return sk_; }
  static constexpr const char* kRegion = "us-east-1";

  // The reply's status and body of one request signed with the user's key (path style).
  struct Reply {
    int status = 0;
    std::string body;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Result<Reply> Send(const std::string& method, const std::string& bucket, const std::string& key,
                     const std::string& query = "", const Headers& headers = {},
                     const std::string& body = "");
  Error CreateBucket(const std::string& bucket);
  Error PutObject(const std::string& bucket, const std::string& key, const std::string& body,
                  const Headers& headers = {});
  Error PutObjectAcl(const std::string& bucket, const std::string& key, const Headers& headers);
  Error RestoreObject(const std::string& bucket, const std::string& key, int days = 1);
  // Turns versioning on: the bucket keeps every version and names it in its replies.
  Error EnableVersioning(const std::string& bucket);

 private:
  Error spawn(const std::string& program);
  Error makeUser();
  Result<Reply> iam(const std::string& form);
  // What the server printed: the last 2000 bytes, or all of it.
  std::string log(bool whole = false) const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string logPath_;
  std::string ak_, sk_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace tarnwell::emulators
