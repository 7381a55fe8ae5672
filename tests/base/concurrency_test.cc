/*
 * Exercises channels, contexts, clocks, duration texts and the wait group, mostly by blocking one
 * thread and letting another release it. Contexts form trees: a cancel or a passed deadline in a
 * parent ends its children, runs their callbacks and wakes sleepers that were handed the context.
 * Where the order of two threads matters, the tests poll with Eventually or wait with
 * WaitForSleepers first, so that the event under test lands at the intended moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/sync.h"
#include "support/eventually.h"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using support::Eventually;

TEST(Chan, BoundedSemaphoreAndClose) {
  Chan<Empty> slots(2);
  EXPECT_TRUE(slots.TrySend({}));
  EXPECT_TRUE(slots.TrySend({}));
  EXPECT_FALSE(slots.TrySend({}));
  EXPECT_EQ(slots.Len(), 2u);

  // Both slots are taken here, so the thread's Send can finish only after the Recv below frees
  // one; without that Recv the join would hang.
  std::atomic<bool> sent{false};
  std::thread t([&] {
    slots.Send({});  // blocks until a slot frees
    sent = true;
  });
  EXPECT_TRUE(slots.Recv().has_value());
  t.join();
  EXPECT_TRUE(sent);

  Chan<int> q(4);
  q.Send(1);
  q.Send(2);
  q.Close();
  // Close refuses new values but keeps the queued ones: 1 and 2 still come out in order, and after
  // them nullopt marks the end.
  EXPECT_FALSE(q.Send(3));
  EXPECT_EQ(q.Recv(), 1);
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), std::nullopt);
  EXPECT_EQ(q.RecvFor(1ms), std::nullopt);
}

TEST(Chan, CloseWakesEveryWaiterAndReceiversDrainFirst) {
  Chan<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::atomic<int> send_results{0}, sends_done{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      // The queued 1 fills the single slot, so Send returns false whether this thread gets here
      // before Close or after it. Nothing is received until the senders are joined, as a freed
      // slot could let a 2 in.
      send_results += q.Send(2) ? 1 : 0;  // full: blocks until Close
      ++sends_done;
    });
  }
  q.Close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(send_results.load(), 0);
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.TryRecv(), 1);  // what was queued before Close still comes out
  EXPECT_EQ(q.TryRecv(), std::nullopt);

  Chan<int> empty(2);
  std::atomic<int> nullopts{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < 3; ++i) {
    // An empty closed channel gives nullopt both to a receiver already waiting and to one that
    // arrives late, so the count is 3 in either order.
    receivers.emplace_back([&] { nullopts += empty.Recv() ? 0 : 1; });
  }
  empty.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(nullopts.load(), 3);

  // A wait "for ever" is not a wait that has already ended.
  Chan<int> later(1);
  std::thread sender([&] { later.Send(7); });
  EXPECT_EQ(later.RecvFor(std::chrono::nanoseconds::max()), 7);
  sender.join();
  // The 7 has been taken, so 8 goes in at once. It then fills the only slot, and the send of 9
  // gives up after 1ms.
  EXPECT_TRUE(later.SendFor(8, std::chrono::nanoseconds::max()));
  EXPECT_FALSE(later.SendFor(9, 1ms));
}

TEST(RealClock, SleepReturnsAtOnceWhenCancelled) {
  Clock& clock = RealClock();
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(clock.Sleep(1ms, ctx));
  // The cancel may land before the sleep starts or during it; Sleep must return false either way.
  // The 30min bound is loose enough for a slow machine, yet fails a sleep that runs its full hour.
  std::thread t([&, c = cancel] { c(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.Sleep(1h, ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30min);
  t.join();
  // Even a sleep of no length reports the ended context rather than success.
  EXPECT_FALSE(clock.Sleep(0ms, ctx));
  EXPECT_FALSE(clock.Sleep(std::chrono::nanoseconds::max(), ctx));
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(clock.Sleep(1h, timed));  // its deadline ends the sleep
  cancel_timed();
}

TEST(Context, CancelPropagatesAndReadsAsTheErrorTexts) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> fired{0};
  child.OnCancel([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  std::thread waiter([&, c = child] { c.Wait(); });
  cancel_parent();
  waiter.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().Text(), "context canceled");
  // Read without polling: the callback must have run by the time cancel_parent returned, although
  // it was registered on the child.
  EXPECT_EQ(fired.load(), 1);
  cancel_child();  // idempotent
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineFiresCallbacksAndWaits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  ctx.OnCancel([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // Polled, because WaitFor may see the deadline pass before another thread has run the callback.
  EXPECT_TRUE(Eventually([&] { return fired.load(); }));
  // A child cannot outlive its parent's deadline.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  cancel();
  cancel_child();
}

TEST(Context, EndedOrDroppedChildrenLeaveParentAndTimer) {
  using context::internal::PendingCallbacks;
  using context::internal::PendingDeadlines;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  // PendingDeadlines takes no context and may count deadlines set elsewhere, so the checks below
  // compare with this starting value.
  size_t timers = PendingDeadlines();
  {
    auto [a, cancel_a] = WithTimeout(parent, 1h);
    auto [b, cancel_b] = WithCancel(parent);
    EXPECT_EQ(PendingCallbacks(parent), 2u);
    EXPECT_EQ(PendingDeadlines(), timers + 1);
    cancel_a();  // ends: out of the parent and of the timer at once
    EXPECT_EQ(PendingCallbacks(parent), 1u);
    EXPECT_EQ(PendingDeadlines(), timers);
    // This hangs below b, not directly below parent, yet its deadline counts in the same total:
    // a's is gone, so the total is one above the start again.
    auto [c, cancel_c] = WithTimeout(b, 1h);
    EXPECT_EQ(PendingDeadlines(), timers + 1);
  }  // b and c dropped without a cancel
  EXPECT_EQ(PendingCallbacks(parent), 0u);
  EXPECT_EQ(PendingDeadlines(), timers);
  cancel_parent();
}

TEST(Context, RemoveOnCancelWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, removed{false}, removed_while_running{false};
  uint64_t id = ctx.OnCancel([&] {
    started = true;
    // Until the removal waits for this callback; one that returns early is never seen waiting
    // and has let the test thread mark it removed by the time the bound passes.
    Eventually([&] { return context::internal::WaitingRemovals(ctx) == 1; });
    // If RemoveOnCancel returned while this callback was still running, the test thread would have
    // set removed by now and this would read true.
    removed_while_running = removed.load();
  });
  std::thread canceller([&, c = cancel] { c(); });
  // The removal must come while the callback runs. Sent earlier, it would just take the callback
  // off the list and test nothing.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  ctx.RemoveOnCancel(id);
  removed = true;
  canceller.join();
  EXPECT_FALSE(removed_while_running);
  EXPECT_EQ(context::internal::WaitingRemovals(ctx), 0u);

  // A callback may remove itself or a later one without waiting on itself.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // Both ids are declared ahead of the callbacks, which capture them by reference and read them
  // only when cancel2 runs, after both have been assigned.
  uint64_t second = 0;
  std::atomic<int> ran{0};
  uint64_t first = 0;
  first = ctx2.OnCancel([&] {
    ++ran;
    ctx2.RemoveOnCancel(first);
    ctx2.RemoveOnCancel(second);
  });
  second = ctx2.OnCancel([&] { ran += 10; });
  cancel2();
  // 1 and not 11: the first callback took the second off before its turn came.
  EXPECT_EQ(ran.load(), 1);
}

TEST(Context, WaitEndsAtTheDeadlineAlsoInAChild) {
  // Long enough for the sleeper to be inside Sleep before it passes, on a busy machine too.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  auto [child, cancel_child] = WithCancel(ctx);
  // One thread waits on the child while the test thread waits on the parent, so both must wake
  // from the same deadline, with no cancel to help.
  std::thread t([c = child] { c.Wait(); });
  ctx.Wait();
  t.join();
  EXPECT_EQ(ctx.Err(), context::DeadlineExceeded);
  EXPECT_EQ(child.Err(), context::DeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), context::DeadlineExceeded);  // the first end stays
  cancel_child();
}

TEST(Context, HugeDurationsMeanNeverRatherThanAlready) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::thread t([&, c = cancel] { c(); });
  // Only the cancel from the other thread can end this wait, hence Canceled and not
  // DeadlineExceeded below.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::nanoseconds::max()));
  t.join();
  EXPECT_EQ(ctx.Err(), context::Canceled);

  FakeClock clock;
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  std::thread s([&, c = ctx2] { result = clock.Sleep(std::chrono::nanoseconds::max(), c); });
  // Advance must find the sleeper already waiting; otherwise the unchanged -1 below would only
  // show that the thread had not started.
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  clock.Advance(24h);
  EXPECT_EQ(result.load(), -1);
  cancel2();
  s.join();
  EXPECT_EQ(result.load(), 0);
}

// Four threads build and end small context trees while the root is cancelled under them. In each
// round a thread registers 20 callbacks and removes those where k is divisible by 3: 0, 3, 6, 9,
// 12, 15 and 18, so 7 removed and 13 kept.
TEST(Context, ConcurrentCancelsOfATreeRunEveryCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    std::atomic<int> fired{0}, fired_removed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, r = root] {
        for (int k = 0; k < 20; ++k) {
          auto [c, cancel_c] = WithTimeout(r, k % 2 ? 1h : 1ms);
          auto [g, cancel_g] = WithCancel(c);
          bool remove = k % 3 == 0;
          // The root may already be cancelled here, so a callback registered late has to run too,
          // or the total would fall short of 4 * 13 = 52.
          uint64_t id = g.OnCancel([&, remove] { ++(remove ? fired_removed : fired); });
          if (remove) g.RemoveOnCancel(id);
          // Odd k has a timeout of 1h and is ended by hand; even k runs out after 1ms. Either way
          // the Wait below returns without relying on the root.
          if (k % 2) cancel_c();
          g.Wait();
          cancel_g();
        }
      });
    }
    cancel_root();
    for (auto& t : ts) t.join();
    EXPECT_EQ(fired.load(), 4 * 13);
    // An upper bound only: a callback may have run before its removal, or been removed in time.
    EXPECT_LE(fired_removed.load(), 4 * 7);
  }
}

TEST(FakeClock, SleepEndsWhenAdvancedOrCancelled) {
  FakeClock clock;
  auto start = clock.Now();
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.Sleep(1h));
    done = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  // One minute short of the hour, so the sleeper must stay asleep; the next Advance reaches the
  // hour exactly, which must be enough to wake it.
  clock.Advance(59min);
  EXPECT_FALSE(done);
  clock.Advance(1min);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.Now() - start, 1h);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t2([&, c = ctx] { EXPECT_FALSE(clock.Sleep(10h, c)); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  cancel();
  t2.join();
}

TEST(FakeClock, ADeadlinePassingDuringASleepEndsItWithoutDeadlock) {
  auto* clock = new FakeClock();  // left alive: a deadlocked sleeper would still hold its lock
  // Keep the deadline thread busy in another context's callback, so that the sleeper's own look
  // at its context is what finds the deadline passed.
  std::atomic<bool> timer_busy{false}, release{false};
  auto [busy, cancel_busy] = WithTimeout(Context::Background(), 1ms);
  busy.OnCancel([&] {
    timer_busy = true;
    Eventually([&] { return release.load(); });
  });
  ASSERT_TRUE(Eventually([&] { return timer_busy.load(); }));

  // Long enough for the sleeper to be inside Sleep before it passes, on a busy machine too.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  std::atomic<int> result{-1};
  std::thread sleeper([&, c = ctx] { result = clock->Sleep(1h, c) ? 1 : 0; });
  ASSERT_TRUE(clock->WaitForSleepers(1, 5s));
  // Remaining turns negative once the deadline has passed, even though the busy deadline thread
  // has not yet ended this context.
  ASSERT_TRUE(Eventually([&] { return *ctx.Remaining() < 0ns; }));
  clock->Advance(0ns);  // wakes the sleeper to look again
  release = true;
  bool ended = Eventually([&] { return result.load() != -1; });
  EXPECT_TRUE(ended) << "the sleeper deadlocked";
  // Joining a stuck sleeper would hang the whole run, so it is detached and the clock is not
  // deleted.
  if (!ended) {
    sleeper.detach();
    return;
  }
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ctx.Err(), context::DeadlineExceeded);
  cancel();
  cancel_busy();
  delete clock;
}

TEST(Duration, FormatAndParse) {
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0ns, "0s"},       {1500ms, "1.5s"},    {150ms, "150ms"}, {2min + 30s, "2m30s"},
               {1h, "1h0m0s"},    {1500ns, "1.5\xC2\xB5s"}, {999ns, "999ns"},
               {-2s, "-2s"},      {26h + 3s + 1ms, "26h0m3.001s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto [back, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(back, c.d) << c.text;
  }
  // Kept out of the table because the text does not survive a round trip: 90min is formatted with
  // hours, minutes and seconds.
  EXPECT_EQ(ParseDuration("1.5h").value, 90min);
  EXPECT_EQ(ParseDuration("5").err.Text(), "time: missing unit in duration \"5\"");
  EXPECT_TRUE(ParseDuration("").err);
  EXPECT_TRUE(ParseDuration("3x").err);
}

TEST(Duration, ParseIsExactAndFailsWithTheUsualTexts) {
  // The lowest value lies one further from zero than the highest, so 9223372036854775808ns parses
  // with a minus sign and is refused without one.
  const auto kMin = std::chrono::nanoseconds::min();
  const auto kMax = std::chrono::nanoseconds::max();
  EXPECT_EQ(FormatDuration(kMin), "-2562047h47m16.854775808s");
  // Fractions are scaled without rounding errors, so 0.3h is exactly 18min. Digits finer than a
  // nanosecond are dropped: 0.0000000001s gives 0.
  struct {
    const char* text;
    std::chrono::nanoseconds want;
  } good[] = {{"1.1s", 1100ms},       {"0.3h", 18min},          {"2.000000001s", 2s + 1ns},
              {".5s", 500ms},         {"5.s", 5s},              {"+0", 0ns},
              {"1h2m3.5s", 1h + 2min + 3500ms},                 {"-1.5us", -1500ns},
              {"0.0000000001s", 0ns}, {"1.00000000000000000000000001s", 1s},
              {"9223372036854775807ns", kMax},                  {"-9223372036854775808ns", kMin},
              {"-2562047h47m16.854775808s", kMin}};
  for (const auto& c : good) {
    auto [d, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(d.count(), c.want.count()) << c.text;
  }
  // A unit runs up to the next digit, which makes "e" the unit in "1e3s". Non-ASCII bytes are
  // shown as hex escapes, and 3000000h fails because the range ends near 2562047h.
  struct {
    const char* text;
    const char* err;
  } bad[] = {{"", "time: invalid duration \"\""},
             {"-", "time: invalid duration \"-\""},
             {".s", "time: invalid duration \".s\""},
             {"1.5", "time: missing unit in duration \"1.5\""},
             {"1e3s", "time: unknown unit \"e\" in duration \"1e3s\""},
             {"1\xC2\xB5x", "time: unknown unit \"\\xc2\\xb5x\" in duration \"1\\xc2\\xb5x\""},
             {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
             {"3000000h", "time: invalid duration \"3000000h\""},
             {"s1", "time: invalid duration \"s1\""}};
  for (const auto& c : bad) EXPECT_EQ(ParseDuration(c.text).err.Text(), c.err) << c.text;
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Added before the thread starts, so that Wait cannot find a count of zero while a thread has
    // yet to begin.
    wg.Add();
    ts.emplace_back([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  // Checked before the joins, so it is Wait alone that guarantees the four increments.
  EXPECT_EQ(n.load(), 4);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace tarnwell
