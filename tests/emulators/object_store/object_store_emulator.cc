/*
 * Emulates an object store over HTTP for tests, keeping object bytes in files under one directory
 * and their metadata in maps. A request first goes to Impl::SinkFor, which picks where its body
 * lands, then to Impl::Handle, which hands it to an extension or to a put, read, ACL or multipart
 * method. FileSink writes and digests bodies, Commit or Complete makes the files into an object,
 * and SegmentReader reads them back. Tests arm faults and gates through the public methods, and
 * request threads use them up under the shared mutex mu. Stop wakes waiting requests before it
 * stops the service.
 */
#include "emulators/object_store/object_store_emulator.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/crc64.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "emulators/http_range.h"
#include "emulators/jex_auth_check.h"

namespace tarnwell::emulators {
namespace {

// Must stay in lower case, because StartsWithFold lowers the header name but compares it with this
// prefix as it stands.
constexpr std::string_view kMetaPrefix = "x-jex-meta-";

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a byte
  // above 0x7F would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only s is lowered, so the prefix has to be passed in lower case or it cannot match.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// Formats in UTC, so HttpDate(0) gives "Thu, 01 Jan 1970 00:00:00 GMT". ParseHttpDate reads the
// same format back.
std::string HttpDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[64];
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return buf;
}

// Seconds of an IMF-fixdate; false when it is not one.
bool ParseHttpDate(const std::string& text, int64_t* seconds) {
  tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // strptime stops after the last thing it matched, so text left over after "GMT" has to be
  // refused here.
  if (!end || *end != '\0') return false;
  *seconds = static_cast<int64_t>(timegm(&parts));
  return true;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base64(const unsigned char* p, size_t n) {
  // Four characters for each started group of three bytes: a 16-byte MD5 gives 4 * ((16 + 2) / 3)
  // = 24. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

// Wraps Reply::Error and marks the answer to a HEAD request as having no body, since HTTP allows
// none there.
Reply Error(int status, const std::string& code, const std::string& message, bool head) {
  Reply r = Reply::Error(status, code, message);
  r.no_error_body = head;
  return r;
}

// The response-header overrides a read may ask for in its query.
const std::map<std::string, std::string>& ResponseOverrides() {
  static const std::map<std::string, std::string> m = {
      {"responseContentType", "Content-Type"},
      {"responseContentDisposition", "Content-Disposition"},
      {"responseContentLanguage", "Content-Language"},
      {"responseExpires", "Expires"},
      {"responseCacheControl", "Cache-Control"},
      {"responseContentEncoding", "Content-Encoding"},
  };
  return m;
}

// The plain headers an upload may set and a read gives back.
const std::vector<std::string>& KeptHeaders() {
  static const std::vector<std::string> v = {"Cache-Control", "Content-Disposition",
                                             "Content-Encoding", "Content-Language", "Expires"};
  return v;
}

// Receives a body into a new file under the store's directory, digesting it on the way. The file
// is removed unless the store took it (Keep).
class FileSink : public BodySink {
 public:
  FileSink(std::string path, bool md5) : path_(std::move(path)) {
    // A failed open is not reported here. It leaves fd_ negative, Write then drops its data and
    // Finish returns false.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (md5) {
      md5_ = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
    }
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (md5_) EVP_MD_CTX_free(md5_);
    if (!kept_) ::unlink(path_.c_str());
  }
  void Write(const char* data, size_t n) override {
    if (fd_ < 0) return;
    // The two CRC functions have different conventions. The CRC-64 one inverts internally, so it
    // starts from 0 and its result is final; the CRC-32C one does not, so crc32c_ starts as all
    // ones and Finish inverts it.
    crc64_ = crc64_ecma_refl(crc64_, reinterpret_cast<const unsigned char*>(data), n);
    crc32c_ = crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(data)),
                          static_cast<int>(n), crc32c_);
    if (md5_) EVP_DigestUpdate(md5_, data, n);
    // Counts the bytes received, including those still in buf_, so Size() can be compared with
    // Content-Length before Finish has flushed them.
    size_ += static_cast<int64_t>(n);
    // The server hands bodies over in small pieces; gather them so a file write moves a lot.
    buf_.append(data, n);
    if (buf_.size() >= kFlushAt) Flush();
  }
  // Closes the file and fills the digests of info; false when the file could not be written.
  bool Finish(ObjectStoreEmulator::ObjectInfo* info) {
    // The tail below kFlushAt is still in memory at this point. If an earlier write failed, Flush
    // just drops the buffer and the next line reports the failure.
    if (fd_ >= 0) Flush();
    if (fd_ < 0 || failed_) return false;
    ::close(fd_);
    // Marks the descriptor as closed, so the destructor does not close it again and a second
    // Finish returns false.
    fd_ = -1;
    info->segments = {{path_, size_}};
    info->size = size_;
    info->crc64 = crc64_;
    // Completes the CRC-32C with its final inversion; CrcCombine expects finished values.
    info->crc32c = ~crc32c_;
    // With MD5 on, the ETag is the quoted MD5 in hex. With it off, the CRC-64 as 16 hex digits
    // takes its place, and the MD5 fields are left as the caller passed them.
    if (md5_) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(md5_, md, &len);
      info->md5_hex = HexLower(md, len);
      info->md5_base64 = Base64(md, len);
      info->etag = "\"" + info->md5_hex + "\"";
    } else {
      // Room for 16 hex digits and the closing NUL.
      char hex[17];
      std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(crc64_));
      info->etag = std::string("\"") + hex + "\"";
    }
    return true;
  }
  void Keep() { kept_ = true; }
  int64_t Size() const { return size_; }

 private:
  static constexpr size_t kFlushAt = size_t{1} << 20;

  // Writes the whole buffer, going on after short writes. A result of zero or less marks the sink
  // as failed for good, and the buffer is emptied either way so memory stays bounded.
  void Flush() {
    const char* p = buf_.data();
    size_t n = buf_.size();
    while (n > 0 && !failed_) {
      ssize_t w = ::write(fd_, p, n);
      if (w <= 0) {
        failed_ = true;
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    buf_.clear();
  }

  std::string path_;
  std::string buf_;
  int fd_ = -1;
  EVP_MD_CTX* md5_ = nullptr;
  uint64_t crc64_ = 0;
  uint32_t crc32c_ = 0xFFFFFFFFu;
  int64_t size_ = 0;
  bool failed_ = false;
  bool kept_ = false;
};

// Small bodies (JSON documents) kept in memory.
class MemorySink : public BodySink {
 public:
  void Write(const char* data, size_t n) override { text.append(data, n); }
  std::string text;
};

// The cast gives null for a file sink or no sink at all, and the request's own body is used
// instead.
std::string BodyText(const ServedRequest& r) {
  auto mem = std::dynamic_pointer_cast<MemorySink>(r.sink);
  return mem ? mem->text : r.body;
}

// Reads the bytes of an object's segments in order, by position.
class SegmentReader {
 public:
  explicit SegmentReader(const ObjectStoreEmulator::ObjectInfo& info) {
    int64_t start = 0;
    for (const auto& seg : info.segments) {
      int fd = ::open(seg.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) ok_ = false;
      // A segment that failed to open is still added, so the offsets stay right; ok() tells the
      // caller, and the destructor skips the negative descriptor. Segments of 5 and 3 bytes get
      // the starts 0 and 5.
      parts_.push_back({fd, start, seg.size});
      start += seg.size;
    }
  }
  ~SegmentReader() {
    for (const auto& p : parts_) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;
  bool ok() const { return ok_; }

  // Up to n bytes at offset (never across the end of a segment); 0 at the end or on a failure.
  size_t ReadAt(char* out, size_t n, int64_t offset) const {
    for (const auto& p : parts_) {
      // Picks the segment that holds offset; an empty segment matches no offset and is passed
      // over. With segments of 5 and 3 bytes, asking for 10 bytes at offset 4 returns 1, and the
      // next call at 5 returns 3. Callers therefore loop.
      if (offset < p.start || offset >= p.start + p.size) continue;
      size_t want = static_cast<size_t>(std::min<int64_t>(n, p.start + p.size - offset));
      ssize_t got = ::pread(p.fd, out, want, static_cast<off_t>(offset - p.start));
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    return 0;
  }

 private:
  struct Part {
    int fd;
    int64_t start;
    int64_t size;
  };
  std::vector<Part> parts_;
  bool ok_ = true;
};

// Copies length bytes of an object from offset into sink; false on a read failure.
bool CopyRange(const ObjectStoreEmulator::ObjectInfo& src, int64_t offset, int64_t length,
               BodySink& sink) {
  SegmentReader reader(src);
  if (!reader.ok()) return false;
  std::string buf(size_t{1} << 20, '\0');
  while (length > 0) {
    size_t n =
        reader.ReadAt(buf.data(), static_cast<size_t>(std::min<int64_t>(length, 1 << 20)), offset);
    // Without this a failed read would loop for ever, since neither offset nor length would move.
    if (n == 0) return false;
    sink.Write(buf.data(), n);
    offset += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return true;
}

// The CRC of A followed by B from the CRCs of A and B and B's length, for reflected CRCs with
// all-ones start and final XOR (as zlib combines its CRC-32): so a completion digests nothing.
uint64_t Gf2Times(const uint64_t* mat, uint64_t vec) {
  uint64_t sum = 0;
  for (; vec; vec >>= 1, ++mat) {
    if (vec & 1) sum ^= *mat;
  }
  return sum;
}
// Applying the result equals applying mat twice, so the number of zero bits it stands for doubles.
// The two arrays must be different, because mat is read throughout.
void Gf2Square(uint64_t* square, const uint64_t* mat, int bits) {
  for (int n = 0; n < bits; ++n) square[n] = Gf2Times(mat, mat[n]);
}
// Moves crc1 on by len2 zero bytes and XORs in crc2, using one matrix squaring per binary digit of
// len2. For len2 = 3 the loop applies the one-byte operator and then the two-byte one; for len2 =
// 4 it applies the four-byte one alone. An empty B leaves crc1 as it is.
uint64_t CrcCombine(uint64_t crc1, uint64_t crc2, int64_t len2, uint64_t poly, int bits) {
  if (len2 <= 0) return crc1;
  uint64_t even[64], odd[64];
  odd[0] = poly;  // the operator for one zero bit
  uint64_t row = 1;
  // Together with odd[0] this is one shift to the right: bit n moves to bit n-1, and a set bit 0
  // falls out and brings in the polynomial.
  for (int n = 1; n < bits; ++n, row <<= 1) odd[n] = row;
  Gf2Square(even, odd, bits);  // two zero bits
  Gf2Square(odd, even, bits);  // four zero bits
  do {
    Gf2Square(even, odd, bits);  // the first pass gives one zero byte
    if (len2 & 1) crc1 = Gf2Times(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
    Gf2Square(odd, even, bits);
    if (len2 & 1) crc1 = Gf2Times(odd, crc1);
    len2 >>= 1;
  } while (len2 != 0);
  return crc1 ^ crc2;
}
// Both polynomials are written with their bits reversed, which is the form the right-shifting
// operator in CrcCombine needs.
constexpr uint64_t kCrc64Poly = 0xC96C5795D7870F42ull;
constexpr uint64_t kCrc32cPoly = 0x82F63B78ull;

// Lets ETags compare equal with or without their quotes. It strips every quote at both ends, not
// just one pair.
std::string Unquote(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

}  // namespace

// The emulator's state and request handling. Handlers run on the service's threads while tests
// call in from their own, so the state below mu is touched only with it held. The mutex is not
// recursive: a method that takes it must not be called by code already holding it, and waits and
// file removals after a replacement are done outside such blocks where possible.
struct ObjectStoreEmulator::Impl {
  // The fault set for the next commit (single put or completion) of an object, taken: the commit
  // is held before the store judges it, or its reply is cut after it landed.
  struct CommitFault {
    bool hold = false;            // wait for ReleaseCommits before the conditions are judged
    bool cut_reply = false;       // carried out, then the connection is cut without an answer
    std::function<void()> after;  // with cut_reply: run once the commit landed, before the cut
  };
  struct Part {
    ObjectInfo data;  // file, size, digests, etag
  };
  struct Upload {
    std::string bucket, key, id;
    ObjectInfo proto;  // content type, storage class, headers of the initiation
    int64_t initiated = 0;
    // Ordered by part number, which ListParts relies on for its paging.
    std::map<int, Part> parts;
  };

  ServiceEmulator service;
  std::string root;
  // True when the constructor made the directory itself, so the destructor removes it whole. A
  // directory given by the caller stays and loses only the files of known objects and parts.
  bool own_root = false;
  bool md5 = true;
  // Atomic because sinks and upload ids are made without holding mu.
  std::atomic<uint64_t> file_seq{0};
  std::atomic<uint64_t> upload_seq{0};

  mutable std::mutex mu;  // guards everything below
  std::map<std::pair<std::string, std::string>, ObjectInfo> objects;
  std::map<std::string, Upload> uploads;  // by upload id
  // One-shot faults in this and the following maps and sets are keyed by bucket and key. The
  // handler that meets one erases it in the same locked step, so two requests at once cannot both
  // use it.
  std::set<std::pair<std::string, std::string>> wrong_crc;
  std::set<std::pair<std::string, std::string>> wrong_read_crc;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> fail_complete;
  struct AbortFault {
    int status = 0;
    std::string code;
    int times = 0;  // aborts still to refuse
  };
  std::map<std::pair<std::string, std::string>, AbortFault> fail_abort;
  size_t upload_id_bytes = 0;                     // 0: the usual 32
  bool read_crc64 = true;                         // reads answer the CRC-64
  std::map<std::string, std::string> encryption;  // bucket -> default server-side encryption
  std::map<std::pair<std::string, std::string>, int64_t> short_body;
  std::set<std::pair<std::string, std::string>> no_length;
  std::vector<Extension> extensions;
  // From bucket, key and part number to the status and error code to answer.
  std::map<std::tuple<std::string, std::string, int>, std::pair<int, std::string>> fail_part;
  std::map<std::pair<std::string, std::string>, int64_t> short_range;
  std::set<std::pair<std::string, std::string>> whole_for_range;
  std::set<std::pair<std::string, std::string>> flip_bit;
  std::map<std::pair<std::string, std::string>, int64_t> stall_range;
  std::set<std::tuple<std::string, std::string, int>> stall_part;
  int stalls = 0;         // requests that have stalled
  uint64_t released = 0;  // ReleaseStalls calls; a stall waits for the next one
  bool stopping = false;  // no stall waits any more
  std::map<std::pair<std::string, std::string>, CommitFault> commit_faults;
  int commits_held = 0;           // commits waiting at HoldCommit
  uint64_t commits_released = 0;  // ReleaseCommits calls; a held commit waits for the next one
  // Shared by tests waiting for a commit to be held and by held commits waiting for release, so it
  // is notified with notify_all; waking one waiter could pick the wrong kind.
  mutable std::condition_variable commit_cv;
  std::condition_variable stall_cv;
  bool hold = false;
  int held = 0;
  // Requests inside Handle at this moment. The body of a read is streamed after Handle returned,
  // so it is not counted.
  int in_flight = 0;
  int max_in_flight = 0;
  mutable std::condition_variable gate_cv;

  // Counts the request as being answered while it lives; transfer requests wait at the gate.
  class Answering {
   public:
    Answering(Impl* impl, bool transfer) : impl_(impl) {
      std::unique_lock<std::mutex> lock(impl_->mu);
      // Recorded before the wait at the gate, so requests that are being held count towards the
      // maximum.
      impl_->max_in_flight = std::max(impl_->max_in_flight, ++impl_->in_flight);
      if (transfer && impl_->hold) {
        ++impl_->held;
        // Wakes WaitHeld, which waits on the same condition variable as the gate itself.
        impl_->gate_cv.notify_all();
        impl_->gate_cv.wait(lock, [this] { return !impl_->hold; });
        --impl_->held;
      }
    }
    ~Answering() {
      std::lock_guard<std::mutex> lock(impl_->mu);
      --impl_->in_flight;
    }

   private:
    Impl* impl_;
  };

  explicit Impl(ServiceEmulator::Options opts) : service(opts) {}

  // Holds the calling request until the next ReleaseStalls or the emulator stops.
  void Stall() {
    std::unique_lock<std::mutex> lock(mu);
    ++stalls;
    const uint64_t seen = released;
    stall_cv.wait(lock, [&] { return stopping || released != seen; });
  }

  std::shared_ptr<FileSink> NewFileSink() {
    // The incremented sequence number makes the names differ between threads: obj-1, obj-2 and so
    // on under root.
    return std::make_shared<FileSink>(root + "/obj-" + std::to_string(++file_seq), md5);
  }

  // The sink of a request: files for object and part bodies, memory for JSON documents.
  std::shared_ptr<BodySink> SinkFor(const ServedRequest& head) {
    if (ClaimedBy(head)) return std::make_shared<MemorySink>();
    if (head.method == "PUT" && !head.params.count("acl") &&
        !head.Header("x-jex-copy-source").size()) {
      // A plain object or an uploaded part. A copied part has no body of its own; PutPart makes a
      // file sink for it later.
      return NewFileSink();
    }
    if (head.method == "PUT" || head.method == "POST") return std::make_shared<MemorySink>();
    return nullptr;
  }

  // Makes the sink's file the object's bytes. With a request given, its write conditions are
  // held against the object as it is at that moment; kUnmet when they fail (nothing is stored).
  enum class Stored { kYes, kFailed, kUnmet };
  // Finishes the file, adjusts the ETag and installs the object, in that order, since Install
  // publishes what Finish filled in. On kFailed and kUnmet the sink is not kept, so its file goes
  // away with it.
  Stored Commit(const std::string& bucket, const std::string& key, FileSink& sink, ObjectInfo info,
                ObjectInfo* stored, const ServedRequest* conditions = nullptr) {
    if (!sink.Finish(&info)) return Stored::kFailed;
    if (!info.sse.empty()) {
      // Under a managed key the store's ETag is a digest of what it keeps, not of the bytes.
      const std::string salted = "sse:" + info.md5_hex + ":" + std::to_string(info.crc64);
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(salted.data(), salted.size(), md, &len, EVP_md5(), nullptr);
      info.etag = "\"" + HexLower(md, len) + "\"";
    }
    if (!Install(bucket, key, std::move(info), stored, conditions)) return Stored::kUnmet;
    // Only now does the file belong to the store. Without this call the sink's destructor would
    // delete the bytes of an object already visible.
    sink.Keep();
    return Stored::kYes;
  }

  // Puts info in the object's place, when the request's write conditions (if given) hold for
  // the object found there: the check and the replacement are one step, as the store's are, so
  // two writers conditional on the same version cannot both land. The old version's files are
  // removed.
  bool Install(const std::string& bucket, const std::string& key, ObjectInfo info,
               ObjectInfo* stored, const ServedRequest* conditions = nullptr) {
    info.modified_seconds = NowSeconds();
    info.last_modified = HttpDate(info.modified_seconds);
    std::vector<ObjectInfo::Segment> old;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (conditions && !WriteConditionsHold(bucket, key, *conditions)) return false;
      // For a new key this creates an empty entry, so old stays empty and nothing is unlinked. The
      // conditions are checked first, so a refused write leaves no such entry behind.
      auto& slot = objects[{bucket, key}];
      // The old file list must be taken out before the next line overwrites the entry, or the
      // files could no longer be found. ACL and restore state of the old version go with it.
      old = std::move(slot.segments);
      slot = info;
    }
    // Done after the lock is dropped, as no map refers to these files any more. Reads that already
    // opened them finish undisturbed.
    for (const auto& seg : old) ::unlink(seg.file.c_str());
    *stored = std::move(info);
    return true;
  }

  // "If-Match" (the object exists and carries that ETag, or any ETag for "*") and
  // "If-None-Match" (no object for "*", else not that ETag) of a write. Called under mu.
  bool WriteConditionsHold(const std::string& bucket, const std::string& key,
                           const ServedRequest& r) const {
    auto it = objects.find({bucket, key});
    const ObjectInfo* current = it == objects.end() ? nullptr : &it->second;
    std::string ifMatch = r.Header("If-Match");
    if (!ifMatch.empty()) {
      if (!current) return false;
      if (ifMatch != "*" && Unquote(ifMatch) != Unquote(current->etag)) return false;
    }
    std::string noneMatch = r.Header("If-None-Match");
    if (!noneMatch.empty() && current &&
        (noneMatch == "*" || Unquote(noneMatch) == Unquote(current->etag))) {
      return false;
    }
    return true;
  }
  static Reply PreconditionFailed() {
    return Error(412, "PreconditionFailed", "a precondition of the request failed", false);
  }

  // Taking and erasing is one locked step, so one commit gets the fault and the next runs
  // normally. With none set, the default value neither holds nor cuts. The fault is used up even
  // if the commit is then refused.
  CommitFault TakeCommitFault(const std::string& bucket, const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = commit_faults.find({bucket, key});
    if (it == commit_faults.end()) return {};
    CommitFault f = std::move(it->second);
    commit_faults.erase(it);
    return f;
  }
  // Reports itself through commits_held, which wakes WaitCommitHeld, then waits for a release that
  // comes after this point. Callers must not hold mu, or no other request could change the object
  // in the meantime.
  void HoldCommit() {
    std::unique_lock<std::mutex> lock(mu);
    ++commits_held;
    commit_cv.notify_all();
    const uint64_t seen = commits_released;
    commit_cv.wait(lock, [&] { return stopping || commits_released != seen; });
    --commits_held;
  }
  // What a landed commit answers under its fault: the reply, or a cut after `after` ran.
  static Reply Landed(CommitFault& fault, Reply reply) {
    if (!fault.cut_reply) return reply;
    if (fault.after) fault.after();
    return Reply::CutBeforeResponse();
  }

  // Returns a copy, so callers work on a steady snapshot without the lock. The copy names the
  // files but does not keep them from being unlinked; that takes an open SegmentReader.
  std::optional<ObjectInfo> Find(const std::string& bucket, const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu);
    auto it = objects.find({bucket, key});
    if (it == objects.end()) return std::nullopt;
    return it->second;
  }

  std::optional<Extension> ClaimedBy(const ServedRequest& head) {
    std::vector<Extension> list;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Copied so that the claims callbacks run without mu and can call the emulator. The first
      // extension that claims the request wins, in the order they were added.
      list = extensions;
    }
    for (auto& ext : list) {
      if (ext.claims(head)) return std::move(ext);
    }
    return std::nullopt;
  }

  Reply Handle(const ServedRequest& r) {
    // Extensions go first, ahead of the gate and the counting, and can take over a path the store
    // would serve itself. SinkFor put the body in memory on the same claims test, so claims should
    // answer alike both times.
    if (auto ext = ClaimedBy(r)) return ext->serve(r, BodyText(r));
    bool head = r.method == "HEAD";
    // The search starts past the leading slash: "/b1/x/y" gives slash 3, bucket "b1" and key
    // "x/y", so a key can contain slashes. "/b1" gives an empty key.
    size_t slash = r.path.find('/', 1);
    std::string bucket =
        r.path.size() < 2
            ? ""
            : r.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string key = slash == std::string::npos ? "" : r.path.substr(slash + 1);
    // Gated are uploaded or copied parts and ranged GETs. Whole puts, whole reads and completions
    // pass freely.
    bool transfer = (r.method == "PUT" && r.params.count("partNumber")) ||
                    (r.method == "GET" && !r.Header("Range").empty());
    if (transfer && r.method == "PUT") {
      // A part that is to be refused is answered at once, past the gate.
      std::lock_guard<std::mutex> lock(mu);
      // Only looks at the fault; PutPart erases it when it answers. The lock has to end with this
      // block, since Answering takes the same mutex.
      transfer = !fail_part.count({bucket, key, PartNumber(r)});
    }
    Answering answering(this, transfer);
    if (r.path.size() < 2) return Error(400, "InvalidURI", "the request names no bucket", head);
    bool acl = r.params.count("acl") > 0;
    bool uploadsParam = r.params.count("uploads") > 0;
    auto uploadId = r.params.find("uploadId");
    if (key.empty()) {
      if (r.method == "GET" && uploadsParam) return ListUploads(bucket, r);
      // Buckets are not tracked, so any bucket name answers as existing.
      if (head || r.method == "GET") return Reply::Ok("{}");  // the bucket itself
      return Error(400, "InvalidObjectName", "the object key is empty", head);
    }
    if (r.method == "POST" && uploadsParam) return Initiate(bucket, key, r);
    // A method not listed here, such as HEAD, falls through and is treated as a request on the
    // object itself.
    if (uploadId != r.params.end()) {
      const std::string& id = uploadId->second;
      if (r.method == "PUT") return PutPart(bucket, key, id, r);
      if (r.method == "POST") return Complete(bucket, key, id, r);
      if (r.method == "DELETE") return Abort(bucket, key, id);
      if (r.method == "GET") return ListParts(bucket, key, id, r);
    }
    if (r.method == "PUT" && acl) return PutAcl(bucket, key, r);
    if (r.method == "PUT") return PutObject(bucket, key, r);
    if (r.method == "GET" && acl) return GetAcl(bucket, key);
    if (r.method == "GET" || head) return Read(bucket, key, r, head);
    return Error(405, "MethodNotAllowed", "the method is not allowed on an object", head);
  }

  // Content type, storage class, kept headers and metadata of an upload's request; an error code
  // when the storage class is not one of the service's.
  static std::string Describe(const ServedRequest& r, ObjectInfo* info) {
    info->content_type = r.Header("Content-Type");
    if (info->content_type.empty()) info->content_type = "application/octet-stream";
    info->storage_class = r.Header("x-jex-storage-class");
    static const std::set<std::string> classes = {"STANDARD", "STANDARD_IA",  "COLD",
                                                  "ARCHIVE",  "MAZ_STANDARD", "MAZ_STANDARD_IA"};
    if (info->storage_class.empty()) info->storage_class = "STANDARD";
    if (!classes.count(info->storage_class)) return "InvalidStorageClass";
    for (const auto& [name, value] : r.headers) {
      if (StartsWithFold(name, kMetaPrefix)) {
        // Names are stored lowered and without the prefix: "X-Jex-Meta-Color" becomes "color".
        // Read puts the prefix back.
        info->meta[Lower(name.substr(kMetaPrefix.size()))] = value;
      }
    }
    for (const auto& name : KeptHeaders()) {
      std::string v = r.Header(name);
      if (!v.empty()) info->headers[name] = v;
    }
    return "";
  }

  // Tells whether the body arrived whole; the overload below finishes a multipart upload. The
  // length is compared as text, so a declared "10" with 8 bytes received is false. Without the
  // header, as in a chunked upload, there is nothing to compare and the body is accepted.
  static bool Complete(const ServedRequest& r, const FileSink& sink) {
    std::string declared = r.Header("Content-Length");
    return declared.empty() || declared == std::to_string(sink.Size());
  }

  // Order matters here: checks that need no stored state come first, then the commit fault is
  // taken and a hold is waited out, and only then does Commit judge the write conditions, so a
  // test can change the object during the hold.
  Reply PutObject(const std::string& bucket, const std::string& key, const ServedRequest& r) {
    auto sink = std::dynamic_pointer_cast<FileSink>(r.sink);
    if (!sink) return Error(500, "InternalError", "the body was not received", false);
    if (!Complete(r, *sink)) {
      return Error(400, "IncompleteBody", "the body is shorter than its Content-Length", false);
    }
    ObjectInfo info;
    if (std::string code = Describe(r, &info); !code.empty()) {
      return Error(400, code, "the storage class is not valid", false);
    }
    // Judged before a held commit waits, unlike "If-Match" and "If-None-Match", which Install
    // judges after the hold.
    if (r.Header("x-jex-forbid-overwrite") == "true" && Find(bucket, key)) {
      return Error(409, "ObjectAlreadyExists", "the object exists and may not be overwritten",
                   false);
    }
    info.sse = r.Header("x-jex-server-side-encryption");
    // The request's own header wins; the bucket's default fills in only when it is absent.
    if (info.sse.empty()) {
      std::lock_guard<std::mutex> lock(mu);
      if (auto e = encryption.find(bucket); e != encryption.end()) info.sse = e->second;
    }
    CommitFault fault = TakeCommitFault(bucket, key);
    if (fault.hold) HoldCommit();
    ObjectInfo stored;
    switch (Commit(bucket, key, *sink, std::move(info), &stored, &r)) {
      case Stored::kFailed:
        return Error(500, "InternalError", "the object could not be stored", false);
      case Stored::kUnmet:
        return PreconditionFailed();
      case Stored::kYes:
        break;
    }
    uint64_t answered = stored.crc64;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Flipping the lowest bit makes the answer differ from the true CRC whatever its value: 10
      // becomes 11, 11 becomes 10. The stored CRC stays right.
      if (wrong_crc.erase({bucket, key})) answered ^= 1;
    }
    Reply reply;
    reply.headers = {{"Etag", stored.etag},
                     {"x-jex-content-crc64ecma", std::to_string(answered)},
                     {"x-jex-storage-class", stored.storage_class}};
    if (!stored.sse.empty()) reply.headers.emplace_back("x-jex-server-side-encryption", stored.sse);
    std::string process = r.Header("x-jex-process");
    // A prefix test: rfind with position 0 can match only at the start.
    if (process.rfind("callback", 0) == 0) {
      reply.body = nlohmann::json{{"callback", {{"result", "stored " + key}}}}.dump();
    }
    return Landed(fault, std::move(reply));
  }

  Reply PutAcl(const std::string& bucket, const std::string& key, const ServedRequest& r) {
    // The false argument turns exceptions off, so bad JSON comes back as a discarded value and is
    // answered with 400.
    auto doc = nlohmann::json::parse(BodyText(r), nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("accessControlList")) {
      return Error(400, "MalformedJSON", "the access control list is not valid", false);
    }
    std::lock_guard<std::mutex> lock(mu);
    auto it = objects.find({bucket, key});
    if (it == objects.end()) return Error(404, "NoSuchKey", "the object does not exist", false);
    // Keeps the parsed document written out again, so GetAcl may return other spacing or key order
    // than was sent.
    it->second.acl_json = doc.dump();
    return Reply::Ok();
  }

  Reply GetAcl(const std::string& bucket, const std::string& key) {
    auto info = Find(bucket, key);
    if (!info) return Error(404, "NoSuchKey", "the object does not exist", false);
    if (info->acl_json.empty()) {
      return Error(404, "ObjectAclNotExists", "the object has no access control list", false);
    }
    return Reply::Ok(info->acl_json);
  }

  // ---- multipart uploads

  static Reply NoSuchUpload() {
    return Error(404, "NoSuchUpload", "the specified multipart upload does not exist", false);
  }

  Reply Initiate(const std::string& bucket, const std::string& key, const ServedRequest& r) {
    Upload up;
    if (std::string code = Describe(r, &up.proto); !code.empty()) {
      return Error(400, code, "the storage class is not valid", false);
    }
    // Holds 32 hex digits and the closing NUL: 16 for the time and 16 for the sequence number.
    // Multiplying by an odd constant modulo 2^64 maps different numbers to different values, so
    // ids differ even within one second.
    char id[33];
    std::snprintf(id, sizeof(id), "%016llx%016llx", static_cast<unsigned long long>(NowSeconds()),
                  static_cast<unsigned long long>(++upload_seq * 0x9E3779B97F4A7C15ull));
    up.bucket = bucket;
    up.key = key;
    up.id = id;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Pads only, never shortens. With 40 asked for, eight "x" characters follow the usual 32.
      if (upload_id_bytes > up.id.size()) up.id.resize(upload_id_bytes, 'x');
    }
    up.initiated = NowSeconds();
    {
      std::lock_guard<std::mutex> lock(mu);
      uploads[up.id] = up;
    }
    return Reply::Ok(nlohmann::json{{"bucket", bucket}, {"key", key}, {"uploadId", up.id}}.dump());
  }

  // The part number of a part request, or 0 when it is not one the service takes.
  static int PartNumber(const ServedRequest& r) {
    auto it = r.params.find("partNumber");
    // Allowing at most five digits and nothing else keeps std::stoi from throwing or overflowing.
    // "00007" gives 7, while "0", "10001" and "+5" give 0.
    if (it == r.params.end() || it->second.empty() || it->second.size() > 5 ||
        it->second.find_first_not_of("0123456789") != std::string::npos) {
      return 0;
    }
    int n = std::stoi(it->second);
    return n >= 1 && n <= 10000 ? n : 0;
  }

  // A copy of the upload under id when it belongs to bucket and key.
  bool FindUpload(const std::string& bucket, const std::string& key, const std::string& id,
                  Upload* out) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = uploads.find(id);
    if (it == uploads.end() || it->second.bucket != bucket || it->second.key != key) return false;
    // Copies the upload with its whole part table; callers that only need to know it exists pass
    // null.
    if (out) *out = it->second;
    return true;
  }

  // Takes the bytes from the request's body or from a range of another object, finishes them into
  // a file and files that under the part number. The upload is looked up at the start and again at
  // the end, because stalling, copying and writing run without the lock.
  Reply PutPart(const std::string& bucket, const std::string& key, const std::string& id,
                const ServedRequest& r) {
    if (!FindUpload(bucket, key, id, nullptr)) return NoSuchUpload();
    int number = PartNumber(r);
    if (number == 0) return Error(400, "InvalidArgument", "the part number is not valid", false);
    bool stall = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A refusal comes before a stall. If both are armed for this part, the first try is refused
      // and the stall stays for the next one.
      auto fault = fail_part.find({bucket, key, number});
      if (fault != fail_part.end()) {
        Reply refusal = Error(fault->second.first, fault->second.second, "part refused", false);
        fail_part.erase(fault);
        return refusal;
      }
      stall = stall_part.erase({bucket, key, number}) > 0;
    }
    // The stall waits outside the block above because Stall takes mu. The part is never recorded,
    // so its file disappears with the sink.
    if (stall) {
      Stall();
      return Reply::CutBeforeResponse();
    }
    // Null for a copied part, whose request has a memory sink; the copy branch replaces it.
    std::shared_ptr<FileSink> sink = std::dynamic_pointer_cast<FileSink>(r.sink);
    std::string source = r.Header("x-jex-copy-source");
    bool copy = !source.empty();
    if (copy) {
      // Decoded before splitting, so an escaped slash separates bucket and key too. The expected
      // form is "/bucket/key".
      std::string decoded = PercentDecode(source);
      size_t slash = decoded.find('/', 1);
      if (decoded.size() < 2 || decoded[0] != '/' || slash == std::string::npos) {
        return Error(400, "InvalidArgument", "the copy source is not valid", false);
      }
      auto src = Find(decoded.substr(1, slash - 1), decoded.substr(slash + 1));
      if (!src) return Error(404, "NoSuchKey", "the copy source does not exist", false);
      std::string ifMatch = r.Header("x-jex-copy-source-if-match");
      std::string ifNoneMatch = r.Header("x-jex-copy-source-if-none-match");
      // Both are compared with the source's current ETag, quotes aside, before a byte is copied.
      if ((!ifMatch.empty() && Unquote(ifMatch) != Unquote(src->etag)) ||
          (!ifNoneMatch.empty() && Unquote(ifNoneMatch) == Unquote(src->etag))) {
        return Error(412, "PreconditionFailed", "a condition on the copy source failed", false);
      }
      // Both ends are inclusive. An empty source gives last = -1, which is why the copy below is
      // skipped for size 0 and the part becomes an empty file.
      int64_t first = 0, last = src->size - 1;
      std::string range = r.Header("x-jex-copy-source-range");
      if (!range.empty()) {
        int64_t a = 0, b = 0;
        if (!ParseByteRange(range, &a, &b) || a >= src->size) {
          return Error(400, "InvalidRange", "the copy source range is not valid", false);
        }
        first = a;
        // An open end, given as a negative b, and an end past the object both mean its last byte.
        // For a source of 10 bytes, 4-99 becomes 4 to 9, a copy of 6 bytes.
        last = (b < 0 || b >= src->size) ? src->size - 1 : b;
      }
      sink = NewFileSink();
      if (src->size > 0 && !CopyRange(*src, first, last - first + 1, *sink)) {
        return Error(500, "InternalError", "the copy source could not be read", false);
      }
    } else if (!sink) {
      return Error(500, "InternalError", "the body was not received", false);
    } else if (!Complete(r, *sink)) {
      return Error(400, "IncompleteBody", "the body is shorter than its Content-Length", false);
    }
    Part part;
    // Flushes to disk before the lock is taken, so a slow write does not hold up other requests.
    if (!sink->Finish(&part.data)) {
      return Error(500, "InternalError", "the part could not be stored", false);
    }
    part.data.modified_seconds = NowSeconds();
    part.data.last_modified = HttpDate(part.data.modified_seconds);
    std::vector<ObjectInfo::Segment> old;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = uploads.find(id);
      if (it == uploads.end()) return NoSuchUpload();  // aborted meanwhile
      // Comes after the upload was found again: from here the upload owns the file, and on the
      // return above it is still removed.
      sink->Keep();
      auto& slot = it->second.parts[number];
      // A part sent again replaces the earlier one. For a new number the entry is freshly made and
      // has no files to remove.
      old = slot.data.segments;
      slot = part;
    }
    for (const auto& seg : old) ::unlink(seg.file.c_str());
    // A copy answers its ETag unquoted in a JSON body, an upload quoted in a header. A copy also
    // leaves an armed wrong CRC for a later upload.
    if (copy) {
      Reply reply = Reply::Ok(nlohmann::json{{"lastModified", part.data.last_modified},
                                             {"eTag", Unquote(part.data.etag)}}
                                  .dump());
      return reply;
    }
    uint64_t answered = part.data.crc64;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The fault is per object, not per part, so the first uploaded part to get here takes it.
      if (wrong_crc.erase({bucket, key})) answered ^= 1;
    }
    Reply reply;
    reply.headers = {{"Etag", part.data.etag},
                     {"x-jex-content-crc64ecma", std::to_string(answered)}};
    return reply;
  }

  // Builds the object out of the part files without copying a byte: the files change owner from
  // the upload to the object. Every refusal leaves the upload as it was, so the client can try
  // again.
  Reply Complete(const std::string& bucket, const std::string& key, const std::string& id,
                 const ServedRequest& r) {
    auto doc = nlohmann::json::parse(BodyText(r), nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("parts") ||
        !doc["parts"].is_array() || doc["parts"].empty()) {
      return Error(400, "MalformedJSON", "the part list is not valid", false);
    }
    // Taken before the upload is looked up, so a completion refused further down has used up the
    // fault as well.
    CommitFault fault = TakeCommitFault(bucket, key);
    if (fault.hold) HoldCommit();
    // The list is checked, the write conditions judged, the object installed and the upload taken
    // out in one step, so a part sent again meanwhile cannot change the files the object is made
    // of, and no other write lands between the conditions and the object.
    std::vector<ObjectInfo::Segment> unused;
    ObjectInfo stored;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The iterator is valid only under this lock, so the lookup has to come after the hold,
      // during which the upload may have been aborted or completed.
      auto it = uploads.find(id);
      if (it == uploads.end() || it->second.bucket != bucket || it->second.key != key) {
        return NoSuchUpload();
      }
      std::vector<ObjectInfo> chosen;
      int previous = 0;
      std::set<int> listed;
      for (const auto& item : doc["parts"]) {
        if (!item.is_object() || !item.contains("partNumber") ||
            !item["partNumber"].is_number_integer() || !item.contains("eTag") ||
            !item["eTag"].is_string()) {
          return Error(400, "MalformedJSON", "a part of the list is not valid", false);
        }
        int number = item["partNumber"].get<int>();
        // Starting from 0 with a strict comparison, this also refuses duplicates and numbers below
        // 1: 1, 3, 7 passes, while 1, 1 and 0, 1 do not.
        if (number <= previous) {
          return Error(400, "InvalidPartOrder", "the parts are not in ascending order", false);
        }
        previous = number;
        auto part = it->second.parts.find(number);
        if (part == it->second.parts.end() ||
            Unquote(item["eTag"].get<std::string>()) != Unquote(part->second.data.etag)) {
          return Error(400, "InvalidPart", "a listed part was not uploaded or its ETag differs",
                       false);
        }
        chosen.push_back(part->second.data);
        listed.insert(number);
      }
      // Checked after the part list, so a completion with a bad list does not use up this fault.
      auto failure = fail_complete.find({bucket, key});
      if (failure != fail_complete.end()) {
        // The status went out before the assembly failed: the error is in a 200's body, nothing
        // is stored and the upload stays open.
        nlohmann::json doc = {{"code", failure->second.first}, {"message", failure->second.second}};
        fail_complete.erase(failure);
        return Reply::Ok(doc.dump());
      }
      // A refused condition leaves the upload open, as the store does.
      if (!WriteConditionsHold(bucket, key, r)) return PreconditionFailed();
      for (const auto& [n, part] : it->second.parts) {
        // Parts that were uploaded but not listed do not join the object, so their files have to
        // be removed.
        if (listed.count(n)) continue;
        for (const auto& seg : part.data.segments) unused.push_back(seg);
      }
      ObjectInfo info = Assemble(it->second.proto, chosen, r);
      info.modified_seconds = NowSeconds();
      info.last_modified = HttpDate(info.modified_seconds);
      auto& slot = objects[{bucket, key}];
      // The replaced object's files have to be collected before the next line overwrites their
      // list.
      for (const auto& seg : slot.segments) unused.push_back(seg);
      slot = info;
      stored = std::move(info);
      // Removes the record only. The listed files now belong to the object, and keeping the upload
      // would let a later abort delete them.
      uploads.erase(it);
    }
    for (const auto& seg : unused) ::unlink(seg.file.c_str());

    Reply reply = Reply::Ok(nlohmann::json{
        {"location", "/" + bucket + "/" + key},
        {"bucket", bucket},
        {"key", key},
        {"eTag",
         Unquote(stored.etag)}}.dump());
    // The CRCs are of the whole object, in decimal. The ETag goes in the JSON body instead.
    reply.headers = {{"x-jex-content-crc64ecma", std::to_string(stored.crc64)},
                     {"x-jex-content-crc32c", std::to_string(stored.crc32c)}};
    return Landed(fault, std::move(reply));
  }

  // The object a completion makes of the chosen parts, in list order, with the initiation's
  // descriptive fields and the completion's metadata.
  static ObjectInfo Assemble(const ObjectInfo& proto, const std::vector<ObjectInfo>& chosen,
                             const ServedRequest& r) {
    ObjectInfo info = proto;
    // Metadata sent with the initiation is dropped; what counts is the metadata headers of the
    // completion.
    info.meta.clear();
    for (const auto& [name, value] : r.headers) {
      if (StartsWithFold(name, kMetaPrefix)) {
        info.meta[Lower(name.substr(kMetaPrefix.size()))] = value;
      }
    }
    info.multipart = true;
    // The CRC of no bytes is 0 in both forms, so combining it with the first part gives that
    // part's own CRC.
    info.crc64 = 0;
    info.crc32c = 0;
    std::string etags;
    for (const auto& part : chosen) {
      info.crc64 = CrcCombine(info.crc64, part.crc64, part.size, kCrc64Poly, 64);
      info.crc32c =
          static_cast<uint32_t>(CrcCombine(info.crc32c, part.crc32c, part.size, kCrc32cPoly, 32));
      info.size += part.size;
      // Keeps the files in list order, which is the order SegmentReader lays them out in and the
      // CRCs were combined in.
      for (const auto& seg : part.segments) info.segments.push_back(seg);
      etags += Unquote(part.etag);
    }
    // A multipart object's ETag is not the MD5 of its bytes, and it carries no Content-Md5.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Digests the parts' ETags as joined text without quotes, then adds the number of parts: three
    // parts give an ETag ending in "-3".
    EVP_Digest(etags.data(), etags.size(), md, &len, EVP_md5(), nullptr);
    info.etag = "\"" + HexLower(md, len) + "-" + std::to_string(chosen.size()) + "\"";
    return info;
  }

  Reply Abort(const std::string& bucket, const std::string& key, const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = uploads.find(id);
    if (it == uploads.end() || it->second.bucket != bucket || it->second.key != key) {
      return NoSuchUpload();
    }
    if (auto fault = fail_abort.find({bucket, key}); fault != fail_abort.end()) {
      Reply refused = Error(fault->second.status, fault->second.code, "the abort failed", false);
      // With times = 2, the first refusal leaves 1, the second brings it to 0 and erases the
      // fault, and the third abort goes through. An abort of an unknown upload does not count.
      if (--fault->second.times <= 0) fail_abort.erase(fault);
      return refused;  // the upload stays in progress
    }
    for (const auto& [n, part] : it->second.parts) {
      for (const auto& seg : part.data.segments) ::unlink(seg.file.c_str());
    }
    uploads.erase(it);
    Reply reply;
    reply.status = 204;
    return reply;
  }

  // A value that is missing, not all digits, zero or longer than nine digits gives the fallback;
  // the length limit keeps std::stoll in range. There is no upper cap, so maxParts=5000 is taken
  // as it is.
  static int64_t IntParam(const ServedRequest& r, const char* name, int64_t fallback) {
    auto it = r.params.find(name);
    if (it == r.params.end() || it->second.empty() || it->second.size() > 9 ||
        it->second.find_first_not_of("0123456789") != std::string::npos) {
      return fallback;
    }
    int64_t v = std::stoll(it->second);
    return v > 0 ? v : fallback;
  }

  static std::string Param(const ServedRequest& r, const char* name) {
    auto it = r.params.find(name);
    return it == r.params.end() ? "" : it->second;
  }

  Reply ListParts(const std::string& bucket, const std::string& key, const std::string& id,
                  const ServedRequest& r) {
    Upload up;
    if (!FindUpload(bucket, key, id, &up)) return NoSuchUpload();
    int64_t max = IntParam(r, "maxParts", 1000);
    int64_t marker = IntParam(r, "partNumberMarker", 0);
    nlohmann::json parts = nlohmann::json::array();
    int64_t next = 0;
    bool truncated = false;
    for (const auto& [number, part] : up.parts) {
      // The marker is exclusive, so a client passes back nextPartNumberMarker unchanged to get the
      // following page.
      if (number <= marker) continue;
      // Tested before adding, so truncated is set only when a further part really exists. With
      // parts 1, 2, 3 and maxParts 2, the answer holds 1 and 2, next is 2 and truncated is true;
      // with maxParts 3 it is false.
      if (static_cast<int64_t>(parts.size()) == max) {
        truncated = true;
        break;
      }
      parts.push_back({{"partNumber", number},
                       {"lastModified", part.data.last_modified},
                       {"eTag", Unquote(part.data.etag)},
                       {"size", part.data.size}});
      next = number;
    }
    nlohmann::json doc = {{"bucket", bucket},
                          {"key", key},
                          {"uploadId", id},
                          {"initiated", HttpDate(up.initiated)},
                          {"owner", {{"id", "owner"}, {"displayName", "owner"}}},
                          {"storageClass", up.proto.storage_class},
                          {"partNumberMarker", marker},
                          {"nextPartNumberMarker", next},
                          {"maxParts", max},
                          {"isTruncated", truncated},
                          {"parts", parts}};
    return Reply::Ok(doc.dump());
  }

  Reply ListUploads(const std::string& bucket, const ServedRequest& r) {
    std::string prefix = Param(r, "prefix"), delimiter = Param(r, "delimiter"),
                keyMarker = Param(r, "keyMarker");
    int64_t max = IntParam(r, "maxUploads", 1000);
    std::vector<Upload> list;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& [id, up] : uploads) {
        if (up.bucket == bucket) list.push_back(up);
      }
    }
    // The map is ordered by upload id, but the listing goes by key, then by time of initiation,
    // with the id settling ties so the order is stable.
    std::sort(list.begin(), list.end(), [](const Upload& a, const Upload& b) {
      return std::tie(a.key, a.initiated, a.id) < std::tie(b.key, b.initiated, b.id);
    });
    nlohmann::json items = nlohmann::json::array();
    std::set<std::string> prefixes;
    std::string nextKey;
    bool truncated = false;
    for (const auto& up : list) {
      if (up.key.compare(0, prefix.size(), prefix) != 0 || up.key <= keyMarker) continue;
      if (!delimiter.empty()) {
        // The search starts after the prefix, so a delimiter inside the prefix does not group.
        // Prefix "a/", delimiter "/" and key "a/b/c" give the common prefix "a/b/".
        size_t d = up.key.find(delimiter, prefix.size());
        if (d != std::string::npos) {
          // The set lists a common prefix once however many uploads share it. Prefixes do not
          // count towards maxUploads.
          prefixes.insert(up.key.substr(0, d + delimiter.size()));
          continue;
        }
      }
      if (static_cast<int64_t>(items.size()) == max) {
        truncated = true;
        break;
      }
      items.push_back({{"key", up.key},
                       {"uploadId", up.id},
                       {"owner", {{"id", "owner"}, {"displayName", "owner"}}},
                       {"initiated", HttpDate(up.initiated)},
                       {"storageClass", up.proto.storage_class}});
      nextKey = up.key;
    }
    nlohmann::json common = nlohmann::json::array();
    for (const auto& p : prefixes) common.push_back({{"prefix", p}});
    nlohmann::json doc = {{"bucket", bucket},         {"commonPrefixes", common},
                          {"delimiter", delimiter},   {"prefix", prefix},
                          {"isTruncated", truncated}, {"keyMarker", keyMarker},
                          {"maxUploads", max},        {"nextKeyMarker", truncated ? nextKey : ""},
                          {"uploads", items}};
    return Reply::Ok(doc.dump());
  }

  // Conditional headers; a status to answer instead of the object, or 0.
  static int Precondition(const ObjectInfo& info, const ServedRequest& r) {
    std::string ifMatch = r.Header("If-Match");
    if (!ifMatch.empty() && ifMatch != info.etag && ifMatch != info.md5_hex) return 412;
    int64_t when = 0;
    std::string unmodified = r.Header("If-Unmodified-Since");
    // Whole seconds, with equality counting as unmodified: an object changed at 100 passes a
    // header of 100 and fails one of 99.
    if (!unmodified.empty() && ParseHttpDate(unmodified, &when) && info.modified_seconds > when) {
      return 412;
    }
    std::string noneMatch = r.Header("If-None-Match");
    if (!noneMatch.empty() && (noneMatch == info.etag || noneMatch == info.md5_hex)) return 304;
    std::string modified = r.Header("If-Modified-Since");
    // A date is considered only when no ETag was sent, as "If-None-Match" takes precedence.
    if (noneMatch.empty() && !modified.empty() && ParseHttpDate(modified, &when) &&
        info.modified_seconds <= when) {
      return 304;
    }
    return 0;
  }

  // Serves GET and HEAD from one snapshot of the object: conditions first, then headers, then the
  // range, then the faults, and last the stream that sends the bytes. A HEAD goes through the same
  // steps but uses up no fault.
  Reply Read(const std::string& bucket, const std::string& key, const ServedRequest& r, bool head) {
    auto info = Find(bucket, key);
    if (!info) return Error(404, "NoSuchKey", "the object does not exist", head);
    if (auto v = r.params.find("versionId"); v != r.params.end() && v->second != info->version_id) {
      return Error(404, "NoSuchVersion", "the specified version does not exist", head);
    }
    if (int status = Precondition(*info, r)) {
      if (status == 304) {
        Reply reply;
        reply.status = 304;
        reply.headers = {{"Etag", info->etag}};
        return reply;
      }
      return Error(412, "PreconditionFailed", "a precondition of the request failed", head);
    }

    // The CRC of the whole object, also when a range is answered, so a client cannot hold a
    // partial body against it.
    uint64_t declared = info->crc64;
    if (!head) {
      std::lock_guard<std::mutex> lock(mu);
      if (wrong_read_crc.erase({bucket, key})) declared ^= 1;
    }
    Reply reply;
    reply.content_type = info->content_type;
    reply.headers = {{"Etag", info->etag},
                     {"Last-Modified", info->last_modified},
                     {"x-jex-storage-class", info->storage_class},
                     {"Accept-Ranges", "bytes"}};
    bool crc64 = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      crc64 = read_crc64;
    }
    if (crc64) reply.headers.emplace_back("x-jex-content-crc64ecma", std::to_string(declared));
    // An encrypted object names its algorithm and leaves out Content-Md5.
    if (!info->sse.empty()) {
      reply.headers.emplace_back("x-jex-server-side-encryption", info->sse);
    } else if (!info->md5_base64.empty()) {
      reply.headers.emplace_back("Content-Md5", info->md5_base64);
    }
    for (const auto& [name, value] : info->headers) reply.headers.emplace_back(name, value);
    for (const auto& [name, value] : info->meta) {
      reply.headers.emplace_back(std::string(kMetaPrefix) + name, value);
    }
    if (!info->restore.empty()) reply.headers.emplace_back("x-jex-restore", info->restore);
    if (!info->version_id.empty()) reply.headers.emplace_back("x-jex-version-id", info->version_id);
    // Applied after the object's own headers so the query wins: an existing header is overwritten,
    // an absent one is added. Other parameters are skipped.
    for (const auto& [param, value] : r.params) {
      auto it = ResponseOverrides().find(param);
      if (it == ResponseOverrides().end()) continue;
      if (it->second == "Content-Type") {
        reply.content_type = value;
        continue;
      }
      for (auto& h : reply.headers) {
        if (h.first == it->second) h.second = value;
      }
      bool have = false;
      for (const auto& h : reply.headers) have = have || h.first == it->second;
      if (!have) reply.headers.emplace_back(it->second, value);
    }

    int64_t first = 0, last = info->size - 1;
    int64_t a = 0, b = 0;
    int64_t stall_at = -1;  // the body offset where a stalled read stops sending
    if (ParseByteRange(r.Header("Range"), &a, &b)) {
      if (a >= info->size) {
        Reply refusal = Error(416, "InvalidRange", "the requested range is not satisfiable", head);
        refusal.headers = {{"Content-Range", "bytes */" + std::to_string(info->size)}};
        return refusal;
      }
      first = a;
      last = (b < 0 || b >= info->size) ? info->size - 1 : b;
      bool whole = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Wins over a shortened range, which then stays armed for the next ranged read; a stall
        // can still be combined with it.
        whole = !head && whole_for_range.erase({bucket, key}) > 0;
        auto it = short_range.find({bucket, key});
        if (!whole && !head && it != short_range.end()) {
          // Sends at least one byte. For a range 100-199 cut to 10 bytes, last becomes 109 and
          // Content-Range says 100-109, so the reply is consistent but shorter than asked.
          last = std::min(last, first + std::max<int64_t>(it->second, 1) - 1);
          short_range.erase(it);
        }
        if (auto st = stall_range.find({bucket, key}); !head && st != stall_range.end()) {
          stall_at = std::max<int64_t>(st->second, 0);
          stall_range.erase(st);
        }
      }
      if (whole) {
        // The reply keeps its default status and gets no Content-Range, as from a server that
        // ignores the header.
        first = 0;
        last = info->size - 1;
      } else {
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(last) + "/" +
                                                        std::to_string(info->size));
      }
    }
    int64_t length = info->size == 0 ? 0 : last - first + 1;
    // length is what the reply declares and allowed what the stream really sends. When allowed is
    // smaller, the body breaks off early.
    int64_t allowed = length;
    bool chunked = false;
    bool flip = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!head && no_length.erase({bucket, key})) chunked = true;
      if (!head && flip_bit.erase({bucket, key})) flip = true;
      auto it = short_body.find({bucket, key});
      if (it != short_body.end() && !head) {
        allowed = std::min(it->second, length);
        short_body.erase(it);
      }
    }
    // Opened before the reply is returned, so a missing file can still be answered with 500. The
    // stream shares the reader, which keeps the files open until the reply is done with it.
    auto reader = std::make_shared<SegmentReader>(*info);
    if (!reader->ok()) return Error(500, "InternalError", "the object could not be read", head);
    reply.stream_length = length;
    reply.chunked = chunked;
    // Whichever fault comes first ends the sending. If the short body ends before the stall point,
    // the read is cut without stalling.
    if (stall_at >= 0) allowed = std::min(allowed, stall_at);
    // Called again with a growing offset counted from the start of the body, which is why first is
    // added for the file position. It captures this, so Impl has to outlive the replies being
    // streamed.
    reply.stream = [this, reader, first, allowed, length, stall_at, flip](
                       int64_t offset, int64_t want, std::string* out) {
      if (offset >= allowed) {
        out->clear();
        // A stall point at or past the end has no effect, since the whole body has been sent by
        // then.
        if (stall_at >= 0 && offset == stall_at && offset < length) {
          Stall();
          return false;
        }
        return offset == length;  // the end of a whole body, or the cut of a short one
      }
      int64_t n = std::min<int64_t>({want, allowed - offset, int64_t{1} << 20});
      out->resize(static_cast<size_t>(n));
      size_t got = reader->ReadAt(out->data(), static_cast<size_t>(n), first + offset);
      if (got == 0) return false;
      out->resize(got);
      // Changes one bit in the first byte sent, so "A" arrives as "Q". The CRC header still
      // describes the true bytes, which gives a client something to notice it by.
      if (flip && offset == 0) (*out)[0] = static_cast<char>((*out)[0] ^ 0x10);
      return true;
    };
    return reply;
  }
};

