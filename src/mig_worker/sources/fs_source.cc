#include "mig_worker/sources/fs_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "jex/body.h"
#include "mig_worker/copy_stop.h"
#include "mig_worker/local_files.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

constexpr size_t kReadPiece = 4 * 1024 * 1024;

// Reads from fd's position until limit bytes are in or the file ends; the buffer grows with
// what arrives, so a limit larger than the file costs nothing.
Result<std::string> readUpTo(int fd, const std::string& path, int64_t limit) {
  std::string out;
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(limit - static_cast<int64_t>(out.size()), kReadPiece));
    const size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0 && errno == EINTR) {
      out.resize(at);
      continue;
    }
    if (n < 0) {
      int e = errno;
      out.resize(at);
      return {out, errors::Errorf("read file error: %w", io::NewPathError("read", path, e))};
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return {std::move(out), {}};
}

Result<std::string> readRange(int fd, const std::string& path, int64_t s, int64_t e) {
  if (::lseek(fd, static_cast<off_t>(s), SEEK_SET) < 0) {
    return {{}, errors::Errorf("cannot move pointer to start offset: %w",
                               io::NewPathError("seek", path, errno))};
  }
  const int64_t n = e - s + 1;
  if (n < 0) {
    return {{}, errors::Errorf("invalid range: endOffset (%d) less than startOffset (%d)", e, s)};
  }
  auto [data, err] = readUpTo(fd, path, n);
  if (err) return {{}, err};
  if (static_cast<int64_t>(data.size()) < n) {
    return {{}, errors::Errorf("read length mot match: request %d bytes, only read %d bytes", n,
                               static_cast<int64_t>(data.size()))};
  }
  return {std::move(data), {}};
}

}  // namespace

Result<std::string> ReadFileRange(const std::string& path, int64_t s, int64_t e) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {{}, errors::Errorf("cannot open file: %w", io::NewPathError("open", path, errno))};
  }
  auto closer = io::CloseFdOnExit(fd);
  return readRange(fd, path, s, e);
}

Result<std::string> FSDataSource::read(const PartInfo& part) {
  auto changed = [&] {
    return NewSourceChanged(
        strfmt::Sprintf("source file %s changed since the task started", objectName_));
  };
  auto [found, ferr] = root_->Resolve(rel_, BeneathRoot::Last::kFollow, /*read=*/true);
  if (ferr) return {{}, errors::Errorf("cannot open file: %w", ferr)};
  // Anything but the regular file the constructor saw (a FIFO, a device, another file) is not
  // read at all: it was looked at through O_PATH, never opened.
  if (!found.readable) return {{}, changed()};
  const int fd = found.fd.get();
  auto same = [&] {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == identity_.dev && st.st_ino == identity_.ino &&
           static_cast<int64_t>(st.st_size) == identity_.size;
  };
  if (!same()) return {{}, changed()};
  Result<std::string> got;
  if (part.IsMultipart) {
    got = readRange(fd, objectName_, part.RangeStart, part.RangeEnd);
  } else {
    // One byte past what is expected is enough to see that the file holds more.
    got = readUpTo(fd, objectName_, part.ContentLength + 1);
  }
  if (got.err) return got;
  // Written to while it was read: the bytes may be a mix of old and new.
  if (!same()) return {{}, changed()};
  return got;
}

Result<StreamBody> FSDataSource::getBodyStream(const PartInfo& part) {
  if (part.ContentLength < 0) {
    return {{}, errors::New("init bodyStream error: the object's size is unknown")};
  }
  auto [data, err] = read(part);
  if (err) {
    wlog::Logger.Warn("[logid:%d] fs task read file %s error: %s", logID_, objectName_, err.Text());
    return {{}, err};
  }
  const int64_t got = static_cast<int64_t>(data.size());
  if (got != part.ContentLength) {
    return {{}, errors::Errorf("get body stream size: %d not match the actual content length: %d",
                               got, part.ContentLength)};
  }
  // Shared with its reader, so the bytes can be digested where they are.
  auto owned = std::make_shared<const std::string>(std::move(data));
  const std::string_view bytes(*owned);
  return {{std::make_shared<jex::SharedBytesReader>(owned, bytes), got, bytes}, {}};
}

SourceBuild NewFSDataSource(common::TaskInfo& task, uint32_t logID) {
  const std::string& name = task.SrcObjectName;
  auto obtainFailed = [&](Error err) {
    wlog::Logger.Warn("[logid:%d] fs task obtain file %s info error: %s", logID, name, err.Text());
    return SourceBuild{nullptr, false, err};
  };
  if (name.find('\0') != std::string::npos)
    return obtainFailed(io::NewPathError("stat", name, EINVAL));
  // Containment before any look at the name: one text for every name outside the prefix, whether
  // or not something stands there.
  auto outside = [&](const std::string& why) {
    return SourceBuild{nullptr, false,
                       errors::Errorf("source path %s is outside the source prefix %s%s", name,
                                      task.SrcPrefix, why)};
  };
  if (task.SrcPrefix.empty() || task.SrcPrefix.find('\0') != std::string::npos) {
    return outside(task.SrcPrefix.empty() ? ": the prefix SrcPrefix is empty" : "");
  }
  auto [prefix, perr] = filepath::Abs(task.SrcPrefix);
  auto [path, nerr] = filepath::Abs(name);
  std::optional<std::string> rel;
  if (!perr && !nerr) rel = relBelow(path, prefix);
  if (!rel) return outside("");

  auto [root, rerr] = BeneathRoot::Open(prefix);
  if (rerr) return obtainFailed(rerr);
  auto [found, ferr] = root->Resolve(*rel, BeneathRoot::Last::kFollow);
  if (ferr) {
    if (IsLeavesRoot(ferr)) return outside("");
    return obtainFailed(ferr);
  }
  const struct stat& st = found.st;
  if (!S_ISREG(st.st_mode)) {
    return {nullptr, false, errors::Errorf("%s is not a regular file", name)};
  }
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  args->ContentLength = static_cast<int64_t>(st.st_size);
  FSDataSource::Identity id{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size)};
  return {std::make_unique<FSDataSource>(logID, name, std::move(root), std::move(*rel), id,
                                         fileTimeText(st), args),
          false,
          {}};
}

}  // namespace tarnwell::mig_worker
