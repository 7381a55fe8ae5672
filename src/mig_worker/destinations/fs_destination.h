// The destination of kind "FILESYSTEM": writes each object as a file on the worker's own file
// system, below the task's DstPrefix. Objects up to MultipartUploadThreshold are written in one
// pass; larger ones as chunks of P bytes that W threads fetch from the source and write at their
// offsets through one descriptor. A name ending in "/" becomes a directory.
//
// Nothing is written in place: the bytes go into a temporary file beside the target (same
// directory, so the same file system), which is checked for its length, flushed and then renamed
// over the target, so a failed copy never leaves a truncated or half-written target behind and an
// old target stays intact until the new one is whole. Cleanup removes only that temporary file
// (and the directories made for it).
// The temporary file is made unnamed (O_TMPFILE in the target's directory) and named only at the
// commit, by a link to utils::WriteTempName (128 random bits) just before the rename: a worker
// killed while it copies leaves nothing behind. Where the file system has no unnamed files it is
// created under such a name at once (O_EXCL), and a killed worker leaves that name. Either way the
// worker removes a temporary file only through the descriptor it made it with, after checking that
// the name is still that file: no file that this task did not create is ever deleted, whatever its
// name, and nothing is swept by a pattern (a name a killed worker left stays, and the agent's
// local listing leaves it out).
//
// What a replaced file keeps: before the rename over a regular file, the temporary file takes its
// permission bits (never set-user-ID or set-group-ID: the bytes are new) and, where the process
// may, its owner and group; a group that cannot be kept gets no more than everyone else. A new
// file keeps 0666 less the umask. The commit checks after naming the file and after the rename
// that the name is the file written (device and inode against its descriptor): a name swapped in
// (a forged /proc, a file renamed onto the temporary name, a file put at the target) fails the
// copy with the write's code and is left alone. A failed attempt removes the directories it made
// for the target, innermost first, each only while it is the one made and empty and no other
// task writes into it or reported it written (DirClaim).
//
// Names: every operation works on the cleaned path and refuses a name that holds NUL or that
// leaves the cleaned DstPrefix (code 25). The prefix itself is opened once (its own links are the
// operator's and followed); every name below it is resolved relative to that descriptor
// (BeneathRoot), and the parent's descriptor is kept for the write: the temporary file is created
// and renamed relative to it, directories are made with mkdirat. A symbolic link below the prefix
// whose target stays inside it is followed; one that leads out (or a directory swapped for such a
// link) is refused with code 25 by the writes and by every lookup, so nothing is written, made or
// looked at outside the prefix. A link standing at the target itself is replaced by the file, as
// a rename replaces any name.
//
// One instance serves one task, on the task's thread; the chunk threads share only the source,
// the open descriptor (positional writes) and the recorded error under its lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/local_files.h"

namespace tarnwell::mig_worker {

// Makes sure rel (below root) is a directory and gives its descriptor: created with its missing
// parents (0755) when absent; "%s already exists but is not a directory" when something else stands
// there; "error checking path: %w" when its status cannot be read (a file on the way), "failed to
// create directory: %w" when it cannot be made; a LeavesRootError for a link that leads out.
// With made, the directories it created are appended to it (BeneathRoot::MakeDirs).
Result<OwnedFd> EnsureDir(const BeneathRoot& root, std::string_view rel,
                          std::vector<BeneathRoot::MadeDir>* made = nullptr);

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

  // The named temporary file of this task that is not renamed yet (empty when none or when it is
  // unnamed; tests).
  const std::string& tempPath() const { return tempName_.empty() ? tempName_ : tempPath_; }
  // Whether this task holds a temporary file, named or not (tests).
  bool hasTemp() const { return static_cast<bool>(tempFd_); }
  // Whether temporary files are made unnamed where the file system can (on by default; tests turn
  // it off to run the named form that file systems without O_TMPFILE get).
  static void UseUnnamedTemp(bool use);
  // Where the commit finds the link to an open descriptor by its number ("/proc/self/fd" unless a
  // test puts a directory of its own there; "" restores it).
  static void UseProcFdDir(const std::string& dir);
  // The extended attribute a replaced file's ACL is read from ("system.posix_acl_access" unless
  // a test reads one the kernel does not check; "" restores it). The copy's ACL is always set
  // as the access ACL.
  static void ReadACLFrom(const std::string& attr);
  // Moments of the commit a test may act at: the temporary file has its name (before the check
  // that the name is still this file), and the rename over the target is done (before the check
  // that the target is this file). The hook gets the moment, the temporary file's path and the
  // target's path.
  enum class CommitPoint { kNamed, kRenamed };
  using CommitHook =
      std::function<void(CommitPoint, const std::string& temp, const std::string& target)>;
  void setCommitHook(CommitHook hook) { commitHook_ = std::move(hook); }

