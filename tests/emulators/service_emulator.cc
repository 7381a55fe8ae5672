#include "emulators/service_emulator.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "emulators/jex_auth_check.h"

namespace tarnwell::emulators {
namespace {

// Clients open many connections at once (a worker with 32 transfers, curl --parallel), and the
// server library listens with a backlog of 5 (compiled into its shared library, so its setting
// cannot be changed here): some connections then failed with a reset. A second listen() on the
// bound socket widens the queue; the socket is found by its port.
void WidenListenBacklog(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
      continue;
    }
    listen(fd, 1024);
    return;
  }
}


bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string FirstHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// httplib adds these pseudo headers to every request; they never came over the wire.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The server with an accept-side loop of its own: every accepted socket is held in a table the
// emulator owns until it is closed, so a scripted cut resets exactly the connection of the request
// being answered and Stop wakes the connections that wait for a next request. Nothing else ever
// touches those descriptors, and none is closed while the table still names it.
class OwnedConnectionServer : public httplib::Server {
 public:
  // Resets the connection whose request the calling handler answers (handlers run on the thread
  // that serves their connection): the client sees a transport failure, never an answer.
  // The header lines of the request being served, values exactly as sent.
  static std::vector<std::pair<std::string, std::string>> CurrentRawHeaders() {
    std::vector<std::pair<std::string, std::string>> out;
    Connection* c = current_;
    if (c == nullptr) return out;
    size_t end = c->head.find("\r\n\r\n");
    size_t p = c->head.find("\r\n");
    while (p != std::string::npos && p < end) {
      p += 2;
      size_t eol = c->head.find("\r\n", p);
      std::string line = c->head.substr(p, eol - p);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t b = line.find_first_not_of(" \t", colon + 1);
        size_t e = line.find_last_not_of(" \t");
        out.emplace_back(line.substr(0, colon),
                         b == std::string::npos ? "" : line.substr(b, e - b + 1));
      }
      p = eol;
    }
    return out;
  }

  static void CutCurrentConnection() {
    Connection* c = current_;
    if (c == nullptr || c->cut) return;
    linger lg{1, 0};  // closing then sends a reset instead of an orderly end
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    c->cut = true;
  }

  // The server library builds some of its tables (the regular expressions of the request line and
  // of a Range header) in function-local statics on first use, in code the thread checker cannot
  // see into. One request served from memory on the starting thread, before any serving thread
  // exists, builds them first, so every serving thread is ordered after them.
  static void BuildLibraryStatics() {
    static std::once_flag once;
    std::call_once(once, [] {
      OwnedConnectionServer warm;
      warm.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ab", "text/plain");
      });
      MemoryStream request("GET /a?b=c HTTP/1.1\r\nHost: h\r\nRange: bytes=0-0\r\n\r\n");
      bool closed = false;
      (void)warm.process_request(request, true, closed, nullptr);
    });
  }

  // Serving (again) after a stop.
  void AcceptConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }

  // TLS on every connection from now on, with this context (the emulator owns it); null: plain.
  void UseTls(SSL_CTX* ctx) { tls_ = ctx; }

  // Ends every connection: the ones served now and the ones still to come.
  void ShutdownConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }

 private:
  struct Connection {
    int fd;
    SSL* ssl = nullptr;  // the TLS session over fd, when the server speaks TLS
    bool cut = false;
    // The bytes of the current request's head as they arrived: the server library decodes
    // percent escapes in header values, the service does not (a signature covers them raw).
    std::string head;
    bool head_done = false;
  };

  // A socket stream that stops reading and writing once its connection was cut.
  class ConnectionStream : public httplib::Stream {
   public:
    ConnectionStream(Connection* c, int read_timeout_ms, int write_timeout_ms)
        : c_(c), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

    bool is_readable() const override {
      // Bytes TLS has already decrypted are not on the socket any more.
      if (c_->ssl != nullptr && !c_->cut && SSL_pending(c_->ssl) > 0) return true;
      return Wait(POLLIN, read_timeout_ms_);
    }
    bool is_writable() const override { return Wait(POLLOUT, write_timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
      if (c_->cut) return -1;
      if (off_ == len_) {
        if (!is_readable()) return -1;
        ssize_t n;
        if (c_->ssl != nullptr) {
          n = SSL_read(c_->ssl, buf_, sizeof(buf_));
          if (n <= 0) return n == 0 ? 0 : -1;
        } else {
          do {
            n = recv(c_->fd, buf_, sizeof(buf_), 0);
          } while (n < 0 && errno == EINTR);
        }
        if (n <= 0) return n;
        off_ = 0;
        len_ = static_cast<size_t>(n);
      }
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      if (!c_->head_done) {
        c_->head.append(ptr, n);
        c_->head_done = c_->head.find("\r\n\r\n") != std::string::npos || c_->head.size() > 65536;
      }
      return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
      if (c_->cut || !is_writable()) return -1;
      if (c_->ssl != nullptr) {
        int n = SSL_write(c_->ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        return n > 0 ? n : -1;
      }
      ssize_t n;
      do {
        n = send(c_->fd, ptr, size, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      Address(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      Address(getsockname, ip, port);
    }
    socket_t socket() const override { return c_->fd; }

    bool Buffered() const {
      return off_ < len_ || (c_->ssl != nullptr && SSL_pending(c_->ssl) > 0);
    }

   private:
    bool Wait(short events, int timeout_ms) const {
      if (c_->cut) return false;
      pollfd p{c_->fd, events, 0};
      int r;
      do {
        r = poll(&p, 1, timeout_ms);
      } while (r < 0 && errno == EINTR);
      return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }

    template <class F>
    void Address(F get, std::string& ip, int& port) const {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      ip.clear();
      port = -1;
      if (get(c_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
      char text[INET6_ADDRSTRLEN] = {};
      if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
        port = ntohs(a.sin_port);
      } else if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
        port = ntohs(a.sin6_port);
      }
      ip = text;
    }

    Connection* c_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    char buf_[4096];
    size_t off_ = 0;
    size_t len_ = 0;
  };

  // A request from memory; what is answered is dropped.
  class MemoryStream : public httplib::Stream {
   public:
    explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
      size_t n = std::min(size, bytes_.size() - off_);
      std::memcpy(ptr, bytes_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      ip = "127.0.0.1";
      port = 1;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      ip = "127.0.0.1";
      port = 2;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

   private:
    std::string bytes_;
    size_t off_ = 0;
  };

  static int Millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

  // Called by the server's accept loop on a worker thread for every accepted socket; the socket is
  // ours to close.
  bool process_and_close_socket(socket_t sock) override {
    Connection conn{sock, nullptr, false, {}, false};
    bool open = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) open = open_.insert(sock).second;
    }
    bool ok = false;
    // The handshake first (bounded by the read time-out; a stop wakes it through the table).
    if (open && tls_ != nullptr) {
      timeval tv{static_cast<time_t>(read_timeout_sec_),
                 static_cast<suseconds_t>(read_timeout_usec_)};
      setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      conn.ssl = SSL_new(tls_);
      if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, sock) != 1 || SSL_accept(conn.ssl) != 1) {
        std::lock_guard<std::mutex> lock(mu_);
        open_.erase(sock);
        open = false;
      }
    }
    if (open) {
      ConnectionStream stream(&conn, Millis(read_timeout_sec_, read_timeout_usec_),
                              Millis(write_timeout_sec_, write_timeout_usec_));
      current_ = &conn;
      for (size_t left = keep_alive_max_count_; left > 0 && !conn.cut; --left) {
        // The next request: already buffered, or arriving before the keep-alive time-out.
        if (!stream.Buffered() &&
            !WaitReadable(sock, static_cast<int>(keep_alive_timeout_sec_ * 1000))) {
          break;
        }
        bool closed = false;
        conn.head.clear();
        conn.head_done = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!ok || closed) break;
      }
      current_ = nullptr;
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(sock);
    }
    if (conn.ssl != nullptr) {
      if (!conn.cut) SSL_shutdown(conn.ssl);  // one close_notify, not waiting for the peer's
      SSL_free(conn.ssl);
    }
    if (!conn.cut) shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }

  static bool WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  static thread_local Connection* current_;
  std::mutex mu_;  // guards the two below
  std::set<int> open_;
  bool stopping_ = false;
  SSL_CTX* tls_ = nullptr;  // set before serving starts, then only read
};

