// The agent-side logger captured in tests: every line it writes from the moment Install is
// called, with its level. Safe to write from any thread while a test reads and waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filterlog/filterlog.h"
#include "log/log.h"

namespace tarnwell::agent::testing {

// Every line the agent-side logger writes, from the moment it is made.
class LogCapture : public filterlog::LogWriter {
 public:
  void Close() override {}
  void LogWrite(const filterlog::RecordPtr& rec) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(rec->Message);
    levels_.push_back(rec->Level);
    cv_.notify_all();
  }
  // Lines that hold part.
  size_t Count(const std::string& part) {
    std::lock_guard lk(mu_);
    return countLocked(part);
  }
  // Waits (at most bound) until n lines hold part.
  bool WaitFor(const std::string& part, size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return countLocked(part) >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(const std::string& part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // A line of that level holding part.
  bool Has(filterlog::LevelType level, const std::string& part) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (levels_[i] == level && lines_[i].find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    log::Logger.Set("capture", filterlog::Filter{filterlog::DEBUG, c});
    return c;
  }

 private:
  size_t countLocked(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<filterlog::LevelType> levels_;
};

}  // namespace tarnwell::agent::testing
