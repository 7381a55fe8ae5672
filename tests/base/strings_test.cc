#include "base/strings.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwell::strings
