/*
 * Converts between HTTP date text and seconds since the epoch, in both directions and free of the
 * process's locale and time zone. Parsing goes from cheap to strict: the fixed layout first, then
 * names and digits, then calendar ranges, and only a date that passed them all reaches timegm.
 * Formatting breaks the number down in UTC and prints the same layout.
 */
#include "mig_worker/http_date.h"

#include <ctime>
#include <string_view>

#include "base/errors.h"
#include "base/strfmt.h"

namespace tarnwell::mig_worker {

Result<int64_t> parseGMTToUnix(const std::string& text) {
  if (text.empty()) return {0, errors::New("time string is empty")};
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto bad = [&] {
    return Result<int64_t>{
        0, errors::Errorf("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 GMT\": not an HTTP "
                          "date in GMT",
                          text)};
  };
  // "Mon, 02 Jan 2006 15:04:05 GMT": 29 bytes at fixed places.
  std::string_view v = text;
  // The length is tested first, so every fixed index below stays inside the text.
  if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT") {
    return bad();
  }
  // Takes digits alone, so a sign or a padding blank, as in " 2", is refused.
  auto number = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (v[i] < '0' || v[i] > '9') return false;
      out = out * 10 + (v[i] - '0');
    }
    return true;
  };
  // The name must be one of the seven, in this exact case; it is not compared with the date.
  bool dayName = false;
  for (auto d : kDays) dayName = dayName || v.substr(0, 3) == d;
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (v.substr(8, 3) == kMonths[m]) month = m;
  }
  int day, year, hh, mm, ss;
  if (!dayName || month < 0 || !number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hh) ||
      !number(20, 2, mm) || !number(23, 2, ss)) {
    return bad();
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Month counts from 0, so 1 is February: 1900 gives 28 days, 2000 gives 29.
  int maxDay = month == 1 && !leap ? 28 : kMonthDays[month];
  // timegm would quietly carry an excess over, turning 31 Apr into 1 May, so ranges are checked
  // before it. A leap second (60) is refused too.
  if (day < 1 || day > maxDay || hh > 23 || mm > 59 || ss > 59) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  return {static_cast<int64_t>(timegm(&tm)), Error()};
}

std::string formatGMT(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  // Names in English whatever the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return strfmt::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                         kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tarnwell::mig_worker
