#include "filterlog/core/pattern.h"

#include <ctime>

#include "base/strings.h"

namespace tarnwell::filterlog::core {

void LocalTime(std::chrono::system_clock::time_point t, struct tm& out) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; the seconds must be the floor for times before the epoch.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  // The time zone is read once, before any writer thread's first line: localtime_r reads it on
  // first use under a lock of the C library's own, and the zone texts it leaves behind are then
  // read by every thread; reading it here first orders that for every caller.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  localtime_r(&secs, &out);
}

Pattern::Pattern(std::string_view format) {
  if (format.empty()) return;
  empty_ = false;
  size_t pct = format.find('%');
  head_ = std::string(format.substr(0, pct));
  while (pct != std::string_view::npos) {
    size_t next = format.find('%', pct + 1);
    std::string_view piece = format.substr(
        pct + 1, next == std::string_view::npos ? std::string_view::npos : next - pct - 1);
    if (piece.empty()) {
      pieces_.push_back({0, {}});
    } else {
      char d = piece[0];
      if (d == 'D' || d == 'T' || d == 'd' || d == 't') uses_time_ = true;
      pieces_.push_back({d, std::string(piece.substr(1))});
    }
    pct = next;
  }
}

void AppendMessage(std::string& out, std::string_view message) {
  // Backslashes and tabs stay: messages carry escapes of their own (quoted texts, JSON bodies)
  // and a tab ends no line.
  strings::AppendEscapedControls(out, message, {.backslash = false, .tab = false});
}

namespace {

std::shared_ptr<const TimeTexts> timeTexts(const TimeStyle& style,
                                           std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  int64_t key = style.millisecond_key ? floor<milliseconds>(t.time_since_epoch()).count()
                                      : floor<seconds>(t.time_since_epoch()).count();
  // Each writer thread keeps the entry it used last, so lines of the same key skip the lock.
  thread_local const TimeTextCache* last_cache = nullptr;
  thread_local std::shared_ptr<const TimeTexts> last;
  if (last_cache == style.cache && last && last->key == key) return last;
  std::shared_ptr<const TimeTexts> entry = style.cache->Load();
  if (entry->key != key) {
    auto fresh = std::make_shared<TimeTexts>();
    fresh->key = key;
    style.compute(*fresh, t);
    entry = fresh;
    style.cache->Store(entry);
  }
  last_cache = style.cache;
  last = entry;
  return entry;
}

}  // namespace

void AppendLine(std::string& out, const Pattern& p, const LogRecord& rec, const TimeStyle& style) {
  if (p.empty_) return;
  std::shared_ptr<const TimeTexts> tt;
  if (p.uses_time_) tt = timeTexts(style, rec.Created);
  out += p.head_;
  for (const auto& piece : p.pieces_) {
    switch (piece.directive) {
      case 0:
        continue;
      case 'D':
        out += tt->longDate;
        break;
      case 'T':
        out += tt->longTime;
        break;
      case 'd':
        out += tt->shortDate;
        break;
      case 't':
        out += tt->shortTime;
        break;
      case 'L':
        out += String(rec.Level);
        break;
      case 'M':
        AppendMessage(out, rec.Message);
        break;
      case 'S':
        out += rec.Source;
        break;
      case 'P':
        if (style.pid) out += *style.pid;
        break;
      default:
        break;
    }
    out += piece.rest;
  }
  out += '\n';
}

std::string FormatLine(std::string_view format, const LogRecord* rec, const TimeStyle& style) {
  if (rec == nullptr) return "<nil>";
  if (format.empty()) return {};
  std::string out;
  out.reserve(64 + rec->Message.size());
  AppendLine(out, Pattern(format), *rec, style);
  return out;
}

}  // namespace tarnwell::filterlog::core
