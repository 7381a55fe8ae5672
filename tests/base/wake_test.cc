// WakeSignal: a pause on a clock that a notification ends early, and the count that keeps a
// notification made between a look and the pause from being lost.
#include "base/wake.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwell {
namespace {

using std::chrono::seconds;

TEST(WakeSignal, EndsAPauseEarlyOrLetsItRunOut) {
  FakeClock clock;
  WakeSignal a, b;
  // A notification between the look (Seq) and the pause ends it before it begins.
  uint64_t seen = a.Seq();
  a.Notify();
  EXPECT_TRUE(WaitForWake(clock, seconds(5), Context(), {{&a, seen}}));
  EXPECT_EQ(clock.Sleepers(), 0u);

  // One of two signals notified during the pause ends it; time has not moved.
  bool woken = false;
  std::thread waiter(
      [&] { woken = WaitForWake(clock, seconds(5), Context(), {{&a, a.Seq()}, {&b, b.Seq()}}); });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
  b.Notify();
  waiter.join();
  EXPECT_TRUE(woken);

  // Without a notification the pause runs out: false. A null signal is left out.
  std::thread timed(
      [&] { woken = WaitForWake(clock, seconds(5), Context(), {{&a, a.Seq()}, {nullptr, 7}}); });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
  clock.Advance(seconds(5));
  timed.join();
  EXPECT_FALSE(woken);

  // The context's end ends it too, and is no wake-up.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread cancelled([&] { woken = WaitForWake(clock, seconds(5), ctx, {{&a, a.Seq()}}); });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
  cancel();
  cancelled.join();
  EXPECT_FALSE(woken);
}

}  // namespace
}  // namespace tarnwell
