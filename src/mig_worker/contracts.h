// The two plug-in contracts of a transfer task: DataSource (one of the source kinds, which reads
// the object) and DataDestination (one of the destination kinds, which pulls the object from the
// source and writes it), the records that pass between them, and the errors the task road tells
// apart: DestinationError (a worker result code with its destination kind and cause) and
// ErrObjectNotExist (an absent object), both recognised through any depth of wrapping.
//
// A source and a destination serve one task. getBodyStream is called concurrently by the part
// threads of one upload; everything else runs on the task's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error_value.h"
#include "base/errors.h"
#include "base/io.h"
#include "common/task_records.h"
#include "http/header_url.h"
#include "mig_worker/codes.h"
#include "mig_worker/part_size.h"
#include "services/ruk/api/object.h"

namespace tarnwell::mig_worker {

// What a destination asks of the source.
struct PartInfo {
  bool IsMultipart = false;  // false: the whole object; true: the inclusive range below
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;
  // The bytes expected: the whole object's size, or RangeEnd - RangeStart + 1. Negative: unknown,
  // which no source can meet.
  int64_t ContentLength = 0;
};

// What a source hands back: a stream of exactly Size bytes, closed by the caller on every way out.
struct StreamBody {
  StreamBody() = default;
  StreamBody(std::shared_ptr<io::ReadCloser> reader, int64_t size,
             std::optional<std::string_view> bytes = std::nullopt)
      : Reader(std::move(reader)), Size(size), Bytes(bytes) {}

  std::shared_ptr<io::ReadCloser> Reader;
  int64_t Size = 0;
  // The stream's bytes, when they are in memory (a part buffer): valid while Reader is held, so
  // they can be digested without reading the stream. Unset for a stream that is not in memory.
  std::optional<std::string_view> Bytes;
  // The CRC-64 of Bytes when it has been taken (the read digests take it of every range read):
  // the destination hands it to its client, which then need not digest the bytes it sends.
  std::optional<uint64_t> CRC64;
};

// What a commit call may send once it starts: its requests (the first and every retry the
// destination's client may make, each within the transport's bound of one request) and the
// back-off slept between them. The rename of a file counts as one request.
struct CommitCall {
  int Requests = 1;
  std::chrono::nanoseconds BackOff{0};
};

// What a destination holds of an object it is about to make visible: the bytes it stored and,
// where it read them back before the commit, its own digests of them (empty: none taken); and
// what the commit that follows may send.
struct StagedObject {
  int64_t Size = 0;
  std::string ContentCrc64ECMA;  // decimal
  std::string ContentMD5;        // Base64
  CommitCall Commit;
};

// The road's check of a copy before the destination makes it visible: called by the destination
// once every byte has been read from the source and every part thread has returned, before the
// one step that makes the object visible (the rename of its file, the completion of its upload,
// the creation of its file, the request of a single put). An error means the copy must not be
// seen: the destination returns that error as it came (not wrapped), takes the step for none of
// it, and leaves an existing target exactly as it was.
using BeforeCommit = std::function<Error(const StagedObject&)>;

// The fence of each request of a commit: asked once the check before the commit has passed,
// just before every request of the commit is written (the first and every retry; for a file,
// just before its rename), on the thread that sends it. An error holds that request back and
// ends the commit call with no further request; the destination returns the error of its commit
// call as usual (the road knows the refusal). It never blocks.
using CommitFence = std::function<Error()>;

// What the commit may replace: the target as the task last saw it. A destination whose store
// can hold a write to a condition makes its commit conditional on it ("If-Match" with the ETag,
// "If-None-Match: *" for an absent target), so a commit that another has overtaken meanwhile is
// refused by the store however late it arrives; the others leave it to the check before the
// commit.
struct CommitCondition {
  bool Set = false;     // false: whatever is there is replaced (FORCE_OVERWRITE)
  bool Exists = false;  // false: the target must still be absent
  std::string ETag;     // with Exists: the ETag it must still carry (empty: none to hold it to)
};

// What the road passes to PutObject.
struct PutOptions {
  int Concurrency = 0;   // part threads per upload; 0 or less: the worker's MultiMaxConcurrency
  int64_t PartSize = 0;  // 0 or less: the worker's BlockSize
  BeforeCommit Check = nullptr;  // unset: nothing is checked before the commit
  CommitFence Fence = nullptr;   // unset: the commit's requests are not fenced
  CommitCondition Target{};      // unset: the commit is unconditional
};

// What a source's getMeta gives: the source's own class text (for the log only) and the object
// arguments its constructor built. Every call gives the same record, which the road and the
// destination change in place; a null record ends the task with GET_OBJECT_META_ERROR.
struct SourceMeta {
  std::string StorageClass;
  std::shared_ptr<ruk::api::PutObjectArgs> Args;
};

// A source kind. Its constructor (NewHTTPDataSource, NewFSDataSource, ...; it takes the task
// record with its keys decrypted and the task's log id) makes the one metadata lookup the task
// needs, builds a fresh PutObjectArgs (at least ContentLength; StorageClass where the kind has
// classes), and writes ObjectSize, ObjectCRC64 and ObjectMD5 back into the record where it learns
// them. It refuses an object that cannot be read now with an error; an error text that contains
// kResendToTaskService means the object is being restored and the task is handed out again later.
class DataSource {
 public:
  virtual ~DataSource() = default;
  // Exactly part.ContentLength bytes (whole object or range), or an error.
  virtual Result<StreamBody> getBodyStream(const PartInfo& part) = 0;
  // The object's last-modified time as an HTTP date in GMT ("Mon, 02 Jan 2006 15:04:05 GMT").
  virtual std::string getLastModified() = 0;
  virtual SourceMeta getMeta() = 0;
  // Gives back memory the source holds for this attempt that no read under way will free (bytes
  // kept for a digest behind a range that does not come in this round); whether it gave any. The
  // wait for free machine memory calls it before it waits (CheckSystemMemory).
  virtual bool GiveBackMemory() { return false; }

