#include "base/cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/errors.h"
#include "base/io.h"

namespace tarnwell {
namespace {

TEST(Cleanup, RunsOnceAtScopeEndUnlessCancelled) {
  struct Case {
    const char* name;
    bool cancel;
    bool moveOut;  // the guard is moved into a longer-lived holder before its scope ends
    int want;
  };
  const Case cases[] = {
      {"plain", false, false, 1},
      {"cancelled", true, false, 0},
      {"moved", false, true, 1},
      {"moved then cancelled", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    auto count = [&runs] { ++runs; };
    std::optional<Cleanup<decltype(count)>> holder;
    {
      auto guard = MakeCleanup(count);
      if (c.moveOut) {
        holder.emplace(std::move(guard));
        if (c.cancel) holder->Cancel();
      } else if (c.cancel) {
        guard.Cancel();
      }
    }
    // A guard moved out leaves its scope quietly: the holder runs the function.
    EXPECT_EQ(runs, c.moveOut ? 0 : c.want);
    holder.reset();
    EXPECT_EQ(runs, c.want);
  }
}

// Counts closes; the guard's copy of the pointer keeps it alive until it has run.
class CountingCloser : public io::Closer {
 public:
  explicit CountingCloser(int* closes) : closes_(closes) {}
  Error Close() override {
    ++*closes_;
    return errors::New("close failed");  // dropped by the guard
  }

 private:
  int* closes_;
};

TEST(Cleanup, CloseOnExitClosesWhatItWasGiven) {
  int closes = 0;
  {
    auto stream = std::make_shared<CountingCloser>(&closes);
    auto closer = io::CloseOnExit(stream);
    stream.reset();
  }
  EXPECT_EQ(closes, 1);
  { auto none = io::CloseOnExit(std::shared_ptr<io::Closer>()); }
}

TEST(Cleanup, CloseFdOnExitClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto reader = io::CloseFdOnExit(fds[0]);
  { auto writer = io::CloseFdOnExit(fds[1]); }
  // With its only write end closed, the pipe reads as ended rather than blocking.
  char b;
  EXPECT_EQ(::read(fds[0], &b, 1), 0);
  { auto none = io::CloseFdOnExit(-1); }
}

}  // namespace
}  // namespace tarnwell
