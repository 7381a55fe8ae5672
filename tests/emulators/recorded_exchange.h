// Small helpers for tests that drive one request at a time against a ServiceEmulator and look at
// what arrived: one scripted answer per call, and the query of a record as sorted raw items.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "emulators/service_emulator.h"

namespace tarnwell::emulators {

// Clears the records and scripts, answers the next request (any path) with reply, runs call and
// returns what was recorded meanwhile.
inline std::vector<RecordedRequest> RunWithReply(ServiceEmulator& emu,
                                                 const std::function<void()>& call, Reply reply) {
  emu.ClearRequests();
  emu.ClearScripts();
  emu.Script("*", {std::move(reply)});
  call();
  return emu.Requests();
}

// "a=1&b&c=%2F" as {"a=1", "b", "c=%2F"}, sorted (the client joins its keys in no fixed order).
inline std::vector<std::string> QueryItems(const std::string& raw) {
  std::vector<std::string> items;
  if (!raw.empty()) {
    for (const auto& item : strings::Split(raw, "&")) items.emplace_back(item);
  }
  std::sort(items.begin(), items.end());
  return items;
}

// A service emulator that keeps every request body in its records.
inline ServiceEmulator::Options KeepingBodies() {
  ServiceEmulator::Options o;
  o.keep_bodies = true;
  return o;
}

}  // namespace tarnwell::emulators
