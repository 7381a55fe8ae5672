// The destination of kind "FILESYSTEM": writes each object as a file on the worker's own file
// system, below the task's DstPrefix. Objects up to MultipartUploadThreshold are written in one
// pass; larger ones as chunks of P bytes that W threads fetch from the source and write at their
// offsets through one descriptor. A name ending in "/" becomes a directory.
//
// Nothing is written in place: the bytes go into a temporary file beside the target (same
// directory, so the same file system), which is checked for its length, flushed and then renamed
// over the target, so a failed copy never leaves a truncated or half-written target behind and an
// old target stays intact until the new one is whole. Cleanup removes only that temporary file.
//
// Every operation works on the cleaned path and refuses a name that holds NUL or that leaves the
// cleaned DstPrefix; the test is lexical, so symbolic links to directories that already stand
// inside the prefix (the operator's own tree) are followed.
//
// One instance serves one task, on the task's thread; the chunk threads share only the source,
// the open descriptor (positional writes) and the recorded error under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/task_records.h"
#include "mig_worker/contracts.h"

namespace tarnwell::mig_worker {

// Makes sure path is a directory: created with its parents (0755) when absent; "%s already exists
// but is not a directory" when something else stands there; the stat failures wrapped.
Error EnsureDir(const std::string& path);

class FSDataDestination : public DataDestination {
 public:
  // basePath: the cleaned absolute DstPrefix. The digests GetObjectMeta computes by reading the
  // written file back, only when the task verifies them.
  FSDataDestination(std::string basePath, uint32_t logID, bool wantCRC64, bool wantMD5);
  ~FSDataDestination() override;

  // Files have no storage class: nothing changes.
  Error ApplyStorageClass(ruk::api::PutObjectArgs& args, const common::TaskInfo& task) override;
  Result<ObjectExistence> CheckObjectExist(const std::string& name) override;
  void Cleanup(const std::string& name) override;
  std::string GetDestType() override { return "FILESYSTEM"; }
  Result<ruk::api::GetObjectMetaResult> GetObjectMeta(const std::string& name) override;
  Error PutObject(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                  const PutOptions& options) override;

  // The temporary file of this task that is not renamed yet (empty when none; tests).
  const std::string& tempPath() const { return tempPath_; }

 private:
  // The cleaned absolute form of name, or the refusal (NUL, or outside the prefix).
  Result<std::string> containedPath(const std::string& name) const;
  Error singleWrite(DataSource& source, const std::string& path, int64_t length);
  Error chunkedWrite(DataSource& source, const std::string& path, int64_t length,
                     const PutOptions& options);
  // Creates the temporary file beside path (O_EXCL, 0666), remembered for Cleanup, pre-sized to
  // length; code 25 when it cannot be made or a directory stands at path.
  Result<int> createTemp(const std::string& path, int64_t length);
  // fsync, rename over the target and fsync of the directory; code is the write's own code.
  Error commit(int fd, const std::string& path, WorkerErrorCodeType code);
  // Removes the temporary file an earlier attempt left (quietly).
  void dropTemp();
  Error fail(WorkerErrorCodeType code, Error cause) const;

  const std::string basePath_;
  const uint32_t logID_;
  const bool wantCRC64_;
  const bool wantMD5_;
  std::string tempPath_;
};

// The destination for a task: DstPrefix must name a directory (an empty prefix would put every
// target at "/" + name) and hold no NUL; it is taken as cleaned and absolute.
Result<std::unique_ptr<DataDestination>> NewFSDataDestination(common::TaskInfo& task,
                                                              uint32_t logID);

}  // namespace tarnwell::mig_worker