  // The road's call before each attempt's write (on the task's thread, no read in flight): what a
  // source keeps of the reads of an earlier attempt no longer binds the reads that follow.
  virtual void beginAttempt() {}
};

// In a source constructor's error text: the object is being restored (result code 19).
inline constexpr std::string_view kResendToTaskService = "resend to task service";

// What a destination knows of its target before the copy. A lookup that fails is an error of
// CheckObjectExist, never an absent target: the strategies that keep existing targets must not
// overwrite one whose state could not be learned.
struct ObjectExistence {
  std::string LastModified;  // HTTP date in GMT; empty when the target does not exist
  bool Exists = false;
  std::string ETag{};  // of an existing target, where the destination has one (as sent)
};

// What a destination vouches for the bytes its last successful PutObject stored, beyond the
// digests its GetObjectMeta reports: that every byte was checked on its way in against the bytes
// the source handed over (each part sent with the MD5 of its bytes and accepted by a store that
// checks it, or each part's MD5 in the platform's reply equal to that of the part's bytes).
struct PutVouch {
  bool BytesAsRead = false;
  std::string How;  // for the log: what was checked
};

class DataDestination {
 public:
  virtual ~DataDestination() = default;
  // Sets args.StorageClass to what the destination stores; an error ends the task (code 12).
  virtual Error ApplyStorageClass(ruk::api::PutObjectArgs& args, const common::TaskInfo& task) = 0;
  // (time, true) for an existing target, ("", false) for an absent one, an error when the
  // lookup failed.
  virtual Result<ObjectExistence> CheckObjectExist(const std::string& name) = 0;
  // Undoes what a failed attempt of this destination left behind.
  virtual void Cleanup(const std::string& name) = 0;
  // "RUK", "FILESYSTEM" or "VORDA".
  virtual std::string GetDestType() = 0;
  // The written object's metadata; an absent object gives an error wrapping ErrObjectNotExist
  // (see objectNotExistError).
  virtual Result<ruk::api::GetObjectMetaResult> GetObjectMeta(const std::string& name) = 0;
  // Reads the object from the source and writes it under name; a failure is a DestinationError
  // with one of the codes 24 to 29. Returns only after every thread it started has reported.
  virtual Error PutObject(DataSource& source, const std::string& name,
                          ruk::api::PutObjectArgs& args, const PutOptions& options) = 0;
  // What the last PutObject, when it succeeded, vouches for; nothing unless a kind says more.
  virtual PutVouch LastPutVouch() const { return {}; }
  // What the last PutObject, when it succeeded, left at the target, as the condition of the
  // task's next commit; unset where the destination makes no commit conditional.
  virtual CommitCondition LastCommit() const { return {}; }