thread_local OwnedConnectionServer::Connection* OwnedConnectionServer::current_ = nullptr;

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // The digest once: lower-case hex, and Base64 as a "Content-Md5" header carries it.
  void Final(std::string* hex, std::string* base64) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    *hex = HexLower(md, len);
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    base64->assign(reinterpret_cast<char*>(b64), n > 0 ? static_cast<size_t>(n) : 0);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  return FirstHeader(headers, name);
}
std::string ServedRequest::Header(std::string_view name) const {
  return FirstHeader(headers, name);
}

struct ServiceEmulator::Impl {
  struct RouteEntry {
    std::string method;
    std::regex pattern;
    Handler handler;
    bool buffer_body;
    SinkFactory sink;  // set for streaming routes
  };

  Options options;
  std::atomic<bool> verify_auth{true};  // options.verify_auth until SetVerifyAuth
  SSL_CTX* tls = nullptr;               // with Options::tls_*: made by Start, freed at the end
  OwnedConnectionServer server;
  std::thread thread;
  int port = 0;
  std::atomic<uint64_t> sequence{0};

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable recorded_cv;
  std::map<std::string, EmulatedCredential> credentials;
  std::map<std::string, std::deque<Reply>> scripts;
  std::vector<RouteEntry> routes;
  std::vector<RecordedRequest> requests;

