#include "agent/fs_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/conf/configure.h"
#include "agent/control_records.h"
#include "agent/list_lines.h"
#include "agent/object_list.h"
#include "auth/credentials.h"
#include "base/base64.h"
#include "base/chan.h"
#include "base/errors.h"
#include "base/filepath.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "common/code_tables.h"
#include "http/secrets.h"
#include "jex/body.h"
#include "log/log.h"
#include "services/ruk/client.h"
#include "utils/crypto_util/rsa.h"
#include "utils/file_helpers.h"

namespace tarnwell::agent {

namespace {

// What the worker reports for a transfer task whose keys do not decrypt, and so what a listing
// reports that ends on keys that do not decrypt.
constexpr int32_t kRetKeysDoNotDecrypt = 11;
constexpr char kKeysDoNotDecryptText[] = "ak/sk decrypt failed";

}  // namespace

// ---- filters and names ----

bool HitNotInclude(const std::vector<std::string>& notInclude, std::string_view text) {
  for (const std::string& part : notInclude) {
    if (!part.empty() && strings::Contains(text, part)) return true;
  }
  return false;
}

std::vector<std::string> SplitNotInclude(const std::string& config) {
  if (config.empty()) return {};
  return strings::Split(config, "=:=");
}

bool OutsideTimeFilter(const MigrationTaskInfo& task, int64_t lastModified) {
  return task.SrcObjectStartTime > 0 && task.SrcObjectEndTime > 0 &&
         task.SrcObjectStartTime < lastModified && lastModified < task.SrcObjectEndTime;
}

std::string FileSystemListPrefix(const MigrationTaskInfo& task) {
  return strings::ToUpper(task.SrcDataProvider) + "_" + task.TaskID + "_FS_" + task.DstBucket;
}

std::string FileSystemSliceName(const std::string& prefix, int64_t index) {
  return prefix + "_" + std::to_string(index);
}

std::string FileSystemSliceObject(const std::string& prefix, const std::string& slicePath) {
  return "objectlist/" + prefix + "/" + std::string(filepath::Base(slicePath));
}

// ---- the walk ----

namespace {

using Visit = std::function<Error(const std::string&, int64_t, int64_t)>;

// Looks an entry changed between its status and its open (a directory swapped for a link or a
// file and back) is taken again before the walk gives up on it.
constexpr int kChangedTries = 8;

// dir and name with one "/" between them, nothing else changed: the listed path is exactly the
// one whose status was read.
std::string childPath(const std::string& dir, const std::string& name) {
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  std::string out = dir.substr(0, end);
  if (out != "/") out += '/';
  return out + name;
}

// Opens the directory name in dir (AT_FDCWD: a path) without following a link, only when it is
// still the directory st describes: -1 with errno (ELOOP or ENOTDIR for a link or file now,
// ESTALE for another directory).
int openDirAt(int dir, const char* name, const struct stat& st) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now;
  int e = 0;
  if (::fstat(fd, &now) != 0) {
    e = errno;
  } else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    e = ESTALE;
  }
  if (e != 0) {
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The walk by descriptors: every name is looked at (fstatat) and every directory opened
// (openat, O_NOFOLLOW) relative to the descriptor of the directory it was read from, so a
// directory swapped for a link while the walk runs is never entered, and nothing outside the
// root is listed whatever is renamed meanwhile. Depth first with a stack of the directories
// entered; at most maxOpen of them (besides the root) are held open, the deepest ones, and one
// closed for depth is opened again from the nearest open one above it, each step checked to be
// the directory entered before.
class TreeWalk {
 public:
  TreeWalk(const Visit& visit, size_t maxOpen)
      : visit_(visit), maxOpen_(std::max<size_t>(maxOpen, 1)) {}
  ~TreeWalk() {
    for (Frame& f : frames_) closeFrame(f);
  }

  Error Run(const std::string& root) {
    if (Error err = entry(AT_FDCWD, root, root)) return err;
    while (!frames_.empty()) {
      const size_t top = frames_.size() - 1;
      if (frames_[top].next == frames_[top].names.size()) {
        closeFrame(frames_[top]);
        frames_.pop_back();
        continue;
      }
      if (Error err = ensureOpen(top)) return err;
      const std::string name = frames_[top].names[frames_[top].next++];
      if (Error err = entry(frames_[top].fd, name, childPath(frames_[top].path, name))) return err;
    }
    return {};
  }

 private:
  struct Frame {
    std::string name;  // in the directory above (the root: its path)
    std::string path;  // as walked
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;  // -1 while closed for depth
    std::vector<std::string> names;
    size_t next = 0;
  };

  static void closeFrame(Frame& f) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }

  // The entry name of the directory open at dir: visited when it is no directory, entered when it
  // is one. A directory that is no longer one when it is opened is looked at again, and listed
  // as what stands there then.
  Error entry(int dir, const std::string& name, const std::string& path) {
    for (int tries = 0;; ++tries) {
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return io::NewPathError("lstat", path, errno);
      }
      if (!S_ISDIR(st.st_mode)) {
        return visit_(path, static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_size));
      }
      int fd = openDirAt(dir, name.c_str(), st);
      if (fd < 0) {
        const int e = errno;
        if ((e == ELOOP || e == ENOTDIR || e == ESTALE) && tries + 1 < kChangedTries) continue;
        return io::NewPathError("open", path, e);
      }
      return push(fd, name, path, st);
    }
  }

  // Reads the names of the directory just opened and enters it.
  Error push(int fd, const std::string& name, const std::string& path, const struct stat& st) {
    Frame f;
    f.name = name;
    f.path = path;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.fd = fd;
    // The names are read through a descriptor of their own, so the kept one stays at hand for
    // the lookups.
    int rfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = rfd < 0 ? nullptr : ::fdopendir(rfd);
    if (!d) {
      const int e = errno;
      if (rfd >= 0) ::close(rfd);
      closeFrame(f);
      return io::NewPathError("open", path, e);
    }
    int rerr = 0;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        rerr = errno;
        break;
      }
      std::string n = e->d_name;
      if (n != "." && n != "..") f.names.push_back(std::move(n));
    }
    ::closedir(d);
    if (rerr) {
      closeFrame(f);
      return io::NewPathError("readdirent", path, rerr);
    }
    std::sort(f.names.begin(), f.names.end());
    frames_.push_back(std::move(f));
    // The root stays open; of the others only the deepest maxOpen_.
    const size_t depth = frames_.size() - 1;
    if (depth > maxOpen_) closeFrame(frames_[depth - maxOpen_]);
    return {};
  }

  // Opens frame i again (closed for depth) from the nearest open directory above it, keeping
  // those of the chain that are within the deepest maxOpen_ open.
  Error ensureOpen(size_t i) {
    if (frames_[i].fd >= 0) return {};
    size_t j = i;
    while (frames_[j].fd < 0) --j;  // the root (0) is always open
    for (size_t k = j + 1; k <= i; ++k) {
      Frame& f = frames_[k];
      struct stat st{};
      st.st_dev = f.dev;
      st.st_ino = f.ino;
      int fd = openDirAt(frames_[k - 1].fd, f.name.c_str(), st);
      if (fd < 0) {
        const int e = errno;
        if (k - 1 > j && k - 1 + maxOpen_ <= i) closeFrame(frames_[k - 1]);
        if (e == ELOOP || e == ENOTDIR || e == ESTALE) {
          return errors::Errorf("%s changed while the walk was below it", f.path);
        }
        return io::NewPathError("open", f.path, e);
      }
      f.fd = fd;
      if (k - 1 > j && k - 1 + maxOpen_ <= i) closeFrame(frames_[k - 1]);
    }
    return {};
  }

  const Visit& visit_;
  const size_t maxOpen_;
  std::vector<Frame> frames_;
};

}  // namespace

