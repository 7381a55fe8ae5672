#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/mutex.h"

namespace tarnwell {

namespace context {
const Error Canceled = errors::New("context canceled");
const Error DeadlineExceeded = errors::New("context deadline exceeded");
}  // namespace context

namespace {

using TimePoint = Context::TimePoint;

// now + d, held at the largest time point instead of wrapping round to the past.
TimePoint After(TimePoint now, std::chrono::nanoseconds d) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(TimePoint::max() - now);
  if (d >= left) return TimePoint::max();
  return now + std::chrono::duration_cast<TimePoint::duration>(d);
}

// One thread for the process fires deadlines so that OnCancel callbacks and waiters run on time.
// A context that ends or goes away takes its entry out, so long deadlines hold no memory.
class DeadlineTimer {
 public:
  using Key = std::pair<TimePoint, uint64_t>;
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();  // never destroyed: it outlives every context
    return *t;
  }
  Key Add(TimePoint tp, std::weak_ptr<Context::State> s) {
    MutexLock lk(mu_);
    Key key{tp, next_++};
    bool first = q_.empty() || key < q_.begin()->first;
    q_.emplace(key, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    if (first) cv_.notify_one();
    return key;
  }
  void Remove(const Key& key) {
    MutexLock lk(mu_);
    q_.erase(key);
  }
  size_t Pending() {
    MutexLock lk(mu_);
    return q_.size();
  }

 private:
  void Loop();
  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::weak_ptr<Context::State>> q_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

struct Context::State {
  Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> on_done GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  uint64_t running GUARDED_BY(mu) = 0;  // the callback Finish is running now
  std::thread::id running_thread GUARDED_BY(mu);
  size_t removers GUARDED_BY(mu) = 0;  // RemoveOnCancel calls waiting for `running`
  std::optional<TimePoint> deadline;   // fixed at creation
  SendCheck send_check;                // fixed at creation; may be empty
  std::shared_ptr<State> parent;       // fixed at creation
  uint64_t parent_hook GUARDED_BY(mu) = 0;
  std::optional<DeadlineTimer::Key> timer GUARDED_BY(mu);

  ~State() { Detach(parent_hook, timer); }

  // Leaves the parent's callbacks and the timer, which would otherwise keep an entry for this
  // context until the parent ends or the deadline passes.
  void Detach(uint64_t hook, const std::optional<DeadlineTimer::Key>& key) {
    if (parent && hook) Context(parent).RemoveOnCancel(hook);
    if (key) DeadlineTimer::Get().Remove(*key);
  }

  // Ends the context with why unless it has ended; runs the callbacks outside the lock, one at a
  // time, so that RemoveOnCancel can tell a pending one from a running one.
  void Finish(const Error& why) {
    uint64_t hook = 0;
    std::optional<DeadlineTimer::Key> key;
    {
      MutexLock lk(mu);
      if (err) return;
      err = why;
      hook = std::exchange(parent_hook, 0);
      key = std::exchange(timer, std::nullopt);
      cv.notify_all();
    }
    Detach(hook, key);
    MutexLock lk(mu);
    while (!on_done.empty()) {
      auto it = on_done.begin();
      std::function<void()> fn = std::move(it->second);
      running = it->first;
      running_thread = std::this_thread::get_id();
      on_done.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }

  // Deadlines are also checked on every look, so a late timer thread never delays Done().
  void CheckDeadline() {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      Finish(context::DeadlineExceeded);
    }
  }
};

void DeadlineTimer::Loop() {
  MutexLock lk(mu_);
  for (;;) {
    if (q_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto tp = q_.begin()->first.first;
    if (std::chrono::steady_clock::now() < tp) {
      cv_.wait_until(lk, tp);
      continue;
    }
    std::weak_ptr<Context::State> weak = std::move(q_.begin()->second);
    q_.erase(q_.begin());
    lk.unlock();
    // The last hold on a context may be this one; it must go before the lock is taken again,
    // since the context's destructor takes it too.
    if (auto s = weak.lock()) s->Finish(context::DeadlineExceeded);
    weak.reset();
    lk.lock();
  }
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!s_) return {};
  s_->CheckDeadline();
  MutexLock lk(s_->mu);
  return s_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (*d == TimePoint::max()) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*d - now);
}

Error Context::CheckSend() const {
  if (Error err = Err()) return err;
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (!s->send_check) continue;
    if (Error refused = s->send_check()) {
      s->Finish(context::Canceled);
      return refused;
    }
  }
  return {};
}

