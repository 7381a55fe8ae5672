#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace tarnwell {

namespace context {
const Error Canceled = errors::New("context canceled");
const Error DeadlineExceeded = errors::New("context deadline exceeded");
}  // namespace context

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;                                          // guarded by mu
  std::map<uint64_t, std::function<void()>> on_done;  // guarded by mu
  uint64_t next_id = 1;                               // guarded by mu
  std::optional<TimePoint> deadline;                  // fixed at creation
  std::shared_ptr<State> parent;                      // fixed at creation
  uint64_t parent_hook = 0;                           // guarded by mu

  // Ends the context with err unless it has ended; runs the callbacks outside the lock.
  void Finish(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    std::shared_ptr<State> p;
    uint64_t hook = 0;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      run.swap(on_done);
      p = parent;
      hook = parent_hook;
      cv.notify_all();
    }
    if (p && hook) Context(p).RemoveOnCancel(hook);
    for (auto& [id, fn] : run) fn();
  }

  // Deadlines are also checked on every look, so a late timer thread never delays Done().
  void CheckDeadline() {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      Finish(context::DeadlineExceeded);
    }
  }
};

namespace {

// One thread for the process fires deadlines so that OnCancel callbacks and waiters run on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();  // never destroyed: it outlives every context
    return *t;
  }
  void Add(Context::TimePoint tp, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    q_.push({tp, std::move(s)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::TimePoint tp;
    std::weak_ptr<Context::State> s;
    bool operator>(const Item& o) const { return tp > o.tp; }
  };
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto tp = q_.top().tp;
      if (std::chrono::steady_clock::now() < tp) {
        cv_.wait_until(lk, tp);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (s) {
        lk.unlock();
        s->Finish(context::DeadlineExceeded);
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;  // guarded by mu_
  bool started_ = false;                                                // guarded by mu_
};

}  // namespace

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!s_) return {};
  s_->CheckDeadline();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - std::chrono::steady_clock::now();
}

void Context::Wait() const {
  if (!s_) {
    // Waiting on the background context never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(s_->mu);
  while (!s_->err) {
    if (s_->deadline) {
      if (s_->cv.wait_until(lk, *s_->deadline) == std::cv_status::timeout) {
        lk.unlock();
        s_->CheckDeadline();
        lk.lock();
      }
    } else {
      s_->cv.wait(lk);
    }
  }
}

bool Context::WaitUntil(TimePoint tp) const {
  if (!s_) {
    std::this_thread::sleep_until(tp);
    return false;
  }
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (s_->err) return true;
    TimePoint until = tp;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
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
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!s_) return 0;
  s_->CheckDeadline();
  {
    std::lock_guard lk(s_->mu);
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
  std::lock_guard lk(s_->mu);
  s_->on_done.erase(id);
}

namespace {
std::pair<Context, CancelFunc> Derive(const Context& parent,
                                      std::optional<Context::TimePoint> deadline) {
  auto s = std::make_shared<Context::State>();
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
  {
    std::lock_guard lk(s->mu);
    s->parent_hook = hook;
  }
  if (deadline) DeadlineTimer::Get().Add(*deadline, s);
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Finish(context::Canceled);
  };
  return {Context(s), cancel};
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return Derive(parent, std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace tarnwell