ObjectStoreEmulator::ObjectStoreEmulator() : ObjectStoreEmulator(Options()) {}

ObjectStoreEmulator::ObjectStoreEmulator(Options options) {
  // Set before the options go to Impl, whose service is built from them. Read works out ranges and
  // 206 replies itself.
  options.service.routes_answer_ranges = true;
  impl_ = std::make_unique<Impl>(options.service);
  impl_->md5 = options.md5;
  if (options.root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/object-store-XXXXXX";
    // mkdtemp fills in the X characters in place, so it needs a writable buffer. If it fails, root
    // stays empty and Start returns false.
    if (char* made = mkdtemp(pattern.data())) impl_->root = made;
    impl_->own_root = true;
  } else {
    impl_->root = options.root;
  }
  Impl* impl = impl_.get();
  // One route takes every path. The pattern uses [\s\S] because a dot does not match line breaks,
  // which a key could contain. The raw pointer is valid as long as the service is, since Impl owns
  // both.
  impl_->service.RouteStreaming(
      "*", "/[\\s\\S]*", [impl](const ServedRequest& r) { return impl->Handle(r); },
      [impl](const ServedRequest& head) { return impl->SinkFor(head); });
}

ObjectStoreEmulator::~ObjectStoreEmulator() {
  // Comes first so the request side is shut down before the files are removed.
  Stop();
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& [name, info] : impl_->objects) {
    for (const auto& seg : info.segments) ::unlink(seg.file.c_str());
  }
  for (const auto& [id, up] : impl_->uploads) {
    for (const auto& [n, part] : up.parts) {
      for (const auto& seg : part.data.segments) ::unlink(seg.file.c_str());
    }
  }
  if (impl_->own_root && !impl_->root.empty()) {
    std::error_code ec;
    // The error_code form is used so that a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(impl_->root, ec);
  }
}

