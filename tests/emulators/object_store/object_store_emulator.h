// A local stand-in for the object storage service, grown from the service emulator: objects are
// kept as files under a directory of their own (a fresh temporary one by default, removed when
// the emulator goes), so gigabyte objects fit. It answers PUT, GET (whole and "bytes=a-b" ranges:
// 206 with Content-Range, 416 past the end), HEAD and GET/PUT "?acl" with the service's headers
// and JSON error bodies, checks the signature of every request (the service emulator does), and
// computes the MD5 and CRC-64 of what it stores itself, so that a client that sends other bytes
// than it digested shows as a mismatch. Reads honour "If-Match", "If-None-Match" and the date
// conditions as the service does (412, 304), and "versionId": the store keeps only each object's
// current version, whose id a test may set (ObjectInfo::version_id, through Update) and which
// reads then answer as "x-jex-version-id"; a read of any other version is a 404 "NoSuchVersion".
// Writes (PUT and the completion of a multipart upload) honour "If-Match" (the object exists
// with that ETag, any ETag for "*") and "If-None-Match" ("*": no object; an ETag: not that one)
// as the service does: the conditions are judged against the object as it is when the write
// lands, in the same step as the write, and a refusal is 412 "PreconditionFailed" with the JSON
// error body (nothing stored; a refused completion leaves its upload open).
// Faults: the service emulator's scripts (status codes, cut connections) and, per object, a wrong
// CRC-64 answer (to an upload or a read), a body cut short, a flipped bit, stalls, a completion
// that fails inside a successful reply, a commit held before it lands and a commit whose reply is
// lost after it landed; redirects through the scripts.
//
// Multipart uploads keep real state: initiation gives an upload id, parts are stored by number
// (as files, with their ETag and CRC-64; also copied from another object), completion checks the
// listed parts and ETags, assembles the object in list order and answers its CRC-64 and CRC-32C;
// abort and the two listings behave as the service does; an unknown upload id is a 404
// "NoSuchUpload". Request bodies stream into files as they arrive.
//
// Addressing: path style ("/<bucket>/<key>"); the key is everything after the bucket's slash,
// exactly as decoded from the request line.
// Thread-safety: every public method may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulators/service_emulator.h"

namespace tarnwell::emulators {

class ObjectStoreEmulator {
 public:
  struct Options {
    ServiceEmulator::Options service;  // routes_answer_ranges is always set
    std::string root;                  // where object files go; empty: a fresh temporary directory
    // Whether the store computes the MD5 of what it keeps (its ETag and Content-Md5); off for
    // throughput measurements, where the ETag is then the CRC-64 in hex. The CRC-64 is always
    // computed.
    bool md5 = true;
  };

  // What the store keeps of one object.
  struct ObjectInfo {
    int64_t size = 0;
    std::string etag;        // "\"<hex MD5>\"", as the Etag header carries it
    std::string md5_hex;     // of the stored bytes
    std::string md5_base64;  // the same as a Content-Md5 header carries it
    uint64_t crc64 = 0;      // CRC-64/XZ of the stored bytes
    uint32_t crc32c = 0;     // CRC-32C of the stored bytes
    bool multipart = false;  // assembled from the parts of a multipart upload
    std::string content_type;
    std::string storage_class;
    std::string last_modified;  // HTTP date, GMT
    int64_t modified_seconds = 0;
    std::map<std::string, std::string> meta;     // user metadata, names lower case, no prefix
    std::map<std::string, std::string> headers;  // Cache-Control, Content-Disposition, ... as sent
    std::string restore;                         // x-jex-restore, when set
    std::string acl_json;                        // the ACL document; empty: none set
    std::string version_id;                      // empty: the bucket keeps no versions
    // The server-side encryption it was stored under (empty: none): its ETag is then no MD5
    // and reads answer no Content-Md5, as under a KMS key.
    std::string sse;
    // The files holding the bytes, in order: one for a single upload, the parts' own files for
    // a completed multipart upload (nothing is copied at completion).
    struct Segment {
      std::string file;
      int64_t size = 0;
    };
    std::vector<Segment> segments;
  };

  ObjectStoreEmulator();
  explicit ObjectStoreEmulator(Options options);
  ~ObjectStoreEmulator();
  ObjectStoreEmulator(const ObjectStoreEmulator&) = delete;
  ObjectStoreEmulator& operator=(const ObjectStoreEmulator&) = delete;

  // Binds 127.0.0.1 on port (0: an ephemeral one) and serves; false when binding failed.
  bool Start(int port = 0);
  void Stop();
  int Port() const;
  std::string Endpoint() const;
  // Credentials, scripts and the record of requests.
  ServiceEmulator& Service();

  std::optional<ObjectInfo> Object(const std::string& bucket, const std::string& key) const;
  // The stored bytes (tests of small objects).
  std::optional<std::string> Content(const std::string& bucket, const std::string& key) const;
  // Stores an object as if it had been uploaded.
  bool Seed(const std::string& bucket, const std::string& key, const std::string& content,
            const std::string& content_type = "application/octet-stream");
  void SetRestore(const std::string& bucket, const std::string& key, std::string restore);
  void SetAcl(const std::string& bucket, const std::string& key, std::string acl_json);

