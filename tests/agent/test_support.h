// Helpers shared by the generator's tests: a temporary directory, the agent log captured, files.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/configure.h"
#include "common/task_manager.h"
#include "emulators/control_emulator.h"
#include "filterlog/filterlog.h"
#include "log/log.h"

namespace tarnwell::agent::testing {

// A task buffer's lists for a test's checks between the calls it makes: no other thread runs
// then, which the thread-safety analysis cannot know, so they are read without the buffer's lock.
inline std::deque<std::shared_ptr<common::TransferTask>>& LocalTasks(common::TransferTaskBuffer& b)
    NO_THREAD_SAFETY_ANALYSIS {
  return b.LocalTaskBuffer;
}
inline std::deque<std::shared_ptr<common::TransferTask>>& DoneTasks(common::TransferTaskBuffer& b)
    NO_THREAD_SAFETY_ANALYSIS {
  return b.HasDoneTask;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/gen_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& str() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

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

// Starts the control emulator with account AK/SK and points the configuration at it, with
// DataPath = data_dir and no overrides.
inline void UseControlServer(emulators::ControlEmulator& emu, const std::string& data_dir) {
  emu.AddAccount("AK", "SK");
  ASSERT_TRUE(emu.Start());
  Cfg.Account.AccessKeyID = "AK";
  Cfg.Account.SecretAccessKey = "SK";
  Cfg.Server.Host = emu.Endpoint();
  Cfg.Server.Path = "/v1/agent";
  Cfg.Agent.DataPath = data_dir;
  Cfg.Agent.LocalBufferTaskSize = 10;
  Cfg.Agent.MigrationTaskList.clear();
  Cfg.Agent.SrcInternalEndpoint.clear();
  Cfg.Agent.DstInternalEndpoint.clear();
}

// The dispatch and progress settings of the generator's loop tests: two consumers, passes at
// once, reports every second, two retries per transfer task, no report of finished objects.
inline void UseDispatchSettings() {
  Cfg.Agent.DispatchConcurrency = 2;
  Cfg.Agent.RequestTaskInterval = 0;
  Cfg.Agent.UpdateTaskInterval = 1;
  Cfg.Agent.TaskExpireTime = 600;
  Cfg.Agent.DispatchMaxRetryTimes = 2;
  Cfg.Agent.TaskUpdateMaxFailedNum = 1000;
  Cfg.Agent.StopGenWhenMaxRetry = 20;
  Cfg.Agent.WriteReport = false;
}

// A task pool (not started) whose quota never refuses.
inline std::unique_ptr<common::TaskManager> OpenPool() {
  common::QuotaCfg quota;
  quota.QPS = 1000;
  quota.Bandwidth = int64_t{1} << 40;
  quota.FlowcontrolInterval = 1;
  return common::NewTaskManager(100, quota);
}

}  // namespace tarnwell::agent::testing
