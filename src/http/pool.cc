// The connection pool: slots, the idle lists of a transport and the process-wide thread that
// closes idle connections when their time is up.
#include "http/internal/pool.h"

#include <condition_variable>
#include <queue>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/strfmt.h"
#include "http/header_url.h"

namespace tarnwell::http {
namespace {

// curl's process-wide set-up, once; its failure is kept for every pool made after it.
CURLcode globalInit() {
  static CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

// A process-wide thread that closes idle connections when their time is up.
class Reaper {
 public:
  // Never deleted, because the detached thread goes on using the mutex and the queue until the
  // process ends.
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // lives as long as the process
    return *r;
  }
  void Schedule(std::weak_ptr<Transport::Pool> pool, Clock::time_point when);

 private:
  Reaper() {
    std::thread([this] { loop(); }).detach();
  }
  void loop();
  // The weak pointer lets a pool die while its item waits. With std::greater, operator> puts the
  // earliest time on top of the queue.
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Transport::Pool> pool;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> items_ GUARDED_BY(mu_);
};

void Reaper::Schedule(std::weak_ptr<Transport::Pool> pool, Clock::time_point when) {
  MutexLock l(mu_);
  items_.push(Item{when, std::move(pool)});
  cv_.notify_one();
}

// Holds the lock except while reaping. After each wait it starts over from the top of the queue,
// since a wake-up may be spurious or may mean that an earlier item has come in.
void Reaper::loop() {
  MutexLock l(mu_);
  for (;;) {
    if (items_.empty()) {
      cv_.wait(l);
      continue;
    }
    Item top = items_.top();
    if (Clock::now() < top.when) {
      cv_.wait_until(l, top.when);
      continue;
    }
    items_.pop();
    // Reap takes the pool's own mutex and closes connections, so other pools must be able to
    // schedule meanwhile. The pool's shared pointer is also dropped before the lock is taken
    // again, so a pool that dies here does so outside it.
    l.unlock();
    Clock::time_point next = Clock::time_point::max();
    if (auto p = top.pool.lock()) next = p->Reap();
    l.lock();
    if (next != Clock::time_point::max()) items_.push(Item{next, top.pool});
  }
}

}  // namespace

Error curlFailure(const std::string& what, const char* detail) {
  return NewTransportError(ErrorKind::kOther, "curl: " + what + ": " + detail);
}

// A constructor can't return an error, so it is left in init_err for Take to report. The
// destructor checks each handle, so a half-made slot is cleaned up as well.
Slot::Slot() {
  multi = curl_multi_init();
  easy = curl_easy_init();
  if (!multi || !easy) {
    init_err = curlFailure("cannot make a transfer handle", "out of memory");
    return;
  }
  if (CURLMcode rc = curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L); rc != CURLM_OK) {
    init_err = curlFailure("cannot limit the connection cache", curl_multi_strerror(rc));
  }
}

Slot::~Slot() {
  // The easy handle goes first; the multi then closes the cached connection.
  if (easy) curl_easy_cleanup(easy);
  if (multi) (void)curl_multi_cleanup(multi);  // nothing is left to do about a failure here
}

// Stops at the first step that fails and keeps the reason in init_err, which RoundTrip checks
// before it uses the pool.
Transport::Pool::Pool() {
  if (CURLcode rc = globalInit(); rc != CURLE_OK) {
    init_err = curlFailure("cannot initialise", curl_easy_strerror(rc));
    return;
  }
  share = curl_share_init();
  if (!share) {
    init_err = curlFailure("cannot make the TLS session share", "out of memory");
    return;
  }
  CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The lock callbacks get this raw pointer back, so the share must not be used after the pool is
  // gone.
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  if (rc == CURLSHE_OK) {
    rc = curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
          static_cast<Pool*>(p)->share_mu[d].lock();
        });
  }
  if (rc == CURLSHE_OK) {
    rc = curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Pool*>(p)->share_mu[d].unlock(); });
  }
  if (rc != CURLSHE_OK) {
    init_err = curlFailure("cannot set up the TLS session share", curl_share_strerror(rc));
  }
}

// The idle slots go before the share, because curl refuses to clean up a share that an easy handle
// still uses.
Transport::Pool::~Pool() {
  idle.clear();
  if (share) curl_share_cleanup(share);
}

