/*
 * Moves bytes between memory, files and wrapped streams behind the Reader and Writer interfaces. A
 * read hands back its count and its error together, so the copy and read loops use the bytes first
 * and act on the error after. End of data is the shared value EOF_, which Copy, ReadAll and
 * ReadAllLimit turn into success. File marks itself closed with a descriptor of -1, which its
 * reads, writes and seeks check first. SectionReader and LimitedReader keep their own position or
 * remaining count over the stream they wrap.
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/errors.h"

namespace tarnwell::io {

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Errors compare by identity, so code must return and test these very objects; another New("EOF")
// would have the same text but not be equal.
const Error EOF_ = errors::New("EOF");
const Error ErrUnexpectedEOF = errors::New("unexpected EOF");
const Error ErrShortWrite = errors::New("short write");
const Error ErrClosed = errors::New("file already closed");

namespace {
const Error kNegativeOffset = errors::New("negative offset");
const Error kInvalidWhence = errors::New("invalid whence");

// Computes the new position without moving anything. With pos 10 and size 100, an offset of -20
// gives 80 from SeekEnd but an error from SeekCurrent. A position past the end is accepted, and
// reads from there report EOF_.
Result<int64_t> SeekIn(int64_t pos, int64_t size, int64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case SeekStart: base = 0; break;
    case SeekCurrent: base = pos; break;
    case SeekEnd: base = size; break;
    default: return {0, kInvalidWhence};
  }
  int64_t next = base + offset;
  if (next < 0) return {0, kNegativeOffset};
  return {next, {}};
}
}  // namespace

std::string PathError::Text() const {
  char buf[256];
  // The GNU strerror_r: thread-safe, unlike strerror.
  const char* msg = strerror_r(errnum_, buf, sizeof buf);
  // msg is used and not buf, because the GNU call may return a pointer to a static string and
  // leave buf untouched.
  return op_ + " " + path_ + ": " + msg;
}

Error NewPathError(std::string op, std::string path, int errnum) {
  return MakeError<PathError>(std::move(op), std::move(path), errnum);
}

// Looks at the first PathError that As finds in the chain; a further one behind it is not
// consulted.
bool IsNotExist(const Error& err) {
  auto pe = errors::As<PathError>(err);
  return pe && pe->Errno() == ENOENT;
}

// ---- BytesReader

BytesReader::BytesReader(std::string data)
    : owned_(std::make_shared<const std::string>(std::move(data))), view_(*owned_) {}

// owned_ stays null here, so nothing in the reader keeps the bytes alive.
std::shared_ptr<BytesReader> BytesReader::View(std::string_view data) {
  std::shared_ptr<BytesReader> r(new BytesReader());
  r->view_ = data;
  return r;
}

Result<size_t> BytesReader::Read(char* p, size_t n) {
  // A seek may have left pos_ beyond the end; this test also keeps the subtraction below from
  // going negative before its cast to size_t.
  if (pos_ >= Size()) return {0, EOF_};
  size_t k = std::min(n, static_cast<size_t>(Size() - pos_));
  std::memcpy(p, view_.data() + pos_, k);
  pos_ += static_cast<int64_t>(k);
  return {k, {}};
}

Result<int64_t> BytesReader::Seek(int64_t offset, int whence) {
  auto r = SeekIn(pos_, Size(), offset, whence);
  if (!r.err) pos_ = r.value;
  return r;
}

Result<size_t> BytesReader::ReadAt(char* p, size_t n, int64_t off) {
  if (off < 0) return {0, kNegativeOffset};
  if (off >= Size()) return {0, EOF_};
  size_t k = std::min(n, static_cast<size_t>(Size() - off));
  std::memcpy(p, view_.data() + off, k);
  // A short read brings its bytes and EOF_ together: 4 bytes asked at offset 8 of 10 give 2 and
  // EOF_. A read that ends exactly at the end has no error. pos_ is not touched.
  return {k, k < n ? EOF_ : Error()};
}

// ---- Buffer

Result<size_t> Buffer::Read(char* p, size_t n) {
  if (off_ >= data_.size()) {
    // Consumed bytes stay at the front of data_ until a read finds nothing left; only then are
    // they cleared and off_ returned to 0.
    Reset();
    return {0, n == 0 ? Error() : EOF_};
  }
  size_t k = std::min(n, data_.size() - off_);
  std::memcpy(p, data_.data() + off_, k);
  off_ += k;
  return {k, {}};
}

Result<size_t> Buffer::Write(const char* p, size_t n) {
  data_.append(p, n);
  return {n, {}};
}

// ---- File

Result<std::shared_ptr<File>> File::Open(const std::string& path) {
  return OpenFile(path, O_RDONLY, 0);
}

Result<std::shared_ptr<File>> File::Create(const std::string& path) {
  return OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

Result<std::shared_ptr<File>> File::OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is set in the open itself, so no other thread can fork and exec while the
    // descriptor is still inheritable.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, NewPathError("open", path, errno)};
  return {std::make_shared<File>(fd, path), {}};
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Error File::PathError(const char* op, int errnum) const { return NewPathError(op, path_, errnum); }

Result<size_t> File::Read(char* p, size_t n) {
  if (fd_ < 0) return {0, ErrClosed};
  // read(2) also returns 0 for a zero-length request, which the check below would take for the end
  // of the file.
  if (n == 0) return {0, {}};
  ssize_t k;
  do {
    k = ::read(fd_, p, n);
  } while (k < 0 && errno == EINTR);
  if (k < 0) return {0, PathError("read", errno)};
  if (k == 0) return {0, EOF_};
  return {static_cast<size_t>(k), {}};
}

Result<size_t> File::Write(const char* p, size_t n) {
  if (fd_ < 0) return {0, ErrClosed};
  return WriteAll(fd_, p, n, path_);
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return {0, ErrClosed};
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return {0, PathError("seek", errno)};
  return {static_cast<int64_t>(r), {}};
}

Result<size_t> File::ReadAt(char* p, size_t n, int64_t off) {
  if (fd_ < 0) return {0, ErrClosed};
  if (off < 0) return {0, kNegativeOffset};
  size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own offset alone, so this does not disturb Read or Seek. The
    // loop goes on after short reads until n bytes are in or the file ends.
    ssize_t k = ::pread(fd_, p + done, n - done, off + static_cast<int64_t>(done));
    if (k < 0) {
      if (errno == EINTR) continue;
      return {done, PathError("read", errno)};
    }
    if (k == 0) return {done, EOF_};
    done += static_cast<size_t>(k);
  }
  return {done, {}};
}

Error File::Close() {
  if (fd_ < 0) return ErrClosed;
  int fd = fd_;
  // The descriptor is given up before the close, whatever its outcome. A second Close then returns
  // ErrClosed, and the destructor cannot close a number that the system has since given to another
  // file.
  fd_ = -1;
  // An interrupted close is not tried again: Linux has already released the descriptor by then,
  // and its number may be in use elsewhere.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", errno);
  return {};
}

Error File::Sync() {
  if (fd_ < 0) return ErrClosed;
  if (::fsync(fd_) != 0) return PathError("sync", errno);
  return {};
}

Result<int64_t> File::Size() const {
  if (fd_ < 0) return {0, ErrClosed};
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {0, NewPathError("stat", path_, errno)};
  return {static_cast<int64_t>(st.st_size), {}};
}

// ---- SectionReader

SectionReader::SectionReader(std::shared_ptr<ReaderAt> r, int64_t off, int64_t n)
    : r_(std::move(r)),
      base_(off),
      off_(off),
      limit_(n <= 0                                            ? off
             : off <= std::numeric_limits<int64_t>::max() - n ? off + n
                                                               : std::numeric_limits<int64_t>::max()) {}

Result<size_t> SectionReader::Read(char* p, size_t n) {
  if (off_ >= limit_) return {0, EOF_};
  size_t k = std::min(n, static_cast<size_t>(limit_ - off_));
  auto [got, err] = r_->ReadAt(p, k, off_);
  off_ += static_cast<int64_t>(got);
  // EOF_ that arrives with bytes is held back; the next call reads nothing and reports it then.
  // Other errors pass through together with the bytes.
  if (err == EOF_ && got > 0) err = {};
  return {got, err};
}

Result<int64_t> SectionReader::Seek(int64_t offset, int whence) {
  // Positions seen by the caller count from the section's start. For a section of 50 bytes at 100,
  // Seek(-10, SeekEnd) returns 40 and sets off_ to 140.
  auto r = SeekIn(off_ - base_, Size(), offset, whence);
  if (r.err) return r;
  off_ = base_ + r.value;
  return r;
}

Result<size_t> SectionReader::ReadAt(char* p, size_t n, int64_t off) {
  if (off < 0 || off >= Size()) return {0, off < 0 ? kNegativeOffset : EOF_};
  off += base_;
  // A read across the section's end is cut there and reports EOF_, even if the source has more.
  // With a section from 100 to 150, 20 bytes at offset 40 become 10 bytes at 140. An error from
  // the source takes precedence over EOF_.
  if (static_cast<int64_t>(n) > limit_ - off) {
    size_t k = static_cast<size_t>(limit_ - off);
    auto [got, err] = r_->ReadAt(p, k, off);
    return {got, err ? err : EOF_};
  }
  return r_->ReadAt(p, n, off);
}

// ---- LimitedReader, TeeReader, MultiWriter, NopCloser, Discard

Result<size_t> LimitedReader::Read(char* p, size_t n) {
  if (n_ <= 0) return {0, EOF_};
  if (static_cast<int64_t>(n) > n_) n = static_cast<size_t>(n_);
  auto r = r_->Read(p, n);
  // Just the bytes delivered count against the limit, also when the read failed. Once it reaches 0
  // the source is no longer asked, so its remaining bytes stay unread.
  n_ -= static_cast<int64_t>(r.value);
  return r;
}

std::shared_ptr<LimitedReader> LimitReader(std::shared_ptr<Reader> r, int64_t n) {
  return std::make_shared<LimitedReader>(std::move(r), n);
}

Result<size_t> TeeReaderImpl::Read(char* p, size_t n) {
  auto [got, err] = r_->Read(p, n);
  if (got > 0) {
    // The bytes are written before the read's own error is returned, so data that comes with EOF_
    // is not lost to w_. A write error replaces the read's error, but the count still tells how
    // much p holds.
    auto w = w_->Write(p, got);
    if (w.err) return {got, w.err};
  }
  return {got, err};
}

std::shared_ptr<Reader> TeeReader(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w) {
  return std::make_shared<TeeReaderImpl>(std::move(r), std::move(w));
}

Result<size_t> MultiWriterImpl::Write(const char* p, size_t n) {
  for (auto& w : ws_) {
    auto [k, err] = w->Write(p, n);
    // The count is that of the writer that failed. Writers before it have already taken all n
    // bytes, and those after it get none.
    if (err) return {k, err};
    if (k != n) return {k, ErrShortWrite};
  }
  return {n, {}};
}

std::shared_ptr<Writer> MultiWriter(std::vector<std::shared_ptr<Writer>> ws) {
  return std::make_shared<MultiWriterImpl>(std::move(ws));
}

namespace {
class NopCloserImpl : public ReadCloser {
 public:
  explicit NopCloserImpl(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  Result<size_t> Read(char* p, size_t n) override { return r_->Read(p, n); }
  Error Close() override { return {}; }

 private:
  std::shared_ptr<Reader> r_;
};

class DiscardImpl : public Writer {
 public:
  Result<size_t> Write(const char*, size_t n) override { return {n, {}}; }
};
}  // namespace

std::shared_ptr<ReadCloser> NopCloser(std::shared_ptr<Reader> r) {
  return std::make_shared<NopCloserImpl>(std::move(r));
}

std::shared_ptr<Writer> Discard() {
  // The object is made once, shared by all callers and deliberately not freed, so it remains
  // usable while other statics are destroyed at exit. It has no state that the callers could
  // disturb.
  static auto* d = new std::shared_ptr<Writer>(std::make_shared<DiscardImpl>());
  return *d;
}

// ---- helpers

Result<int64_t> CopyBuffer(Writer& dst, Reader& src, char* buf, size_t size) {
  int64_t total = 0;
  for (;;) {
    auto [n, rerr] = src.Read(buf, size);
    // Bytes go out before rerr is looked at, since the last ones may come with EOF_. A read of 0
    // bytes without an error just leads to another read, so buf needs room for at least one byte.
    if (n > 0) {
      auto [w, werr] = dst.Write(buf, n);
      total += static_cast<int64_t>(w);
      if (werr) return {total, werr};
      if (w != n) return {total, ErrShortWrite};
    }
    if (rerr == EOF_) return {total, {}};
    if (rerr) return {total, rerr};
  }
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  std::vector<char> buf(256 * 1024);
  return CopyBuffer(dst, src, buf.data(), buf.size());
}

Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n) {
  if (n <= 0) return {0, {}};
  LimitedReader lr(Borrow(src), n);
  // A small copy needs no full-sized buffer.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(n, 256 * 1024)));
  auto [copied, err] = CopyBuffer(dst, lr, buf.data(), buf.size());
  // The count decides before the error does. A short copy without an error means that src ended
  // early, because CopyBuffer reports EOF_ as success; it is turned back into EOF_ below.
  if (copied == n) return {n, {}};
  if (!err) err = EOF_;
  return {copied, err};
}

Result<size_t> ReadFull(Reader& r, char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto [k, err] = r.Read(p + done, n - done);
    done += k;
    if (err) {
      // A full buffer wins over the error. For n = 10, a source that ends after 4 bytes gives 4
      // and ErrUnexpectedEOF, and one that ends at once gives 0 and EOF_.
      if (done == n) break;
      if (err == EOF_) return {done, done == 0 ? EOF_ : ErrUnexpectedEOF};
      return {done, err};
    }
  }
  return {done, {}};
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t chunk = 16 * 1024;
  for (;;) {
    size_t old = out.size();
    // The string is extended to give Read room and then cut back to what arrived, so it holds no
    // filler bytes when it is returned. On failure the caller gets the text read so far.
    out.resize(old + chunk);
    auto [k, err] = r.Read(out.data() + old, chunk);
    out.resize(old + k);
    if (err == EOF_) return {std::move(out), {}};
    if (err) return {std::move(out), err};
    if (chunk < 1024 * 1024) chunk *= 2;
  }
}

std::string TooLargeError::Text() const {
  std::string text = What.empty() ? std::string() : What + " ";
  return text + "larger than " + std::to_string(Limit) + " bytes";
}

Result<std::string> ReadAllLimit(Reader& r, int64_t limit, std::string_view what) {
  // A negative limit acts as 0; without this the cast below would turn it into a huge one.
  if (limit < 0) limit = 0;
  const size_t most = static_cast<size_t>(limit);
  std::string out;
  size_t chunk = 16 * 1024;
  for (;;) {
    size_t old = out.size();
    if (old == most) {
      // One byte past the limit tells a body of exactly limit bytes from a longer one; it is
      // read aside, so the text never grows past the limit.
      char probe;
      auto [k, err] = r.Read(&probe, 1);
      if (k > 0) return {{}, MakeError<TooLargeError>(std::string(what), limit)};
      if (err == EOF_) return {std::move(out), {}};
      if (err) return {{}, err};
      // Neither a byte nor an error came, so the end is still undecided and the probe is repeated.
      continue;
    }
    // want cannot pass the limit, and it is at least 1 because old is below most here.
    size_t want = std::min(chunk, most - old);
    // The buffer doubles from 16 KiB and stops at the limit, in buffers of exactly that size
    // (a string's own growth would double past the limit), so a body near a limit that is a
    // power of two costs the limit at its peak, not twice it.
    if (old + want > out.capacity()) {
      // With a limit of 100 KiB and reads that fill their chunks, the reserved sizes are 16, 64
      // and 100 KiB: the second chunk needs 48, so 32 doubles to 64, and the third needs 100, so
      // 128 is cut to the limit.
      size_t cap = std::max<size_t>(16 * 1024, 2 * out.capacity());
      while (cap < old + want) cap *= 2;
      std::string grown;
      grown.reserve(std::min(cap, most));
      grown.append(out);
      out.swap(grown);
    }
    // The capacity already suffices, so this resize does not set off the string's own growth.
    out.resize(old + want);
    auto [k, err] = r.Read(out.data() + old, want);
    out.resize(old + k);
    if (err == EOF_) return {std::move(out), {}};
    if (err) return {{}, err};
    if (chunk < 1024 * 1024) chunk *= 2;
  }
}

Result<size_t> WriteString(Writer& w, std::string_view s) { return w.Write(s.data(), s.size()); }

Result<size_t> WriteAll(int fd, const char* p, size_t n, std::string_view path) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::write(fd, p + done, n - done);
    if (k < 0) {
      // Nothing was written by an interrupted call, so the same range is tried again. After a
      // partial write, done moves the start forward so that no byte is sent twice.
      if (errno == EINTR) continue;
      return {done, NewPathError("write", std::string(path), errno)};
    }
    if (k == 0) return {done, ErrShortWrite};  // no progress and no reason: never spin
    done += static_cast<size_t>(k);
  }
  return {done, {}};
}

}  // namespace tarnwell::io
