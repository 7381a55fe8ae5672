// A plain HTTP origin for the worker's download sources (HTTP, VORDA links): files by path,
// answered as a web server answers them. A GET without "Range" gets 200 with the whole file; a
// "bytes=a-b" (or "bytes=a-") range gets 206 with its Content-Range, past the end 416 with
// "bytes */<size>"; HEAD gets the headers alone. Each file carries the headers it was given
// (Last-Modified, ETag, Content-Type, Content-Md5, ...), and its ETag and Last-Modified are what
// the preconditions are held against: an If-Match or If-Unmodified-Since that fails gets 412, an
// If-Range that no longer matches gets 200 with the whole file, as a server that honours them
// answers (unless the file ignores conditions, as many servers and caches do). Put replaces a
// file at once, also between two reads of one copy. No signature is checked. Faults per file: no
// Content-Length (chunked), more bytes than the range asked for, a range ignored (200 with the
// whole file) or answered with another range (or with another range's bytes), bytes damaged on
// the way, a stall after some bytes that lasts until
// ReleaseStalls or Stop, and an answer cut off after some bytes. A file needs no ETag and no
// Last-Modified (as an origin that sends neither, or one with a weak ETag only). An answer
// sends the bytes the file had when it was asked for, to its end, also when the file is replaced
// meanwhile (as a web server reading an open file that a new one replaced). Scripted statuses and redirects go through Service().Script.
//
// Every public method may be called from any thread while the server runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "emulators/service_emulator.h"

namespace tarnwell::emulators {

struct OriginFile {
  OriginFile() = default;
  explicit OriginFile(std::string b) : body(std::move(b)) {}

  std::string body;
  HeaderList headers;  // sent with every answer of the file
  std::string content_type = "application/octet-stream";
  bool chunked = false;        // no Content-Length: the body goes chunked
  int64_t extra_bytes = 0;     // this many bytes more than the answer announces or was asked for
  bool ignore_range = false;   // a ranged GET gets 200 and the whole file
  int64_t shift_range = 0;     // a ranged GET gets 206 for the range moved by this many bytes
  // A ranged GET gets 206 with the Content-Range asked for, but the bytes of the range moved by
  // this many bytes (as a broken cache answers).
  int64_t other_bytes = 0;
  int64_t stall_after = -1;    // -1: none; else the body stops after this many bytes
  int64_t break_after = -1;    // -1: none; else the connection is cut after this many bytes
  bool ignore_conditions = false;  // If-Match, If-Unmodified-Since and If-Range are not evaluated
  // Body bytes sent of this file, counted by the emulator.
  std::shared_ptr<std::atomic<int64_t>> sent = std::make_shared<std::atomic<int64_t>>(0);
};

class OriginEmulator {
 public:
  OriginEmulator();
  ~OriginEmulator();
  OriginEmulator(const OriginEmulator&) = delete;
  OriginEmulator& operator=(const OriginEmulator&) = delete;

  bool Start(int port = 0);
  void Stop();
  std::string Endpoint() const;  // "127.0.0.1:<port>"
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;

  // Serves file at path (decoded, beginning with "/"), replacing what was there.
  void Put(const std::string& path, OriginFile file);
  void Remove(const std::string& path);
  // The next n GETs of the file answer its bytes with one of them changed (damaged on the way),
  // at their right length.
  void DamageReads(const std::string& path, int n);
  // Ends every stall now and lets later ones pass at once.
  void ReleaseStalls();
  // Bytes of the file now at path that answers have handed to the connection so far (a client
  // that lets go of an answer early stops them, up to what the sockets buffer); 0 for none.
  int64_t BytesSent(const std::string& path);

  ServiceEmulator& Service() { return service_; }

 private:
  Reply answer(const ServedRequest& r);

  ServiceEmulator service_;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;                                     // guarded by mu_
  std::map<std::string, std::shared_ptr<OriginFile>> files_;  // guarded by mu_
  std::map<std::string, int> damaged_;                        // guarded by mu_
};

}  // namespace tarnwell::emulators
