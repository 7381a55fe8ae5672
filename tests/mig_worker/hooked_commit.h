// A destination kind's real destination with hooks around its check before the commit: one run
// just before the check (a stop that lands after the last read), one once the check has passed,
// and one once the fence has let a request of the commit go (a commit on its way, held). Entered in
// place of a kind's constructor for a test's life.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mig_worker/contracts.h"
#include "mig_worker/task.h"

namespace tarnwell::mig_worker::testing {

class HookedCommit : public DataDestination {
 public:
  struct Hooks {
    std::function<void()> beforeCheck;
    std::function<void()> afterCheck{};  // only when the check passed
    // Each time the fence has let a request of the commit go, before it is written (on the
    // sending thread): a worker paused past its last look.
    std::function<void()> afterFence{};
  };
  HookedCommit(std::unique_ptr<DataDestination> inner, Hooks hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  Error ApplyStorageClass(ruk::api::PutObjectArgs& args, const common::TaskInfo& t) override {
    return inner_->ApplyStorageClass(args, t);
  }
  Result<ObjectExistence> CheckObjectExist(const std::string& name) override {
    return inner_->CheckObjectExist(name);
  }
  void Cleanup(const std::string& name) override { inner_->Cleanup(name); }
  std::string GetDestType() override { return inner_->GetDestType(); }
  Result<ruk::api::GetObjectMetaResult> GetObjectMeta(const std::string& name) override {
    return inner_->GetObjectMeta(name);
  }
  Error PutObject(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                  const PutOptions& options) override {
    PutOptions hooked = options;
    hooked.Check = [this, check = options.Check](const StagedObject& staged) {
      if (hooks_.beforeCheck) hooks_.beforeCheck();
      Error err = check ? check(staged) : Error();
      if (!err && hooks_.afterCheck) hooks_.afterCheck();
      return err;
    };
    hooked.Fence = [this, fence = options.Fence]() {
      Error err = fence ? fence() : Error();
      if (!err && hooks_.afterFence) hooks_.afterFence();
      return err;
    };
    return inner_->PutObject(source, name, args, hooked);
  }
  PutVouch LastPutVouch() const override { return inner_->LastPutVouch(); }
  CommitCondition LastCommit() const override { return inner_->LastCommit(); }

  // The kind's constructor real, each destination it makes hooked.
  static DataDestinationConstructor Wrap(DataDestinationConstructor real, Hooks hooks) {
    return [real = std::move(real), hooks = std::move(hooks)](common::TaskInfo& t, uint32_t logid) {
      auto r = real(t, logid);
      if (r.err) return r;
      return Result<std::unique_ptr<DataDestination>>{
          std::make_unique<HookedCommit>(std::move(r.value), hooks), Error()};
    };
  }

 private:
  std::unique_ptr<DataDestination> inner_;
  Hooks hooks_;
};

}  // namespace tarnwell::mig_worker::testing