  bool NextScripted(const std::string& path, Reply* out) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& key : {path, std::string("*")}) {
      auto it = scripts.find(key);
      if (it != scripts.end() && !it->second.empty()) {
        *out = std::move(it->second.front());
        it->second.pop_front();
        return true;
      }
    }
    return false;
  }

  bool FindRoute(const std::string& method, const std::string& path, RouteEntry* out) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if ((it->method == "*" || it->method == method) && std::regex_match(path, it->pattern)) {
        *out = *it;
        return true;
      }
    }
    return false;
  }

  void Record(RecordedRequest rec) {
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(std::move(rec));
    }
    recorded_cv.notify_all();
  }

  void Answer(const Reply& reply, const std::string& request_id, httplib::Response& res) {
    res.status = reply.status;
    res.set_header("x-jex-request-id", request_id);
    res.set_header("x-jex-debug-id", "debug-" + request_id);
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stream && reply.chunked) {
      auto stream = reply.stream;
      auto sent = std::make_shared<int64_t>(0);
      res.set_chunked_content_provider(
          reply.content_type, [stream, sent](size_t, httplib::DataSink& sink) {
            std::string piece;
            if (!stream(*sent, 65536, &piece)) return false;
            if (piece.empty()) {
              sink.done();
              return true;
            }
            *sent += static_cast<int64_t>(piece.size());
            return sink.write(piece.data(), piece.size());
          });
    } else if (reply.stream) {
      auto stream = reply.stream;
      res.set_content_provider(
          static_cast<size_t>(reply.stream_length), reply.content_type,
          [stream](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string piece;
            if (!stream(static_cast<int64_t>(offset), static_cast<int64_t>(length), &piece)) {
              return false;
            }
            return sink.write(piece.data(), piece.size());
          });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.content_type);
    } else if (reply.status >= 400 && !reply.no_error_body) {
      nlohmann::json doc = {
          {"code", reply.code}, {"message", reply.message}, {"requestId", request_id}};
      res.set_content(doc.dump(), "application/json");
    }
  }

  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    std::string request_id = "emu-" + std::to_string(++sequence);
    // The request object is the server's own (not const); dropping its parsed ranges keeps the
    // library from cutting an answer that a route has already cut.
    if (options.routes_answer_ranges) const_cast<httplib::Request&>(req).ranges.clear();
    RecordedRequest rec;
    rec.method = req.method;
    size_t q = req.target.find('?');
    rec.raw_path = req.target.substr(0, q);
    rec.raw_query = q == std::string::npos ? "" : req.target.substr(q + 1);
    rec.path = PercentDecode(rec.raw_path);
    rec.headers = OwnedConnectionServer::CurrentRawHeaders();
    if (rec.headers.empty()) {
      for (const auto& [k, v] : req.headers) {
        if (!IsPseudoHeader(k)) rec.headers.emplace_back(k, v);
      }
    }

    Reply reply;
    bool scripted = NextScripted(rec.path, &reply);

    AuthVerdict verdict;
    verdict.ok = true;
    if (verify_auth.load()) {
      WireRequest wire{rec.method, rec.raw_path, rec.raw_query, rec.headers};
      CredentialLookup lookup = [this](const std::string& ak, EmulatedCredential* c) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = credentials.find(ak);
        if (it == credentials.end()) return false;
        *c = it->second;
        return true;
      };
      int64_t now = options.now_seconds ? options.now_seconds()
                                        : std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
      verdict = VerifyJexAuth(wire, lookup, now);
      rec.access_key = verdict.access_key;
      if (!verdict.ok) rec.auth_code = verdict.code;
    }

    RouteEntry route;
    bool routed = FindRoute(rec.method, rec.path, &route);
    bool buffer = options.keep_bodies || (routed && route.buffer_body);
    bool cut_in_body = verdict.ok && scripted && reply.cut == Reply::Cut::kAfterBodyBytes;
    auto served_head = [&] {
      ServedRequest served;
      served.method = rec.method;
      served.path = rec.path;
      served.raw_path = rec.raw_path;
      served.raw_query = rec.raw_query;
      for (auto& [k, v] : DecodeQuery(rec.raw_query)) served.params.emplace(k, v);
      served.headers = rec.headers;
      served.access_key = rec.access_key;
      return served;
    };
    std::shared_ptr<BodySink> sink;
    if (routed && route.sink && verdict.ok && !scripted) sink = route.sink(served_head());

    // The body: digested, kept when asked, cut short when scripted.
    Md5 md5;
    std::string body;
    bool cut_done = false;
    auto take = [&](const char* data, size_t n) {
      if (cut_in_body) {
        int64_t room = reply.cut_after - rec.body_size;
        if (static_cast<int64_t>(n) >= room) {
          n = static_cast<size_t>(std::max<int64_t>(room, 0));
          cut_done = true;
        }
      }
      if (options.digests) md5.Update(data, n);
      if (buffer) body.append(data, n);
      if (sink) sink->Write(data, n);
      rec.body_size += static_cast<int64_t>(n);
      return !cut_done;
    };
    // The server library would parse a form itself and hand over only its parts; the service
    // reads a form's bytes as they came (the request's own record keeps the real type).
    bool form = req.get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0;
    if (form) {
      auto& mutable_req = const_cast<httplib::Request&>(req);
      mutable_req.headers.erase("Content-Type");
      mutable_req.headers.emplace("Content-Type", "application/octet-stream");
    }
    bool read_ok = true;
    if (cut_in_body && reply.cut_after <= 0) {
      cut_done = true;
    } else if (reader) {
      read_ok = (*reader)(take);
    } else if (!req.body.empty()) {
      take(req.body.data(), req.body.size());
    }
    std::string body_md5_base64;
    if (options.digests) md5.Final(&rec.body_md5, &body_md5_base64);
    if (cut_done) {
      rec.body_complete = false;
      rec.status = 0;
      if (options.keep_bodies) rec.body = body;
      Record(std::move(rec));  // before the cut, so a client that sees it finds the record
      OwnedConnectionServer::CutCurrentConnection();
      return;
    }
    rec.body_complete = read_ok;
    if (req.has_header("Content-Length")) {
      rec.body_complete =
          read_ok && std::to_string(rec.body_size) == req.get_header_value("Content-Length");
    }

    // As the service does: a body that does not match the "Content-Md5" it came with is refused
    // (so a replay that sends other bytes than the first attempt fails here).
    // A form upload's "Content-Md5" is that of the file inside the form; its route checks it.
    if (verdict.ok && options.digests && rec.body_complete && req.has_header("Content-Md5") &&
        !form && req.get_header_value("Content-Md5") != body_md5_base64) {
      rec.bad_digest = true;
      Reply refusal = Reply::Error(400, "BadDigest",
                                   "the Content-MD5 you specified did not match what was received");
      Answer(refusal, request_id, res);
      rec.status = refusal.status;
      if (options.keep_bodies) rec.body = std::move(body);
      Record(std::move(rec));
      return;
    }

    if (!verdict.ok) {
      Reply refusal = Reply::Error(403, verdict.code, verdict.message);
      Answer(refusal, request_id, res);
      rec.status = refusal.status;
      if (options.keep_bodies) rec.body = std::move(body);
      Record(std::move(rec));
      return;
    }

    if (!scripted) {
      if (routed) {
        ServedRequest served = served_head();
        served.body = body;
        served.sink = sink;
        reply = route.handler(served);
      } else {
        reply = Reply::Ok("{}");
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.cut == Reply::Cut::kBeforeResponse || reply.cut == Reply::Cut::kAfterBodyBytes) {
      // kAfterBodyBytes reaches here only when the body was shorter than the cut point.
      rec.status = 0;
      if (options.keep_bodies) rec.body = std::move(body);
      Record(std::move(rec));
      OwnedConnectionServer::CutCurrentConnection();
      return;
    }
    Answer(reply, request_id, res);
    rec.status = reply.status;
    if (options.keep_bodies) rec.body = std::move(body);
    Record(std::move(rec));
  }
};

