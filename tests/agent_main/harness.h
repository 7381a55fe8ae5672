// What the program tests share: one run of a program as a subprocess with its output in files,
// bounded waits for text in a file read on from where the last read ended, a free port. The
// temporary directories and the files written whole are the shared ones (support/files.h).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process/child_process.h"
#include "support/eventually.h"
#include "support/files.h"

namespace tarnwell::agent_main_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using support::ReadFile;
using support::ReplaceFile;
using support::TempDir;

// One run of the program with its standard output and error in files of `dir`. The run dies
// with the test (see child_process.h): a killed test binary leaves no program behind, and the
// destructor kills what the run started as well.
class Program {
 public:
  Program(const std::string& dir, std::vector<std::string> args,
          const char* binary = AGENT_MAIN_BIN)
      : out_(dir + "/stdout." + std::to_string(counter_)),
        err_(dir + "/stderr." + std::to_string(counter_)) {
    ++counter_;
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0) << out_;
    EXPECT_GE(err, 0) << err_;
    started_ = Clock::now();
    child_ = std::make_unique<tarnwell::child_process::ChildProcess>(
        binary, args, tarnwell::child_process::ChildOutput{out, err});
    EXPECT_TRUE(child_->Started()) << child_->StartError();
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }

  // The exit status, 128 + the signal that ended it, or -1 when the program did not end within
  // the bound (the destructor kills it).
  int Wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
    const bool before = child_->Ended();
    int status = child_->Wait(bound);
    if (status >= 0 && !before) elapsed_ = Clock::now() - started_;
    return status;
  }
  void Signal(int sig) { child_->Signal(sig); }
  pid_t Pid() const { return child_->Pid(); }
  const std::string& OutPath() const { return out_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  Clock::duration Elapsed() const { return elapsed_; }

 private:
  static inline int counter_ = 0;
  std::string out_, err_;
  std::unique_ptr<tarnwell::child_process::ChildProcess> child_;
  Clock::time_point started_;
  Clock::duration elapsed_{};
};

// What a file that others append to (a log, a program's output) holds, read on from where the
// previous read ended: a wait for a text reads each byte of the file once, however long it
// polls. What was read is kept, so a later wait also finds a text written before it began, and a
// text that two reads split is found. A file that was replaced (rotated) or cut is read again
// from its start, after what was kept.
class FileText {
 public:
  explicit FileText(std::string path) : path_(std::move(path)) {}

  // Reads what was appended since the last call; everything read so far.
  const std::string& Update() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text_;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      if (st.st_ino != ino_ || st.st_dev != dev_ || st.st_size < offset_) {
        ino_ = st.st_ino;
        dev_ = st.st_dev;
        offset_ = 0;
      }
      char buf[64 * 1024];
      for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, offset_)) > 0;) {
        text_.append(buf, static_cast<size_t>(n));
        offset_ += n;
        read_ += static_cast<size_t>(n);
      }
    }
    ::close(fd);
    return text_;
  }
  const std::string& Text() { return Update(); }

  // Waits (bounded) until what the file holds has `text`; the log writers write from threads of
  // their own. Each poll searches only what it read, with the tail a text could start in.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds bound = support::kEventuallyBound) {
    size_t from = 0;
    return support::Eventually(
        [&] {
          Update();
          if (text_.find(text, from) != std::string::npos) return true;
          if (text_.size() >= text.size()) from = text_.size() - text.size() + 1;
          return false;
        },
        bound);
  }

  // Bytes read from the file so far, in all.
  size_t BytesRead() const { return read_; }

 private:
  std::string path_;
  std::string text_;
  off_t offset_ = 0;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  size_t read_ = 0;
};

// A port on 127.0.0.1 that refuses every connection for as long as this lives: a socket bound
// there that never listens, so no other process can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace tarnwell::agent_main_test
