// Pieces the road tests of the source kinds share: a source that runs a hook around its first read
// (so a test can replace the object between two reads of one copy), a registered source kind
// replaced for a while, and the road run on a thread of its own with a bound on its end.
// A HookedSource may be read from several part threads at once; the rest is for the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "mig_worker/task.h"

namespace tarnwell::mig_worker::testing {

// A source that hands each read on to the real one and runs a hook before the first read (the
// upload has been initiated by then), or once the first read has returned, so a test can change
// what the service answers next.
class HookedSource : public DataSource {
 public:
  enum When { kBeforeFirstRead, kAfterFirstRead };
  HookedSource(DataSource& inner, std::function<void()> hook, When when = kBeforeFirstRead)
      : inner_(inner), hook_(std::move(hook)), when_(when) {}
  // Owns the source it hands on to.
  HookedSource(std::unique_ptr<DataSource> own, std::function<void()> hook, When when)
      : own_(std::move(own)), inner_(*own_), hook_(std::move(hook)), when_(when) {}
  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    const bool first = !fired_.exchange(true);
    if (first && when_ == kBeforeFirstRead) hook_();
    Result<StreamBody> got = inner_.getBodyStream(part);
    if (first && when_ == kAfterFirstRead) hook_();
    return got;
  }
  std::string getLastModified() override { return inner_.getLastModified(); }
  SourceMeta getMeta() override { return inner_.getMeta(); }

 private:
  std::unique_ptr<DataSource> own_;
  DataSource& inner_;
  std::function<void()> hook_;
  const When when_;
  std::atomic<bool> fired_{false};
};

// The registered source kind replaced for the life of the object, put back after.
class SourceKindOverride {
 public:
  SourceKindOverride(common::SourceKind kind, DataSourceConstructor ctor)
      : kind_(kind), old_(RegisterDataSource(kind, std::move(ctor))) {}
  ~SourceKindOverride() { RegisterDataSource(kind_, old_); }
  SourceKindOverride(const SourceKindOverride&) = delete;
  SourceKindOverride& operator=(const SourceKindOverride&) = delete;

 private:
  common::SourceKind kind_;
  DataSourceConstructor old_;
};

// Builds the task and runs the road on t in a thread of its own, waiting for its end at most
// bound; then release runs (so that an emulator's stalls let the road end) and the thread is
// joined. nullopt when the bound passed first; a build error is the result with code -1.
inline std::optional<TaskResult> RunRoadWithin(common::TaskInfo& t, std::chrono::seconds bound,
                                               const std::function<void()>& release = {}) {
  NewTaskResult nt = NewTask(t, 3);
  if (!nt.task) return TaskResult{-1, nt.err};
  std::promise<TaskResult> done;
  std::future<TaskResult> result = done.get_future();
  std::thread road([&] { done.set_value(nt.task->Run()); });
  const bool inTime = result.wait_for(bound) == std::future_status::ready;
  if (release) release();
  road.join();
  if (!inTime) return std::nullopt;
  return result.get();
}

}  // namespace tarnwell::mig_worker::testing