ServiceEmulator::ServiceEmulator() : ServiceEmulator(Options()) {}

ServiceEmulator::ServiceEmulator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->verify_auth = impl_->options.verify_auth;
  auto& s = impl_->server;
  Impl* impl = impl_.get();
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res, nullptr);
  };
  auto streamed = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->Serve(req, res, &reader); };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", streamed);
  s.Put(".*", streamed);
  s.Patch(".*", streamed);
  s.Delete(".*", streamed);
  if (int n = impl_->options.threads; n > 0) {
    s.new_task_queue = [n] { return new httplib::ThreadPool(static_cast<size_t>(n)); };
  }
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(100000);
  s.set_read_timeout(std::chrono::seconds(30));
  s.set_write_timeout(std::chrono::seconds(30));
}

ServiceEmulator::~ServiceEmulator() {
  Stop();
  SSL_CTX_free(impl_->tls);
}

bool ServiceEmulator::Start() { return Start(0); }

void ServiceEmulator::SetVerifyAuth(bool on) { impl_->verify_auth = on; }

bool ServiceEmulator::Start(int fixed_port) {
  const Options& o = impl_->options;
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    if (impl_->tls == nullptr) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      if (ctx == nullptr ||
          SSL_CTX_use_certificate_chain_file(ctx, o.tls_cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, o.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return false;
      }
      // TLS writes go through write(), not send(MSG_NOSIGNAL): a client that went away must
      // fail the write, not end the process.
      std::signal(SIGPIPE, SIG_IGN);
      impl_->tls = ctx;
    }
    impl_->server.UseTls(impl_->tls);
  }
  int port = fixed_port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
    return false;
  }
  if (port <= 0) return false;
  impl_->port = port;
  WidenListenBacklog(port);
  OwnedConnectionServer::BuildLibraryStatics();
  impl_->server.AcceptConnections();
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only takes effect once the server runs, so Start returns when it does.
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server.is_running()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