 protected:
  // The one call every kind makes just before its commit: options.Check on what it staged
  // (nothing when the road set none). An error is returned to the road unchanged.
  Error checkBeforeCommit(const PutOptions& options, const StagedObject& staged) const {
    return options.Check ? options.Check(staged) : Error();
  }
  // The context every request of the commit is sent under: the transport asks options.Fence just
  // before it writes each one (Context::CheckSend), and a refusal ends the call with no retry.
  // The background context when the road set no fence.
  static Context commitContext(const PutOptions& options) {
    if (!options.Fence) return Context::Background();
    return WithSendCheck(Context::Background(), options.Fence).first;
  }
  // options.Fence now, for a commit that is no request; an error is returned to the road as it is.
  static Error fenceCommit(const PutOptions& options) {
    return options.Fence ? options.Fence() : Error();
  }
};

// A destination's failure: "[<DestType>] <cause>"; unwrapping gives the cause.
class DestinationError : public ErrorBase {
 public:
  DestinationError(WorkerErrorCodeType code, std::string destType, Error err)
      : Code(code), DestType(std::move(destType)), Err(std::move(err)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {Err}; }

  const WorkerErrorCodeType Code;
  const std::string DestType;
  const Error Err;
};
Error NewDestinationError(WorkerErrorCodeType code, const std::string& destType, Error err);

// The code the road reports for a failed PutObject: the Code of the first DestinationError in
// the chain, else RUK_PUT_OBJECT_ERROR.
WorkerErrorCodeType putObjectErrorCode(const Error& err);

// A commit the store refused because the target is no longer what the task saw (another commit
// overtook it) and does not hold this copy either: found by identity, as ErrObjectNotExist. The
// destination's code is that of a stopped copy (24 single, 28 parts); the road looks the target
// up again before another attempt.
extern const Error ErrCommitOvertaken;
inline bool IsCommitOvertaken(const Error& err) { return errors::Is(err, ErrCommitOvertaken); }

// "object not exist": found by identity along the chain of causes, never by its text.
extern const Error ErrObjectNotExist;
// "object not exist: <name>", wrapping ErrObjectNotExist.
Error objectNotExistError(const std::string& name);
inline bool IsObjectNotExist(const Error& err) { return errors::Is(err, ErrObjectNotExist); }

// Whether a source's reply is the bytes `part` asked for, from its status and headers alone,
// before the body is read (with readBodyExactly(part.ContentLength), never to its end):
// - a whole object (IsMultipart false): status 200, and a Content-Length, when the reply has
//   one, equal to part.ContentLength;
// - a range: status 206 with Content-Range exactly "bytes RangeStart-RangeEnd/total" (total a
//   number or "*"; a number must agree with knownSize when that is 0 or more, and lie beyond
//   RangeEnd), a Content-Length, when there is one, equal to part.ContentLength; or status 200
//   when the range is the whole object: RangeStart 0 and RangeEnd + 1 equal to the reply's
//   Content-Length (knownSize when the reply has none).
// Anything else is an error naming the status and, for a range, the range asked for and the
// Content-Range answered; never the URL.
Error checkObjectReply(int status, const http::Header& h, const PartInfo& part,
                       int64_t knownSize = -1);

// A Content-Range value "bytes <first>-<last>/<total or *>" (decimal numbers without leading
// zeros), nothing else: ok false for any other text; total -1 for "*".
struct ContentRange {
  bool ok = false;
  int64_t first = -1, last = -1, total = -1;
};
ContentRange parseContentRange(std::string_view value);

// MD5 texts as the services print them: 32 hexadecimal digits in any case (most vendors, and
// ETags of single uploads) or the Base64 of the 16 bytes (the object store, Content-MD5), either
// one inside double quotes (an ETag). Pure functions.
//
// The Base64 form (what PutObjectArgs::ContentMD5 must hold, as it is sent as the request's
// Content-MD5) of an MD5 text in any of those forms; empty for anything else (a multipart ETag
// "...-3", another digest's length, empty text).
std::string md5Base64(std::string_view text);
// md5Base64 with the reason kept: an error naming the text when it is no MD5.
Result<std::string> EtagToBase64MD5(std::string_view etag);
// Whether two MD5 texts name the same digest: texts that are both an MD5 in one of the forms
// above compare by their 16 bytes, any other text byte for byte. Empty never equals anything.
bool sameMD5(std::string_view a, std::string_view b);

// A part's bytes in memory. They are not zero-filled (each part is read over them at once), and
// the buffer comes from a pool that keeps given-back buffers for the next parts and tasks
// instead of handing them back to the system: while the pool's buffers (in use and kept) come
// to at most the memory quota's total (MaxMemUsed), a buffer let go is kept. Safe for
// concurrent use; a buffer belongs to one holder at a time.
class PartBuffer {
 public:
  char* data() { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  friend class PartBufferPool;
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};
// A buffer of n bytes (contents undefined); it goes back to the pool when its last holder lets go.
// On a thread that holds a PartRoom, the room's buffer serves it when it fits n.
std::shared_ptr<PartBuffer> takePartBuffer(size_t n);
// The pool's bytes: in buffers now held, in buffers kept for reuse, and in kept buffers set
// aside for one part each (PartRoom); and the bytes the memory floor let parts take that they
// have not taken yet.
struct PartBufferPoolStats {
  int64_t held = 0;
  int64_t kept = 0;
  int64_t reserved = 0;
  int64_t promised = 0;
};
PartBufferPoolStats partBufferPoolStats();

// What the memory floor (CheckSystemMemory) granted one part, held by the part's thread while
// it reads the part: a kept buffer set aside for it (one that serves its size, which no other
// part can count or take meanwhile), or a promise of the bytes it may take new, which the other
// parts checking the floor count as taken. The thread's next takePartBuffer gets the buffer
// (when it fits) and ends the promise, as the bytes are then the machine's to count. Dropped
// unused, the buffer is kept for the next parts again and the promise ends. Held and dropped
// by the thread that asked for it; movable, not copyable.
class PartRoom {
 public:
  PartRoom();
  PartRoom(PartRoom&& o) noexcept;
  PartRoom& operator=(PartRoom&& o) noexcept;
  PartRoom(const PartRoom&) = delete;
  PartRoom& operator=(const PartRoom&) = delete;
  ~PartRoom();

