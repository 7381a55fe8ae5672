// Files for tests: a temporary directory removed with everything in it when it goes out of scope,
// and whole files written, read and listed in one call. A helper that cannot do what it was asked
// records a test failure naming the path, so a fixture that was never written does not pass for
// an empty one. Thread-safe as the file system is: tests call these from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::support {

// A fresh directory under the system's temporary directory, named after prefix.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarnwell_test");
  // Removes the tree; a test may have taken the owner's permissions off the top directory.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Writes data as the whole file (binary), making the directories above it first.
bool WriteFile(const std::string& path, std::string_view data);
// Writes data to a file beside path and renames it over path with that mode, so that a reader
// (a program polling its configuration) never sees half a file.
bool ReplaceFile(const std::string& path, std::string_view data, mode_t mode = 0600);
// The whole file; empty when it cannot be read (not a failure: tests read files that may be gone).
std::string ReadFile(const std::string& path);
// Whether something (a symbolic link too, followed or not) is at path.
bool Exists(const std::string& path);
bool MakeDirs(const std::string& path);
// The names in dir, dot files included, sorted.
std::vector<std::string> List(const std::string& dir);
// Sets the access and modification time of path (not of what a link at path points to) to t,
// in whole seconds.
bool SetMtime(const std::string& path, std::chrono::system_clock::time_point t);
// How many file descriptors the process has open.
size_t OpenFds();

}  // namespace tarnwell::support
