// What the road tests of several source kinds share: a source that runs a hook around its first
// read (so a test can change what the service answers next, for instance replace the object), a
// registered source kind replaced for the life of an object, and the road (NewTask, then Run) run
// in a thread of its own with a bound on its end.
// Each object belongs to one test thread; a HookedSource may be read from several part threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "common/code_tables.h"
#include "mig_worker/configure.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"

namespace tarnwell::mig_worker::testing {

// The validation settings and what a source declares, which the tables of copies that fail their
// check run over.
struct ValidationSetting {
  const char* name;
  bool crc, md5;
};
inline constexpr ValidationSetting kValidationSettings[] = {
    {"crc64", true, false}, {"md5", false, true}, {"crc64 and md5", true, true}};
struct SourceDeclaration {
  const char* name;
  bool md5, crc;
};
inline constexpr SourceDeclaration kSourceDeclarations[] = {
    {"md5", true, false}, {"crc64", false, true}, {"md5 and crc64", true, true}};

// The worker's upload settings and configuration as a test found them, put back when it ends.
class RoadSettingsScope {
 public:
  RoadSettingsScope()
      : threshold_(MultipartUploadThreshold),
        retry_(MaxRetry),
        concurrency_(MultiMaxConcurrency),
        block_(BlockSize),
        cfg_(Cfg) {}
  ~RoadSettingsScope() {
    MultipartUploadThreshold = threshold_;
    MaxRetry = retry_;
    MultiMaxConcurrency = concurrency_;
    BlockSize = block_;
    Cfg = cfg_;
  }
  RoadSettingsScope(const RoadSettingsScope&) = delete;
  RoadSettingsScope& operator=(const RoadSettingsScope&) = delete;

 private:
  const int64_t threshold_, retry_, concurrency_, block_;
  const Configure cfg_;
};

// A source that hands each read on to the real one and runs a hook before the first read (the
// upload has been initiated by then), or once the first read has returned.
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
  void beginAttempt() override { inner_.beginAttempt(); }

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

  // What was registered before.
  const DataSourceConstructor& Previous() const { return old_; }

 private:
  common::SourceKind kind_;
  DataSourceConstructor old_;
};

// The kind's registered source wrapped in a HookedSource with hook at when, for the life of the
// object.
class HookedKind {
 public:
  HookedKind(common::SourceKind kind, std::function<void()> hook, HookedSource::When when)
      : override_(kind, nullptr) {
    const DataSourceConstructor real = override_.Previous();
    RegisterDataSource(kind, [real, hook, when](common::TaskInfo& t, uint32_t logid) {
      SourceBuild b = real(t, logid);
      if (b.Source) b.Source = std::make_unique<HookedSource>(std::move(b.Source), hook, when);
      return b;
    });
  }

 private:
  SourceKindOverride override_;
};

// Runs the road on t with the registered kinds in a thread of its own and waits for its end at
// most bound. release runs after the wait in any case (to let go of whatever an emulator holds,
// so the road can end); on a timeout the result is nullopt.
inline std::optional<TaskResult> RunRoad(common::TaskInfo& t, std::chrono::seconds bound,
                                         const std::function<void()>& release = {}) {
  NewTaskResult nt = NewTask(t, 3);
  EXPECT_FALSE(nt.err) << nt.err.Text();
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
