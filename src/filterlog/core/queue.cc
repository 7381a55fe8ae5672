#include "filterlog/core/queue.h"

#include <chrono>
#include <thread>

#include "base/mutex.h"

namespace tarnwell::filterlog::core {

namespace {
// Marks a Sync request inside the record stream; compared by address only.
const RecordPtr& syncMarker() {
  static const RecordPtr* marker = new RecordPtr(NewRecord(INFO, {}, {}, {}));
  return *marker;
}
}  // namespace

namespace {
// How long the thread, woken for a few records, waits for more before it writes them. A worker
// copying small objects logs about ten lines per object; at 5 ms a wake-up writes dozens of them
// in one write (at 0.5 ms it was about one wake-up, write and fstat per object), and a line still
// reaches its file well within what a person tailing it notices.
constexpr auto kLinger = std::chrono::milliseconds(5);
}  // namespace

namespace {
uint64_t ringSize(size_t cap) {
  uint64_t n = 2;
  while (n < cap) n <<= 1;
  return n;
}
}  // namespace

RecordQueue::RecordQueue(size_t capacity, QueueSettings settings)
    : cap_(capacity < 1 ? 1 : capacity),
      batch_(cap_ < 256 ? cap_ : 256),
      settings_(settings),
      mask_(ringSize(cap_) - 1),
      cells_(new Cell[mask_ + 1]) {
  for (uint64_t i = 0; i <= mask_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

RecordQueue::~RecordQueue() { delete[] cells_; }

size_t RecordQueue::Len() const {
  uint64_t e = enqueue_pos_.load(std::memory_order_relaxed);
  uint64_t d = dequeue_pos_.load(std::memory_order_relaxed);
  return e > d ? static_cast<size_t>(e - d) : 0;
}

void RecordQueue::Put(RecordPtr rec) {
  bool drop_when_full = false;
  if (!settings_.with_blocking->load(std::memory_order_relaxed)) {
    int limit = settings_.buffer_length->load(std::memory_order_relaxed);
    if (limit < 0 || Len() >= static_cast<size_t>(limit)) return;
    // Callers that pass the test together may still find the queue full: it then holds at least
    // LogBufferLength records, so the record is dropped rather than waited for. Only a limit
    // raised above the capacity makes a non-blocking caller wait while the queue is full.
    drop_when_full = static_cast<size_t>(limit) <= cap_;
  }
  push(std::move(rec), false, drop_when_full);
}

void RecordQueue::PutWait(RecordPtr rec) { push(std::move(rec), true, false); }

// Claims the next slot when the queue holds fewer than cap_ records.
bool RecordQueue::tryClaim(uint64_t& pos) {
  pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t d = dequeue_pos_.load(std::memory_order_seq_cst);
    if (pos < d) {  // pos is stale: others queued and the thread took past it meanwhile
      pos = enqueue_pos_.load(std::memory_order_relaxed);
      continue;
    }
    if (pos - d >= cap_) return false;
    Cell& c = cells_[pos & mask_];
    uint64_t seq = c.seq.load(std::memory_order_acquire);
    if (seq == pos) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) return true;
    } else if (seq < pos) {
      return false;  // the consumer has not released this cell yet
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
}

bool RecordQueue::push(RecordPtr rec, bool urgent, bool drop_when_full) {
  if (closed_.load(std::memory_order_acquire)) return false;
  uint64_t pos;
  if (!tryClaim(pos)) {
    if (drop_when_full) return false;
    MutexLock lk(mu_);
    producers_waiting_.fetch_add(1, std::memory_order_seq_cst);
    bool claimed = false;
    not_full_.wait(
        lk, [&] { return closed_.load(std::memory_order_acquire) || (claimed = tryClaim(pos)); });
    producers_waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (!claimed) return false;
  }
  Cell& c = cells_[pos & mask_];
  c.rec = std::move(rec);
  if (urgent) urgent_.store(true, std::memory_order_relaxed);
  c.seq.store(pos + 1, std::memory_order_seq_cst);
  wakeConsumer(urgent, pos);
  return true;
}

void RecordQueue::wakeConsumer(bool urgent, uint64_t pos) {
  int state = consumer_state_.load(std::memory_order_seq_cst);
  if (state == 0) return;
  if (state == 2 && !urgent && pos + 1 - dequeue_pos_.load(std::memory_order_relaxed) < batch_) {
    return;  // lingering: a few more records are not worth waking it for
  }
  { MutexLock lk(mu_); }
  not_empty_.notify_one();
}

bool RecordQueue::ready() const {
  return cells_[taken_ & mask_].seq.load(std::memory_order_seq_cst) == taken_ + 1;
}

bool RecordQueue::TakeAll(std::vector<RecordPtr>& out) {
  out.clear();
  if (!ready()) {
    MutexLock lk(mu_);
    consumer_state_.store(1, std::memory_order_seq_cst);
    not_empty_.wait(
        lk, [&]() REQUIRES(mu_) { return ready() || closed_.load(std::memory_order_acquire); });
    // Woken for a few records: wait a little for more, so that one write covers a batch and
    // callers do not pay a wake-up per record. Markers and a filling queue end the wait.
    if (!closed_.load() && !urgent_.load() && Len() < batch_) {
      consumer_state_.store(2, std::memory_order_seq_cst);
      not_empty_.wait_for(lk, kLinger, [&]() REQUIRES(mu_) {
        return closed_.load(std::memory_order_acquire) || urgent_.load() || Len() >= batch_;
      });
    }
    consumer_state_.store(0, std::memory_order_seq_cst);
  }
  urgent_.store(false, std::memory_order_relaxed);
  for (;;) {
    Cell& c = cells_[taken_ & mask_];
    if (c.seq.load(std::memory_order_acquire) != taken_ + 1) break;
    // The cell stays claimed (its seq unchanged) until Release: producers cannot reuse it.
    out.push_back(std::move(c.rec));
    ++taken_;
  }
  if (!out.empty()) return true;
  return !closed_.load(std::memory_order_acquire) || ready() ? TakeAll(out) : false;
}

void RecordQueue::Release() {
  uint64_t d = dequeue_pos_.load(std::memory_order_relaxed);
  if (d == taken_) return;
  for (; d < taken_; ++d) cells_[d & mask_].seq.store(d + mask_ + 1, std::memory_order_release);
  dequeue_pos_.store(d, std::memory_order_seq_cst);
  if (producers_waiting_.load(std::memory_order_seq_cst) > 0) {
    { MutexLock lk(mu_); }
    not_full_.notify_all();
  }
}

void RecordQueue::Close() {
  closed_.store(true, std::memory_order_seq_cst);
  { MutexLock lk(mu_); }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void LogCloser::LogCloserInit() { IsEnd_ = std::make_unique<Rendezvous>(); }

bool LogCloser::EndNotify(const RecordPtr& rec) {
  if (rec != nullptr || !IsEnd_) return false;
  Rendezvous& r = *IsEnd_;
  MutexLock lk(r.mu);
  r.sent = true;
  r.cv.notify_all();
  r.cv.wait(lk, [&]() REQUIRES(r.mu) { return r.taken; });
  return true;
}

void LogCloser::WaitForEnd(RecordQueue& queue) {
  queue.PutWait(nullptr);
  if (!IsEnd_) return;
  Rendezvous& r = *IsEnd_;
  MutexLock lk(r.mu);
  r.cv.wait(lk, [&]() REQUIRES(r.mu) { return r.sent; });
  r.taken = true;
  r.cv.notify_all();
}

QueuedWriter::QueuedWriter(size_t capacity, QueueSettings settings) : rec_(capacity, settings) {}

void QueuedWriter::Start() {
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void QueuedWriter::Sync() {
  uint64_t ticket;
  {
    MutexLock lk(sync_mu_);
    if (ended_) return;
    ticket = ++sync_requested_;
  }
  rec_.PutWait(syncMarker());
  MutexLock lk(sync_mu_);
  sync_cv_.wait(lk, [&]() REQUIRES(sync_mu_) { return ended_ || sync_done_ >= ticket; });
}

void QueuedWriter::finished() {
  {
    MutexLock lk(sync_mu_);
    ended_ = true;
  }
  sync_cv_.notify_all();
}

void QueuedWriter::run() {
  std::vector<RecordPtr> batch;
  while (rec_.TakeAll(batch)) {
    for (const RecordPtr& rec : batch) {
      if (rec == syncMarker()) {
        EndBatch();
        {
          MutexLock lk(sync_mu_);
          ++sync_done_;
        }
        sync_cv_.notify_all();
      } else if (rec == nullptr) {
        EndBatch();
        if (OnEnd(rec)) {
          batch.clear();
          rec_.Release();
          finished();
          return;
        }
      } else {
        WriteRecord(rec);
      }
    }
    EndBatch();
    // The batch's records are freed before their slots are: the queue's capacity bounds both.
    batch.clear();
    rec_.Release();
  }
  OnQueueClosed();
  finished();
}

}  // namespace tarnwell::filterlog::core
