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

// The names of the FILESYSTEM destination's temporary files: a fresh 128-bit random part each
// time, the target's name cut to the file system's name length (not inside a character), and
// which names the listing takes for one: that form alone, not the user's names that merely look
// like temporary files (the slot form of earlier versions included).
TEST(FileHelpers, WriteTempNames) {
  const std::string a = WriteTempName("a.txt");
  ASSERT_EQ(a.size(), 1 + 5 + 10 + kWriteTempRandomDigits + 4) << a;
  EXPECT_EQ(a.substr(0, 16), ".a.txt.tarnwell.");
  EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
  EXPECT_NE(WriteTempName("a.txt"), a);
  const std::string longName(300, 'n');
  EXPECT_EQ(WriteTempName(longName).size(), 255u);
  EXPECT_EQ(WriteTempName(longName, 143).size(), 143u);
  // "é" is two bytes: 255 - 47 = 208 bytes of name hold 104 of them; 207 would end inside one.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(WriteTempName(accents).substr(0, 1 + 208), "." + accents.substr(0, 208));
  EXPECT_EQ(WriteTempName(accents).size(), 255u);
  EXPECT_EQ(WriteTempName(accents, 254).substr(0, 1 + 206 + 1), "." + accents.substr(0, 206) + ".");
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool temp;
  } cases[] = {
      {a, true},
      {WriteTempName(longName), true},
      {WriteTempName(""), true},
      {".a.txt.tarnwell." + hex32 + ".tmp", true},
      {".a.txt.tarnwell.0.tmp", false},                // the slot form of earlier versions
      {".a.txt.1048583.0123456789abcdef.tmp", false},  // the log-id form of earlier versions
      {".a.txt.tarnwell." + hex32.substr(1) + ".tmp", false},       // 31 digits
      {".a.txt.tarnwell.0" + hex32 + ".tmp", false},                // 33 digits
      {".a.txt.tarnwell." + hex32.substr(0, 31) + "A.tmp", false},  // upper case
      {"a.txt.tarnwell." + hex32 + ".tmp", false},                  // not hidden
      {".a.txt.tarnwell." + hex32 + ".tmp.bak", false},
      {".a.txt." + hex32 + ".tmp", false},
      {".a.txt.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWriteTempName(c.name), c.temp) << c.name;
}

// Every name limit gets a name within it: the whole random part and as much of the target's name
// as fits down to 47 bytes, below that no target's name and a shorter random part (at least 64
// bits), below 31 bytes none at all. The listing takes each one given for a temporary name.
TEST(FileHelpers, WriteTempNamesStayWithinEveryLimit) {
  struct Case {
    size_t nameMax;
    size_t size;    // of the name given; 0: none
    size_t digits;  // of its random part
  } cases[] = {
      {255, 255, 32}, {143, 143, 32}, {48, 48, 32}, {47, 47, 32}, {46, 46, 31},
      {40, 40, 25},   {31, 31, 16},   {30, 0, 0},   {14, 0, 0},   {0, 0, 0},
  };
  const std::string target(300, 't');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameMax);
    const std::string name = WriteTempName(target, c.nameMax);
    EXPECT_EQ(name.size(), c.size) << name;
    if (c.size == 0) continue;
    EXPECT_LE(name.size(), c.nameMax);
    EXPECT_TRUE(IsWriteTempName(name)) << name;
    const std::string random = name.substr(name.size() - 4 - c.digits, c.digits);
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(name.substr(0, name.size() - 4 - c.digits),
              c.digits == kWriteTempRandomDigits ? "." + target.substr(0, c.nameMax - 47) +
                                                       ".tarnwell."
                                                 : std::string("..tarnwell."));
    EXPECT_NE(WriteTempName(target, c.nameMax), name);
  }
  EXPECT_EQ(kWriteTempMinNameMax, 31u);
  // The short form only without the target's name: a user's file with fewer digits after a name
  // of its own is no temporary file.
  const std::string hex = "0123456789abcdef";
  EXPECT_TRUE(IsWriteTempName("..tarnwell." + hex + ".tmp"));
  EXPECT_TRUE(IsWriteTempName("..tarnwell." + hex + hex.substr(0, 15) + ".tmp"));
  EXPECT_FALSE(IsWriteTempName("..tarnwell." + hex.substr(1) + ".tmp"));  // 15 digits
  EXPECT_FALSE(IsWriteTempName(".a.tarnwell." + hex + ".tmp"));
  EXPECT_FALSE(IsWriteTempName("...tarnwell." + hex + ".tmp"));
}

}  // namespace
}  // namespace tarnwell::utils
