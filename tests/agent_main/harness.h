// What the program tests share: temporary directories, files written whole, one run of a program
// as a subprocess with its output in files, bounded waits for text in a file, a free port.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/net.h"

extern char** environ;

namespace tarnwell::agent_main_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << text;
  ::chmod(tmp.c_str(), mode);
  fs::rename(tmp, path);  // readers never see half a file
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/agent_main_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

// One run of the program with its standard output and error in files of `dir`.
class Program {
 public:
  Program(const std::string& dir, std::vector<std::string> args,
          const char* binary = AGENT_MAIN_BIN)
      : out_(dir + "/stdout." + std::to_string(counter_)),
        err_(dir + "/stderr." + std::to_string(counter_)) {
    ++counter_;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s = {binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = Clock::now();
    EXPECT_EQ(posix_spawn(&pid_, binary, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or -1 when the program did not end within the bound (it is then killed).
  int Wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto end = Clock::now() + bound;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited_ = true;
    elapsed_ = Clock::now() - started_;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  std::string Out() const { return readFile(out_); }
  std::string Err() const { return readFile(err_); }
  Clock::duration Elapsed() const { return elapsed_; }

 private:
  static inline int counter_ = 0;
  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  Clock::time_point started_;
  Clock::duration elapsed_{};
};

// Waits (bounded) until the file holds the text; the log writers write from their own threads.
inline bool waitForText(const std::string& path, const std::string& text,
                 std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
inline int freePort() {
  auto [s, err] = tarnwell::rpc::internal::Listen("127.0.0.1:0");
  EXPECT_FALSE(err) << err.Text();
  return tarnwell::rpc::internal::LocalPort(s);
}

}  // namespace tarnwell::agent_main_test