Error WalkLocalTree(const std::string& root, const Visit& visit, size_t maxOpenDirs) {
  TreeWalk walk(visit, maxOpenDirs);
  return walk.Run(root);
}

// ---- the writer ----

namespace {

// Lines on standard output, as the listing reports a slice it cannot create or write.
void printOut(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The writer thread of one listing: takes entries from the queue, filters them, writes slices of
// `perFile` lines and uploads each finished one. Only it changes the task's FSListCheckPoint
// while it runs.
class ListingWriter {
 public:
  ListingWriter(AgentGenerator& gen, MigrationTaskInfo& task, int64_t perFile)
      : gen_(gen), task_(task), perFile_(perFile), prefix_(FileSystemListPrefix(task)) {}
  ~ListingWriter() { discard(); }

  // abandoned: the walk failed; what is still queued is dropped and nothing more is uploaded.
  Error Run(Chan<LocalFileInfo>& queue, const std::atomic<bool>& abandoned) {
    FileSystemListCheckPoint& cp = task_.FSListCheckPoint;
    int64_t lines = 0;
    while (std::optional<LocalFileInfo> next = queue.Recv()) {
      if (abandoned.load()) break;
      const LocalFileInfo& f = *next;
      if (OutsideTimeFilter(task_, f.LastModified)) continue;
      if (HitNotInclude(task_.NotIncludeSetting, f.Name)) continue;
      if (lines % perFile_ == 0) {
        if (fd_ >= 0) {
          if (Error err = finishSlice()) return err;
        }
        if (Error err = openSlice(lines / perFile_)) return err;
      }
      cp.TotalCount++;
      cp.TotalBytes += f.Size;
      if (Error err = write(strfmt::Sprintf("%s STANDARD %d\n", f.Name, f.Size))) {
        printOut(strfmt::Sprintf("Error writing to file: %v\n", err));
        return err;
      }
      ++lines;
    }
    if (abandoned.load()) return errors::New("the walk of the tree did not finish");
    if (fd_ >= 0) {
      if (Error err = finishSlice()) return err;
    }
    cp.FsListDone = 1;
    return {};
  }

 private:
  Error openSlice(int64_t index) {
    std::string name = FileSystemSliceName(prefix_, index);
    auto [path, perr] = DataFilePath(name);
    if (perr) {
      // The task id and bucket come from the control server; a name that would leave the data
      // directory is never created.
      printOut(strfmt::Sprintf("Error creating file %s: %v\n", name, perr));
      return perr;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      Error err = io::NewPathError("open", path, errno);
      printOut(strfmt::Sprintf("Error creating file %s: %v\n", path, err));
      return err;
    }
    fd_ = fd;
    path_ = path;
    buf_.clear();
    buf_.reserve(kSliceWriteBuffer);
    return {};
  }

  Error write(const std::string& line) {
    buf_ += line;
    if (buf_.size() < kSliceWriteBuffer) return {};
    return flush();
  }

  Error flush() {
    auto [n, err] = io::WriteAll(fd_, buf_.data(), buf_.size(), path_);
    buf_.clear();
    return err;
  }

  // Flushes, closes and uploads the open slice. The uploaded file is removed: the object is the
  // listing from now on, and the dispatch downloads the server's copy under the same name.
  Error finishSlice() {
    Error err = flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && !err) err = io::NewPathError("close", path_, errno);
    if (err) {
      printOut(strfmt::Sprintf("Error writing to file: %v\n", err));
      return err;
    }
    auto [etag, uerr] = gen_.stsUploadObjectList(task_, path_);
    if (uerr) {
      log::Logger.Error("[task:%s] fs task upload failed!", task_.TaskID);
      return uerr;
    }
    task_.FSListCheckPoint.SliceIndexNum++;
    if (Error rerr = utils::DeleteLocalFile(path_)) {
      log::Logger.Warn("[task:%s] remove uploaded list slice %s err: %s", task_.TaskID, path_,
                       rerr);
    }
    path_.clear();
    return {};
  }

  // A slice that will not be uploaded (still open, or closed but its flush or upload failed):
  // its file goes (a later listing writes it again).
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) (void)utils::DeleteLocalFile(path_);
    path_.clear();
  }

  AgentGenerator& gen_;
  MigrationTaskInfo& task_;
  const int64_t perFile_;
  const std::string prefix_;
  int fd_ = -1;
  std::string path_;
  std::string buf_;
};

}  // namespace