bool ObjectStoreEmulator::Start(int port) {
  return !impl_->root.empty() && impl_->service.Start(port);
}
// The flag is set under mu so a request about to wait cannot miss it, and waiters are woken before
// the service is stopped. It is not cleared again, so after a restart stalls and commit holds
// return at once.
void ObjectStoreEmulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stall_cv.notify_all();
  impl_->commit_cv.notify_all();
  impl_->service.Stop();
}
int ObjectStoreEmulator::Port() const { return impl_->service.Port(); }
std::string ObjectStoreEmulator::Endpoint() const { return impl_->service.Endpoint(); }
ServiceEmulator& ObjectStoreEmulator::Service() { return impl_->service; }

std::optional<ObjectStoreEmulator::ObjectInfo> ObjectStoreEmulator::Object(
    const std::string& bucket, const std::string& key) const {
  return impl_->Find(bucket, key);
}

// Joins the segments into one string. If a read fails part way, the result is what was read up to
// then, so it can be shorter than the object's size.
std::optional<std::string> ObjectStoreEmulator::Content(const std::string& bucket,
                                                        const std::string& key) const {
  auto info = impl_->Find(bucket, key);
  if (!info) return std::nullopt;
  SegmentReader reader(*info);
  if (!reader.ok()) return std::nullopt;
  std::string out(static_cast<size_t>(info->size), '\0');
  size_t off = 0;
  while (off < out.size()) {
    size_t n = reader.ReadAt(out.data() + off, out.size() - off, static_cast<int64_t>(off));
    if (n == 0) break;
    off += n;
  }
  out.resize(off);
  return out;
}

