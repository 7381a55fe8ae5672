// Test helpers shared by the logging tests: a writer that keeps the records it is handed, a byte
// sink that can hold its caller until released, and a scoped TZ setting; the temporary directory
// and the file helpers are the shared ones.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "filterlog/core/record.h"
#include "support/files.h"

namespace tarnwell::filterlog::testing {

class CaptureWriter : public core::LogWriter {
 public:
  void Close() override {
    std::lock_guard lk(mu_);
    ++closes_;
  }
  void LogWrite(const core::RecordPtr& rec) override {
    std::lock_guard lk(mu_);
    records_.push_back(rec);
  }
  std::vector<core::RecordPtr> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.emplace_back(r->Message);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::RecordPtr> records_;
  int closes_ = 0;
};

// Collects bytes; when holding, the first Write waits inside until Release.
class HoldingSink : public io::Writer {
 public:
  explicit HoldingSink(bool hold = false) : hold_(hold) {}
  Result<size_t> Write(const char* p, size_t n) override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    data_.append(p, n);
    ++writes_;
    return {n, {}};
  }
  bool WaitEntered(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::string Data() const {
    std::lock_guard lk(mu_);
    return data_;
  }
  int Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  bool entered_ = false;
  std::string data_;
  int writes_ = 0;
};

inline void SetTZ(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A local wall-clock time in the current TZ.
inline std::chrono::system_clock::time_point Local(int y, int mon, int d, int h, int mi, int s,
                                                   int ms = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

inline core::RecordPtr Rec(core::LevelType level, std::chrono::system_clock::time_point created,
                           std::string msg, std::string source = "") {
  return core::NewRecord(level, created, {source}, msg);
}

using support::Exists;
using support::List;
using support::OpenFds;
using support::ReadFile;
using support::SetMtime;
using support::TempDir;
using support::WriteFile;

inline int64_t Secs(std::chrono::system_clock::time_point t) {
  return std::chrono::system_clock::to_time_t(t);
}

}  // namespace tarnwell::filterlog::testing
