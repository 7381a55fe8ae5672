/*
 * Renders a broken-down time through a percent format by cutting the format at its percent signs.
 * Format copies the text before the first sign, then passes the first character of each piece to
 * conversion and appends the rest of the piece literally. The time_point overload converts to
 * local time first and shares that path. No state is kept between calls.
 */
#include "worker_log/timefmt/timefmt.h"

#include <cstdio>
#include <cstdlib>

namespace tarnwell::worker_log::timefmt {

namespace {

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Writes the last two decimal digits of a non-negative v: 7 gives "07", 123 gives "23".
void two(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

// Takes seconds east of UTC: -12600 gives "-0330", from 12600 / 3600 = 3 and 210 % 60 = 30.
void offset(std::string& out, long off) {
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  two(out, static_cast<int>(off / 3600));
  two(out, static_cast<int>((off / 60) % 60));
}

// Appends the field of directive c; false when c is no directive.
bool conversion(std::string& out, char c, const struct tm& t) {
  int year = t.tm_year + 1900;
  // An out-of-range month or weekday falls back to index 0, which keeps the table lookups below in
  // bounds.
  int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  int wday = t.tm_wday >= 0 && t.tm_wday < 7 ? t.tm_wday : 0;
  switch (c) {
    case 'Y': {
      char buf[16];
      snprintf(buf, sizeof buf, "%04d", year);
      out += buf;
      return true;
    }
    case 'y':
      // The second modulo keeps years before 0 non-negative: -1 gives 99.
      two(out, ((year % 100) + 100) % 100);
      return true;
    case 'm':
      two(out, mon + 1);
      return true;
    case 'B':
      out += kMonths[mon];
      return true;
    case 'b':
      out.append(kMonths[mon], 3);
      return true;
    case 'd':
      two(out, t.tm_mday);
      return true;
    case 'A':
      out += kDays[wday];
      return true;
    case 'a':
      out.append(kDays[wday], 3);
      return true;
    case 'H':
      two(out, t.tm_hour);
      return true;
    case 'I':
      // Hours 0 and 12 both print 12; 13 prints 01.
      two(out, t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12);
      return true;
    case 'M':
      two(out, t.tm_min);
      return true;
    case 'S':
      two(out, t.tm_sec);
      return true;
    case 'p':
      out += t.tm_hour < 12 ? "AM" : "PM";
      return true;
    case 'Z':
      // Without a zone name the numeric offset stands in, so the field is not left empty.
      if (t.tm_zone != nullptr && t.tm_zone[0] != 0) {
        out += t.tm_zone;
      } else {
        offset(out, t.tm_gmtoff);
      }
      return true;
    case 'z':
      offset(out, t.tm_gmtoff);
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Format(std::string_view format, const struct tm& t) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t pct = format.find('%');
  out.append(format.substr(0, pct));
  while (pct != std::string_view::npos) {
    size_t next = format.find('%', pct + 1);
    std::string_view piece =
        format.substr(pct + 1, next == std::string_view::npos ? next : next - pct - 1);
    // A doubled or trailing percent sign leaves an empty piece, which adds nothing to the output.
    if (!piece.empty()) {
      if (conversion(out, piece[0], t)) {
        out.append(piece.substr(1));
      } else {
        out += '%';
        out.append(piece);
      }
    }
    pct = next;
  }
  return out;
}

std::string Format(std::string_view format, std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  return Format(format, tm);
}

}  // namespace tarnwell::worker_log::timefmt