void ServiceEmulator::Stop() {
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->server.ShutdownConnections();
    impl_->thread.join();
  }
}

int ServiceEmulator::Port() const { return impl_->port; }

std::string ServiceEmulator::Endpoint() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string ServiceEmulator::Origin() const {
  return (impl_->tls != nullptr ? "https://" : "http://") + Endpoint();
}

void ServiceEmulator::AddCredential(std::string access_key, std::string secret_key,
                                    std::string session_token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->credentials[std::move(access_key)] =
      EmulatedCredential{std::move(secret_key), std::move(session_token)};
}

void ServiceEmulator::Script(std::string path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& q = impl_->scripts[std::move(path)];
  for (auto& r : replies) q.push_back(std::move(r));
}

void ServiceEmulator::ClearScripts() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.clear();
}

void ServiceEmulator::Route(std::string method, std::string path_regex, Handler handler,
                            bool buffer_body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.push_back(Impl::RouteEntry{std::move(method), std::regex(path_regex),
                                           std::move(handler), buffer_body, nullptr});
}

void ServiceEmulator::RouteStreaming(std::string method, std::string path_regex, Handler handler,
                                     SinkFactory sink) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.push_back(Impl::RouteEntry{std::move(method), std::regex(path_regex),
                                           std::move(handler), false, std::move(sink)});
}

std::vector<RecordedRequest> ServiceEmulator::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t ServiceEmulator::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

void ServiceEmulator::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

bool ServiceEmulator::WaitForRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->recorded_cv.wait_for(lock, bound, [&] { return impl_->requests.size() >= n; });
}

}  // namespace tarnwell::emulators