// Stores directly, past the HTTP handlers: no write conditions are judged, and armed commit faults
// stay for a real request.
bool ObjectStoreEmulator::Seed(const std::string& bucket, const std::string& key,
                               const std::string& content, const std::string& content_type) {
  ObjectInfo info;
  info.content_type = content_type;
  info.storage_class = "STANDARD";
  auto sink = impl_->NewFileSink();
  sink->Write(content.data(), content.size());
  ObjectInfo stored;
  return impl_->Commit(bucket, key, *sink, std::move(info), &stored) == Impl::Stored::kYes;
}

size_t ObjectStoreEmulator::UploadsInProgress() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->uploads.size();
}

std::vector<int> ObjectStoreEmulator::PartNumbers(const std::string& upload_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<int> out;
  auto it = impl_->uploads.find(upload_id);
  if (it == impl_->uploads.end()) return out;
  for (const auto& [n, part] : it->second.parts) out.push_back(n);
  return out;
}

void ObjectStoreEmulator::Extend(Extension extension) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->extensions.push_back(std::move(extension));
}

// Like Seed, but with the caller's description. Size, segments, CRCs, ETag and modification time
// are computed anew whatever info says; use Update afterwards to set them otherwise.
bool ObjectStoreEmulator::Put(const std::string& bucket, const std::string& key,
                              const std::string& content, ObjectInfo info) {
  info.segments.clear();
  info.multipart = false;
  auto sink = impl_->NewFileSink();
  sink->Write(content.data(), content.size());
  ObjectInfo stored;
  return impl_->Commit(bucket, key, *sink, std::move(info), &stored) == Impl::Stored::kYes;
}

