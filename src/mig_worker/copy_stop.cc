#include "mig_worker/copy_stop.h"

#include "base/errors.h"

namespace tarnwell::mig_worker {

namespace {

Error stoppedBy(const CopyStop& stop) { return MakeError<CopyStoppedError>(stop.Cause()); }

// A stream handed out before the stop: the Read after it is refused, so a part or a single put
// that is under way ends at its next read of the source.
class StoppableReader : public io::ReadCloser {
 public:
  StoppableReader(std::shared_ptr<io::ReadCloser> inner, const CopyStop& stop)
      : inner_(std::move(inner)), stop_(stop) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (stop_.Stopped()) return {0, stoppedBy(stop_)};
    return inner_->Read(p, n);
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<io::ReadCloser> inner_;
  const CopyStop& stop_;
};

}  // namespace

Error NewSourceChanged(std::string text) { return MakeError<SourceChangedError>(std::move(text)); }

Error sourceChangedOf(const Error& err) {
  if (auto changed = errors::As<SourceChangedError>(err)) return Error(changed);
  return {};
}

std::string CopyStoppedError::Text() const { return "the copy was stopped: " + cause_.Text(); }

bool IsCopyStopped(const Error& err) { return errors::As<CopyStoppedError>(err) != nullptr; }

void CopyStop::Stop(Error cause) {
  if (!cause) return;
  MutexLock lk(mu_);
  if (stopped_.load(std::memory_order_relaxed)) return;
  cause_ = std::move(cause);
  stopped_.store(true, std::memory_order_release);
}

Error CopyStop::Cause() const {
  MutexLock lk(mu_);
  return cause_;
}

Result<StreamBody> StoppableSource::getBodyStream(const PartInfo& part) {
  if (part.IsMultipart) parts_.store(true, std::memory_order_relaxed);
  if (stop_.Stopped()) return {{}, stoppedBy(stop_)};
  Result<StreamBody> got = inner_.getBodyStream(part);
  if (got.err) {
    if (Error changed = sourceChangedOf(got.err)) stop_.Stop(changed);
    return got;
  }
  if (stop_.Stopped()) {
    // Stopped while this read was under way: its bytes are not handed on.
    if (got.value.Reader) (void)got.value.Reader->Close();
    return {{}, stoppedBy(stop_)};
  }
  if (got.value.Reader && !got.value.Bytes) {
    got.value.Reader = std::make_shared<StoppableReader>(got.value.Reader, stop_);
  }
  return got;
}

}  // namespace tarnwell::mig_worker
