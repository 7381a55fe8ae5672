// Internal to the http package: the slots that hold a Transport's connections and the pool that
// keeps the idle ones. A slot is a curl multi handle with one easy handle and a connection cache
// of one, so curl's cache is never shared between transports or threads; the pool hands a slot
// to one transfer at a time and takes it back when the transfer is over.
//
// Thread-safety: the pool's lists are guarded by its mutex, so Take, Put, CloseIdle, Reap and
// IdleCount may run on any thread; a slot belongs to the one transfer that took it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors.h"
#include "base/mutex.h"
#include "http/dial.h"
#include "http/round_trip.h"

namespace tarnwell::http {

using Clock = std::chrono::steady_clock;

struct Transfer;

// A failure of our own use of curl (an option it refused, a handle it could not make).
Error curlFailure(const std::string& what, const char* detail);

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  std::shared_ptr<Conn> conn;  // the connection in the slot's cache, null when there is none
  Clock::time_point idle_since;
  Transfer* active = nullptr;  // the transfer running on the slot
  bool broken = false;         // curl failed to let a transfer go: the slot is never reused
  Error init_err;              // why the handles could not be made, if they could not

  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Transport::Pool : std::enable_shared_from_this<Transport::Pool> {
  // Copied from the transport at first use.
  std::once_flag configured;
  bool disable_keep_alives = false;
  int max_idle = 0;
  int max_idle_per_host = 2;
  std::chrono::nanoseconds idle_timeout{0};

  CURLSH* share = nullptr;  // TLS sessions shared by the pool's handles
  Error init_err;           // why curl or the share could not be set up, if it could not
  std::mutex share_mu[CURL_LOCK_DATA_LAST];  // curl takes and lets go of these in callbacks

  Mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle GUARDED_BY(mu);  // newest last
  size_t idle_count GUARDED_BY(mu) = 0;
  bool close_idle GUARDED_BY(mu) = false;
  bool reap_scheduled GUARDED_BY(mu) = false;

  Pool();
  ~Pool();

  // An idle slot for key (the newest that has not expired), or a new one.
  Result<std::unique_ptr<Slot>> Take(const std::string& key);
  // Keeps a slot whose connection survived, within the idle limits; closes it otherwise.
  void Put(std::unique_ptr<Slot> s);
  // Closes every idle connection, and those that become idle before the next Take.
  void CloseIdle();
  // Closes expired idle connections; returns when the next one expires (max when none).
  Clock::time_point Reap();
  size_t IdleCount();
};

}  // namespace tarnwell::http
