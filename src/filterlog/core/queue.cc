#include "filterlog/core/queue.h"

#include <chrono>
#include <thread>

namespace tarnwell::filterlog::core {

namespace {
// Marks a Sync request inside the record stream; compared by address only.
const RecordPtr& syncMarker() {
  static const RecordPtr* marker = new RecordPtr(NewRecord(INFO, {}, {}, {}));
  return *marker;
}
}  // namespace

namespace {
// How long the thread, woken for a few records, waits for more before it writes them.
constexpr auto kLinger = std::chrono::microseconds(500);
}  // namespace

RecordQueue::RecordQueue(size_t capacity, QueueSettings settings)
    : cap_(capacity < 1 ? 1 : capacity), batch_(cap_ < 256 ? cap_ : 256), settings_(settings) {
  items_.reserve(cap_ < 4096 ? cap_ : 4096);
}

void RecordQueue::Put(RecordPtr rec) {
  if (!settings_.with_blocking->load(std::memory_order_relaxed)) {
    int limit = settings_.buffer_length->load(std::memory_order_relaxed);
    if (limit < 0 || len_.load(std::memory_order_relaxed) >= static_cast<size_t>(limit)) return;
  }
  push(std::move(rec), false);
}

void RecordQueue::PutWait(RecordPtr rec) { push(std::move(rec), true); }

bool RecordQueue::push(RecordPtr rec, bool urgent) {
  bool wake;
  {
    std::unique_lock lk(mu_);
    while (!closed_ && items_.size() >= cap_) {
      ++producers_waiting_;
      not_full_.wait(lk);
      --producers_waiting_;
    }
    if (closed_) return false;
    items_.push_back(std::move(rec));
    len_.store(items_.size(), std::memory_order_relaxed);
    if (urgent) urgent_ = true;
    wake = consumer_waiting_ || (lingering_ && (urgent || items_.size() >= batch_));
  }
  if (wake) not_empty_.notify_one();
  return true;
}

bool RecordQueue::TakeAll(std::vector<RecordPtr>& out) {
  out.clear();
  bool wake;
  {
    std::unique_lock lk(mu_);
    if (items_.empty() && !closed_) {
      consumer_waiting_ = true;
      while (items_.empty() && !closed_) not_empty_.wait(lk);
      consumer_waiting_ = false;
      // Woken for a few records: wait a little for more, so that one write covers a batch and
      // callers do not pay a wake-up per record. Markers and a filling queue end the wait.
      if (!closed_ && !urgent_ && items_.size() < batch_) {
        lingering_ = true;
        not_empty_.wait_for(lk, kLinger,
                            [&] { return closed_ || urgent_ || items_.size() >= batch_; });
        lingering_ = false;
      }
    }
    urgent_ = false;
    if (items_.empty()) return false;
    out.swap(items_);
    len_.store(0, std::memory_order_relaxed);
    wake = producers_waiting_ > 0;
  }
  if (wake) not_full_.notify_all();
  return true;
}

void RecordQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void LogCloser::LogCloserInit() { has_end_.store(true); }

bool LogCloser::EndNotify(const RecordPtr& rec) {
  if (rec != nullptr || !has_end_.load()) return false;
  std::unique_lock lk(mu_);
  sent_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return taken_; });
  return true;
}

void LogCloser::WaitForEnd(RecordQueue& queue) {
  queue.PutWait(nullptr);
  if (!has_end_.load()) return;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sent_; });
  taken_ = true;
  cv_.notify_all();
}

QueuedWriter::QueuedWriter(size_t capacity, QueueSettings settings) : queue_(capacity, settings) {}

void QueuedWriter::Start() {
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void QueuedWriter::Sync() {
  uint64_t ticket;
  {
    std::lock_guard lk(sync_mu_);
    if (ended_) return;
    ticket = ++sync_requested_;
  }
  queue_.PutWait(syncMarker());
  std::unique_lock lk(sync_mu_);
  sync_cv_.wait(lk, [&] { return ended_ || sync_done_ >= ticket; });
}

void QueuedWriter::finished() {
  {
    std::lock_guard lk(sync_mu_);
    ended_ = true;
  }
  sync_cv_.notify_all();
}

void QueuedWriter::run() {
  std::vector<RecordPtr> batch;
  while (queue_.TakeAll(batch)) {
    for (const RecordPtr& rec : batch) {
      if (rec == syncMarker()) {
        EndBatch();
        {
          std::lock_guard lk(sync_mu_);
          ++sync_done_;
        }
        sync_cv_.notify_all();
      } else if (rec == nullptr) {
        EndBatch();
        if (OnEnd(rec)) {
          finished();
          return;
        }
      } else {
        WriteRecord(rec);
      }
    }
    EndBatch();
  }
  OnQueueClosed();
  finished();
}

}  // namespace tarnwell::filterlog::core
