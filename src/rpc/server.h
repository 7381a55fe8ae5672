// The server end of the call layer: one listener that upgrades an HTTP request on kCallPath to a
// long-lived call connection (after checking the connection's token) and answers kDebugPath with
// a page of the registered methods and their call counts. Connections that have not shown their
// token yet are bounded in number and time (max_pending, handshake_timeout), so idle or hostile
// peers cannot tie up threads without limit. Each connection is read by a thread of
// its own and each call runs in a thread of its own (or, for a method registered kInline, on that
// reading thread), so a worker's concurrent calls share its connection and their replies go back
// in the order they finish, matched by sequence number.
//
// Register every method before Start. Start, Stop and the readers may be called from any thread;
// Stop closes the listener and every connection and waits for every thread the server started,
// so handlers and what they use must outlive Stop (the destructor calls it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error_value.h"
#include "base/mutex.h"
#include "rpc/rpc.h"

namespace tarnwell::rpc {

namespace internal {
class Socket;
}

// A method: reads its request record from params (the JSON text of the call's params, "null"
// when it has none), appends the JSON text of its result to result (empty is null), or fails the
// call with an error (its text goes back to the caller). Runs on a thread of its own, many at once.
using Handler = std::function<Error(std::string_view params, std::string& result)>;

// What a method may know of the connection a call came on.
struct CallInfo {
  // The connection was dialled by this process (it presented ProcessNonce()).
  bool sameProcess = false;
};
// A method that reads what it is told of the call's connection.
using CallHandler =
    std::function<Error(const CallInfo& call, std::string_view params, std::string& result)>;

// Where a method's calls run.
enum class CallMode {
  // On a thread of their own: calls of one connection run at the same time.
  kThread,
  // On the connection's reading thread, which reads the connection's next frame once the call
  // has finished; for a method that never waits (no I/O, no lock held for long), since it saves
  // handing each call to another thread and waking it.
  kInline,
};

struct ServerOptions {
  // A connection must present exactly this token in the kTokenHeader header (an empty token
  // admits only connections that present an empty one or none).
  std::string token;
  // A call connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // Time a new connection has to send its HTTP request: a handshake is one short request, and
  // each connection waiting for its request holds a thread.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(2);
  // Connections accepted and not yet past their handshake (nor done with their one answered
  // request) at a time, each on a thread of its own; one more is closed as soon as it is
  // accepted. Call connections are not counted once upgraded: they have shown the token.
  size_t max_pending = 256;
  // Frames above this close the connection; replies above it fail their call instead.
  size_t max_frame = kDefaultMaxFrame;
  // Calls of one connection running at once; the connection is not read further meanwhile.
  size_t max_calls_per_connection = 1024;
  // A call thread with no call for this long ends.
  std::chrono::milliseconds idle_thread_timeout = std::chrono::seconds(30);
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds service.method (before Start).
  void Register(const std::string& service, const std::string& method, Handler handler,
                CallMode mode = CallMode::kThread);
  void Register(const std::string& service, const std::string& method, CallHandler handler,
                CallMode mode = CallMode::kThread);

  // Listens on addr ("host:port"; ":port" is every interface; port 0 picks a free one) and
  // serves on a thread of its own. Once per server.
  Error Start(const std::string& addr);
  // The port listened on (0 before Start).
  int Port() const { return port_.load(); }
  void Stop();

  // The debug page (HTML).
  std::string DebugPage() const;
  // Call connections open now.
  size_t Connections() const;
  // Connections waiting for their handshake or being answered now (at most max_pending).
  size_t PendingConnections() const { return pending_.load(); }
  // Connections closed on arrival because max_pending were pending.
  uint64_t RefusedConnections() const { return refused_.load(); }

 private:
  struct Method {
    std::string service, name;
    CallHandler handler;
    CallMode mode = CallMode::kThread;
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> errors{0};
  };
  struct Conn;

  void acceptLoop();
  void serveConnection(std::shared_ptr<Conn> conn);
  void serveCalls(const std::shared_ptr<Conn>& conn);
  void runCall(const std::shared_ptr<Conn>& conn, uint64_t seq, Method* method,
               const std::string& name, std::string_view params);
  // Starts a thread counted by the server, unless it is stopping; name (at most 15 characters)
  // is the thread's name as the system shows it.
  bool spawn(const char* name, std::function<void()> fn);
  // Runs a call on a thread of its own: one that finished a call before and waits for the next
  // (creating threads costs more than most calls), or a new one.
  bool spawnCall(std::function<void()> fn);
  void callThread(std::function<void()> fn);
  void threadDone();

  struct IdleThread;

  const ServerOptions options_;
  std::map<std::string, std::unique_ptr<Method>> methods_;  // fixed once Start ran

  std::atomic<int> port_{0};
  std::unique_ptr<internal::Socket> listener_;  // set by Start, closed by Stop
  int wake_fd_ = -1;    // eventfd that wakes the accept loop at Stop

  mutable Mutex mu_;
  CondVar idle_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t threads_ GUARDED_BY(mu_) = 0;
  std::unordered_set<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);  // every open connection
  std::vector<IdleThread*> idle_ GUARDED_BY(mu_);                    // call threads waiting
  std::atomic<size_t> call_conns_{0};
  // Raised by the accept loop only, lowered by the connection threads.
  std::atomic<size_t> pending_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace tarnwell::rpc
