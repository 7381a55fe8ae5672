// Logging from another file's static initialiser. This file's initialiser runs before the
// libraries' own (their objects come later in the link), so whatever logging needs must be made
// at its first use.
#include <gtest/gtest.h>

#include <string>

#include "filterlog/capture.h"
#include "filterlog/filterlog.h"
#include "worker_log/filterlog/filterlog.h"

namespace tarnwell {
namespace {

namespace wf = worker_log::filterlog;

struct Seen {
  std::string agent_line, worker_line;
  size_t agent_global = 0, worker_global = 0;
};

template <class Logger, class FormatFn>
std::string LogAndFormat(FormatFn format) {
  auto cap = std::make_shared<filterlog::testing::CaptureWriter>();
  Logger l;
  l.Set("c", filterlog::Filter{filterlog::DEBUG, cap});
  l.Info("from %s", "init");  // a record from the pool
  auto recs = cap->Records();
  return recs.size() == 1 ? format("%D %L %M", recs[0]) : "no record";
}

const Seen seen = [] {
  Seen s;
  s.agent_line = LogAndFormat<filterlog::Logger>(
      [](std::string_view f, const filterlog::RecordPtr& r) { return filterlog::FormatLogRecord(f, r); });
  s.worker_line = LogAndFormat<wf::Logger>(
      [](std::string_view f, const wf::RecordPtr& r) { return wf::FormatLogRecord(f, r); });
  s.agent_global = filterlog::Global.Len();
  s.worker_global = wf::Global.Len();
  return s;
}();

TEST(FilterlogStaticInit, RecordsTimeTextsAndGlobalAreMadeOnFirstUse) {
  EXPECT_TRUE(seen.agent_line.ends_with(" INFO from init\n")) << seen.agent_line;
  EXPECT_EQ(seen.agent_line.size(), std::string("2024/05/01 INFO from init\n").size());
  EXPECT_TRUE(seen.worker_line.ends_with(" INFO from init\n")) << seen.worker_line;
  EXPECT_EQ(seen.worker_line.size(), std::string("2024-05-01 INFO from init\n").size());
  EXPECT_EQ(seen.agent_global, 1u);  // "stdout"
  EXPECT_EQ(seen.worker_global, 1u);
}

}  // namespace
}  // namespace tarnwell
