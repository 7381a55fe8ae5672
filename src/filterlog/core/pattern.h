// The pattern formatter both variants share: a line format cut at its percent signs, each piece
// led by a one-letter directive, and a per-variant cache of the four time texts (%D %T %d %t).
// The variant decides the key (whole seconds or milliseconds) and how the texts look.
// Patterns are immutable once built; a TimeTextCache is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "filterlog/core/record.h"

namespace tarnwell::filterlog::core {

// The four time texts of one key.
struct TimeTexts {
  int64_t key = 0;
  std::string longDate, longTime, shortDate, shortTime;
};

// One process-wide entry per variant, replaced whole (never changed in place) under its lock.
class TimeTextCache {
 public:
  TimeTextCache() : entry_(std::make_shared<const TimeTexts>()) {}
  std::shared_ptr<const TimeTexts> Load() const {
    MutexLock lk(mu_);
    return entry_;
  }
  void Store(std::shared_ptr<const TimeTexts> e) {
    MutexLock lk(mu_);
    entry_ = std::move(e);
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const TimeTexts> entry_ GUARDED_BY(mu_);
};

// How one variant renders time texts and %P.
struct TimeStyle {
  bool millisecond_key;  // false: whole seconds
  void (*compute)(TimeTexts& out, std::chrono::system_clock::time_point t);
  TimeTextCache* cache;
  const std::string* pid;  // the text of %P; null: %P produces nothing
};

// A line format, cut once.
class Pattern {
 public:
  explicit Pattern(std::string_view format);
  bool Empty() const { return empty_; }

 private:
  friend void AppendLine(std::string& out, const Pattern& p, const LogRecord& rec,
                         const TimeStyle& style);
  struct Piece {
    char directive;  // 0: the piece was empty
    std::string rest;
  };
  bool empty_ = true;
  bool uses_time_ = false;
  std::string head_;
  std::vector<Piece> pieces_;
};

// Appends a record's message as a line shows it: line feeds, carriage returns, the other control
// characters, the Unicode line ends and bytes that are not UTF-8 written as escapes ("\n", "\r",
// "\x1b", "\u2028", "\xff"), so that a message holding one (an object name, a peer's error text)
// stays inside its own record's line for every reader and cannot forge another.
void AppendMessage(std::string& out, std::string_view message);
// Appends the record's line, ending in "\n"; nothing for an empty format.
void AppendLine(std::string& out, const Pattern& p, const LogRecord& rec, const TimeStyle& style);
// FormatLogRecord: "<nil>" for an absent record, "" for an empty format.
std::string FormatLine(std::string_view format, const LogRecord* rec, const TimeStyle& style);

// The local broken-down time of t (with tm_zone and tm_gmtoff).
void LocalTime(std::chrono::system_clock::time_point t, struct tm& out);

}  // namespace tarnwell::filterlog::core
