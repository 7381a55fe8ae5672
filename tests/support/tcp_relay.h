// A TCP relay on 127.0.0.1 between a worker and the agent's task service, for tests that break
// the call connection at a chosen call: each accepted connection is forwarded to the target port
// both ways, and the relay reads the frames of the call layer (docs/task-service.md) as they pass,
// so that it can cut a connection at the first call of a given method, before the call reaches
// the agent or after the agent answered it (its answer then never reaches the worker). A cut
// resets both sides; connections made after it are forwarded as they are.
//
// Thread-safety: every public method may be called from any thread while the relay runs. Each
// connection is pumped by two threads of the relay's own; the destructor ends and joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::support {

class TcpRelay {
 public:
  enum class Cut {
    kCall,   // the call is not forwarded: the agent never sees it
    kReply,  // the call is forwarded; its reply is not, the agent has answered it
  };

  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and accepts; false when that failed.
  bool Start();
  int Port() const { return port_; }

  // The first `times` calls of method ("TaskServer.NotifyTask") from now on cut their
  // connections as said.
  void CutAt(std::string method, Cut how, int times = 1);
  // Waits until n connections were cut; false when the bound passed first.
  bool WaitForCuts(int n, std::chrono::milliseconds bound);
  int Cuts() const;
  // Connections accepted so far.
  int Accepted() const;

 private:
  struct Conn;
  void acceptLoop();
  void pump(const std::shared_ptr<Conn>& c, bool toTarget);
  // Looks at the frames that arrived on one direction; false when the connection is to be cut
  // before the bytes are passed on.
  bool inspect(Conn& c, bool toTarget, const std::string& bytes);
  void cut(Conn& c);

  const int target_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string method_;  // the call to cut at; empty: none (any more)
  Cut how_ = Cut::kCall;
  int times_ = 0;  // cuts left
  int cuts_ = 0;
  int accepted_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwell::support
