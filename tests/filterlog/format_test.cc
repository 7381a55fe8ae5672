#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "filterlog/capture.h"
#include "filterlog/core/queue.h"
#include "filterlog/filterlog.h"

namespace tarnwell::filterlog {
namespace {

using namespace std::chrono_literals;
using testing::Local;
using testing::Rec;

TEST(FilterlogFormat, Directives) {
  testing::SetTZ("UTC0");
  auto t = Local(2024, 5, 1, 13, 45, 10, 7);
  auto r = Rec(INFO, t, "hello", "pkg::F:12");
  struct Case {
    const char* format;
    std::string line;
  };
  const Case cases[] = {
      {"[%D %T] [%L] (%S) %M", "[2024/05/01 13:45:10 UTC] [INFO] (pkg::F:12) hello\n"},
      {"[%t %d] [%L] %M", "[13:45 05/01/24] [INFO] hello\n"},
      {"%%M", "hello\n"},
      {"a%Qbc%M", "abchello\n"},
      {"end%", "end\n"},
      {"no directives", "no directives\n"},
      {"%P", LogProcessId + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogRecord(c.format, r), c.line) << c.format;
  EXPECT_EQ(FormatLogRecord("%M", nullptr), "<nil>");
  EXPECT_EQ(FormatLogRecord("", r), "");
}

// A message's control characters are written as escapes, so one record is one line: a line feed
// (or a line end of Unicode) in an object name cannot start a forged line. Tabs and backslashes
// stay (messages carry escapes of their own, and a tab ends no line); the console writes messages
// the same way.
TEST(FilterlogFormat, ControlCharactersOfAMessageAreEscaped) {
  testing::SetTZ("UTC0");
  auto t = Local(2024, 5, 1, 13, 45, 10, 7);
  const std::string forged = "a\n[2024/05/01 13:45:11 UTC] [EROR] (worker.cc:1) FORGED LINE";
  struct Case {
    std::string message, shown;
  };
  const Case cases[] = {
      {forged, "a\\n[2024/05/01 13:45:11 UTC] [EROR] (worker.cc:1) FORGED LINE"},
      {"cr\r\x1b[2Jdel\x7f nul" + std::string(1, '\0') + "end",
       "cr\\r\\x1b[2Jdel\\x7f nul\\x00end"},
      {"tab\tand \\n as text", "tab\tand \\n as text"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      // Line ends of Unicode, the C1 controls and bytes that are not UTF-8.
      {"a\xe2\x80\xa8[2024/05/01 13:45:11 UTC] [EROR] FORGED\xc2\x85\xe2\x80\xa9",
       "a\\u2028[2024/05/01 13:45:11 UTC] [EROR] FORGED\\u0085\\u2029"},
      {"\xc2\x9b[2J\x85\x9b\xff\xed\xa0\x80 \xe4\xb8\xad\xf0\x9f\x98\x80",
       "\\u009b[2J\\x85\\x9b\\xff\\xed\\xa0\\x80 \xe4\xb8\xad\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogRecord("[%D %T] [%L] %M", Rec(INFO, t, c.message)),
              "[2024/05/01 13:45:10 UTC] [INFO] " + c.shown + "\n");
  }
  auto sink = std::make_shared<testing::HoldingSink>();
  auto w = NewConsoleLogWriter(sink);
  w->LogWrite(Rec(INFO, t, forged));
  w->Sync();
  EXPECT_EQ(sink->Data(), "[05/01/24 13:45:10] [INFO] " + cases[0].shown + "\n");
}

TEST(FilterlogFormat, ZoneAbbreviationAndCacheRecompute) {
  testing::SetTZ("EST5EDT,M3.2.0,M11.1.0");
  auto summer = Rec(WARNING, Local(2024, 7, 1, 9, 0, 1), "s");
  auto winter = Rec(WARNING, Local(2024, 1, 1, 9, 0, 1), "w");
  EXPECT_EQ(FormatLogRecord("%D %T %L", summer), "2024/07/01 09:00:01 EDT WARN\n");
  // An older record than the cached key recomputes its texts.
  EXPECT_EQ(FormatLogRecord("%D %T", winter), "2024/01/01 09:00:01 EST\n");
  EXPECT_EQ(FormatLogRecord("%D %T", summer), "2024/07/01 09:00:01 EDT\n");
}

TEST(FilterlogConsole, PrintsLayoutAndBinaryAsEmpty) {
  testing::SetTZ("UTC0");
  auto sink = std::make_shared<testing::HoldingSink>();
  auto w = NewConsoleLogWriter(sink);
  w->LogWrite(Rec(INFO, Local(2024, 5, 1, 13, 45, 10, 7), "one", "src:1"));
  w->LogWrite(core::NewRecord(ERROR, Local(2024, 5, 1, 13, 45, 11), {"src", 2}, "", "raw"));
  w->Sync();
  EXPECT_EQ(sink->Data(), "[05/01/24 13:45:10] [INFO] one\n[05/01/24 13:45:11] [EROR] \n");
}

// The queue rule of every queued writer, through a console writer whose printing is held. The
// record in the thread's hands counts toward LogBufferLength: a writer never holds more.
TEST(FilterlogQueue, NonBlockingDropsWhileFullCountingTheHeldBatch) {
  LogBufferLength = 4;
  LogWithBlocking = false;
  auto sink = std::make_shared<testing::HoldingSink>(true);
  auto w = NewConsoleLogWriter(sink);
  EXPECT_EQ(w->QueueCap(), 4u);
  LogBufferLength = 1024;  // later changes do not resize the queue
  EXPECT_EQ(w->QueueCap(), 4u);
  LogBufferLength = 4;
  auto t = std::chrono::system_clock::now();
  w->LogWrite(Rec(INFO, t, "first"));
  ASSERT_TRUE(sink->WaitEntered(5s));  // the thread holds "first" inside the sink
  for (int i = 0; i < 10; ++i) w->LogWrite(Rec(INFO, t, "r" + std::to_string(i)));
  EXPECT_EQ(w->QueueLen(), 4u);
  sink->Release();
  w->Sync();
  std::string data = sink->Data();
  EXPECT_NE(data.find("first"), std::string::npos);
  EXPECT_NE(data.find("r2"), std::string::npos);
  EXPECT_EQ(data.find("r3"), std::string::npos);
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 4) << data;
  LogWithBlocking = true;
  LogBufferLength = 1024;
}

// A limit raised above the queue's capacity is never reached: a non-blocking caller then waits
// while the queue is full, and its record is written.
TEST(FilterlogQueue, NonBlockingWithALimitAboveCapacityWaitsInsteadOfDropping) {
  LogBufferLength = 2;
  LogWithBlocking = false;
  auto sink = std::make_shared<testing::HoldingSink>(true);
  auto w = NewConsoleLogWriter(sink);
  LogBufferLength = 1024;
  auto t = std::chrono::system_clock::now();
  w->LogWrite(Rec(INFO, t, "first"));
  ASSERT_TRUE(sink->WaitEntered(5s));  // "first" is held inside the sink, still in its slot
  w->LogWrite(Rec(INFO, t, "r1"));     // the queue is full now
  std::thread late([&] { w->LogWrite(Rec(INFO, t, "r2")); });
  sink->Release();
  late.join();
  w->Sync();
  std::string data = sink->Data();
  EXPECT_NE(data.find("r2"), std::string::npos) << data;
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 3) << data;
  LogWithBlocking = true;
}

TEST(FilterlogQueue, BlockingWaitsForRoomAndKeepsOrderAcrossThreads) {
  std::atomic<int> limit{2};
  std::atomic<bool> blocking{true};
  core::RecordQueue q(2, {&limit, &blocking});
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        q.Put(Rec(INFO, {}, std::to_string(p) + ":" + std::to_string(i)));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  std::vector<RecordPtr> batch;
  int got = 0;
  while (got < kThreads * kEach && q.TakeAll(batch)) {
    EXPECT_LE(batch.size(), 2u);
    for (const auto& r : batch) {
      int p = r->Message[0] - '0';
      EXPECT_EQ(r->Message.substr(2), std::to_string(next[p]));  // per producer, in order
      ++next[p];
      ++got;
    }
    // Taken records keep their slots until released.
    EXPECT_GE(q.Len(), batch.size());
    EXPECT_LE(q.Len(), 2u);
    batch.clear();
    q.Release();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(got, kThreads * kEach);
  q.Close();
  EXPECT_FALSE(q.TakeAll(batch));
  q.Put(Rec(INFO, {}, "after close"));  // dropped, never blocks
  EXPECT_EQ(q.Len(), 0u);
}

// Not blocking: a caller that passes the length test together with others and then finds the
// queue full drops its record; it never waits for the writer's thread.
TEST(FilterlogQueue, NonBlockingCallersRacingForTheLastSlotNeverWait) {
  std::atomic<int> limit{1};
  std::atomic<bool> blocking{false};
  constexpr int kThreads = 8;
  for (int round = 0; round < 60; ++round) {
    core::RecordQueue q(1, {&limit, &blocking});  // nothing takes from it
    std::atomic<int> ready{0}, done{0};
    std::vector<std::thread> callers;
    for (int p = 0; p < kThreads; ++p) {
      callers.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        q.Put(Rec(INFO, {}, "x"));
        done.fetch_add(1);
      });
    }
    auto bound = std::chrono::steady_clock::now() + 5s;
    while (done.load() < kThreads && std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
    EXPECT_EQ(done.load(), kThreads) << "round " << round;
    q.Close();  // frees a caller that waits, so that the test ends
    for (auto& t : callers) t.join();
    EXPECT_EQ(q.Len(), 1u);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tarnwell::filterlog
