// The worker's client cache: one process-wide concurrent map (ClientMaps) from a key formed from
// a task's credentials and addressing to a client kept for the life of the process, and the
// object storage getters that form the key, look it up and make a client on a miss (the RUK
// source and the RUK destination share them). The vendor sources' getters, on the same map, are
// in sources/client_maps_vendor.h.
//
// A key is made of the getter's kind and each of its fields, every field framed by its length, so
// ("ab", "cd") and ("abc", "d") never meet and one kind never finds another's client; the session
// token is one of the fields, so a task with a new token gets a client that signs with it. The
// map holds a digest of that framing, never the secret key itself.
//
// Thread-safety: every getter may be called from any number of task threads at once; no lock is
// held while a client is made (two threads missing the same key both make one, the last store
// stays). Kept clients are shared by every task that forms their key.
#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error_value.h"
#include "base/mutex.h"
#include "services/ruk/client.h"

namespace tarnwell::mig_worker {

class ClientCache {
 public:
  // The key of a kind and its fields, in order (a digest of the length-framed texts).
  static std::string Key(std::string_view kind, std::initializer_list<std::string_view> fields);

  // The value kept under key when it holds a T, else null.
  template <class T>
  std::shared_ptr<T> Find(const std::string& key) const {
    MutexLock lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&it->second)) return *p;
    return nullptr;
  }
  // Stores v under key, replacing whatever is there.
  template <class T>
  void Store(const std::string& key, std::shared_ptr<T> v) {
    MutexLock lk(mu_);
    map_[key] = std::move(v);
  }
  size_t Size() const {
    MutexLock lk(mu_);
    return map_.size();
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::any> map_ GUARDED_BY(mu_);
};

// The process-wide map; entries are never dropped while the process runs.
extern ClientCache ClientMaps;

// The object storage client for permanent keys: redirects off, sending through RukHTTPClient (the
// worker's transport settings; static_var.h), the client's defaults otherwise. With the worker's
// IsCheckInternalIP on, the endpoint is checked on every call, before the lookup: "check dest
// endpoint: %s failed, err: %s".
Result<std::shared_ptr<ruk::Client>> getRukClient(const std::string& ak, const std::string& sk,
                                                  const std::string& endpoint,
                                                  const std::string& bucketName);
// The same with session credentials (ak, sk, sessionToken); the endpoint is checked as above.
// Every client of these getters sends through RukHTTPClient.
Result<std::shared_ptr<ruk::Client>> getRukSTSClient(const std::string& ak, const std::string& sk,
                                                     const std::string& sessionToken,
                                                     const std::string& endpoint,
                                                     const std::string& bucketName);
// The client of a shared bucket: session credentials, redirects off, no address check here.
Result<std::shared_ptr<ruk::Client>> getRukShareClient(const std::string& ak, const std::string& sk,
                                                       const std::string& token,
                                                       const std::string& endpoint);

}  // namespace tarnwell::mig_worker