// Works from the back, where the newest slot is. With a timeout of 90 s and slots idle for 120, 95
// and 30 s, the last is handed out and the other two stay for Reap. If even the newest has
// expired, the loop empties the queue and a new slot is made.
Result<std::unique_ptr<Slot>> Transport::Pool::Take(const std::string& key) {
  std::vector<std::unique_ptr<Slot>> expired;
  std::unique_ptr<Slot> out;
  {
    MutexLock l(mu);
    close_idle = false;  // someone wants a connection again
    auto it = idle.find(key);
    if (it != idle.end()) {
      auto now = Clock::now();
      auto& q = it->second;
      while (!q.empty()) {
        std::unique_ptr<Slot> s = std::move(q.back());
        q.pop_back();
        --idle_count;
        if (idle_timeout.count() > 0 && now - s->idle_since >= idle_timeout) {
          expired.push_back(std::move(s));
          continue;
        }
        out = std::move(s);
        break;
      }
      if (q.empty()) idle.erase(it);
    }
  }
  expired.clear();  // closes outside the lock
  if (!out) {
    out = std::make_unique<Slot>();
    if (out->init_err) return {nullptr, out->init_err};
    out->key = key;
  }
  return {std::move(out), Error()};
}

// Owns the slot from here on: every early return destroys it, which closes its connection. Those
// returns leave the locked block first, so the closing happens outside the mutex.
void Transport::Pool::Put(std::unique_ptr<Slot> s) {
  if (!s) return;
  s->active = nullptr;
  if (!s->conn || s->broken || disable_keep_alives) return;  // unique_ptr closes it
  std::unique_ptr<Slot> evicted;
  bool schedule = false;
  Clock::time_point when;
  {
    MutexLock l(mu);
    if (close_idle) return;
    auto& q = idle[s->key];
    if (static_cast<int>(q.size()) >= max_idle_per_host) {
      if (q.empty()) idle.erase(s->key);
      return;
    }
    // A max_idle of 0 sets no overall limit. At 100 of 100, one slot is evicted and the new one
    // brings the count back to 100. Comparing the fronts is enough, as each queue has its oldest
    // slot first.
    if (max_idle > 0 && static_cast<int>(idle_count) >= max_idle) {
      // Evict the oldest idle connection of any host.
      std::map<std::string, std::deque<std::unique_ptr<Slot>>>::iterator oldest = idle.end();
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (it->second.empty()) continue;
        if (oldest == idle.end() ||
            it->second.front()->idle_since < oldest->second.front()->idle_since) {
          oldest = it;
        }
      }
      if (oldest != idle.end()) {
        evicted = std::move(oldest->second.front());
        oldest->second.pop_front();
        --idle_count;
        // The slot's own queue stays even when the eviction emptied it, because the slot is about
        // to go in there.
        if (oldest->second.empty() && oldest->first != s->key) idle.erase(oldest);
      }
    }
    // Stamped under the lock, so the order in a queue matches the order of the times; Take and
    // Reap rely on that.
    s->idle_since = Clock::now();
    when = s->idle_since + idle_timeout;
    idle[s->key].push_back(std::move(s));
    ++idle_count;
    // One queued item serves the whole pool, since Reap returns the next expiry. With a timeout of
    // 90 s and slots put back at 0 and 30 s, the item fires at 90, closes the first and is queued
    // again for 120.
    if (idle_timeout.count() > 0 && !reap_scheduled) {
      reap_scheduled = true;
      schedule = true;
    }
  }
  if (schedule) Reaper::Get().Schedule(weak_from_this(), when);
}

// The slots are swapped out under the lock and closed when the local map goes out of scope after
// it. A reaper item already queued stays; it finds what is idle by then and resets reap_scheduled.
void Transport::Pool::CloseIdle() {
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> gone;
  {
    MutexLock l(mu);
    gone.swap(idle);
    idle_count = 0;
    close_idle = true;  // also close connections that become idle before the next request
  }
}

// Runs only for a timeout above 0, as Put schedules nothing otherwise; with 0 every slot would
// count as expired.
Clock::time_point Transport::Pool::Reap() {
  std::vector<std::unique_ptr<Slot>> expired;
  Clock::time_point next = Clock::time_point::max();
  {
    MutexLock l(mu);
    auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      auto& q = it->second;
      // The comparison includes equality, so a slot is closed at the very time the reaper was told
      // to wake.
      while (!q.empty() && now - q.front()->idle_since >= idle_timeout) {
        expired.push_back(std::move(q.front()));
        q.pop_front();
        --idle_count;
      }
      if (!q.empty()) next = std::min(next, q.front()->idle_since + idle_timeout);
      it = q.empty() ? idle.erase(it) : std::next(it);
    }
    // Must agree with the returned time: the reaper queues the pool again unless it is max, and
    // after max the next Put has to schedule.
    reap_scheduled = next != Clock::time_point::max();
  }
  return next;
}

size_t Transport::Pool::IdleCount() {
  MutexLock l(mu);
  return idle_count;
}

}  // namespace tarnwell::http
