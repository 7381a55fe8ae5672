/*
 * Checks that Format expands strftime-like directives from a struct tm built by hand, so no result
 * depends on the machine's clock or zone.
 */
#include "worker_log/timefmt/timefmt.h"

#include <gtest/gtest.h>

namespace tarnwell::worker_log::timefmt {
namespace {

// Shifts calendar values to the struct's own bases: 2024 is stored as 124 and May as 4. The
// weekday is taken as given, and the zone pointer is kept, so its text must outlive the result.
struct tm At(int y, int mon, int d, int h, int mi, int s, int wday, const char* zone, long off) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_wday = wday;
  t.tm_zone = zone;
  t.tm_gmtoff = off;
  return t;
}

TEST(Timefmt, Directives) {
  struct tm t = At(2024, 5, 1, 9, 5, 7, 3, "CST", 8 * 3600);
  struct Case {
    const char* format;
    const char* out;
  };
  // An unknown directive is copied with its percent sign, while a percent sign at the end is
  // dropped.
  const Case cases[] = {
      {"%Y%m%d%H", "2024050109"},
      {"%Y-%m-%d_%H-%M", "2024-05-01_09-05"},
      {"%y %B %b %A %a", "24 May May Wednesday Wed"},
      {"%I:%M:%S %p", "09:05:07 AM"},
      {"%Z %z", "CST +0800"},
      {"log.%Y", "log.2024"},
      {"%Qx%Y", "%Qx2024"},
      {"a%%Q", "a%Q"},  // the empty piece gives nothing; Q is no directive
      {"a%%b", "aMay"},
      {"end%", "end"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, t), c.out) << c.format;
  // The offset is -19800 seconds, hence -0530; hour 0 reads as 12 AM.
  struct tm pm = At(2024, 12, 31, 0, 0, 0, 2, "", -(5 * 3600 + 30 * 60));
  EXPECT_EQ(Format("%I %p %Z %z %B", pm), "12 AM -0530 -0530 December");
  pm.tm_hour = 13;
  EXPECT_EQ(Format("%I %p", pm), "01 PM");
}

}  // namespace
}  // namespace tarnwell::worker_log::timefmt
