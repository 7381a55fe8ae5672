// The source of kind "FILESYSTEM": a file on the worker's own file system, named by the task's
// SrcObjectName. The constructor first checks that the name lies within SrcPrefix (lexically,
// before anything is looked at, so that no text tells whether a path outside exists: every name
// outside gets the same one), then resolves it below the prefix's descriptor (BeneathRoot): a
// link that stays inside the tree is followed, one that leaves it is refused with that same text,
// and nothing outside is ever opened. It must be a regular file. The object's length and time
// come from the file itself; every read resolves the name again, opens it with O_NOFOLLOW and
// O_NONBLOCK (so a FIFO swapped in cannot block the task), refuses a file whose device, inode or
// size changed since the constructor looked (a file replaced or grown is not copied cut to its
// old size), and only then reads it, whole or by range, into memory.
//
// getBodyStream may be called from several chunk threads at once; each call opens the file for
// itself and only reads the source's constant fields (the prefix's descriptor among them).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/kind_types.h"
#include "mig_worker/local_files.h"

namespace tarnwell::mig_worker {

// Bytes s to e (inclusive) of the file at path, or an error: "cannot open file: %w", "cannot
// move pointer to start offset: %w", "invalid range: endOffset (%d) less than startOffset (%d)",
// "read file error: %w", "read length mot match: request %d bytes, only read %d bytes".
Result<std::string> ReadFileRange(const std::string& path, int64_t s, int64_t e);

class FSDataSource : public DataSource {
 public:
  // What the constructor saw of the file; every read must find the same.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;
  };
  // rel: the name below root ("" when the prefix is the file itself).
  FSDataSource(uint32_t logID, std::string objectName, std::shared_ptr<const BeneathRoot> root,
               std::string rel, Identity id, std::string lastModified,
               std::shared_ptr<ruk::api::PutObjectArgs> args)
      : logID_(logID),
        objectName_(std::move(objectName)),
        root_(std::move(root)),
        rel_(std::move(rel)),
        identity_(id),
        lastModified_(std::move(lastModified)),
        args_(std::move(args)) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {"unknown", args_}; }

 private:
  Result<std::string> read(const PartInfo& part);

  const uint32_t logID_;
  const std::string objectName_;
  const std::shared_ptr<const BeneathRoot> root_;
  const std::string rel_;
  const Identity identity_;
  const std::string lastModified_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
};

// Source type 13. ContentLength is the file's size (the road ends a file whose size differs from
// the listed one with code 13); ObjectSize is left as listed.
SourceBuild NewFSDataSource(common::TaskInfo& task, uint32_t logID);

}  // namespace tarnwell::mig_worker
