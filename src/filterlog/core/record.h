// The pieces both logging variants share unchanged: levels, the immutable record, the writer
// interface, filters and the table of named filters behind every Logger.
// A record is built once per call and shared read-only by every writer, so any thread may hold it.
// A FilterTable is filled by set-up and then only read, without a lock, from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::filterlog::core {

// Eight levels, lowest first. Records carry only 0..7; anything else prints "UNKNOWN".
enum LevelType : int {
  FINEST = 0,
  FINE = 1,
  DEBUG = 2,
  TRACE = 3,
  INFO = 4,
  WARNING = 5,
  ERROR = 6,
  CRITICAL = 7,
};

// The four-letter abbreviation ("WARN", "EROR"); "UNKNOWN" outside 0..7.
std::string_view String(LevelType level);
// The name the JSON records use ("WARN" for WARNING, "ERROR", "CRITICAL"); "UNKNOWN" outside 0..7.
std::string_view FormalName(LevelType level);
// Upper-cases a level name: DEBUG, TRACE, INFO, WARNING, ERROR, CRITICAL; everything else INFO.
LevelType StringToLevel(std::string_view name);

// One log event, immutable once built. Its texts live in the record's own allocation (NewRecord),
// so a record costs one allocation however long its message is.
struct LogRecord {
  LevelType Level = INFO;
  std::chrono::system_clock::time_point Created;  // printed in the local zone
  std::string_view Source;                        // "function:line" or "file:line"; may be empty
  std::string_view Message;
  std::optional<std::string_view>
      Binary;  // when present, file writers write these bytes as they are
};
using RecordPtr = std::shared_ptr<const LogRecord>;

// A source text: text, then ":" and the line when line is 0 or more.
struct SourceText {
  std::string_view text;
  int line = -1;
};

// Builds a record in one allocation, copying the texts in.
RecordPtr NewRecord(LevelType level, std::chrono::system_clock::time_point created,
                    SourceText source, std::string_view message,
                    std::optional<std::string_view> binary = std::nullopt);

// What receives records. LogWrite may be called from any thread; after Close nothing more may be
// sent. Sync waits until every record handed over before it has been written (writers without a
// queue have nothing to wait for).
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Close() = 0;
  virtual void LogWrite(const RecordPtr& rec) = 0;
  virtual void Sync() {}
};

// One named entry of a logger: the lowest level it accepts and its writer.
struct Filter {
  LevelType Level = DEBUG;
  std::shared_ptr<LogWriter> Writer;

  // Passed on to the writer, unfiltered.
  void Close() const { Writer->Close(); }
  void LogWrite(const RecordPtr& rec) const { Writer->LogWrite(rec); }
};

// The filters of one logger by name. Empty (the constant-initialised state of a process-wide
// logger before set-up) accepts nothing.
class FilterTable {
 public:
  constexpr FilterTable() = default;

  // Adds or replaces the filter of that name. Set-up only: not safe while others log.
  void Set(std::string name, Filter filter);
  // The filter of that name, or null.
  const Filter* Get(std::string_view name) const;
  size_t Len() const { return filters_.size(); }
  std::vector<std::string> Names() const;
  // Sync of every writer (for a flush before the process ends).
  void Sync() const;

  // One walk: whether any filter takes records of this level.
  bool Accepts(LevelType level) const {
    for (const auto& f : filters_) {
      if (f.second.Level <= level) return true;
    }
    return false;
  }
  // Hands the same record to every filter that takes its level.
  void Dispatch(LevelType level, const RecordPtr& rec) const {
    for (const auto& f : filters_) {
      if (f.second.Level <= level) f.second.LogWrite(rec);
    }
  }

 private:
  std::vector<std::pair<std::string, Filter>> filters_;
};

}  // namespace tarnwell::filterlog::core
