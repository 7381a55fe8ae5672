// The queue and thread behind every queued log writer (console and file, both variants).
// Callers only enqueue; one thread per writer takes whole batches and writes them, so lines of
// one writer stay whole and in order while the writer makes few system calls.
// RecordQueue and QueuedWriter are safe for any number of producer threads; the consumer side
// belongs to the writer's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "filterlog/core/record.h"

namespace tarnwell::filterlog::core {

// A variant's two queue settings, read at every LogWrite.
struct QueueSettings {
  const std::atomic<int>* buffer_length;   // LogBufferLength
  const std::atomic<bool>* with_blocking;  // LogWithBlocking
};

// Bounded queue of records. A null record is the end marker. Producers claim a slot of a ring
// with one atomic step and never take a lock unless the queue is full or the writer's thread is
// asleep; the one consumer takes every ready record at once.
class RecordQueue {
 public:
  RecordQueue(size_t capacity, QueueSettings settings);
  ~RecordQueue();

  // The rule of queued writers: when not blocking and the queue holds LogBufferLength records or
  // more (the value now), the record is dropped; otherwise it is queued, waiting while full.
  // After Close every record is dropped.
  void Put(RecordPtr rec);
  // Queues, waiting for room whatever the settings (markers must not be dropped).
  void PutWait(RecordPtr rec);
  // Waits for records and moves all that are ready into out (cleared first), in queue order;
  // false once the queue is closed and drained. The records taken keep their slots until
  // Release, so that what the writer holds in its hands counts toward the capacity.
  bool TakeAll(std::vector<RecordPtr>& out);
  // Frees the slots of every record taken so far (the consumer has finished with them).
  void Release();
  void Close();

  // Records queued or taken and not yet released.
  size_t Len() const;
  size_t Cap() const { return cap_; }

 private:
  struct Cell {
    std::atomic<uint64_t> seq;
    RecordPtr rec;
  };
  bool push(RecordPtr rec, bool urgent, bool drop_when_full);
  bool tryClaim(uint64_t& pos);
  bool ready() const;
  void wakeConsumer(bool urgent, uint64_t pos);

  const size_t cap_;
  const size_t batch_;  // records worth a write of their own while the thread lingers
  const QueueSettings settings_;
  const uint64_t mask_;
  Cell* const cells_;
  alignas(64) std::atomic<uint64_t> enqueue_pos_{0};
  alignas(64) std::atomic<uint64_t> dequeue_pos_{0};  // released; written by the consumer only
  uint64_t taken_ = 0;                                 // consumer only: next cell to take
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<int> consumer_state_{0};  // 0 running, 1 asleep, 2 lingering
  std::atomic<bool> urgent_{false};
  std::atomic<int> producers_waiting_{0};
  Mutex mu_;  // only for sleeping and waking
  CondVar not_empty_;
  CondVar not_full_;
};

// The end handshake of a queued writer: Close puts the end marker and waits until the writer's
// thread has taken it; the thread acknowledges through IsEnd before it closes its file.
class LogCloser {
 public:
  // Creates IsEnd; without it the handshake does not wait.
  void LogCloserInit();
  // Thread side: for the end marker (a null record), signals and waits until Close has taken the
  // signal, then returns true; any other record returns false at once.
  bool EndNotify(const RecordPtr& rec);
  // Close side: queues the end marker and waits for the signal.
  void WaitForEnd(RecordQueue& queue);

 private:
  // A signal without buffer: the sender waits until a receiver has taken it.
  struct Rendezvous {
    Mutex mu;
    CondVar cv;
    bool sent GUARDED_BY(mu) = false;
    bool taken GUARDED_BY(mu) = false;
  };
  // Absent until LogCloserInit, which runs before the writer's thread starts.
  std::unique_ptr<Rendezvous> IsEnd_;
};

// A writer with its queue and one detached thread. Subclasses write a batch at a time; the
// thread holds a reference to the writer, so the writer outlives every owner that drops it.
class QueuedWriter : public LogWriter, public std::enable_shared_from_this<QueuedWriter> {
 public:
  QueuedWriter(size_t capacity, QueueSettings settings);

  void LogWrite(const RecordPtr& rec) override { rec_.Put(rec); }
  // Waits until every record queued before the call has been written.
  void Sync() override;

  size_t QueueLen() const { return rec_.Len(); }
  size_t QueueCap() const { return rec_.Cap(); }

 protected:
  // Starts the thread; called once, after the writer is fully built.
  void Start();
  // Thread side: one record (never a marker); the end of a batch; the end marker (return true
  // to end the thread); the queue closed and drained.
  virtual void WriteRecord(const RecordPtr& rec) = 0;
  virtual void EndBatch() {}
  virtual bool OnEnd(const RecordPtr& marker) = 0;
  virtual void OnQueueClosed() {}

  RecordQueue rec_;  // the writer's queue

 private:
  void run();
  void finished();

  Mutex sync_mu_;
  CondVar sync_cv_;
  uint64_t sync_requested_ GUARDED_BY(sync_mu_) = 0;
  uint64_t sync_done_ GUARDED_BY(sync_mu_) = 0;
  bool ended_ GUARDED_BY(sync_mu_) = false;
};

}  // namespace tarnwell::filterlog::core
