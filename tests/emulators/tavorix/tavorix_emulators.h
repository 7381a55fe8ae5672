// Local stand-ins for the customer's two services the TAVORIX sources read, on 127.0.0.1.
//
// TavorixObjectService: the object service. Every request must carry the four headers the
// migration client sends ("x-qz-client-force: true", "x-qz-deep-archive-force: true", User-Agent
// and "service" "ruk-tavorix-migration"); one that misses any is answered 400 "MissingHeader", so
// a test sees it. HEAD gives Content-Length (or none), "x-qz-hash-crc64ecma", "Etag" and
// "Last-Modified" as put; GET gives the bytes, a "Range" 206 with Content-Range; a missing object
// 404. A GET's "If-Match", "If-Unmodified-Since" and "If-Range" are held against the object's
// Etag and Last-Modified as a server that honours them does (412; the whole object with 200),
// unless the object ignores conditions; Put replaces an object at once, also between two reads.
// Scripts of the underlying emulator override single answers.
//
// WebHDFSCluster: a name node and a data node on two ports. The name node answers GETFILESTATUS
// with the file status JSON (or a scripted body) and OPEN with 307 to the data node, which serves
// offset and length and records the user name and the decoded path it was asked for. OPEN carries
// no validator; Put replaces a file at once (a new modification time is the test's to give). The
// data node's address in the redirect uses a host name of the test's choice (resolved by the test's
// client), so the address check can tell the two nodes apart.
//
// Thread-safety: every public method may be called from any thread while the servers run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulators/service_emulator.h"

namespace tarnwell::emulators {

class TavorixObjectService {
 public:
  struct Object {
    std::string content;
    std::string crc64;          // "x-qz-hash-crc64ecma"; empty: not sent
    std::string etag;           // "Etag" as sent (quotes included); empty: not sent
    std::string last_modified;  // empty: not sent
    bool no_length = false;     // HEAD without Content-Length
    bool ignore_conditions = false;  // GET evaluates no If-Match, If-Unmodified-Since, If-Range
  };

  TavorixObjectService();
  // 127.0.0.1 on port (0: ephemeral); false when binding failed.
  bool Start(int port = 0);
  void Stop() { emu_.Stop(); }
  int Port() const { return emu_.Port(); }
  std::string Endpoint() const { return emu_.Endpoint(); }
  ServiceEmulator& Emulator() { return emu_; }

  void Put(const std::string& path, Object object);
  void Remove(const std::string& path);
  // Requests refused for a missing fixed header.
  int Refused() const;

 private:
  ServiceEmulator emu_;
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  int refused_ = 0;
};

class WebHDFSCluster {
 public:
  struct File {
    std::string content;
    std::string type = "FILE";        // "FILE" or "DIRECTORY"
    int64_t modification_time = -1;  // ms since 1970; -1: not sent
  };
  // What the data node was asked for.
  struct Read {
    std::string user;  // "user.name"
    std::string path;  // decoded
    std::string op;
    std::optional<int64_t> offset, length;
  };

  // data_node_host: the host the redirect names ("127.0.0.1", or a name the client resolves).
  explicit WebHDFSCluster(std::string data_node_host = "127.0.0.1");
  // The name node on port (0: ephemeral), the data node on an ephemeral one.
  bool Start(int port = 0);
  void Stop() {
    name_.Stop();
    data_.Stop();
  }
  std::string NameNodeEndpoint() const { return name_.Endpoint(); }
  std::string DataNodeEndpoint() const { return data_.Endpoint(); }
  // "http://127.0.0.1:<port>/webhdfs/v1", the base a task's SrcEndpoint holds.
  std::string Base() const;
  int DataNodePort() const { return data_.Port(); }
  ServiceEmulator& NameNode() { return name_; }

  void Put(const std::string& path, File file);
  // The next GETFILESTATUS of path answers this body (status 200) instead of the file's status.
  void ScriptStatusBody(const std::string& path, std::string body);
  std::vector<Read> Reads() const;
  // (op, user, decoded path) of each name node request, in order.
  std::vector<Read> NameNodeRequests() const;

 private:
  std::string data_host_;
  ServiceEmulator name_;
  ServiceEmulator data_;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, std::string> status_scripts_;
  std::vector<Read> reads_;
  std::vector<Read> name_requests_;
};

}  // namespace tarnwell::emulators
