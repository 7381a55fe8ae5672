#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/strfmt.h"

#include <string>
#include <vector>

namespace tarnwell::utf8 {
namespace {

// prefix: what ValidPrefix gives at 0, the bytes a replacement of the bad sequence stands for.
TEST(Utf8, DecodeIsStrict) {
  struct Case {
    std::string in;
    int32_t rune;
    size_t size;
    size_t prefix;
  };
  const Case cases[] = {
      {"a", 'a', 1, 1},
      {"\xC2\x80", 0x80, 2, 2},
      {"\xDF\xBF", 0x7FF, 2, 2},
      {"\xE0\xA0\x80", 0x800, 3, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3, 3},
      {"\xEE\x80\x80", 0xE000, 3, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, 4},
      // Overlong forms.
      {"\xC0\xA0", kInvalid, 1, 1},
      {"\xC1\xBF", kInvalid, 1, 1},
      {"\xE0\x80\xA0", kInvalid, 1, 1},
      {"\xF0\x80\x80\xA0", kInvalid, 1, 1},
      // Surrogates and past U+10FFFF.
      {"\xED\xA0\x80", kInvalid, 1, 1},
      {"\xED\xBF\xBF", kInvalid, 1, 1},
      {"\xF4\x90\x80\x80", kInvalid, 1, 1},
      {"\xF5\x80\x80\x80", kInvalid, 1, 1},
      // Stray, cut and broken sequences.
      {"\x80", kInvalid, 1, 1},
      {"\xFF", kInvalid, 1, 1},
      {"\xE2\x82", kInvalid, 1, 2},
      {"\xE2\x82" "a", kInvalid, 1, 2},
      {"\xE2\x28\xA1", kInvalid, 1, 1},
      {"\xF0\x9F\x98", kInvalid, 1, 3},
      {"\xF0\x9F\x28\x80", kInvalid, 1, 2},
      {"\xF4\x8F\xBF" "a", kInvalid, 1, 3},
      {"", kInvalid, 0, 0},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(ValidPrefix(c.in, 0), c.prefix) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(ValidPrefix("a\xE2\x82", 1), 2u);
}

TEST(Utf8, EachBadByteCountsOnceAndAppendReplacesNonCodePoints) {
  EXPECT_EQ(RuneCount("a\xC3\xBC\xE2\x82\xAC"), 3u);
  EXPECT_EQ(RuneCount("\x80\x80"), 2u);
  EXPECT_EQ(RuneCount("\xE2\x82" "a"), 3u);  // the cut sequence is two bad bytes
  EXPECT_TRUE(Valid(""));
  EXPECT_TRUE(Valid("a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"));
  for (const char* bad : {"caf\xE9", "\xE2\x82", "a\xED\xA0\x80", "\xC0\xA0"}) {
    EXPECT_FALSE(Valid(bad)) << testing::PrintToString(std::string(bad));
  }
  std::string out;
  for (int32_t r : {0x41, 0xFC, 0x20AC, 0x1F600, -1, 0xD800, 0x110000}) AppendRune(out, r);
  EXPECT_EQ(out, "A\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The formatter's precision and width count runes with the same decoder: a bad byte is one.
TEST(Utf8, FormatterCountsEachBadByteAsARune) {
  EXPECT_EQ(strfmt::Sprintf("%.2s|%4s|%-3s|", "\x80\x80\x80", "\x80", "\xC3\xBC"),
            "\x80\x80|   \x80|\xC3\xBC  |");
  // An overlong form is two bad bytes.
  EXPECT_EQ(strfmt::Sprintf("%q", "a\xC0\xA0"), "\"a\\xc0\\xa0\"");
}

}  // namespace
}  // namespace tarnwell::utf8
