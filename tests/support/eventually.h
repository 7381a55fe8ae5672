// The bounded wait of tests: looks at a condition until it holds or a generous bound passes, and
// says which. The bound only keeps a broken test from hanging; no test asserts on the time a wait
// took. Where the code under test signals an event (a latch, a promise, a condition variable),
// wait on that instead. Any thread may call it.
#pragma once

#include <chrono>
#include <functional>

namespace tarnwell::support {

inline constexpr std::chrono::milliseconds kEventuallyBound{20000};

// True once cond() holds (looked at every millisecond), false when bound passed first.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds bound = kEventuallyBound);

}  // namespace tarnwell::support
