// The client end of the call layer: one call connection to a Server, opened by Dial with the
// token, shared by any number of threads whose calls run at once and are matched to their replies
// by sequence number. Once the connection is closed or broken every call, pending or new, fails
// with ErrShutdown ("connection is shut down"); the caller dials again for a new connection.
// A reader thread per connection takes the replies; Close (and the destructor) ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error_value.h"
#include "base/mutex.h"
#include "rpc/rpc.h"

namespace tarnwell::rpc {

namespace internal {
class Socket;
struct Buffer;
}  // namespace internal

struct DialOptions {
  // Presented in the handshake; the server refuses the connection unless it is its own token.
  std::string token;
  // Connecting and the handshake together.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // Replies above this close the connection.
  size_t max_frame = kDefaultMaxFrame;
};

class Client {
 public:
  // Connects to addr ("host:port") and upgrades the connection on kCallPath. A refusal reads
  // "handshake with <addr> refused: <status> <server's reason>".
  static Result<std::unique_ptr<Client>> Dial(const std::string& addr,
                                              const DialOptions& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls method ("Service.Method") with params (JSON text, written into the call as it is;
  // empty is null) and waits for its reply: result gets the JSON text of the reply's result on
  // success ("null" when it has none); a failed call gives the server's error text; a lost
  // connection ErrShutdown. ctx may end the wait early (the reply, should it come, is dropped).
  Error Call(std::string_view method, std::string_view params, std::string& result,
             const Context& ctx = Context());

  // Closes the connection; pending calls fail with ErrShutdown. Idempotent, any thread.
  void Close();
  // Whether the connection is gone (closed, broken or refused by the peer).
  bool Broken() const;
  const std::string& Addr() const { return addr_; }

 private:
  struct Pending;
  Client(std::string addr, std::unique_ptr<internal::Socket> sock,
         std::unique_ptr<internal::Buffer> buf, size_t max_frame);
  void readLoop();
  // Marks the connection gone and fails every pending call.
  void breakConnection();

  const std::string addr_;
  const size_t max_frame_;
  std::unique_ptr<internal::Socket> sock_;
  std::unique_ptr<internal::Buffer> buf_;  // the reader's

  Mutex write_mu_ ACQUIRED_BEFORE(mu_);  // one frame at a time; a failed write breaks under it
  mutable Mutex mu_;
  bool broken_ GUARDED_BY(mu_) = false;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, Pending*> pending_ GUARDED_BY(mu_);

  Mutex close_mu_;  // guards reader_ joining
  std::thread reader_;
};

}  // namespace tarnwell::rpc