// ---- the listing ----

Error AgentGenerator::FileSystemListLocal(MigrationTaskInfo& task) {
  const std::string& id = task.TaskID;
  // Every way the listing fails is in the log at Warn or above: the dispatch loop that calls it
  // keeps its own line at a level the shipped configuration does not show, and a listing that
  // fails in every pass would otherwise show only as a task that never starts.
  auto failed = [&](Error err) {
    log::Logger.Warn("[task:%s] fs task list local path %s err: %s", id, task.SrcPrefix, err);
    return err;
  };
  auto [perFile, cerr] = Cfg.ListingLinesPerFile();
  if (cerr) {
    log::Logger.Error("[task:%s] fs task cannot list local path %s: %s", id, task.SrcPrefix, cerr);
    return cerr;
  }
  // The listing itself uploads with temporary credentials and never uses the destination keys;
  // a FILESYSTEM destination has none, so an empty field is no failed decryption.
  for (auto [encrypted, plain] :
       {std::pair{&task.DstAkEncrypt, &task.DstAk}, std::pair{&task.DstSkEncrypt, &task.DstSk}}) {
    plain->clear();
    if (encrypted->empty()) continue;
    auto [key, kerr] = utils::crypto_util::RsaDecrypt(*encrypted);
    if (kerr) {
      Error err = failed(errors::Errorf("decrypt destination key: %w", kerr));
      // A key that does not decrypt under the deployment's key will not in the next pass either;
      // a key file that cannot be read yet may be mended, and is tried again.
      if (errors::Is(kerr, utils::crypto_util::ErrRsaDecryption)) {
        endFileSystemListing(task, kRetKeysDoNotDecrypt, kKeysDoNotDecryptText);
      }
      return err;
    }
    *plain = std::move(key);
  }
  task.NotIncludeSetting = SplitNotInclude(task.NotIncludeConfig);
  // A run after a failed one starts over: slice names begin again at 0, and so do the totals.
  task.FSListCheckPoint = FileSystemListCheckPoint{};

  Chan<LocalFileInfo> queue(kLocalListQueueSize);
  std::atomic<bool> abandoned{false};
  Error writerErr;
  std::thread writer([&] {
    ListingWriter w(*this, task, perFile);
    writerErr = w.Run(queue, abandoned);
    // A writer that gave up closes the queue, so a walk waiting for room stops instead of
    // waiting for ever.
    if (writerErr) queue.Close();
  });

  int64_t queued = 0;
  bool refused = false;
  Error walkErr =
      WalkLocalTree(task.SrcPrefix, [&](const std::string& path, int64_t mtime, int64_t size) {
        if (stop.load()) return errors::New("the agent is stopping");
        // A worker's temporary file (of a copy into this tree that is running or was killed) is
        // no object to migrate; said by name, as the name is all that tells it from a user's file.
        if (utils::IsWriteTempName(filepath::Base(path))) {
          log::Logger.Warn(
              "[task:%s] fs task list leaves out %s: a FILESYSTEM destination's "
              "temporary file",
              id, path);
          return Error();
        }
        ++queued;
        if (!queue.Send(LocalFileInfo{QueryEscape(path), mtime, size})) {
          refused = true;
          return errors::New("the listing writer has ended");
        }
        return Error();
      });
  if (walkErr && !refused) abandoned = true;
  queue.Close();
  writer.join();

  if (walkErr && !refused) {
    // A partial listing is never announced: FsListDone stays 0 and the next pass lists again.
    return failed(walkErr);
  }
  if (writerErr) return failed(writerErr);
  if (queued == 0) log::Logger.Warn("[task:%s] fs task list local path empty", id);
  return {};
}