// The way for tests to take an object away, as Handle itself answers a plain DELETE with 405.
// Reads already streaming keep their open files.
bool ObjectStoreEmulator::Remove(const std::string& bucket, const std::string& key) {
  std::vector<ObjectInfo::Segment> files;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->objects.find({bucket, key});
    if (it == impl_->objects.end()) return false;
    files = std::move(it->second.segments);
    impl_->objects.erase(it);
  }
  for (const auto& seg : files) ::unlink(seg.file.c_str());
  return true;
}

bool ObjectStoreEmulator::Update(const std::string& bucket, const std::string& key,
                                 const std::function<void(ObjectInfo&)>& change) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->objects.find({bucket, key});
  if (it == impl_->objects.end()) return false;
  // Runs with mu held, so the callback must not call the emulator or it would deadlock. Nothing is
  // recomputed: changed sizes, CRCs or segments are served as they are left.
  change(it->second);
  return true;
}

// Does nothing when the object does not exist. Reads answer the text in x-jex-restore, and
// overwriting the object drops it.
void ObjectStoreEmulator::SetRestore(const std::string& bucket, const std::string& key,
                                     std::string restore) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->objects.find({bucket, key});
  if (it != impl_->objects.end()) it->second.restore = std::move(restore);
}

// Stored without a JSON check, unlike PutAcl. An empty string makes GetAcl answer that there is no
// list.
void ObjectStoreEmulator::SetAcl(const std::string& bucket, const std::string& key,
                                 std::string acl_json) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->objects.find({bucket, key});
  if (it != impl_->objects.end()) it->second.acl_json = std::move(acl_json);
}

