// A local stand-in for the maker's cloud API: an HTTP server on 127.0.0.1 (ephemeral port) that
// checks "jex-auth-v1" from the bytes on the wire, answers refusals as the service does (403 with
// a JSON error body; 400 "BadDigest" for a body that misses its "Content-Md5"), records every
// request, and can be scripted per path with statuses, error codes, delays and cut connections.
// It speaks plain HTTP, or TLS with a given certificate and key.
// Emulators of particular services (object store, control server) grow from it by adding routes.
// Thread-safety: every public method may be called from any thread while the server runs; routes
// and handlers run on the server's worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::emulators {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived, with what the emulator answered.
struct RecordedRequest {
  std::string method;
  std::string raw_path;       // as on the request line
  std::string path;           // decoded
  std::string raw_query;      // text after "?"
  HeaderList headers;         // names as sent
  int64_t body_size = 0;      // bytes of body received
  std::string body_md5;       // lower-case hex MD5 of those bytes; empty when digests are off
  std::string body;           // the bytes themselves, only when Options::keep_bodies
  bool body_complete = true;  // false when the connection was cut or the body ended early
  int status = 0;             // status answered; 0 when the connection was cut instead
  std::string auth_code;      // error code of a refused authorization; empty when accepted
  bool bad_digest = false;    // refused with 400 "BadDigest": the body missed its Content-Md5
  std::string access_key;     // the access key id the request was signed with

  std::string Header(std::string_view name) const;  // first value, any case; empty when absent
};

// The answer to one request. A scripted reply replaces the route's answer for one request.
struct Reply {
  enum class Cut {
    kNone,
    kAfterBodyBytes,  // reset the connection once cut_after bytes of the body have arrived
    kBeforeResponse,  // read the whole body, then reset the connection without answering
  };
  int status = 200;
  std::string code;     // with status >= 400 and no body: the JSON error document's code
  std::string message;  // and its message
  std::string body;     // answer body; when empty on an error status the JSON error is sent
  std::string content_type = "application/json";
  HeaderList headers;
  std::chrono::milliseconds delay{0};  // wait before answering
  Cut cut = Cut::kNone;
  int64_t cut_after = 0;
  bool no_error_body = false;  // an error status with an empty body (as for HEAD)
  // A body produced while it is sent, for answers too large to hold (objects of a store):
  // stream_length bytes asked for piece by piece from offset (at most length each time) into
  // *out. Returning false ends the answer there: the client sees the connection cut short. On
  // a HEAD request only stream_length is used (the Content-Length).
  int64_t stream_length = 0;
  std::function<bool(int64_t offset, int64_t length, std::string* out)> stream;
  // With stream: sent chunked, without a Content-Length (stream_length is then unused).
  bool chunked = false;

  static Reply Ok(std::string body = "") {
    Reply r;
    r.body = std::move(body);
    return r;
  }
  static Reply Error(int status, std::string code, std::string message = "") {
    Reply r;
    r.status = status;
    r.code = std::move(code);
    r.message = std::move(message);
    return r;
  }
  // An answer of status with this body as it stands (no JSON error document on an error status).
  static Reply Body(int status, std::string content_type, std::string body) {
    Reply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
  }
  // A redirect (301, 302, 303, 307, 308, ...) to location, with an empty body.
  static Reply Redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
  }
  static Reply CutAfter(int64_t body_bytes) {
    Reply r;
    r.cut = Cut::kAfterBodyBytes;
    r.cut_after = body_bytes;
    return r;
  }
  static Reply CutBeforeResponse() {
    Reply r;
    r.cut = Cut::kBeforeResponse;
    return r;
  }
};

// Where a streaming route's request body goes while it arrives, so that large bodies are never
// held in memory (object stores keep them in files).
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void Write(const char* data, size_t n) = 0;
};

// What a route handler is given: the verified request, its body when the route buffers bodies.
struct ServedRequest {
  std::string method;
  std::string path;                                // decoded
  std::string raw_path;                            // as on the request line
  std::string raw_query;                           // as on the request line
  std::multimap<std::string, std::string> params;  // decoded query parameters
  HeaderList headers;
  std::string body;                // only when the route buffers bodies
  std::string access_key;          // the signer's access key id (empty with verification off)
  std::shared_ptr<BodySink> sink;  // with a streaming route: the sink that received the body
  std::string Header(std::string_view name) const;
};

class ServiceEmulator {
 public:
  struct Options {
    bool verify_auth = true;   // check "jex-auth-v1" on every request
    bool digests = true;       // MD5 of every request body (off for throughput measurements)
    bool keep_bodies = false;  // keep the bytes of every request body in the record
    // The service's clock for the validity check, in seconds since the epoch.
    std::function<int64_t()> now_seconds;
    // Routes answer "Range" themselves (status, Content-Range, the bytes); otherwise the server
    // library cuts every answer to the range asked for.
    bool routes_answer_ranges = false;
    // Connections served at once (each kept-alive connection holds a thread while it waits for
    // its next request); 0: the server library's default, about one per processor. A client
    // with more connections than this waits for an idle one's keep-alive time-out.
    int threads = 0;
    // Both set: every connection speaks TLS with this certificate and key (PEM files, e.g. of a
    // SelfSignedCert); Start fails when they cannot be loaded.
    std::string tls_cert_file;
    std::string tls_key_file;
  };
  using Handler = std::function<Reply(const ServedRequest&)>;

  ServiceEmulator();
  explicit ServiceEmulator(Options options);
  ~ServiceEmulator();
  ServiceEmulator(const ServiceEmulator&) = delete;
  ServiceEmulator& operator=(const ServiceEmulator&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and starts serving; false when binding failed.
  bool Start();
  // The same on a given port (0: ephemeral), for the standalone emulator's fixed ports.
  bool Start(int port);
  void Stop();
  int Port() const;
  std::string Endpoint() const;  // "127.0.0.1:<port>"
  std::string Origin() const;    // "http://127.0.0.1:<port>", "https://..." with TLS

  void AddCredential(std::string access_key, std::string secret_key,
                     std::string session_token = "");
  // Switches the signature check of Options::verify_auth on or off from the next request on
  // (the benchmarks' plain-curl references send unsigned requests).
  void SetVerifyAuth(bool on);

  // Replies for the next requests to a decoded path, used once each in order; "*" matches any
  // path that has no script of its own. After the script runs out the route answers again.
  void Script(std::string path, std::vector<Reply> replies);
  void ClearScripts();

  // A handler for a method ("*" any) and a path regular expression (matched against the
  // decoded path). Later routes win over earlier ones. Without any match the answer is 200 "{}".
  void Route(std::string method, std::string path_regex, Handler handler, bool buffer_body = false);
  // A route whose request bodies stream into a sink made for each verified, unscripted request
  // from its request line and headers (the ServedRequest without body); null takes no body.
  using SinkFactory = std::function<std::shared_ptr<BodySink>(const ServedRequest& head)>;
  void RouteStreaming(std::string method, std::string path_regex, Handler handler,
                      SinkFactory sink);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least n requests were recorded; false when the bound passed first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds bound) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::emulators
