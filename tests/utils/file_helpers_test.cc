// Local file helpers on a temporary directory, and the random suffixes of generated names.
#include "utils/file_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "base/errors.h"
#include "base/io.h"
#include "support/files.h"

namespace tarnwell::utils {
namespace {

TEST(FileHelpers, ExistsAndDelete) {
  support::TempDir tmp("file_helpers_test");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(support::WriteFile(tmp / "file", "x"));
  ASSERT_TRUE(support::MakeDirs(tmp / "empty"));
  ASSERT_TRUE(support::WriteFile(tmp / "full/inner", "y"));

  struct Case {
    const char* name;
    bool exists;   // before the removal
    int errnum;    // of the removal, 0 for none
    bool remains;  // after it
  };
  const Case cases[] = {
      {"file", true, 0, false},
      {"empty", true, 0, false},
      {"missing", false, 0, false},
      {"full", true, ENOTEMPTY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    EXPECT_EQ(FileExists(path), c.exists);
    Error err = DeleteLocalFile(path);
    if (c.errnum == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      auto pe = errors::As<io::PathError>(err);
      ASSERT_TRUE(pe) << err.Text();
      EXPECT_EQ(pe->Op(), "remove");
      EXPECT_EQ(pe->Path(), path);
      EXPECT_EQ(pe->Errno(), c.errnum);
    }
    EXPECT_EQ(FileExists(path), c.remains);
  }
  EXPECT_TRUE(FileExists(dir));  // a directory counts
}

TEST(FileHelpers, RandomSuffixes) {
  EXPECT_EQ(GenRandomString(0).size(), 1u);
  EXPECT_EQ(GenRandomString(-3).size(), 1u);
  std::set<std::string> seen;
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string s = GenRandomString(10);
    ASSERT_EQ(s.size(), 10u);
    seen.insert(s);
    all += s;
  }
  // One generator for the process: names made in the same second differ.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(all.find_first_of("rR"), std::string::npos);
  EXPECT_EQ(all.find('Z'), std::string::npos);  // the last position is never drawn
  EXPECT_NE(all.find('Y'), std::string::npos);
}

// The names of the FILESYSTEM destination's temporary files, and which names the listing takes
// for one.
TEST(FileHelpers, WriteTempNames) {
  EXPECT_EQ(WriteTempName("a.txt", 0), ".a.txt.tarnwell.0.tmp");
  EXPECT_EQ(WriteTempName("a.txt", 15), ".a.txt.tarnwell.15.tmp");
  const std::string longName(300, 'n');
  EXPECT_EQ(WriteTempName(longName, 3),
            "." + std::string(kWriteTempBaseMax, 'n') + ".tarnwell.3.tmp");
  EXPECT_LE(WriteTempName(longName, 15).size(), 255u);
  struct Case {
    std::string name;
    bool temp;
  } cases[] = {
      {WriteTempName("a.txt", 0), true},
      {WriteTempName(longName, 7), true},
      {".a.txt.1048583.0123456789abcdef.tmp", true},  // the form of earlier versions
      {".x.tarnwell..tmp", false},                    // no slot
      {"..tarnwell.0.tmp", false},                    // no name
      {"a.txt.tarnwell.0.tmp", false},                // not hidden
      {".a.txt.tarnwell.0.tmp.bak", false},
      {".a.txt.tmp", false},
      {".a.1.0123456789abcde.tmp", false},   // 15 hexadecimal digits
      {".a.1.0123456789ABCDEF.tmp", false},  // upper case
      {".a.x.0123456789abcdef.tmp", false},  // no log id
      {"..1.0123456789abcdef.tmp", false},   // no name
  };
  for (const Case& c : cases) EXPECT_EQ(IsWriteTempName(c.name), c.temp) << c.name;
}

}  // namespace
}  // namespace tarnwell::utils
