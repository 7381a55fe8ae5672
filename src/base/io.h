// Byte streams: the reader, writer, closer, seeker and reader-at interfaces, the end-of-stream
// value, and the few adapters the system needs. An adapter owns what it wraps through shared_ptr;
// io::Borrow turns a caller-owned object into a non-owning one. A stream is used by one thread at
// a time unless its type says otherwise (File::ReadAt and BytesReader::ReadAt may run
// concurrently).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cleanup.h"
#include "base/error_value.h"

namespace tarnwell::io {

// End of data: a read that returns it may also have returned bytes.
extern const Error EOF_;
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrShortWrite;     // "short write"
extern const Error ErrClosed;         // "file already closed"

// A failed operating-system call on a path: "open /a/b: No such file or directory" (the C
// library's text for the errno).
class PathError : public ErrorBase {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  std::string Text() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};
Error NewPathError(std::string op, std::string path, int errnum);
// Whether err wraps a PathError for a missing file.
bool IsNotExist(const Error& err);

enum Whence : int { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into p. Returns the count and EOF_ at the end (possibly with a count > 0).
  virtual Result<size_t> Read(char* p, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or returns an error with the count written.
  virtual Result<size_t> Write(const char* p, size_t n) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads n bytes at off; fewer only with an error (EOF_ at the end of data).
  virtual Result<size_t> ReadAt(char* p, size_t n, int64_t off) = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadSeekCloser : public virtual ReadSeeker, public virtual ReadCloser {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadWriter : public virtual Reader, public virtual Writer {};

// Closes c, when it is set, as the caller's scope ends; the close's own error is dropped, as on
// a way out there is no one left to tell. Cancel() the guard once the stream is handed on.
template <class C>
[[nodiscard]] auto CloseOnExit(std::shared_ptr<C> c) {
  return MakeCleanup([c = std::move(c)] {
    if (c) (void)c->Close();
  });
}

// Closes the descriptor fd, when it is not negative, as the caller's scope ends.
void CloseFd(int fd);
[[nodiscard]] inline auto CloseFdOnExit(int fd) {
  return MakeCleanup([fd] { CloseFd(fd); });
}

// A non-owning shared_ptr for an object the caller keeps alive for as long as it is used.
template <class T>
std::shared_ptr<T> Borrow(T& obj) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &obj);
}

// Reads from an in-memory byte string (owned, or a view the caller keeps alive). Copies share
// the owned bytes, which never change, and each copy keeps its own position.
class BytesReader : public ReadSeeker, public ReaderAt {
 public:
  explicit BytesReader(std::string data);
  static std::shared_ptr<BytesReader> View(std::string_view data);

  Result<size_t> Read(char* p, size_t n) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<size_t> ReadAt(char* p, size_t n, int64_t off) override;
  int64_t Size() const { return static_cast<int64_t>(view_.size()); }
  // Bytes not yet read.
  int64_t Len() const { return Size() - pos_; }
  std::string_view Data() const { return view_; }

 private:
  BytesReader() = default;
  // Held apart from the object so that a copied or moved reader still sees valid bytes.
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
  int64_t pos_ = 0;
};

// A growable byte buffer: writes append, reads consume from the front.
class Buffer : public ReadWriter {
 public:
  Buffer() = default;
  explicit Buffer(std::string initial) : data_(std::move(initial)) {}
  Result<size_t> Read(char* p, size_t n) override;
  Result<size_t> Write(const char* p, size_t n) override;
  void WriteString(std::string_view s) { data_.append(s); }
  // The unread bytes.
  std::string_view View() const { return std::string_view(data_).substr(off_); }
  std::string String() const { return std::string(View()); }
  size_t Len() const { return data_.size() - off_; }
  void Reset() { data_.clear(), off_ = 0; }

