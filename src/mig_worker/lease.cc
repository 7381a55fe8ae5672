#include "mig_worker/lease.h"

#include "base/errors.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;
using std::chrono::steady_clock;

Lease::Lease(std::string id, std::chrono::seconds expire, std::chrono::seconds grace,
             std::chrono::nanoseconds commitBound, Clock& clock, steady_clock::time_point fetched,
             Renew renew)
    : id_(std::move(id)),
      expire_(expire),
      grace_(grace.count() > 0 ? grace : std::chrono::seconds(0)),
      commitBound_(commitBound),
      clock_(clock),
      renew_(std::move(renew)),
      confirmed_(fetched.time_since_epoch().count()) {}

void Lease::Confirmed(steady_clock::time_point sent) {
  const steady_clock::rep at = sent.time_since_epoch().count();
  steady_clock::rep known = confirmed_.load();
  while (at > known && !confirmed_.compare_exchange_weak(known, at)) {
  }
}

bool Lease::holds() const {
  if (expire_.count() <= 0) return false;
  const steady_clock::time_point confirmed{steady_clock::duration(confirmed_.load())};
  // The agent takes the lease back TaskExpiretime after it got the last renewal (never before
  // this worker sent it) and leases the task again only a grace later.
  return clock_.Steady() - confirmed + commitBound_ < expire_ + grace_;
}

Error Lease::HoldForCommit(CopyStop& stop) {
  if (stop.Stopped()) return stop.Cause();
  if (holds()) return {};
  const steady_clock::time_point sent = clock_.Steady();
  if (Error err = renew_()) {
    stop.Stop(err);
    return stop.Cause();
  }
  Confirmed(sent);
  // A lease whose length the agent did not give: the renewal just answered is all there is.
  if (expire_.count() > 0 && !holds()) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    stop.Stop(errors::Errorf(
        "the lease of %s may end before the commit does: %d ms since it was last renewed and the "
        "commit may take %d ms, the agent keeps a lease %d s and leases it again %d s later",
        id_, duration_cast<milliseconds>(clock_.Steady() - sent).count(),
        duration_cast<milliseconds>(commitBound_).count(), expire_.count(), grace_.count()));
    return stop.Cause();
  }
  if (stop.Stopped()) return stop.Cause();  // a renewal thread's refusal meanwhile
  wlog::Logger.Trace("[taskid:%s] the lease was renewed before the commit", id_);
  return {};
}

}  // namespace tarnwell::mig_worker
