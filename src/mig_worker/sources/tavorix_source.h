// The two source kinds of the customer's own services, both plain HTTP through the worker's safe
// client and without keys: "TAVORIX" (type 16), its object service, and "TAVORIXHDFS" (type 17),
// its HDFS clusters over the WebHDFS REST interface. Their constructors may end the task as
// skipped instead of failed: an object that vanished at the source, or an HDFS file whose size no
// longer matches the object list.
//
// The object service gets four fixed headers on every request, one fall-back to the backup host
// (SrcEndpoint) when the service cannot be reached at all, and a check of its CRC-64 or ETag
// against the list's digests, which then go to the destination. The WebHDFS source asks for the
// file status, compares the length with the list and reads with OPEN (whole, or offset and
// length), following the name node's redirect to a data node through the safe client.
//
// Both keep the bytes of one copy to the version their lookup saw. An object-service read carries
// "If-Match" with the HEAD's ETag (when it is a strong one), and every reply's own ETag,
// Last-Modified, CRC-64 and object length are compared with the HEAD's before its bytes are used,
// which holds where the service ignores the condition; a HEAD with none of a strong ETag, a
// Last-Modified and a CRC-64 has the ranges of a copy read from one response (OneResponseReads). OPEN carries no validator: once every byte
// of a file has been read, one more GETFILESTATUS must find its length and modification time as
// the lookup saw them, or that last read fails. A changed object fails its read with the text of
// sourceChanged.
//
// getBodyStream may be called from several part threads at once; the object-service source reads
// fields set by its constructor and the one-response state under its lock, the WebHDFS source also keeps under its lock which ranges
// were read, and the safe client is shared by the whole worker.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "common/task_records.h"
#include "http/message.h"
#include "mig_worker/contracts.h"
#include "mig_worker/kind_types.h"
#include "mig_worker/sources/one_response.h"
#include "mig_worker/sources/source_version.h"
#include "safehttp/safehttp.h"

namespace tarnwell::mig_worker {

// ---- Object service ----

// The backup form of an object address: "http://" in front when it has no scheme, then the host
// part replaced by the backup endpoint, joined with the address's port when it has one (an IPv6
// literal in brackets); a backup that names its own port keeps it. Scheme, user part, path, query
// and fragment stay as written. "failed to parse URL: <cause>" for an address that is no URL.
Result<std::string> replaceEndpoint(const std::string& objectURL, const std::string& backup);

// The HEAD request of the object service with its fixed headers; any HTTP status is a reply, only
// a request that cannot be built or sent is an error (texts show the address without its query).
Result<std::shared_ptr<http::HttpResponse>> doTAVORIXHeadRequest(safehttp::Client& client,
                                                                 const std::string& url,
                                                                 uint32_t logID);

class TAVORIXDataSource : public DataSource {
 public:
  TAVORIXDataSource(uint32_t logID, std::string objectName, std::string lastModified,
                    std::string privateAccessURL, std::shared_ptr<ruk::api::PutObjectArgs> args,
                    std::shared_ptr<safehttp::Client> client, ObjectVersion version,
                    std::string crc64);
  ~TAVORIXDataSource() override;

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {"unknown", args_}; }
  void beginAttempt() override;
  // The address the body reads go to: SrcObjectURL, or its backup form.
  const std::string& accessURL() const { return privateAccessURL_; }

 private:
  // The GET of part, its reply accepted (status, version, shape) and handed over with its body
  // unread; the caller closes it.
  Result<std::shared_ptr<http::HttpResponse>> openReply(const PartInfo& part);

  const uint32_t logID_;
  const std::string objectName_;
  const std::string lastModified_;
  const std::string privateAccessURL_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const std::shared_ptr<safehttp::Client> client_;
  const ObjectVersion version_;  // what the HEAD saw
  const std::string crc64_;      // the HEAD's "x-qz-hash-crc64ecma"; empty: none
  // Set when the HEAD saw no strong ETag, no Last-Modified and no CRC-64: the ranged reads then
  // come from one response (see OneResponseReads). Last, so it goes first.
  std::unique_ptr<OneResponseReads> oneResponse_;
};

