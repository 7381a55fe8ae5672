// Lease: what a worker knows of the lease of one running transfer task, so that it commits only
// while the lease is known to hold. The agent keeps a lease for TaskExpiretime seconds past its
// latest renewal; the worker counts from the moment it sent the fetch or renewal that the agent
// answered (never later than the agent's own time of it), on its steady clock.
//
// Before its commit a copy asks HoldForCommit, counting everything the commit call may send
// (every request and the back-off between them): short of the whole of it, the worker renews
// at once; the commit starts when the lease then holds for at least its first request. Then each
// request of the commit, the first and every retry, is let go only by Admit, just before it is
// written: the time since the last confirmation plus the longest one request may take
// (requestBound: connect, TLS handshake and response header) must stay below TaskExpiretime and
// the grace the agent waits after taking a lease back before it leases the task again
// (TaskExpireGraceTime), so that every request sent has landed before a later lease exists. A
// refusal stops the copy. A failed renewal confirms nothing: the last confirmed one is all the
// commit may count on. A lease whose length the agent did not give (TaskExpiretime 0, an agent
// of an earlier version) renews before every commit, and its requests are let go unchecked, as
// they were before agents told lengths: nothing more can be known of it.
//
// Used from any thread: the renewal thread confirms, the task's thread (or a part thread) asks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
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
  // not say); requestBound the longest one request of a commit may take; fetched the moment the
  // fetch that brought the lease was sent.
  Lease(std::string id, std::chrono::seconds expire, std::chrono::seconds grace,
        std::chrono::nanoseconds requestBound, Clock& clock,
        std::chrono::steady_clock::time_point fetched, Renew renew);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // The agent answered a renewal sent at `sent`; an earlier time than one already known changes
  // nothing.
  void Confirmed(std::chrono::steady_clock::time_point sent);
  // Empty when the commit call may start; otherwise the reason, with which stop has been stopped.
  // A stop already set refuses at once with its cause.
  Error HoldForCommit(CopyStop& stop, const CommitCall& call);
  // Empty when one request of the commit may be written now; otherwise the reason, with which
  // stop has been stopped. Never renews (it runs just before the request goes out). A lease of
  // unknown length admits every request.
  Error Admit(CopyStop& stop);

  // The longest the whole of call may take.
  std::chrono::nanoseconds CallBound(const CommitCall& call) const;
  // Until when the agent may still hold the lease: TaskExpiretime past the last confirmation
  // (the agent takes it back no earlier). None when the agent did not say how long it keeps one.
  std::optional<std::chrono::steady_clock::time_point> HeldUntil() const;
  std::chrono::seconds Expire() const { return expire_; }

 private:
  // Whether the lease is known to hold from now for bound more.
  bool holds(std::chrono::nanoseconds bound) const;
  // The reason a lease is short of bound, counted from its last confirmation.
  Error shortOf(const char* what, std::chrono::nanoseconds bound) const;

  const std::string id_;
  const std::chrono::seconds expire_;
  const std::chrono::seconds grace_;
  const std::chrono::nanoseconds requestBound_;
  Clock& clock_;
  const Renew renew_;
  std::atomic<std::chrono::steady_clock::rep> confirmed_;  // steady time since its epoch
};

}  // namespace tarnwell::mig_worker