// Hits the next single put or uploaded part of the key. Since this is a set, arming it twice
// before it is used still counts once.
void ObjectStoreEmulator::WrongCrc64Once(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->wrong_crc.insert({bucket, key});
}

void ObjectStoreEmulator::WrongReadCrc64Once(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->wrong_read_crc.insert({bucket, key});
}

// Lasts until a completion with a valid part list arrives. Arming it again before then replaces
// the code and message.
void ObjectStoreEmulator::FailCompletionOnce(const std::string& bucket, const std::string& key,
                                             const std::string& code, const std::string& message) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fail_complete[{bucket, key}] = {code, message};
}

void ObjectStoreEmulator::FailAbortOnce(const std::string& bucket, const std::string& key,
                                        int status, const std::string& code) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fail_abort[{bucket, key}] = {status, code, 1};
}

// A count of zero or less disarms a fault set earlier, including one from FailAbortOnce, as both
// share the entry.
void ObjectStoreEmulator::FailAborts(const std::string& bucket, const std::string& key, int status,
                                     const std::string& code, int times) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (times <= 0) {
    impl_->fail_abort.erase({bucket, key});
    return;
  }
  impl_->fail_abort[{bucket, key}] = {status, code, times};
}

// Affects uploads started from now on. Values of 32 or less change nothing.
void ObjectStoreEmulator::LongUploadIds(size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->upload_id_bytes = bytes;
}

