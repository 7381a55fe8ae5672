// Socket and framing helpers shared by the two ends of the call layer (not for other packages).
// A Socket owns its descriptor; the helpers are safe for one reader and one writer at a time,
// and Shutdown may be called from any thread to wake both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_value.h"

namespace tarnwell::rpc::internal {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Ends both directions; blocked reads and writes on other threads return.
  void Shutdown() const;

  // Writes all of data (no SIGPIPE).
  Error WriteAll(std::string_view data) const;
  // Appends what is there to buf, waiting at most timeout (nullopt: for ever). Fails on end of
  // stream ("EOF"), a time-out ("timeout") or an error.
  Error ReadSome(std::string& buf, std::optional<std::chrono::milliseconds> timeout) const;

 private:
  int fd_ = -1;
};

// Bytes read but not yet taken: data[off:].
struct Buffer {
  std::string data;
  size_t off = 0;
  std::string_view pending() const { return std::string_view(data).substr(off); }
  // Drops what was taken once it is most of the buffer.
  void compact();
};

// TCP_NODELAY and keep-alive probes on an accepted or dialled connection; a send time-out when
// one is given, so a peer that stops reading cannot hold a writer for ever.
void TuneConnection(const Socket& s, std::optional<std::chrono::milliseconds> send_timeout);

// host:port → (host, port). "[v6]:port" takes the brackets off; an empty host stays empty.
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// Listens on addr ("host:port"; an empty host means every interface, IPv6 and IPv4).
Result<Socket> Listen(const std::string& addr);
// The local port of a bound socket.
int LocalPort(const Socket& s);
// "ip:port" of the peer.
std::string PeerAddr(const Socket& s);
// Connects to addr within timeout, trying each address the name resolves to.
Result<Socket> Dial(const std::string& addr, std::chrono::milliseconds timeout);

// An HTTP message head (request or status line and headers), header names lower-cased.
struct Head {
  std::string line;  // the first line
  std::map<std::string, std::string> headers;
};
// Reads a head ending in an empty line into out, by the deadline, at most max bytes; what
// follows the head stays in buf.
Error ReadHead(const Socket& s, Buffer& buf, size_t max,
               std::chrono::steady_clock::time_point deadline, Head& out);

// A frame: a 4-byte big-endian length, then that many bytes of payload.
std::string Frame(std::string_view payload);
// Takes one whole frame's payload off the front of buf, reading more while it is incomplete.
// A length above max fails with "frame of %d bytes is larger than %d".
Error ReadFrame(const Socket& s, Buffer& buf, size_t max,
                std::optional<std::chrono::milliseconds> idle, std::string& payload);

// The parts of a call frame, {"seq":..,"method":"..","params":..} in any order of keys, unknown
// keys skipped; params is the text of its value (empty when absent) inside the payload.
struct Call {
  uint64_t seq = 0;
  std::string method;
  std::string_view params;
};
// False for what is not a call: not one JSON object, no unsigned seq, no method text.
bool ParseCall(std::string_view payload, Call& out);

// The parts of a reply frame, {"seq":..,"result":..} or {"seq":..,"error":".."}: failed when
// error is there and not null (error then holds its text, or the JSON text of a value that is not
// a string); result is the text of its value inside the payload (empty when absent).
struct Reply {
  uint64_t seq = 0;
  bool failed = false;
  std::string error;
  std::string_view result;
};
// False for what is not a reply: not one JSON object, no unsigned seq.
bool ParseReply(std::string_view payload, Reply& out);

}  // namespace tarnwell::rpc::internal
