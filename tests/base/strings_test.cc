#include "base/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace tarnwell::strings {
namespace {

TEST(Strings, SplitTrimJoin) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (std::vector<std::string>{"a", "b=c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(Join({"a", "b"}, "/"), "a/b");
  EXPECT_TRUE(EqualFold("MixWoker", "mixwoker"));
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
}

TEST(Strings, ParseNumbersWithTexts) {
  EXPECT_EQ(ParseInt("-42").value, -42);
  EXPECT_EQ(ParseInt("x").err.Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseInt("9223372036854775808").err.Text(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseInt("-9223372036854775808").value, INT64_MIN);
  EXPECT_TRUE(ParseInt("128", 10, 8).err);
  EXPECT_TRUE(ParseUint("-1").err);
  EXPECT_EQ(ParseUint("ff", 16).value, 255u);
  EXPECT_TRUE(ParseInt("").err);
  EXPECT_TRUE(ParseInt("1 ").err);
  EXPECT_DOUBLE_EQ(ParseFloat("1.5").value, 1.5);
  EXPECT_TRUE(ParseFloat("1.5x").err);
  EXPECT_TRUE(ParseBool("True").value);
  EXPECT_FALSE(ParseBool("0").value);
  EXPECT_TRUE(ParseBool("yes").err);
}

TEST(Strings, ParseIntegersAsTheUsualParserDoes) {
  struct {
    std::string_view s;
    int base, bits;
    int64_t want;
    const char* err;  // empty: success
  } cases[] = {
      {"0x1F", 0, 64, 31, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"-1_000", 0, 64, -1000, ""},
      {"0", 0, 64, 0, ""},
      {"42", 10, 0, 42, ""},  // bits 0: the size of an int
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"09", 0, 64, 0, "strconv.ParseInt: parsing \"09\": invalid syntax"},
      {"1", 1, 64, 0, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 10, 65, 0, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
      {"-129", 10, 8, -128, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"128", 10, 8, 127, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"99999999999999999999x", 10, 64, INT64_MAX,
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt(c.s, c.base, c.bits);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.s;
    EXPECT_EQ(v, c.want) << c.s;
  }
  EXPECT_EQ(ParseUint("18446744073709551616").value, UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").err.Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("256", 10, 8).value, 255u);
  // The bit size bounds a single digit too: a digit above the largest value is out of range.
  struct {
    std::string_view s;
    int base, bits;
    uint64_t want;
    bool range;
  } small[] = {
      {"5", 10, 2, 3, true},  {"4", 10, 2, 3, true},  {"3", 10, 2, 3, false}, {"2", 10, 1, 1, true},
      {"1", 10, 1, 1, false}, {"f", 16, 3, 7, true},  {"7", 16, 3, 7, false}, {"9", 10, 3, 7, true},
      {"12", 10, 3, 7, true}, {"z", 36, 5, 31, true}, {"0", 10, 1, 0, false},
  };
  for (const auto& c : small) {
    auto [v, err] = ParseUint(c.s, c.base, c.bits);
    EXPECT_EQ(v, c.want) << c.s << " bits " << c.bits;
    EXPECT_EQ(err ? err.Text() : "", c.range ? "strconv.ParseUint: parsing \"" + std::string(c.s) +
                                                   "\": value out of range"
                                             : "")
        << c.s << " bits " << c.bits;
  }
  EXPECT_EQ(ParseUint("7", 10, 0).value, 7u);
  EXPECT_EQ(ParseUint("+7").err.Text(), "strconv.ParseUint: parsing \"+7\": invalid syntax");

  EXPECT_EQ(ParseFloat("1e400").err.Text(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_FALSE(ParseFloat("1e-400").err);
  EXPECT_EQ(ParseFloat("0x1.8p1").value, 3.0);
  EXPECT_TRUE(std::isinf(ParseFloat("-Infinity").value));
  for (const char* bad : {"0x1", "nan(1)", "+nan", "1e", ".", "inf x"}) {
    EXPECT_EQ(ParseFloat(bad).err.Text(),
              std::string("strconv.ParseFloat: parsing \"") + bad + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace tarnwell::strings
