// Ending a copy at once from any of its threads: CopyStop, the one stop of a task's lease, and
// StoppableSource, the source the road hands to the destination for an attempt, which refuses
// every read that starts after the stop (and every further Read of a stream it handed out) with
// the stop's cause, without a request to the source.
//
// Two things stop a copy: a read that found the source object changed since the task looked it
// up (no read of this lease can meet that version again; the next lease looks it up afresh), and
// the agent having taken the task back (its lease renewal refused), after which another worker
// may be copying it. The first cause wins.
//
// CopyStop and StoppableSource may be used from any thread; a StoppableSource lives for one
// attempt, the CopyStop as long as the task (the renewal thread holds it too).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error_value.h"
#include "base/mutex.h"
#include "mig_worker/contracts.h"

namespace tarnwell::mig_worker {

// A read refused because the source object is no longer the version the task looked up (a
// refused condition, a validator that moved, a range read again with other bytes). Its text is
// the source's own; found through any wrapping with sourceChangedOf.
class SourceChangedError : public ErrorBase {
 public:
  explicit SourceChangedError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  const std::string text_;
};
Error NewSourceChanged(std::string text);
// The SourceChangedError in err's chain, or the empty error.
Error sourceChangedOf(const Error& err);

// A read refused because the copy was stopped: "the copy was stopped: <cause>", unwrapping to
// the cause.
class CopyStoppedError : public ErrorBase {
 public:
  explicit CopyStoppedError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  const Error cause_;
};
bool IsCopyStopped(const Error& err);

class CopyStop {
 public:
  // Stops the copy for cause (not empty); a copy already stopped keeps its first cause.
  void Stop(Error cause);
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  // The cause; empty while not stopped.
  Error Cause() const;

 private:
  std::atomic<bool> stopped_{false};
  mutable Mutex mu_;
  Error cause_ GUARDED_BY(mu_);
};

// Hands every read on to inner until stop is stopped, and stops it when a read finds the source
// changed. A body that arrives after the stop is closed unused; a stream's Read refuses once the
// copy is stopped.
class StoppableSource : public DataSource {
 public:
  StoppableSource(DataSource& inner, CopyStop& stop) : inner_(inner), stop_(stop) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return inner_.getLastModified(); }
  SourceMeta getMeta() override { return inner_.getMeta(); }
  bool GiveBackMemory() override { return inner_.GiveBackMemory(); }

  // Whether a read of this attempt asked for a range (the object is copied in parts).
  bool ReadParts() const { return parts_.load(std::memory_order_relaxed); }

 private:
  DataSource& inner_;
  CopyStop& stop_;
  std::atomic<bool> parts_{false};
};

}  // namespace tarnwell::mig_worker
