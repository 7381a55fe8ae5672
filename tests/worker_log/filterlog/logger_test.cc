/*
 * Checks what the worker's logger hands on: message text, source text and the laid-out line. Most
 * tests register a CaptureWriter under a filter, log through a Logger or the global one, and read
 * the kept records back. Warn and Error also return an error value, whose text must match the
 * formatted message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "filterlog/capture.h"
#include "worker_log/filterlog/filterlog.h"

namespace tarnwell::worker_log::filterlog {
namespace {

using tarnwell::filterlog::testing::CaptureWriter;
using tarnwell::filterlog::testing::Local;
using tarnwell::filterlog::testing::Rec;

struct Fixture {
  std::shared_ptr<CaptureWriter> w = std::make_shared<CaptureWriter>();
  Logger logger;
  Fixture() { logger.Set("log_wf", Filter{DEBUG, w}); }
};

TEST(WorkerFilterlogLogger, MessageAlwaysFilledWithAllArguments) {
  Fixture f;
  // Without arguments Debug keeps "%%" as it is, while Warn below turns it into "%". Surplus
  // arguments are appended as an EXTRA note, and a first argument that is no string is joined to
  // the rest with spaces.
  f.logger.Debug("%%");
  f.logger.Info("n=%d", 7, "extra");
  f.logger.Info(42, "a", "b");
  auto e = f.logger.Warn("%%");
  EXPECT_EQ(e.Text(), "%");
  EXPECT_EQ(f.logger.Error("%s-%d", "x", 3).Text(), "x-3");
  EXPECT_EQ(f.w->Messages(),
            (std::vector<std::string>{"%%", "n=7%!(EXTRA string=extra)", "42 a b", "%", "x-3"}));
}

TEST(WorkerFilterlogLogger, SourceTexts) {
  Fixture f;
  // The logging call must stay on the very next line, or the expected number is wrong.
  int line = __LINE__ + 1;
  f.logger.Info("x");
  EXPECT_EQ(f.w->Records()[0]->Source, "logger_test.cc:" + std::to_string(line));
  line = __LINE__ + 1;
  f.logger.Info([] { return std::string("lazy"); });
  // For Info, a closure or a byte vector names the calling function instead of the file; Warn with
  // a closure names the file again.
  EXPECT_EQ(f.w->Records()[1]->Source,
            "tarnwell::worker_log::filterlog::{anonymous}::WorkerFilterlogLogger_SourceTexts_Test::"
            "TestBody:" +
                std::to_string(line));
  f.logger.Info(std::vector<uint8_t>{'b'});
  EXPECT_NE(f.w->Records()[2]->Source.find("TestBody:"), std::string::npos);
  EXPECT_EQ(*f.w->Records()[2]->Binary, "b");
  line = __LINE__ + 1;
  f.logger.Warn([] { return std::string("w"); });
  EXPECT_EQ(f.w->Records()[3]->Source, "logger_test.cc:" + std::to_string(line));
}

TEST(WorkerFilterlogLogger, WarnFormatsEvenWhenNothingAccepts) {
  // No filter takes the record, yet the closure runs once because the returned error needs its
  // text.
  Logger empty;
  int calls = 0;
  auto e = empty.Warn([&] {
    ++calls;
    return std::string("computed");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(e.Text(), "computed");
  EXPECT_EQ(empty.Error("%d%%", 5).Text(), "5%");
}

TEST(WorkerFilterlogFormat, MillisecondsAndDirectives) {
  tarnwell::filterlog::testing::SetTZ("UTC0");
  // The last number is milliseconds, printed without padding: 7 gives ".7" and 70 gives ".70".
  auto r = Rec(INFO, Local(2024, 5, 1, 13, 45, 10, 7), "msg", "a.cc:3");
  EXPECT_EQ(FormatLogRecord("[%D %T] [%L] (%S) %M", r),
            "[2024-05-01 13:45:10.7] [INFO] (a.cc:3) msg\n");
  EXPECT_EQ(FormatLogRecord("%T", Rec(INFO, Local(2024, 5, 1, 13, 45, 10, 70), "")),
            "13:45:10.70\n");
  EXPECT_EQ(FormatLogRecord("[NOTICE] %D %t %M", r), "[NOTICE] 2024-05-01 13:45:10 msg\n");
  // The unknown directive %P leaves nothing, so the two bars meet.
  EXPECT_EQ(FormatLogRecord("%d|%P|%M", r), "05/01/24||msg\n");
  EXPECT_EQ(FormatLogRecord("%M", nullptr), "<nil>");
  EXPECT_EQ(FormatLogRecord("", r), "");
}

TEST(WorkerFilterlogPackageError, LogsThroughGlobal) {
  auto cap = std::make_shared<CaptureWriter>();
  Global.Set("stdout", Filter{DEBUG, cap});
  // A closure's result is finished text, so its lone percent sign stays.
  EXPECT_EQ(Error([] { return std::string("50%"); }).Text(), "50%");
  EXPECT_EQ(Error("%d%%", 5).Text(), "5%");
  EXPECT_EQ(cap->Messages(), (std::vector<std::string>{"50%", "5%"}));
}

}  // namespace
}  // namespace tarnwell::worker_log::filterlog