 private:
  std::string data_;
  size_t off_ = 0;
};

// An open operating-system file. Close is idempotent; the destructor closes a file still open.
class File : public ReadSeekCloser, public WriteCloser, public ReaderAt {
 public:
  // Opens for reading.
  static Result<std::shared_ptr<File>> Open(const std::string& path);
  // Creates or truncates for writing (mode 0644 before umask).
  static Result<std::shared_ptr<File>> Create(const std::string& path);
  // open(2) flags and mode; O_CLOEXEC is always added.
  static Result<std::shared_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode);
  // Takes ownership of an open descriptor.
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<size_t> Read(char* p, size_t n) override;
  Result<size_t> Write(const char* p, size_t n) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<size_t> ReadAt(char* p, size_t n, int64_t off) override;
  Error Close() override;
  Error Sync();
  Result<int64_t> Size() const;
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  Error PathError(const char* op, int errnum) const;
  int fd_;
  std::string path_;
};

// Reads n bytes of a ReaderAt from off, by positional reads (several sections of one file may be
// read at once). A length that would pass the largest offset ends there.
class SectionReader : public ReadSeeker, public ReaderAt {
 public:
  SectionReader(std::shared_ptr<ReaderAt> r, int64_t off, int64_t n);
  Result<size_t> Read(char* p, size_t n) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<size_t> ReadAt(char* p, size_t n, int64_t off) override;
  int64_t Size() const { return limit_ - base_; }

 private:
  std::shared_ptr<ReaderAt> r_;
  int64_t base_;
  int64_t off_;
  int64_t limit_;
};

// Reads at most n bytes of r, then EOF_.
class LimitedReader : public Reader {
 public:
  LimitedReader(std::shared_ptr<Reader> r, int64_t n) : r_(std::move(r)), n_(n) {}
  Result<size_t> Read(char* p, size_t n) override;
  int64_t Remaining() const { return n_; }

 private:
  std::shared_ptr<Reader> r_;
  int64_t n_;
};
std::shared_ptr<LimitedReader> LimitReader(std::shared_ptr<Reader> r, int64_t n);

// Writes to w every byte it reads from r; a failed write fails the read.
class TeeReaderImpl : public Reader {
 public:
  TeeReaderImpl(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w)
      : r_(std::move(r)), w_(std::move(w)) {}
  Result<size_t> Read(char* p, size_t n) override;

 private:
  std::shared_ptr<Reader> r_;
  std::shared_ptr<Writer> w_;
};
std::shared_ptr<Reader> TeeReader(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w);

// Duplicates each write to every writer in order; stops at the first failure.
class MultiWriterImpl : public Writer {
 public:
  explicit MultiWriterImpl(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  Result<size_t> Write(const char* p, size_t n) override;

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};
std::shared_ptr<Writer> MultiWriter(std::vector<std::shared_ptr<Writer>> ws);

// A ReadCloser whose Close does nothing.
std::shared_ptr<ReadCloser> NopCloser(std::shared_ptr<Reader> r);

// A writer that accepts and drops everything.
std::shared_ptr<Writer> Discard();

// Copies until EOF_ (not an error) or the first failure; returns the bytes copied.
Result<int64_t> Copy(Writer& dst, Reader& src);
Result<int64_t> CopyBuffer(Writer& dst, Reader& src, char* buf, size_t size);
// Copies exactly n bytes; fewer is an error (EOF_ when the source ended early). All n copied is
// success, even when the source failed together with its last bytes.
Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n);
// Fills p with exactly n bytes: EOF_ when nothing was read, ErrUnexpectedEOF when only part was;
// once p is full the read is a success whatever error came with the last bytes.
Result<size_t> ReadFull(Reader& r, char* p, size_t n);
// Reads to the end.
Result<std::string> ReadAll(Reader& r);

// A stream that held more than a reader's limit: "<what> larger than <limit> bytes" ("larger than
// <limit> bytes" without a what).
class TooLargeError : public ErrorBase {
 public:
  TooLargeError(std::string what, int64_t limit) : What(std::move(what)), Limit(limit) {}
  std::string Text() const override;

  const std::string What;
  const int64_t Limit;
};
// Reads to the end, at most limit bytes: a longer stream fails with a TooLargeError (named what)
// as soon as byte limit + 1 has arrived, and what was read is dropped. Bodies of peers that are
// read whole go through this, so one that never ends costs at most about limit bytes. Other
// failures of the stream come back as they are.
Result<std::string> ReadAllLimit(Reader& r, int64_t limit, std::string_view what = {});
Result<size_t> WriteString(Writer& w, std::string_view s);

// Writes all n bytes to a file descriptor, writing again after a partial write or an
// interruption. The count written comes back also on failure, with a PathError of op "write" on
// path (the name the caller knows the descriptor by).
Result<size_t> WriteAll(int fd, const char* p, size_t n, std::string_view path = {});

}  // namespace tarnwell::io
