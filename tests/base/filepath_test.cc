/*
 * Checks path handling in two parts: helpers that work on the text alone, and Abs and MkdirAll,
 * which depend on the working directory or the disk. The second test runs inside a temporary
 * directory so that relative paths land there.
 */
#include "base/filepath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/errors.h"
#include "base/io.h"
#include "support/files.h"

namespace tarnwell::filepath {
namespace {

TEST(Filepath, LexicalHelpers) {
  struct Case {
    const char* in;
    const char* clean;
    const char* base;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a", "a", "a"},
      {"a/b/", "a/b", "b"},
      {"//a//b/./c/..", "/a/b", ".."},
      {"../../x", "../../x", "x"},
      {"/../x", "/x", "x"},
      {"log/agent.log", "log/agent.log", "agent.log"},
  };
  for (const auto& c : cases) {
    // Clean resolves dots while Base takes the last element as written: "//a//b/./c/.." gives
    // "/a/b" but "..".
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("a/"), "a");
  EXPECT_EQ(Dir("file"), ".");
  EXPECT_EQ(Join("log/", "agent.log"), "log/agent.log");
  EXPECT_EQ(Join("", "a//b"), "a/b");
  EXPECT_EQ(Join("/x", ""), "/x");
  EXPECT_EQ(Join("a", "../b"), "b");
}

TEST(Filepath, AbsAndMkdirAll) {
  support::TempDir root("filepath");
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end for later tests.
  std::string old = std::filesystem::current_path();
  ASSERT_EQ(chdir(root.path().c_str()), 0);
  auto [abs, err] = Abs("x/../y");
  EXPECT_FALSE(err);
  // Asks the system for the directory instead of using root.path(), which may differ if a symbolic
  // link leads there.
  EXPECT_EQ(abs, Clean(std::filesystem::current_path().string()) + "/y");
  EXPECT_EQ(Abs("/a/./b").value, "/a/b");

  EXPECT_FALSE(MkdirAll("p/q/r/", 0755));
  struct stat st;
  EXPECT_EQ(stat("p/q/r", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MkdirAll("p/q", 0755));  // existing: success
  ASSERT_EQ(close(creat("p/file", 0644)), 0);
  // The error names the element that blocks the way, p/file, and not the full path asked for.
  Error e = MkdirAll("p/file/sub", 0755);
  EXPECT_TRUE(errors::As<io::PathError>(e)) << e.Text();
  EXPECT_EQ(e.Text(), "mkdir p/file: Not a directory");
  e = MkdirAll("p/file", 0755);
  EXPECT_EQ(e.Text(), "mkdir p/file: Not a directory");
  ASSERT_EQ(chdir(old.c_str()), 0);
}

}  // namespace
}  // namespace tarnwell::filepath