void Context::Wait() const {
  if (!s_) {
    // Waiting on the background context never ends.
    Mutex m;
    CondVar cv;
    MutexLock lk(m);
    cv.wait(lk, [] { return false; });
  }
  WaitUntil(TimePoint::max());
}

bool Context::WaitUntil(TimePoint tp) const {
  if (!s_) {
    std::this_thread::sleep_until(tp);
    return false;
  }
  MutexLock lk(s_->mu);
  for (;;) {
    if (s_->err) return true;
    TimePoint until = tp;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    if (until == TimePoint::max()) {
      s_->cv.wait(lk);
      continue;
    }
    if (s_->cv.wait_until(lk, until) == std::cv_status::timeout) {
      lk.unlock();
      s_->CheckDeadline();
      lk.lock();
      if (s_->err) return true;
      if (std::chrono::steady_clock::now() >= tp) return false;
    }
  }
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(After(std::chrono::steady_clock::now(), d));
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!s_) return 0;
  s_->CheckDeadline();
  {
    MutexLock lk(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->on_done.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (!s_ || id == 0) return;
  MutexLock lk(s_->mu);
  // Destroyed after the lock is let go: what the callback holds may be a context of its own.
  auto node = s_->on_done.extract(id);
  // A callback already running on another thread is waited for, so that what it uses may be
  // released as soon as this returns.
  ++s_->removers;
  s_->cv.wait(lk, [&]() REQUIRES(s_->mu) {
    return s_->running != id || s_->running_thread == std::this_thread::get_id();
  });
  --s_->removers;
  lk.unlock();
}

namespace {
std::pair<Context, CancelFunc> Derive(const Context& parent,
                                      std::optional<Context::TimePoint> deadline,
                                      SendCheck check = nullptr) {
  auto s = std::make_shared<Context::State>();
  s->send_check = std::move(check);
  auto pd = parent.Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  s->parent = parent.state();
  std::weak_ptr<Context::State> weak = s;
  // The hook holds the parent weakly: the parent owns the hook, so a strong hold would be a cycle.
  std::weak_ptr<Context::State> weak_parent = parent.state();
  uint64_t hook = parent.OnCancel([weak, weak_parent] {
    auto st = weak.lock();
    auto ps = weak_parent.lock();
    if (st && ps) st->Finish(Context(ps).Err());
  });
  std::optional<DeadlineTimer::Key> key;
  if (deadline && *deadline != TimePoint::max()) key = DeadlineTimer::Get().Add(*deadline, s);
  bool ended;
  {
    MutexLock lk(s->mu);
    ended = static_cast<bool>(s->err);
    if (!ended) {
      s->parent_hook = hook;
      s->timer = key;
    }
  }
  // Ended already (its parent had, or the deadline passed): nothing of it to leave later.
  if (ended && key) DeadlineTimer::Get().Remove(*key);
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Finish(context::Canceled);
  };
  return {Context(s), cancel};
}
}  // namespace

namespace context::internal {
size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }
size_t PendingCallbacks(const Context& ctx) {
  if (!ctx.state()) return 0;
  MutexLock lk(ctx.state()->mu);
  return ctx.state()->on_done.size();
}
size_t WaitingRemovals(const Context& ctx) {
  if (!ctx.state()) return 0;
  MutexLock lk(ctx.state()->mu);
  return ctx.state()->removers;
}
}  // namespace context::internal

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return Derive(parent, After(std::chrono::steady_clock::now(), d));
}

std::pair<Context, CancelFunc> WithSendCheck(const Context& parent, SendCheck check) {
  return Derive(parent, std::nullopt, std::move(check));
}

}  // namespace tarnwell