 private:
  // name below the prefix: its path ("" for the prefix itself), or the refusal (NUL, outside).
  Result<std::string> relativeName(const std::string& name) const;
  // The prefix with rel below it (texts).
  std::string pathOf(const std::string& rel) const;
  // The prefix, opened once; with create a missing prefix is made first (with its parents).
  Result<const BeneathRoot*> root(bool create);
  // The refusal of a name (from relativeName) with a component longer than the prefix's file
  // system allows, for the writes and the lookups alike; nothing when the prefix is not there.
  Error nameFits(const std::string& rel);
  // What a lookup found at rel (from relativeName; dirName: the name ends in "/"): the object
  // (links that stay inside followed), none for an absent one (a missing prefix included), or the
  // error (code 25 for a name that leads out).
  Result<std::optional<BeneathRoot::Found>> lookup(const std::string& rel, bool dirName, bool read);
  Error putObject(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                  const PutOptions& options);
  // Gives the temporary file what made the regular file now at leaf its user's before it replaces
  // it: the permission bits (never set-user-ID or set-group-ID), and the owner and group where
  // the process may; group bits no wider than the others' when the group could not be kept. A
  // new file keeps its creation mode. Code is the write's own.
  Error adoptTarget(int fd, const std::string& leaf, const std::string& path,
                    WorkerErrorCodeType code);
  // Removes the directories this task made for a target it did not write, innermost first, each
  // only while it is the directory made and empty and no other task claims it (its own claims
  // let go first).
  void removeMadeDirs();
  // EnsureDir of rel, claimed for this task (DirClaim): another task that made it does not remove
  // it while this one writes into it, nor after this one reported it written.
  Result<OwnedFd> ensureClaimedDir(const BeneathRoot& root, const std::string& rel);
  Error singleWrite(DataSource& source, int dir, const std::string& leaf, const std::string& path,
                    int64_t length, const PutOptions& options);
  Error chunkedWrite(DataSource& source, int dir, const std::string& leaf, const std::string& path,
                     int64_t length, const PutOptions& options);
  // Creates the temporary file of leaf in dir (unnamed, else under a fresh random name with
  // O_EXCL; 0666), kept open and remembered for Cleanup, pre-sized to length. Code 25 when it
  // cannot be made or a directory stands at the target.
  Result<int> createTemp(int dir, const std::string& leaf, const std::string& path, int64_t length);
  // Links the unnamed temporary file to a fresh random name beside the target; foreign: the
  // name made turned out to be another file (taken back again).
  Error nameTemp(const std::string& leaf, const std::string& path, bool& foreign);
  // The replaced file's mode and owner (adoptTarget), fsync, the name (for an unnamed file), the
  // check that the name is still this file, rename over leaf, the check that leaf is now this
  // file, and fsync of the directory; code is the write's own code, also for a failed check
  // ("commit file failed: ...").
  // options.Fence is asked just before the rename.
  Error commit(int fd, const std::string& leaf, const std::string& path, WorkerErrorCodeType code,
               const PutOptions& options);
  // The size and the digests the task verifies (read back whole) of the file open at fd, or of
  // nothing for fd -1; path names it in texts.
  Result<StagedObject> digestFile(int fd, int64_t size, const std::string& path) const;
  // The written temporary file's size and read-back digests, held against the road's check
  // before it is renamed over the target; code is the write's own, for a file that cannot be
  // read back.
  Error stageAndCheck(int fd, const std::string& path, const PutOptions& options,
                      WorkerErrorCodeType code);
  // Whether the temporary file has a name and that name is still this file.
  bool tempNamed() const;
  // Forgets the temporary file (its descriptor closed), removing nothing.
  void forgetTemp();
  // Removes the temporary file an earlier attempt left (quietly).
  void dropTemp();
  Error fail(WorkerErrorCodeType code, Error cause) const;

  const std::string basePath_;
  const uint32_t logID_;
  const bool wantCRC64_;
  const bool wantMD5_;
  std::shared_ptr<const BeneathRoot> root_;
  // The file last read back before its rename, by identity and last change, with its digests.
  struct Staged {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    StagedObject digests;
    bool sameFile(const struct stat& st) const {
      return st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
             st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec;
    }
  };
  std::optional<Staged> staged_;
  // The temporary file not renamed yet: its descriptor (open until it is renamed or removed), its
  // directory, its name there (empty while it is unnamed), its path for texts.
  OwnedFd tempFd_;
  OwnedFd tempDir_;
  std::string tempName_;
  std::string tempPath_;
  // The directories made for the target by this attempt, outermost first; a failed attempt
  // removes them (with its temporary file) before it returns.
  std::vector<BeneathRoot::MadeDir> madeDirs_;
  // The directories this attempt writes into or made ready (a directory object); a success marks
  // them written, anything else lets them go.
  std::vector<DirClaim> claims_;
  CommitHook commitHook_;
};

// The destination for a task: DstPrefix must name a directory (an empty prefix would put every
// target at "/" + name) and hold no NUL; it is taken as cleaned and absolute.
Result<std::unique_ptr<DataDestination>> NewFSDataDestination(common::TaskInfo& task,
                                                              uint32_t logID);

}  // namespace tarnwell::mig_worker
