/*
 * Checks source replies, compares digest texts and manages the memory parts are read into, for the
 * sources and destinations of a task. A reply's status and headers go through checkObjectReply
 * before the body is read; readBodyExactly then fills a pooled buffer and wraps it in a StreamBody
 * whose reader keeps it alive until the last holder lets go. The pool keeps its byte counts under
 * one mutex. A PartRoom carries one part's memory grant, and a thread-local pointer leads
 * takePartBuffer to it, so the grant must be made on the thread that takes the buffer.
 */
#include "mig_worker/contracts.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "jex/body.h"
#include "mig_worker/flow_control.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {

const Error ErrObjectNotExist = errors::New("object not exist");
const Error ErrCommitOvertaken =
    errors::New("the commit was overtaken: the target is no longer what this copy saw");

std::string DestinationError::Text() const {
  return strfmt::Sprintf("[%s] %s", DestType, Err.Text());
}

Error NewDestinationError(WorkerErrorCodeType code, const std::string& destType, Error err) {
  return MakeError<DestinationError>(code, destType, std::move(err));
}

WorkerErrorCodeType putObjectErrorCode(const Error& err) {
  if (auto d = errors::As<DestinationError>(err)) return d->Code;
  return RUK_PUT_OBJECT_ERROR;
}

Error objectNotExistError(const std::string& name) {
  return errors::Errorf("%w: %s", ErrObjectNotExist, name);
}

