// The destination of kind "VORDA": writes each object as a file into a user's space on the
// file-storage platform, through its file API (services/vorda). Every object, whatever its size,
// goes up as a parallel part upload: locate the upload host (once per destination), open the
// upload (precreate, with attempts and growing pauses), send all parts in parallel with further
// passes for the failed ones, and turn the upload into the file (create, with attempts and
// pauses). Existence and metadata come from the platform's file-metadata call. A path with a "."
// or ".." element is refused by every operation with code 25 before any request.
//
// Access is the task's app id and space token; the token is a bearer secret and never reaches a
// log line or an error text (error texts travel to the control server). Every request goes
// through the worker's HTTPClient, so the transport's deadlines and its address check apply to
// the located upload host too.
//
// One instance serves one task, on the task's thread; the part threads share only the client and
// the source, and read the destination's fields without changing them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "common/task_records.h"
#include "http/client.h"
#include "mig_worker/configure.h"
#include "mig_worker/contracts.h"
#include "services/vorda/file_metas.h"

namespace tarnwell::mig_worker {

// The platform's part limits: 1024 parts of 4 MiB to 2 GiB, no single upload.
UploadConstraints vordaConstraints();

// The part geometry of an object of `length` bytes: calculatePartSize with vordaConstraints,
// refused when the parts would exceed 2 GiB (objects above 1024 parts of 2 GiB).
Result<PartPlan> vordaPartPlan(int64_t length, int64_t configured, int64_t blockSize);

// The deployment's settings (agent.conf Worker.VordaLocateURL, VordaLocateAppID,
// VordaFallbackUploadDomain).
struct VordaSettings {
  std::string LocateURL;             // origin and path of the upload-host locating call
  std::string LocateAppID;           // the app id that call carries
  std::string FallbackUploadDomain;  // the upload host whenever locating fails
};

// The settings from the worker's configuration; an error naming the first key that is not set
// or not of its form.
Result<VordaSettings> vordaSettingsOf(const WorkerCfg& worker);

// The record a part thread posts: its number from 0, and the platform's md5 (empty: failed).
struct vordaPartResult {
  int64_t partSeq = 0;
  std::string md5;
};

class VORDADataDestination : public DataDestination {
 public:
  VORDADataDestination(std::string appID, std::string spaceToken, std::string endpoint,
                       std::string targetPath, VordaSettings settings,
                       std::shared_ptr<http::Client> httpClient, uint32_t logID);

  Error ApplyStorageClass(ruk::api::PutObjectArgs& args, const common::TaskInfo& task) override;
  Result<ObjectExistence> CheckObjectExist(const std::string& name) override;
  void Cleanup(const std::string& name) override;
  std::string GetDestType() override { return "VORDA"; }
  Result<ruk::api::GetObjectMetaResult> GetObjectMeta(const std::string& name) override;
  Error PutObject(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                  const PutOptions& options) override;
  // Each part's md5 in the platform's reply is compared with the md5 of the bytes sent (a part
  // that differs goes again): a put whose every part was compared stored the bytes handed over.
  PutVouch LastPutVouch() const override { return vouch_; }

  // Where the pauses between precreate and create attempts are taken (tests: a recording clock).
  void SetClock(Clock* clock) { clock_ = clock; }
  // The upload opened and not yet turned into a file (tests).
  const std::string& lastUploadID() const { return lastUploadID_; }
  const std::string& uploadDomain() const { return uploadDomain_; }

  // ---- The file API calls ----
  Error locateUploadDomain();
  Result<std::string> precreate(const std::string& path, int64_t size, int64_t parts);
  vordaPartResult uploadSinglePart(DataSource& source, const std::string& path,
                                   const std::string& uploadID, int64_t partSeq,
                                   const PartInfo& part) const;
  // Sent under ctx (the commit's context, whose send check fences it).
  Error create(const Context& ctx, const std::string& path, int64_t size,
               const std::string& uploadID, const std::map<int64_t, std::string>& md5s);
  Result<std::optional<vorda::vordaFileMeta>> getFileMetas(const std::string& path);

 private:
  using FailedParts = std::map<int64_t, PartInfo>;
  using Md5s = std::map<int64_t, std::string>;

  // "/" in front of the name unless it has one.
  static std::string fullPath(const std::string& name);
  // Code 25 for a path with a "." or ".." element, which every operation refuses.
  static Error checkPath(const std::string& path);
  // One pass over the given parts with at most w in flight: the md5s that came, the parts that
  // failed.
  std::pair<Md5s, FailedParts> runParts(DataSource& source, const std::string& path,
                                        const std::string& uploadID, const FailedParts& parts,
                                        int w) const;
  // A reply body as an error text or a log line carries it (the token hidden, cut short).
  std::string bodyText(const std::string& body) const;

  const std::string appID_;
  const std::string spaceToken_;  // never logged
  const std::string endpoint_;    // without a trailing "/"
  const std::string targetPath_;
  const VordaSettings settings_;
  const std::shared_ptr<http::Client> httpClient_;
  const uint32_t logID_;
  Clock* clock_ = &RealClock();
  std::string lastUploadID_;
  // Written only by locateUploadDomain, before any part thread starts.
  std::string uploadDomain_;
  PutVouch vouch_;            // of the last PutObject that succeeded
  int64_t lastPutParts_ = 0;  // parts of the last PutObject that succeeded
  // A part's reply held no md5 to compare with its bytes (set by the part threads).
  mutable std::atomic<bool> partUnchecked_{false};
};

// The destination for a task: app id DstBucketName, space token DstSessionToken, endpoint
// DstEndpoint, the worker's HTTPClient and the settings of agent.conf. Refuses an empty app id,
// space token or endpoint ("vorda destination: %s is empty") and settings that are not set.
Result<std::unique_ptr<DataDestination>> NewVORDADataDestination(common::TaskInfo& task,
                                                                 uint32_t logID);

}  // namespace tarnwell::mig_worker