void ObjectStoreEmulator::AnswerReadCrc64(bool answer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->read_crc64 = answer;
}

// Applies to later single puts that name no algorithm themselves; objects already stored keep
// theirs. An empty algorithm removes the default.
void ObjectStoreEmulator::EncryptBucket(const std::string& bucket, const std::string& algorithm) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (algorithm.empty()) {
    impl_->encryption.erase(bucket);
  } else {
    impl_->encryption[bucket] = algorithm;
  }
}

// Sets one flag of the shared entry, so it combines with CutCommitReplyOnce on the same key in
// either order.
void ObjectStoreEmulator::HoldCommitOnce(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->commit_faults[{bucket, key}].hold = true;
}

// Returns at once when a commit is already held, and false when the bound passes first. A test
// would call this before changing the object and then ReleaseCommits.
bool ObjectStoreEmulator::WaitCommitHeld(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->commit_cv.wait_for(lock, bound, [&] { return impl_->commits_held > 0; });
}

// Frees the commits waiting now. A hold that is armed but not reached yet is unaffected, so
// release after WaitCommitHeld has returned true.
void ObjectStoreEmulator::ReleaseCommits() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    ++impl_->commits_released;
  }
  impl_->commit_cv.notify_all();
}

// The callback runs on the request's thread once the object is stored. If the commit is refused,
// the client gets that refusal and the callback does not run.
void ObjectStoreEmulator::CutCommitReplyOnce(const std::string& bucket, const std::string& key,
                                             std::function<void()> after) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& fault = impl_->commit_faults[{bucket, key}];
  fault.cut_reply = true;
  fault.after = std::move(after);
}