void AgentGenerator::endFileSystemListing(MigrationTaskInfo& task, int32_t code,
                                          const std::string& text) {
  log::Logger.Error("[task:%s] fs task list local path %s ends without a listing, code %d: %s",
                    task.TaskID, task.SrcPrefix, code, text);
  // The entry is a transfer task that never reaches the pool: done and past its retries, as the
  // pool leaves a task a worker could not copy, so the progress report counts it failed and
  // names the tree with the code and text in its failedTasks.
  auto t = std::make_shared<common::TransferTask>();
  t->SrcType = common::SrcCloudType[strings::ToUpper(task.SrcDataProvider)];
  t->DstType = common::DstCloudType[strings::ToUpper(task.DstDataProvider)];
  t->MigTaskInfoID = task.TaskID;
  t->SrcPrefix = task.SrcPrefix;
  t->SrcObjectName = task.SrcPrefix;
  t->DstBucketName = task.DstBucket;
  t->DstPrefix = task.DstPrefix;
  t->TaskCreatetime = static_cast<int64_t>(std::time(nullptr));
  t->MaxRetryTime = Cfg.Agent.DispatchMaxRetryTimes;
  t->CurRetryTime = t->MaxRetryTime + 1;
  t->RetCode = code;
  t->ErrorInfo = text;
  t->GenTransferID();
  t->Status = common::TASK_DONE;
  {
    MutexLock lk(task.TaskBuffer.Mu);
    task.TaskBuffer.HasDoneTask.push_back(std::move(t));
    task.FileSystemListFailed = true;
  }
  // Nothing is listed or announced again, and nothing is left to dispatch.
  task.FileSystemLocalListDone = 1;
  task.DispcheckPoint.DispatchDone = true;
}

