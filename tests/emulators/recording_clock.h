// A Clock for tests of back-off: it records every sleep asked of it and returns at once, so a
// test sees the delays a policy chose without waiting for them. Now and Steady are the real ones.
// Not for concurrent sleepers: one test thread uses it.
#pragma once

#include <chrono>
#include <vector>

#include "base/clock.h"

namespace tarnwell::emulators {

class RecordingClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  bool Sleep(std::chrono::nanoseconds d, const Context&) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return true;
  }
  std::vector<std::chrono::milliseconds> sleeps;
};

}  // namespace tarnwell::emulators
