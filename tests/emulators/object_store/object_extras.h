// The object store's requests beyond put, get, head, ACL documents and multipart uploads, served
// on an ObjectStoreEmulator through its extension hook: copies (source, directives, source
// conditions), appends (the offset check, "x-jex-next-append-offset"), form uploads (the policy's
// signature, expiry and conditions, the file's "Content-Md5"), ACLs by canned ACL or grant header
// and their deletion, restores, symlinks, tags, single and multiple deletion, fetches (from
// loopback http addresses only, so no test traffic leaves the machine), select queries
// ("select * ..." and "select count(*) ...") and the cross-origin preflight by per-bucket rules.
// Thread-safety: every public method may be called from any thread while the server runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulators/object_store/object_store_emulator.h"

namespace tarnwell::emulators {

class ObjectExtras {
 public:
  // Registers on store; the store must outlive this and be started after it.
  explicit ObjectExtras(ObjectStoreEmulator& store);

  // For the request signature (the store's service) and the form policies alike.
  void AddCredential(const std::string& access_key, const std::string& secret_key,
                     const std::string& session_token = "");

  struct CorsRule {
    std::vector<std::string> origins;  // "*" any
    std::vector<std::string> methods;
    std::vector<std::string> headers;  // "*" any
    std::vector<std::string> expose;
    int max_age = 0;
    bool credentials = false;
  };
  void SetCors(const std::string& bucket, CorsRule rule);
  // A multiple deletion answers this object with code and message instead of deleting it.
  void RefuseDeletion(const std::string& bucket, const std::string& key, std::string code,
                      std::string message);
  // The tags of an object (empty when it has none).
  std::map<std::string, std::string> Tags(const std::string& bucket, const std::string& key) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell::emulators
