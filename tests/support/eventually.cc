/*
 * Polls a condition until it holds or a steady-clock deadline passes.
 */
#include "support/eventually.h"

#include <thread>

namespace tarnwell::support {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    // The condition may have come true since the loop's test.
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnwell::support
