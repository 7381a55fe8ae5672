// What the golden-vector tests share: a recorded file of tests/vendor_clients/vectors/ and the
// instant a case was recorded at.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tarnwell::vendor_clients {

// The parsed file (a discarded value when it does not parse; a missing file fails the test).
nlohmann::json LoadVectors(const std::string& name);

inline std::chrono::system_clock::time_point At(int64_t unix) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
}

}  // namespace tarnwell::vendor_clients