Result<common::AgentGetUploadSTSReturnValue> AgentGenerator::generateTemporarySTSAndBucketName(
    const MigrationTaskInfo& task) {
  using Value = common::AgentGetUploadSTSReturnValue;
  const std::string& id = task.TaskID;
  AgentGetUploadSTSReq req;
  req.ExpirationTime = 3600;
  req.TaskID = id;
  req.Region = task.DstRegion;
  auto [text, merr] = Marshal(req);
  if (merr) {
    log::Logger.Error("[task:%s] agent get STS request body marshal err: %s", id, merr);
    return {Value{}, merr};
  }
  auto [body, berr] = jex::NewBodyFromString(text);
  if (berr) {
    log::Logger.Error("[task:%s] agent get STS request body convert to string err: %s", id, berr);
    return {Value{}, berr};
  }
  auto [reply, err] = agentClient->agentGetUploadSTS(body);
  if (err) {
    log::Logger.Error("[task:%s] query server for agent STS err: %s", id, err);
    return {Value{}, err};
  }
  log::Logger.Info("[task:%s] agent get upload STS, bucket: %s, endpoint: %s", id, reply.BucketName,
                   http::MaskUrl(reply.Endpoint));

  struct Key {
    const std::string& encrypted;
    const char* base64Format;
    const char* rsaFormat;
    std::string plain;
  } keys[] = {{reply.EncryptedAk,
               "[task:%s] base64 decrypt STS ak err: %s",
               "[task:%s] RSA decrypt STS ak err: %s",
               {}},
              {reply.EncryptedSk,
               "[task:%s] base64 decrypt STS sk err: %s",
               "[task:%s] RSA decrypt STS sk err: %s",
               {}}};
  for (Key& k : keys) {
    auto [raw, derr] = base64::Decode(k.encrypted, /*skip_line_breaks=*/true);
    if (derr) {
      log::Logger.Error(k.base64Format, id, derr);
      return {Value{}, derr};
    }
    auto [plain, rerr] = utils::crypto_util::RsaDecrypt(raw);
    if (rerr) {
      log::Logger.Error(k.rsaFormat, id, rerr);
      return {Value{}, rerr};
    }
    k.plain = std::move(plain);
  }
  return {Value{std::move(keys[0].plain), std::move(keys[1].plain), reply.SessionToken,
                reply.BucketName, reply.Endpoint},
          {}};
}

Result<std::string> AgentGenerator::stsUploadObjectList(const MigrationTaskInfo& task,
                                                        const std::string& slicePath) {
  const std::string& id = task.TaskID;
  // Fresh credentials for every slice: a long walk outlives any one set.
  auto [sts, err] = generateTemporarySTSAndBucketName(task);
  if (err) return {"", err};
  auto [client, cerr] = ruk::NewClient(sts.Ak, sts.Sk, sts.Endpoint);
  log::Logger.Trace("[task:%s] agent temp bucket endpoint:%s", id, http::MaskUrl(sts.Endpoint));
  if (cerr) {
    log::Logger.Error("[task:%s] fs task init upload RUK client failed: %v", id, cerr);
    return {"", cerr};
  }
  auto [creds, serr] = auth::NewSessionJexCredentials(sts.Ak, sts.Sk, sts.SessionToken);
  if (serr) return {"", serr};
  client->SetCredentials(creds);
  std::string object = FileSystemSliceObject(FileSystemListPrefix(task), slicePath);
  auto [etag, perr] = client->PutObjectFromFile(sts.BucketName, object, slicePath, nullptr);
  if (perr) {
    log::Logger.Error("[task:%s] fs task upload %s to dst bucket %s failed: %v", id, object,
                      sts.BucketName, perr);
    return {"", perr};
  }
  log::Logger.Trace("[task:%s] fs task upload %s to dst bucket %s succ, etag:%s", id, slicePath,
                    sts.BucketName + "/" + object, etag);
  return {etag, {}};
}

Error AgentGenerator::FileSystemNotifyMaster(MigrationTaskInfo& task) {
  // Set first: the listing and its notification are not repeated, even when the call fails.
  task.FileSystemLocalListDone = 1;
  AgentFileSystemNotify note;
  note.SliceIndexNum = task.FSListCheckPoint.SliceIndexNum;
  note.TotalCount = task.FSListCheckPoint.TotalCount;
  note.TotalBytes = task.FSListCheckPoint.TotalBytes;
  note.FsListDone = task.FSListCheckPoint.FsListDone;
  note.TaskID = task.TaskID;
  note.DstBucket = task.DstBucket;
  log::Logger.Trace("agent file system notify body: %#v", note);
  auto [text, merr] = Marshal(note);
  if (merr) {
    log::Logger.Error("agent file system notify body marshal err: %s", merr);
    return merr;
  }
  auto [body, berr] = jex::NewBodyFromString(text);
  if (berr) {
    log::Logger.Error("init update task info body err: %s", berr);
    return berr;
  }
  auto [reply, err] = agentClient->agentFileSystemNotify(body);
  if (err) {
    log::Logger.Error("query server file system notify task info err: %s", err);
    return err;
  }
  if (reply.StatusCode != common::AGENT_STATUS_OK) {
    return errors::Errorf("query server file system notify ret status code is: %s, message: %s",
                          std::string(common::AgentStatusMap[reply.StatusCode]), reply.Message);
  }
  return {};
}

}  // namespace tarnwell::agent
