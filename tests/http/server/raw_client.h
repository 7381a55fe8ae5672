// A raw loopback TCP client for what a well-behaved client never sends (or never sends at all):
// a test connects, writes exactly the bytes it wants and reads what the server answers until the
// server closes. Every read is bounded (10 s), so a server that never closes cannot hang a test.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port (a failed connect fails the running test).
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view s);
  // Everything until the server closes (or the bound passes: then "<timeout>" is appended).
  std::string readToEnd();
  // What arrives until it holds want (or the server closes, or the bound passes).
  std::string readUntil(std::string_view want);

 private:
  int fd_ = -1;
};

}  // namespace tarnwell::testing