  // The capacity of the kept buffer set aside (0: none, or already taken).
  int64_t keptBytes() const;
  // The bytes promised and not taken yet.
  int64_t promisedBytes() const;

  // Sets aside for a part of n bytes the smallest kept buffer that serves it, when there is one
  // (a room holds at most one; a room that holds one keeps it), and binds the room to the
  // calling thread.
  void reserveKept(size_t n);
  // Whether the machine's `available` bytes, less what the pool promised other parts, exceed
  // `floor`; when they do, promises n bytes (in one step, so that two parts never both count the
  // same bytes) and binds the room to the calling thread.
  bool promise(int64_t n, int64_t available, int64_t floor);

  struct State;  // the pool's

 private:
  void drop();
  std::unique_ptr<State> state_;
};
// A stream over the first n bytes of buf (a jex::SharedBytesReader): a request body made from it
// with jex::NewBodyFromSizedReader sends those bytes in place, rewindable, without a copy.
std::shared_ptr<io::ReadCloser> partBufferReader(std::shared_ptr<PartBuffer> buf, size_t n);
// The body of the first n bytes of buf: partBufferReader, with its Bytes.
StreamBody partBufferBody(std::shared_ptr<PartBuffer> buf, size_t n);

// Reads exactly `want` bytes of r into a part buffer and hands them back as a body: fewer bytes,
// more bytes or an unknown (negative) size are errors, so a destination never writes an object
// whose length differs from what the source announced.
Result<StreamBody> readBodyExactly(io::Reader& r, int64_t want);

}  // namespace tarnwell::mig_worker
