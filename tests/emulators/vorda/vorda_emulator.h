// A local stand-in for the file-storage platform "vorda", grown from the service emulator (no
// "jex-auth-v1": the platform admits a request by the app id and space token it carries). Two
// servers share one state: the file API (the upload-host locating call, precreate, create, file
// metadata with download links, and the download route those links name) and the upload host
// (part uploads), which speaks TLS when given a certificate and key.
//
// What it keeps and checks: accounts (app id and space token; every call must carry a known pair,
// the locating call the deployment's locate app id instead); uploads by id with the path, size
// and block count of their precreate; parts by partseq with the MD5 of their bytes; files (bytes,
// size, mtime, md5). Requests must be the platform's exactly: form bodies and queries with their
// keys in byte order and nothing else, a part upload as a multipart form with one file part
// (field "file", file name "chunk", type "application/octet-stream") sent with a Content-Length.
// A create is refused (errno other than 0) when a part is missing, the block list is not the
// kept parts' MD5s in partseq order, or the parts do not add up to the size.
//
// Download links serve the file's bytes (a range 206) with its Last-Modified (the mtime) and
// Content-Md5, and hold "If-Match", "If-Unmodified-Since" and "If-Range" against that time as a
// server that honours them does (412; the whole file with 200), unless told to ignore them; a file
// seeded again under a link's path is what the link serves from then on.
//
// Faults: the service emulators' scripts per path (Api(), Upload()), and a switch that answers
// every part upload 503 (with a good body) or 404 with a good JSON body.
// Thread-safety: every public method may be called from any thread while the servers run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulators/service_emulator.h"

namespace tarnwell::emulators {

class VordaEmulator {
 public:
  struct Options {
    // The upload host's certificate and key (PEM files); empty: the upload host speaks plain HTTP.
    std::string tls_cert_file;
    std::string tls_key_file;
    // The app id the locating call must carry (the deployment's, not an account's).
    std::string locate_app_id = "250528";
    int threads = 0;  // connections served at once by each server (ServiceEmulator::Options)
    // The platform's clock for the mtime and ctime of created files; null: the system clock.
    std::function<int64_t()> now_seconds;
    // The "md5" of a file created from more than one part: false, the MD5 of its bytes in hex;
    // true, a digest of its block list instead (not the content's MD5, as platforms that digest
    // per block report).
    bool block_list_md5 = false;
  };

  struct File {
    std::string content;
    int64_t fs_id = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
    std::string md5;  // as the metadata call reports it
  };

  enum class PartFault {
    kNone,
    k503,             // status 503, whatever the body says (a good one is sent)
    k404WithGoodBody  // status 404 with "error_code" 0 and the part's md5: a success
  };

  VordaEmulator();
  explicit VordaEmulator(Options options);
  ~VordaEmulator();
  VordaEmulator(const VordaEmulator&) = delete;
  VordaEmulator& operator=(const VordaEmulator&) = delete;

  // Binds both servers on 127.0.0.1 (0: ephemeral ports) and serves; false when either failed.
  bool Start(int api_port = 0, int upload_port = 0);
  // Stops both; a stopped emulator answers nothing (every call is a transport failure).
  void Stop();

  std::string ApiOrigin() const;     // "http://127.0.0.1:<port>": the task's endpoint
  std::string UploadOrigin() const;  // "https://127.0.0.1:<port>" ("http://" without TLS)
  std::string LocateURL() const;     // ApiOrigin() + "/rest/2.0/qiv/file"
  std::string LocateAppID() const;
  // Scripts, routes and the record of requests of each server.
  ServiceEmulator& Api();
  ServiceEmulator& Upload();

  void AddAccount(const std::string& app_id, const std::string& space_token);
  // A file as if it had been created; mtime < 0: now.
  void SeedFile(const std::string& app_id, const std::string& path, const std::string& content,
                int64_t mtime = -1);
  std::optional<File> FileAt(const std::string& app_id, const std::string& path) const;
  // The "server" entries the locating call answers, in order; by default UploadOrigin() alone.
  void SetLocateServers(std::vector<std::string> servers);
  // The app id the locating call must carry from now on (Options::locate_app_id at first).
  void SetLocateAppID(std::string app_id);
  void SetPartFault(PartFault fault);
  // Download links evaluate no conditions from now on (as servers and caches that ignore them).
  void SetIgnoreConditions(bool ignore);
  // A download link of the file, as the metadata call with "dlink" names it; empty when absent.
  std::string DownloadLink(const std::string& app_id, const std::string& path);

  // The "sign" of every download link handed out so far (the link's credential).
  std::vector<std::string> LinkSigns() const;
  // Uploads opened by precreate and not yet turned into files.
  size_t OpenUploads() const;
  // The partseqs an open upload keeps, in order.
  std::vector<int64_t> PartSeqs(const std::string& upload_id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::emulators