// Applies to the next GET, ranged or whole. A number at or above the body's length cuts nothing
// but is still used up.
void ObjectStoreEmulator::ShortBodyOnce(const std::string& bucket, const std::string& key,
                                        int64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->short_body[{bucket, key}] = bytes;
}

void ObjectStoreEmulator::NoLengthOnce(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->no_length.insert({bucket, key});
}

void ObjectStoreEmulator::FlipBitOnce(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->flip_bit.insert({bucket, key});
}

// The count is from the start of the range's body, not of the object. A whole read leaves the
// fault armed.
void ObjectStoreEmulator::StallRangeOnce(const std::string& bucket, const std::string& key,
                                         int64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stall_range[{bucket, key}] = bytes;
}

void ObjectStoreEmulator::StallPartOnce(const std::string& bucket, const std::string& key,
                                        int part) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stall_part.insert({bucket, key, part});
}

void ObjectStoreEmulator::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    ++impl_->released;
  }
  impl_->stall_cv.notify_all();
}

// A running total that a release does not lower, so a test can wait for it to rise before calling
// ReleaseStalls.
int ObjectStoreEmulator::Stalls() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->stalls;
}

// Also lets that part past the transfer gate, so the refusal is answered while others are held.
void ObjectStoreEmulator::FailPartOnce(const std::string& bucket, const std::string& key, int part,
                                       int status, const std::string& code) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fail_part[{bucket, key, part}] = {status, code};
}

void ObjectStoreEmulator::ShortRangeOnce(const std::string& bucket, const std::string& key,
                                         int64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->short_range[{bucket, key}] = bytes;
}

void ObjectStoreEmulator::WholeObjectForRangeOnce(const std::string& bucket,
                                                  const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->whole_for_range.insert({bucket, key});
}

// Affects parts and ranged reads that arrive from now on; those already past the gate carry on.
void ObjectStoreEmulator::HoldTransfers() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->hold = true;
}

void ObjectStoreEmulator::ReleaseTransfers() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Changed under mu and then notified, so a request that is just about to wait sees either the
    // new value or the wake-up.
    impl_->hold = false;
  }
  impl_->gate_cv.notify_all();
}

// Returns false when fewer than n requests were waiting within the bound. Together with
// HoldTransfers it shows how many transfers a client runs at once.
bool ObjectStoreEmulator::WaitHeld(int n, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->gate_cv.wait_for(lock, bound, [&] { return impl_->held >= n; });
}

int ObjectStoreEmulator::HeldTransfers() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->held;
}

// The highest number seen since construction; it is not reset, and requests taken by an extension
// are not in it.
int ObjectStoreEmulator::MaxConcurrentRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->max_in_flight;
}

}  // namespace tarnwell::emulators