  // The next upload of this object (whole or a part) answers a CRC-64 that differs from the one
  // it stored.
  void WrongCrc64Once(const std::string& bucket, const std::string& key);
  // The next read (GET) of this object declares a CRC-64 that differs from the bytes it sends.
  void WrongReadCrc64Once(const std::string& bucket, const std::string& key);
  // The next completion of an upload of this object whose part list is valid answers 200 with
  // {"code": code, "message": message} as its body, as the service does when the assembly fails
  // after the status went out: nothing is stored and the upload stays in progress.
  void FailCompletionOnce(const std::string& bucket, const std::string& key,
                          const std::string& code, const std::string& message);
  // The next abort of an upload of this object answers the error; the upload stays in progress.
  void FailAbortOnce(const std::string& bucket, const std::string& key, int status,
                     const std::string& code);
  // The next n aborts of an upload of this object answer the error (n of 0: none any more).
  void FailAborts(const std::string& bucket, const std::string& key, int status,
                  const std::string& code, int n);
  // Initiations answer upload ids of `bytes` bytes (0: the store's usual 32), as a store might
  // that pads them.
  void LongUploadIds(size_t bytes);
  // Whether reads (GET, HEAD) answer the object's CRC-64 (on by default), as stores that keep none
  // do not; uploads still answer theirs.
  void AnswerReadCrc64(bool answer);
  // Single puts into the bucket are stored under server-side encryption `algorithm` (empty: none),
  // as a bucket's default encryption does, and so is a put that asks for it
  // ("x-jex-server-side-encryption"): the put and every read answer the header, the ETag is not
  // the MD5 of the bytes, and reads carry no Content-Md5.
  void EncryptBucket(const std::string& bucket, const std::string& algorithm);
  // The next commit of this object (a PUT of the whole object or a completion) has arrived whole
  // and waits, before the store judges its conditions, until ReleaseCommits (or Stop): a commit
  // held on the network while another lands. WaitCommitHeld waits until a commit waits so.
  void HoldCommitOnce(const std::string& bucket, const std::string& key);
  bool WaitCommitHeld(std::chrono::milliseconds bound) const;
  void ReleaseCommits();
  // The next commit of this object is carried out and its connection then cut without an answer,
  // as when the reply is lost on the way; `after` runs once it landed, before the cut (another
  // writer's commit in between, say).
  void CutCommitReplyOnce(const std::string& bucket, const std::string& key,
                          std::function<void()> after = {});
  // The next read of this object declares its full length but sends only `bytes` of the body,
  // then cuts the connection.
  void ShortBodyOnce(const std::string& bucket, const std::string& key, int64_t bytes);
  // The next read of this object sends its body chunked, declaring no length.
  void NoLengthOnce(const std::string& bucket, const std::string& key);
  // The next read of this object (whole or ranged) sends the first byte of its body with one bit
  // flipped, as a corrupting network path would.
  void FlipBitOnce(const std::string& bucket, const std::string& key);

  // Stalls, each used once: the next ranged read of this object sends its headers and the first
  // `bytes` of its body and then nothing more; the next upload of part `part` receives its whole
  // body and then sends no answer. A stalled request waits until ReleaseStalls (or Stop) and then
  // cuts its connection (the part is not stored). Stalls() counts the requests that have stalled.
  void StallRangeOnce(const std::string& bucket, const std::string& key, int64_t bytes);
  void StallPartOnce(const std::string& bucket, const std::string& key, int part);
  void ReleaseStalls();
  int Stalls() const;

  // Faults of parallel transfers (each used once, by whichever request of the object comes
  // first): the next upload of part `part` answers the error instead of storing it; the next
  // ranged read answers 206 with only the first `bytes` of the range asked for (Content-Range
  // and Content-Length naming what is sent); the next ranged read answers 200 with the whole
  // object, as a server that ignores Range does.
  void FailPartOnce(const std::string& bucket, const std::string& key, int part, int status,
                    const std::string& code);
  void ShortRangeOnce(const std::string& bucket, const std::string& key, int64_t bytes);
  void WholeObjectForRangeOnce(const std::string& bucket, const std::string& key);

  // Transfer requests (part uploads and copies, ranged reads) wait at a gate while it is held,
  // so that a test can see how many a client has in flight at once (a part that FailPartOnce
  // refuses is answered past the gate). Every request counts as
  // being answered from the start of its route to the making of its answer (a read's body is
  // streamed after).
  void HoldTransfers();
  void ReleaseTransfers();
  // Waits until at least n transfer requests wait at the gate; false when the bound passed.
  bool WaitHeld(int n, std::chrono::milliseconds bound) const;
  int HeldTransfers() const;
  int MaxConcurrentRequests() const;

  // Uploads begun and neither completed nor aborted, and the part numbers one of them holds.
  size_t UploadsInProgress() const;
  std::vector<int> PartNumbers(const std::string& upload_id) const;

  // ---- For request families served outside this file (object_extras.h). An extension is asked
  // first about every verified request; one it claims gets its body in memory and is answered by
  // serve. Put, Remove and Update keep the stored objects as the store's own requests do.
  struct Extension {
    std::function<bool(const ServedRequest& head)> claims;
    std::function<Reply(const ServedRequest& r, const std::string& body)> serve;
  };
  void Extend(Extension extension);
  // Stores content with the descriptive fields of info (type, class, metadata, headers, ACL);
  // digests, dates and the file are the store's.
  bool Put(const std::string& bucket, const std::string& key, const std::string& content,
           ObjectInfo info);
  bool Remove(const std::string& bucket, const std::string& key);
  // Changes a stored object's descriptive fields under the store's lock; false when absent.
  bool Update(const std::string& bucket, const std::string& key,
              const std::function<void(ObjectInfo&)>& change);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::emulators
