#include "mig_worker/lease.h"

#include <algorithm>

#include "base/errors.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

int64_t msOf(std::chrono::nanoseconds d) { return duration_cast<milliseconds>(d).count(); }
int64_t sOf(std::chrono::nanoseconds d) { return std::chrono::ceil<seconds>(d).count(); }

// Said once a process: the settings do not change while it runs, and every task would repeat it.
std::atomic<bool> warnedNoRequest{false};
std::atomic<bool> warnedRetries{false};
std::atomic<bool> warnedNoLength{false};

constexpr const char* kKeys =
    "raise Agent.TaskExpireTime or Agent.TaskExpireGraceTime, or lower Worker.ConnectTimeout, "
    "Worker.TLSHandshakeTimeout and Worker.ResponseHeaderTimeout";

}  // namespace

Lease::Lease(std::string id, seconds expire, seconds grace, std::chrono::nanoseconds requestBound,
             Clock& clock, steady_clock::time_point fetched, Renew renew)
    : id_(std::move(id)),
      expire_(expire),
      grace_(grace.count() > 0 ? grace : seconds(0)),
      requestBound_(requestBound),
      clock_(clock),
      renew_(std::move(renew)),
      confirmed_(fetched.time_since_epoch().count()) {
  if (expire_.count() > 0 && expire_ + grace_ <= requestBound_ && !warnedNoRequest.exchange(true)) {
    wlog::Logger.Warn(
        "the agent keeps a lease %d s and leases a task again %d s after it passed, which cannot "
        "cover one request of a commit (%d s: the connect, TLS handshake and response header "
        "time-outs): this worker refuses every commit (the task ends with 24 or 28); %s",
        expire_.count(), grace_.count(), sOf(requestBound_), kKeys);
  }
}

void Lease::Confirmed(steady_clock::time_point sent) {
  const steady_clock::rep at = sent.time_since_epoch().count();
  steady_clock::rep known = confirmed_.load();
  while (at > known && !confirmed_.compare_exchange_weak(known, at)) {
  }
}

bool Lease::holds(std::chrono::nanoseconds bound) const {
  if (expire_.count() <= 0) return false;
  const steady_clock::time_point confirmed{steady_clock::duration(confirmed_.load())};
  // The agent takes the lease back TaskExpiretime after it got the last renewal (never before
  // this worker sent it) and leases it again only a grace later.
  return clock_.Steady() - confirmed + bound < expire_ + grace_;
}

std::chrono::nanoseconds Lease::CallBound(const CommitCall& call) const {
  return std::max(call.Requests, 0) * requestBound_ + call.BackOff;
}

std::optional<steady_clock::time_point> Lease::HeldUntil() const {
  if (expire_.count() <= 0) return std::nullopt;
  return steady_clock::time_point{steady_clock::duration(confirmed_.load())} + expire_;
}

Error Lease::shortOf(const char* what, std::chrono::nanoseconds bound) const {
  const steady_clock::time_point confirmed{steady_clock::duration(confirmed_.load())};
  return errors::Errorf(
      "the lease of %s may end before %s does: %d ms since it was last renewed and %s may take %d "
      "ms, the agent keeps a lease %d s and leases it again %d s later",
      id_, what, msOf(clock_.Steady() - confirmed), what, msOf(bound), expire_.count(),
      grace_.count());
}

Error Lease::HoldForCommit(CopyStop& stop, const CommitCall& call) {
  if (stop.Stopped()) return stop.Cause();
  const std::chrono::nanoseconds whole = CallBound(call);
  if (holds(whole)) return {};
  const steady_clock::time_point sent = clock_.Steady();
  if (Error err = renew_()) {
    stop.Stop(err);
    return stop.Cause();
  }
  Confirmed(sent);
  const bool known = expire_.count() > 0;
  if (known && !holds(requestBound_)) {
    stop.Stop(shortOf("the commit", requestBound_));
    return stop.Cause();
  }
  if (stop.Stopped()) return stop.Cause();  // a renewal thread's refusal meanwhile
  if (!known) {
    // An agent of an earlier version gives no length: the renewal just answered is all there
    // is, and the commit's requests go as they went before agents told lengths.
    if (!warnedNoLength.exchange(true)) {
      wlog::Logger.Warn(
          "the agent gives no lease length (an agent of an earlier version): every commit renews "
          "its lease first, and its requests are not held to the lease; upgrade the agent to "
          "hold them");
    }
  } else if (expire_ + grace_ <= whole && !warnedRetries.exchange(true)) {
    wlog::Logger.Warn(
        "the agent keeps a lease %d s and leases a task again %d s after it passed, less than a "
        "commit with all its retries may take (%d s): a commit sends only the retries its lease "
        "covers, and one whose outcome is then unknown ends the task with 24 or 28; %s",
        expire_.count(), grace_.count(), sOf(whole), kKeys);
  }
  wlog::Logger.Trace("[taskid:%s] the lease was renewed before the commit", id_);
  return {};
}

Error Lease::Admit(CopyStop& stop) {
  if (stop.Stopped()) return stop.Cause();
  // A lease of unknown length was renewed right before the commit: that is all it promises.
  if (expire_.count() <= 0 || holds(requestBound_)) return {};
  stop.Stop(shortOf("the commit's request", requestBound_));
  return stop.Cause();
}

}  // namespace tarnwell::mig_worker