// ---- WebHDFS ----

// The user name WebHDFS requests run as: the Worker setting, or "hdfs" when it is empty.
std::string webHDFSUser();

// The file's address: SrcEndpoint followed by SrcObjectName with each path segment
// percent-encoded ("/" kept), so that no "?", "#", "%" or "&" of a listed name changes the file
// or the operation; a query of the endpoint itself is kept after the path.
struct WebHDFSAddress {
  std::string Path;   // scheme://host/.../escaped name
  std::string Query;  // the endpoint's own query, without "?"; usually empty
  // Path with "?op=<op>&user.name=<user>" and more (already escaped, "&k=v" each), then Query.
  std::string With(const std::string& op, const std::string& user,
                   const std::string& more = "") const;
};
WebHDFSAddress webHDFSAddressOf(const std::string& endpoint, const std::string& objectName);

// The GETFILESTATUS request (a GET); any HTTP status is a reply.
Result<std::shared_ptr<http::HttpResponse>> doTAVORIXHDFSHeadRequest(safehttp::Client& client,
                                                                     const std::string& url,
                                                                     uint32_t logID);

// What a GETFILESTATUS reply tells: the length of a file, its modification time (milliseconds
// since 1970 UTC, -1 when not given). A reply without "FileStatus", without a numeric "length" or
// of a "type" other than "FILE" is an error naming objectName.
struct WebHDFSFileStatus {
  int64_t Length = 0;
  int64_t ModificationTime = -1;
};
Result<WebHDFSFileStatus> parseWebHDFSFileStatus(const std::string& body,
                                                 const std::string& objectName);

// A status reply is a small document: one above this many bytes is refused, not buffered.
inline constexpr int64_t kMaxWebHDFSStatusBytes = int64_t{1} << 20;

// One GETFILESTATUS of a file: the request's error (as doTAVORIXHDFSHeadRequest gives it), else
// the reply's status and, for a status below 400, the body read through the limit above (readErr)
// and parsed (parseErr, st).
struct WebHDFSStatusReply {
  Error sendErr;
  int status = 0;
  Error readErr;
  Error parseErr;
  WebHDFSFileStatus st;
};
WebHDFSStatusReply getWebHDFSFileStatus(safehttp::Client& client, const WebHDFSAddress& address,
                                        const std::string& user, const std::string& objectName,
                                        uint32_t logID);

class TAVORIXHDFSDataSource : public DataSource {
 public:
  TAVORIXHDFSDataSource(uint32_t logID, std::string objectName, std::string lastModified,
                        WebHDFSAddress address, std::string user,
                        std::shared_ptr<ruk::api::PutObjectArgs> args,
                        std::shared_ptr<safehttp::Client> client, WebHDFSFileStatus lookedUp)
      : logID_(logID),
        objectName_(std::move(objectName)),
        lastModified_(std::move(lastModified)),
        address_(std::move(address)),
        user_(std::move(user)),
        args_(std::move(args)),
        client_(std::move(client)),
        lookedUp_(lookedUp) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {"unknown", args_}; }

 private:
  // Enters [first, last] into the ranges read; true when no byte of the file is left unread.
  bool noteRead(int64_t first, int64_t last);
  // The file status after the reads: an error when it is not the lookup's.
  Error confirmUnchanged();

  const uint32_t logID_;
  const std::string objectName_;
  const std::string lastModified_;
  const WebHDFSAddress address_;
  const std::string user_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const std::shared_ptr<safehttp::Client> client_;
  const WebHDFSFileStatus lookedUp_;  // what the constructor's GETFILESTATUS saw
  Mutex mu_;
  // The ranges whose reads returned their bytes, merged: first byte -> last byte.
  std::map<int64_t, int64_t> read_ GUARDED_BY(mu_);
};

// The constructors the road's source table holds (source types 16 and 17).
SourceBuild NewTAVORIXDataSource(common::TaskInfo& taskInfo, uint32_t logID);
SourceBuild NewTAVORIXHDFSDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
