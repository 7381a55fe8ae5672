// Lease: what a worker knows of the lease of one running transfer task, so that it commits only
// while the lease is known to hold. The agent keeps a lease for TaskExpiretime seconds past its
// latest renewal; the worker counts from the moment it sent the fetch or renewal that the agent
// answered (never later than the agent's own time of it), on its steady clock.
//
// Before its commit a copy asks HoldForCommit: the commit may start only when the time since the
// last confirmation plus the longest the commit call may take stays below TaskExpiretime and the
// grace the agent waits after taking a lease back before it leases the task again
// (TaskExpireGraceTime): a commit so started has landed before any later lease exists. Short of
// that it renews at once and, when that fails or still falls short, stops the copy.
//
// Used from any thread: the renewal thread confirms, the task's thread (or a part thread) asks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error_value.h"
#include "mig_worker/copy_stop.h"

namespace tarnwell::mig_worker {

class Lease {
 public:
  // A renewal of the lease, now; its error (a refusal or a transport failure) is what the copy
  // stops for.
  using Renew = std::function<Error()>;

  // id names the task in texts; expire is the agent's TaskExpiretime (0: the agent did not say,
  // and every commit renews first) and grace its TaskExpireGraceTime (0 from an agent that does
  // not say); commitBound the longest a commit call may take; fetched the moment the fetch that
  // brought the lease was sent.
  Lease(std::string id, std::chrono::seconds expire, std::chrono::seconds grace,
        std::chrono::nanoseconds commitBound, Clock& clock,
        std::chrono::steady_clock::time_point fetched, Renew renew);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // The agent answered a renewal sent at `sent`; an earlier time than one already known changes
  // nothing.
  void Confirmed(std::chrono::steady_clock::time_point sent);
  // Empty when the commit may start; otherwise the reason, with which stop has been stopped.
  // A stop already set refuses at once with its cause.
  Error HoldForCommit(CopyStop& stop);

 private:
  // Whether the lease is known to hold for the commit from now.
  bool holds() const;

  const std::string id_;
  const std::chrono::seconds expire_;
  const std::chrono::seconds grace_;
  const std::chrono::nanoseconds commitBound_;
  Clock& clock_;
  const Renew renew_;
  std::atomic<std::chrono::steady_clock::rep> confirmed_;  // steady time since its epoch
};

}  // namespace tarnwell::mig_worker
