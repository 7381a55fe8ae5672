// The service emulator's scripted cuts, over raw loopback sockets: a cut resets the connection of
// the request it answers and nothing else, not even a socket of this process that shows the same
// local and peer ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "emulators/service_emulator.h"

namespace tarnwell::emulators {
namespace {

// A socket closed when it goes out of scope; every read and write is bounded so that a fault
// fails the test instead of hanging it.
class Fd {
 public:
  explicit Fd(int family) : fd_(socket(family, SOCK_STREAM, 0)) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  explicit Fd(int fd, bool) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

  bool SendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything until the peer ends or resets the connection.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // One answer with a Content-Length: its status line, or "" when the connection ended first.
  std::string ReadReply() {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return "";
      in.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) length = std::stoul(in.substr(cl + 16));
    while (in.size() < head_end + 4 + length) {
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return "";
      in.append(buf, static_cast<size_t>(n));
    }
    return in.substr(0, in.find("\r\n"));
  }

 private:
  int fd_;
};

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

sockaddr_in Loopback4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool Bind4(int fd, int port) {
  sockaddr_in a = Loopback4(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

sockaddr_in6 Loopback6(int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  return a;
}

bool Connect4(int fd, int port) {
  sockaddr_in a = Loopback4(port);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

// Two connected sockets on ::1 whose server side has local port `local` and peer port `peer`:
// the same ports a connection to the emulator on 127.0.0.1 shows. False when a port is taken.
struct LookAlikePair {
  std::unique_ptr<Fd> client, server;
  bool Open(int local, int peer) {
    Fd listener(AF_INET6);
    int one = 1;
    setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 l = Loopback6(local);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&l), sizeof(l)) != 0) return false;
    if (listen(listener.get(), 1) != 0) return false;
    client = std::make_unique<Fd>(AF_INET6);
    setsockopt(client->get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 c = Loopback6(peer);
    if (bind(client->get(), reinterpret_cast<sockaddr*>(&c), sizeof(c)) != 0) return false;
    if (connect(client->get(), reinterpret_cast<sockaddr*>(&l), sizeof(l)) != 0) return false;
    server = std::make_unique<Fd>(accept(listener.get(), nullptr, nullptr), true);
    return server->get() >= 0;
  }
  // Both directions still carry bytes.
  bool Works() {
    char b[4] = {};
    return client->SendAll("ping") && recv(server->get(), b, 4, MSG_WAITALL) == 4 &&
           std::string(b, 4) == "ping" && server->SendAll("pong") &&
           recv(client->get(), b, 4, MSG_WAITALL) == 4 && std::string(b, 4) == "pong";
  }
};

TEST(ServiceEmulatorCut, ResetsOnlyTheConnectionOfTheRequestItAnswers) {
  struct Case {
    const char* name;
    Reply cut;
    std::string request;
  };
  const Case cases[] = {
      {"before the response", Reply::CutBeforeResponse(), "GET /cut HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"within the body", Reply::CutAfter(4),
       "PUT /cut HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The emulator's port may be taken on ::1; another emulator gets another port.
    bool ran = false;
    for (int attempt = 0; attempt < 20 && !ran; ++attempt) {
      ServiceEmulator::Options opts;
      opts.verify_auth = false;
      ServiceEmulator emu(opts);
      ASSERT_TRUE(emu.Start());
      Fd cut(AF_INET);
      ASSERT_TRUE(Bind4(cut.get(), 0));
      LookAlikePair other;
      if (!other.Open(emu.Port(), LocalPort(cut.get()))) continue;
      ran = true;

      // A kept-alive neighbour on the emulator, answered before and after the cut.
      Fd neighbour(AF_INET);
      ASSERT_TRUE(Connect4(neighbour.get(), emu.Port()));
      ASSERT_TRUE(neighbour.SendAll("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_EQ(neighbour.ReadReply(), "HTTP/1.1 200 OK");

      emu.Script("/cut", {c.cut});
      ASSERT_TRUE(Connect4(cut.get(), emu.Port()));
      ASSERT_TRUE(cut.SendAll(c.request));
      EXPECT_EQ(cut.ReadToEnd(), "");  // ended without a byte of an answer
      ASSERT_TRUE(emu.WaitForRequests(2, std::chrono::seconds(10)));
      EXPECT_EQ(emu.Requests()[1].status, 0);

      EXPECT_TRUE(other.Works());
      ASSERT_TRUE(neighbour.SendAll("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_EQ(neighbour.ReadReply(), "HTTP/1.1 200 OK");

      // Stopping ends the emulator's own connections only.
      emu.Stop();
      EXPECT_EQ(neighbour.ReadToEnd(), "");
      EXPECT_TRUE(other.Works());
    }
    EXPECT_TRUE(ran) << "no free port pair on ::1";
  }
}

}  // namespace
}  // namespace tarnwell::emulators