namespace {

// A decimal number of at most 18 digits (no sign, no blanks), or -1.
int64_t decimal(std::string_view s) {
  // Eighteen digits stay below 10^18, well under the int64_t maximum of about 9.2 * 10^18, so the
  // loop needs no overflow check; nineteen could overflow.
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The same written the one way a number is written: no leading zero.
int64_t canonicalDecimal(std::string_view s) {
  // "0" passes and "007" gives -1; empty text falls through to decimal, which refuses it.
  return s.size() > 1 && s[0] == '0' ? -1 : decimal(s);
}

// The reply's announced length: -1 when it announces none, -2 when what it announces is no
// length.
int64_t announcedLength(const http::Header& h) {
  // Chunked transfer coding overrides Content-Length in HTTP, so such a reply counts as announcing
  // no length.
  if (!h.Has("Content-Length") ||
      strings::Contains(strings::ToLower(h.Get("Transfer-Encoding")), "chunked")) {
    return -1;
  }
  // Signs, other characters and more than 18 digits end as -2, which callers refuse, while a
  // missing length (-1) is let through.
  int64_t n = decimal(strings::TrimSpace(h.Get("Content-Length")));
  return n < 0 ? -2 : n;
}

std::string statusText(int status) {
  std::string text = http::StatusText(status);
  return text.empty() ? std::to_string(status) : std::to_string(status) + " " + text;
}

}  // namespace

ContentRange parseContentRange(std::string_view v) {
  ContentRange cr;
  // In "bytes 0-99/1000" the dash is at 7 and the slash at 10, so the pieces are "0", "99" and
  // "1000". The prefix holds no dash, so dash is at least 6 and dash - 6 cannot wrap. A second
  // dash or slash ends up inside a piece, where decimal refuses it.
  const size_t dash = v.find('-');
  const size_t slash = v.find('/');
  if (!strings::HasPrefix(v, "bytes ") || dash == std::string_view::npos ||
      slash == std::string_view::npos || dash > slash) {
    return cr;
  }
  cr.first = canonicalDecimal(v.substr(6, dash - 6));
  cr.last = canonicalDecimal(v.substr(dash + 1, slash - dash - 1));
  std::string_view t = v.substr(slash + 1);
  cr.total = t == "*" ? -1 : canonicalDecimal(t);
  // A malformed total is -1 just like "*", so the text itself is tested again to tell them apart.
  // Whether first lies before last is not checked here; checkObjectReply compares both with the
  // range asked for.
  cr.ok = cr.first >= 0 && cr.last >= 0 && (t == "*" || cr.total >= 0);
  return cr;
}

Error checkObjectReply(int status, const http::Header& h, const PartInfo& part, int64_t knownSize) {
  const int64_t length = announcedLength(h);
  if (!part.IsMultipart) {
    if (status != 200) {
      return errors::Errorf("read of the whole object: status %s", statusText(status));
    }
    if (length == -2) {
      return errors::Errorf("read of the whole object: Content-Length %q is no length",
                            h.Get("Content-Length"));
    }
    if (length >= 0 && length != part.ContentLength) {
      return errors::Errorf("read of the whole object: the reply announces %d bytes, %d expected",
                            length, part.ContentLength);
    }
    return {};
  }

  const std::string asked = strfmt::Sprintf("read of bytes %d-%d", part.RangeStart, part.RangeEnd);
  const bool hasRange = h.Has("Content-Range");
  const std::string answered = h.Get("Content-Range");
  const std::string shown =
      hasRange ? strfmt::Sprintf("Content-Range %q", answered) : std::string("no Content-Range");
  if (status == 200) {
    // A server that ignores Range sends the whole object: that is the part only when the part is
    // the whole object.
    const int64_t whole = length >= 0 ? length : knownSize;
    // RangeEnd is inclusive: for an object of 100 bytes the range 0-99 passes (99 + 1 = 100),
    // while 0-49 is refused because the body would carry bytes the part did not ask for.
    if (part.RangeStart == 0 && whole >= 0 && part.RangeEnd + 1 == whole) return {};
    if (whole >= 0) {
      return errors::Errorf("%s: status %s with the whole object of %d bytes", asked,
                            statusText(status), whole);
    }
    return errors::Errorf("%s: status %s with the whole object, of no announced length", asked,
                          statusText(status));
  }
  if (status != 206) return errors::Errorf("%s: status %s, %s", asked, statusText(status), shown);
  if (!hasRange) return errors::Errorf("%s: status %s, %s", asked, statusText(status), shown);

  const ContentRange cr = parseContentRange(answered);
  if (!cr.ok || cr.first != part.RangeStart || cr.last != part.RangeEnd) {
    return errors::Errorf("%s: status %s, %s", asked, statusText(status), shown);
  }
  // cr.ok has already ruled out a malformed total, so a negative one can only mean "*".
  const bool star = cr.total < 0;
  // The last offset is inclusive, so the total must be greater: "bytes 0-99/100" passes, "bytes
  // 0-99/99" does not.
  if (!star && cr.total <= cr.last) {
    return errors::Errorf("%s: %s ends beyond its object's size", asked, shown);
  }
  if (!star && knownSize >= 0 && cr.total != knownSize) {
    return errors::Errorf("%s: %s gives the object %d bytes, %d known", asked, shown, cr.total,
                          knownSize);
  }
  if (length == -2 || (length >= 0 && length != part.ContentLength)) {
    return errors::Errorf("%s: %s, but Content-Length %q", asked, shown, h.Get("Content-Length"));
  }
  return {};
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes an MD5 text stands for, or nothing.
std::optional<std::string> md5Bytes(std::string_view text) {
  std::string_view t = strings::Trim(text, "\"");
  // Padded Base64 of 16 bytes has 24 characters, so a text of 32 is judged as hexadecimal alone
  // and one bad digit ends it.
  if (t.size() == 2 * util::Md5::kSize) {
    std::string out(util::Md5::kSize, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
      int hi = hexDigit(t[2 * i]), lo = hexDigit(t[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163.
      out[i] = static_cast<char>(hi * 16 + lo);
    }
    return out;
  }
  auto [raw, err] = base64::Decode(t);
  if (err || raw.size() != util::Md5::kSize) return std::nullopt;
  return raw;
}

}  // namespace

// Decodes to the raw bytes and encodes them again, so every accepted form of one digest comes out
// as the same text.
std::string md5Base64(std::string_view text) {
  auto bytes = md5Bytes(text);
  return bytes ? base64::Encode(*bytes) : std::string();
}

Result<std::string> EtagToBase64MD5(std::string_view etag) {
  std::string b64 = md5Base64(etag);
  // Sixteen bytes never encode to empty text, so empty can only mean that the text was refused.
  if (b64.empty()) {
    return {"", errors::Errorf("%q is no MD5 (32 hexadecimal digits or Base64 of 16 bytes)",
                               std::string(etag))};
  }
  return {std::move(b64), Error()};
}

bool sameMD5(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto x = md5Bytes(a);
  auto y = md5Bytes(b);
  // Texts such as multipart ETags have no 16 bytes to compare and fall to the exact comparison
  // below, where case and surrounding quotes count.
  if (x && y) return *x == *y;
  return a == b;
}

// ---- Part buffers

struct PartRoom::State {
  // Both moved and changed only under the pool's lock.
  std::unique_ptr<PartBuffer> kept;  // set aside for the part
  int64_t promised = 0;              // bytes the floor let the part take new
};

namespace {

// The room of the part this thread reads now (PartRoom binds it).
thread_local PartRoom::State* boundRoom = nullptr;

// Whether a buffer of capacity c serves a part of n bytes: it fits, and it is not more than
// twice the size (a small part does not tie up a large buffer).
bool serves(size_t c, size_t n) { return c >= n && c / 2 <= n; }

}  // namespace

// Accounting: a buffer's capacity is counted in one place at a time, as held while a caller has
// it, kept while in the deque, reserved while set aside in a room. Promised bytes belong to no
// buffer and do not count towards the quota in keep. Each move between places must change both
// counts under mu_.
class PartBufferPool {
 public:
  std::shared_ptr<PartBuffer> take(size_t n) {
    std::unique_ptr<PartBuffer> b;
    {
      MutexLock lk(mu_);
      if (PartRoom::State* room = boundRoom) {
        // A buffer that does not suit the size actually asked for stays in the room and returns to
        // the kept ones when the room is dropped.
        if (room->kept && serves(room->kept->capacity_, n)) {
          b = std::move(room->kept);
          reservedBytes_ -= static_cast<int64_t>(b->capacity_);
        }
        // Whatever it takes now, the machine's reading counts from here on.
        promisedBytes_ -= room->promised;
        room->promised = 0;
      }
      if (!b) b = takeKept(n);
      // Books the capacity, not n, since give subtracts the capacity. A new buffer is booked
      // before it exists, so other threads already see its bytes when they decide what to keep.
      heldBytes_ += b ? static_cast<int64_t>(b->capacity_) : static_cast<int64_t>(n);
    }
    if (!b) {
      // Allocated outside the lock, so other threads need not wait for it.
      b = std::make_unique<PartBuffer>();
      b->bytes_ = std::make_unique_for_overwrite<char[]>(n);
      b->capacity_ = n;
    }
    // A reused buffer may be larger than n; size_ is what holders see, capacity_ what the
    // accounting uses.
    b->size_ = n;
    return std::shared_ptr<PartBuffer>(b.release(), [this](PartBuffer* p) { give(p); });
  }

  void reserve(PartRoom::State& room, size_t n) {
    MutexLock lk(mu_);
    if (room.kept) return;
    // Out of the deque, the buffer can be neither taken by another part nor evicted by keep, yet
    // its bytes still weigh on the quota.
    room.kept = takeKept(n);
    if (room.kept) reservedBytes_ += static_cast<int64_t>(room.kept->capacity_);
  }

  bool promise(PartRoom::State& room, int64_t n, int64_t available, int64_t floor) {
    MutexLock lk(mu_);
    // The part's own n is not in the test, only earlier promises. With 20 GiB available, 4
    // promised and a floor of 15, 16 exceeds 15 and a part of 2 is granted; the next sees 20 - 6 =
    // 14 and is refused.
    if (available - promisedBytes_ <= floor) return false;
    promisedBytes_ += std::max<int64_t>(n, 0);
    room.promised += std::max<int64_t>(n, 0);
    return true;
  }

  int64_t keptOf(const PartRoom::State& room) {
    MutexLock lk(mu_);
    return room.kept ? static_cast<int64_t>(room.kept->capacity_) : 0;
  }
  int64_t promisedOf(const PartRoom::State& room) {
    MutexLock lk(mu_);
    return room.promised;
  }

  void release(PartRoom::State& room) {
    // Declared before the lock: locals are destroyed in reverse order, so the mutex is released
    // before the memory is freed.
    std::vector<std::unique_ptr<PartBuffer>> dropped;
    MutexLock lk(mu_);
    promisedBytes_ -= room.promised;
    room.promised = 0;
    if (!room.kept) return;
    std::unique_ptr<PartBuffer> b = std::move(room.kept);
    reservedBytes_ -= static_cast<int64_t>(b->capacity_);
    keep(std::move(b), dropped);
  }

  PartBufferPoolStats stats() {
    MutexLock lk(mu_);
    return {heldBytes_, keptBytes_, reservedBytes_, promisedBytes_};
  }

 private:
  // The smallest kept buffer that serves n bytes, out of the kept ones; none when none does.
  std::unique_ptr<PartBuffer> takeKept(size_t n) REQUIRES(mu_) {
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      const size_t c = (*it)->capacity_;
      // For n = 8, kept capacities of 12, 9 and 30 give 9: 30 is more than twice the size, and 9
      // is the tighter fit. On a tie the older buffer wins.
      if (serves(c, n) && (best == kept_.end() || c < (*best)->capacity_)) best = it;
    }
    if (best == kept_.end()) return nullptr;
    std::unique_ptr<PartBuffer> b = std::move(*best);
    kept_.erase(best);
    keptBytes_ -= static_cast<int64_t>(b->capacity_);
    return b;
  }

  void give(PartBuffer* p) {
    std::unique_ptr<PartBuffer> b(p);
    std::vector<std::unique_ptr<PartBuffer>> dropped;  // freed after the lock
    MutexLock lk(mu_);
    // Must come before keep, which adds this capacity itself; otherwise the buffer would count
    // twice and be dropped too early.
    heldBytes_ -= static_cast<int64_t>(b->capacity_);
    keep(std::move(b), dropped);
  }

  // Keeps b while everything of the pool stays within the quota's total; older kept buffers make
  // room for this one (the sizes now asked for) when they would not. What does not stay goes to
  // dropped.
  void keep(std::unique_ptr<PartBuffer> b, std::vector<std::unique_ptr<PartBuffer>>& dropped)
      REQUIRES(mu_) {
    // Without a flow control the limit is 0, so nothing is kept.
    const int64_t limit = DefaultFlowControl ? DefaultFlowControl->TotalMemUsed() : 0;
    const auto c = static_cast<int64_t>(b->capacity_);
    auto over = [&]()
                    REQUIRES(mu_) { return heldBytes_ + keptBytes_ + reservedBytes_ + c > limit; };
    // With a limit of 100, 60 held, 30 kept and a buffer of 20, the sum is 110; evicting an oldest
    // buffer of 15 brings it to 95 and the new one stays. If held and reserved bytes alone leave
    // no room, the deque is emptied and the new buffer dropped too.
    while (!kept_.empty() && over()) {
      keptBytes_ -= static_cast<int64_t>(kept_.front()->capacity_);
      dropped.push_back(std::move(kept_.front()));
      kept_.pop_front();
    }
    // Buffers of no capacity would add nothing to the sum and could pile up in the deque, so they
    // are dropped.
    if (c > 0 && !over()) {
      keptBytes_ += c;
      kept_.push_back(std::move(b));
    } else {
      dropped.push_back(std::move(b));
    }
  }

  Mutex mu_;
  std::deque<std::unique_ptr<PartBuffer>> kept_ GUARDED_BY(mu_);  // oldest first
  int64_t heldBytes_ GUARDED_BY(mu_) = 0;
  int64_t keptBytes_ GUARDED_BY(mu_) = 0;
  int64_t reservedBytes_ GUARDED_BY(mu_) = 0;
  int64_t promisedBytes_ GUARDED_BY(mu_) = 0;
};

namespace {
// Never destroyed: buffers may be let go by threads that outlive static destruction.
PartBufferPool& pool() {
  static auto* p = new PartBufferPool();
  return *p;
}
}  // namespace

std::shared_ptr<PartBuffer> takePartBuffer(size_t n) { return pool().take(n); }

PartBufferPoolStats partBufferPoolStats() { return pool().stats(); }

PartRoom::PartRoom() = default;

// The State itself stays at its address, so a thread bound to it remains bound after the move.
PartRoom::PartRoom(PartRoom&& o) noexcept : state_(std::move(o.state_)) {}

PartRoom& PartRoom::operator=(PartRoom&& o) noexcept {
  if (this != &o) {
    // Gives back this room's own grant first, or its reserved and promised bytes would stay
    // counted for ever.
    drop();
    state_ = std::move(o.state_);
  }
  return *this;
}

PartRoom::~PartRoom() { drop(); }

void PartRoom::drop() {
  if (!state_) return;
  // Unbinds before the State is freed, or the next takePartBuffer would follow a dangling pointer.
  // Only the calling thread's binding can be cleared, hence the rule that a room is dropped on the
  // thread that asked for it.
  if (boundRoom == state_.get()) boundRoom = nullptr;
  pool().release(*state_);
  state_.reset();
}

int64_t PartRoom::keptBytes() const { return state_ ? pool().keptOf(*state_) : 0; }

int64_t PartRoom::promisedBytes() const { return state_ ? pool().promisedOf(*state_) : 0; }

void PartRoom::reserveKept(size_t n) {
  if (!state_) state_ = std::make_unique<State>();
  // Binds even when no kept buffer was found; keptBytes tells whether one was. A later binding on
  // the same thread replaces this one.
  boundRoom = state_.get();
  pool().reserve(*state_, n);
}

bool PartRoom::promise(int64_t n, int64_t available, int64_t floor) {
  if (!state_) state_ = std::make_unique<State>();
  // A refusal leaves the thread's binding as it was, and repeated grants to one room add up.
  if (!pool().promise(*state_, n, available, floor)) return false;
  boundRoom = state_.get();
  return true;
}

std::shared_ptr<io::ReadCloser> partBufferReader(std::shared_ptr<PartBuffer> buf, size_t n) {
  // The view is taken before buf is moved away; it points into the heap block, which the reader
  // then keeps alive. A larger n is cut to the buffer's size.
  const std::string_view bytes(buf->data(), std::min(n, buf->size()));
  return std::make_shared<jex::SharedBytesReader>(std::move(buf), bytes);
}

StreamBody partBufferBody(std::shared_ptr<PartBuffer> buf, size_t n) {
  const std::string_view bytes(buf->data(), std::min(n, buf->size()));
  return {partBufferReader(std::move(buf), bytes.size()), static_cast<int64_t>(bytes.size()),
          bytes};
}

Result<StreamBody> readBodyExactly(io::Reader& r, int64_t want) {
  if (want < 0) return {{}, errors::New("the object's size is unknown, it cannot be read exactly")};
  std::shared_ptr<PartBuffer> buf = takePartBuffer(static_cast<size_t>(want));
  // Too short a body makes ReadFull fail; the buffer then goes back to the pool on return, and %w
  // keeps the cause recognisable to callers.
  auto [n, err] = io::ReadFull(r, buf->data(), buf->size());
  if (err) {
    return {{}, errors::Errorf("read %d of %d bytes: %w", static_cast<int64_t>(n), want, err)};
  }
  // Asks for one byte beyond the expected ones, as a full buffer alone would not show that the
  // body is longer. No byte with end of stream is the normal outcome; another error fails the read
  // although all wanted bytes arrived.
  char extra;
  auto [m, eerr] = r.Read(&extra, 1);
  if (m > 0) return {{}, errors::Errorf("the body holds more than the %d bytes announced", want)};
  if (eerr && !errors::Is(eerr, io::EOF_)) return {{}, errors::Errorf("read body: %w", eerr)};
  return {partBufferBody(std::move(buf), static_cast<size_t>(want)), Error()};
}

}  // namespace tarnwell::mig_worker
