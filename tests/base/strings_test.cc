/*
 * Pins the string helpers to exact results: splitting and joining, number parsing with its error
 * texts, and the escaping of control characters. The parsers hand back a value together with an
 * error, and the tables check both, since a failed parse still yields a defined value. The
 * escaping test runs each text through two settings and then confirms that the result is valid
 * UTF-8 and a single line. Each test stands alone and can run in any order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "base/utf8.h"
#include "support/reader_lines.h"

namespace tarnwell::strings {
namespace {

TEST(Strings, SplitTrimJoin) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  // The limit counts pieces, not cuts: with 2 the last piece keeps the remaining separators.
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (std::vector<std::string>{"a", "b=c"}));
  // Splitting an empty text gives one empty piece, not an empty list.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  // Fields treats a run of mixed whitespace as one gap and yields no empty pieces, unlike Split
  // above.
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
  // With 8 bits the signed range is -128 to 127, so 128 is the first value refused.
  EXPECT_TRUE(ParseInt("128", 10, 8).err);
  EXPECT_TRUE(ParseUint("-1").err);
  EXPECT_EQ(ParseUint("ff", 16).value, 255u);
  EXPECT_TRUE(ParseInt("").err);
  // Surrounding space is not trimmed; a caller has to do that first.
  EXPECT_TRUE(ParseInt("1 ").err);
  EXPECT_DOUBLE_EQ(ParseFloat("1.5").value, 1.5);
  EXPECT_TRUE(ParseFloat("1.5x").err);
  EXPECT_TRUE(ParseBool("True").value);
  EXPECT_FALSE(ParseBool("0").value);
  EXPECT_TRUE(ParseBool("yes").err);
}

TEST(Strings, ParseIntegersAsTheUsualParserDoes) {
  // Base 0 takes the base from the prefix, so 017 is octal 15 and 09 is a syntax error; it also
  // permits single underscores between digits, which an explicit base 10 refuses. On failure the
  // value depends on the kind: syntax, base and size errors give 0, while a range error gives the
  // nearest limit, as -129 in 8 bits gives -128. In the last row the digits overflow before the x
  // is reached, so the range error is the one reported.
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
    // Checked for failing rows too, because the clamped value is part of the contract.
    EXPECT_EQ(v, c.want) << c.s;
  }
  // One above the largest 64-bit value, so the result stays at the limit instead of wrapping to 0.
  EXPECT_EQ(ParseUint("18446744073709551616").value, UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").err.Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("256", 10, 8).value, 255u);
  // The bit size bounds a single digit too: a digit above the largest value is out of range.
  struct {
    std::string_view s;
    int base, bits;
    uint64_t want;
    // When true, the wanted value is the largest that fits, two to the power of bits, minus one.
    // For example z in base 36 is 35, above the 5-bit limit of 31, so 31 comes back with a range
    // error.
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
  // The unsigned parser takes no sign at all, not even a plus.
  EXPECT_EQ(ParseUint("+7").err.Text(), "strconv.ParseUint: parsing \"+7\": invalid syntax");

  EXPECT_EQ(ParseFloat("1e400").err.Text(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // Too small is not an error, although too large is.
  EXPECT_FALSE(ParseFloat("1e-400").err);
  // Hex floats need a binary exponent: 0x1.8p1 is 1.5 times 2, while 0x1 without one is refused
  // below.
  EXPECT_EQ(ParseFloat("0x1.8p1").value, 3.0);
  EXPECT_TRUE(std::isinf(ParseFloat("-Infinity").value));
  for (const char* bad : {"0x1", "nan(1)", "+nan", "1e", ".", "inf x"}) {
    EXPECT_EQ(ParseFloat(bad).err.Text(),
              std::string("strconv.ParseFloat: parsing \"") + bad + "\": invalid syntax");
  }
}

// Beyond the C0 controls: the code points some readers end a line at or terminals obey, and every
// byte that is not UTF-8, are escaped; valid text of any script is copied as it is. What comes out
// is valid UTF-8 and one line for every reader.
TEST(Strings, EscapedControlsCoverUnicodeLineEndsC1AndBadBytes) {
  struct Case {
    const char* name;
    std::string text, shown;
  };
  const Case cases[] = {
      {"NEL", "a\xc2\x85z", "a\\u0085z"},
      {"line separator", "a\xe2\x80\xa8z", "a\\u2028z"},
      {"paragraph separator", "a\xe2\x80\xa9z", "a\\u2029z"},
      {"first C1", "\xc2\x80", "\\u0080"},
      {"CSI", "\xc2\x9b[2J", "\\u009b[2J"},
      {"last C1", "\xc2\x9f", "\\u009f"},
      {"forged record", "k\xe2\x80\xa8[2026-01-01 00:00:00] [EROR] FORGED",
       "k\\u2028[2026-01-01 00:00:00] [EROR] FORGED"},
      {"C0 as before", "\n\r\x1b\x7f", "\\n\\r\\x1b\\x7f"},
      {"lone NEL byte", "a\x85z", "a\\x85z"},
      {"lone CSI byte", "\x9b[2J", "\\x9b[2J"},
      {"bytes that lead nothing", "\xff\xfe\x80\xc0\xc1\xf5", "\\xff\\xfe\\x80\\xc0\\xc1\\xf5"},
      {"overlong LF", "\xc0\x8a", "\\xc0\\x8a"},
      {"overlong NEL", "\xe0\x82\x85", "\\xe0\\x82\\x85"},
      {"overlong in four bytes", "\xf0\x80\x80\x8a", "\\xf0\\x80\\x80\\x8a"},
      {"truncated at the end", "a\xe2\x80", "a\\xe2\\x80"},
      {"truncated before text", "\xe2\x80 x\xf0\x9f\x98z", "\\xe2\\x80 x\\xf0\\x9f\\x98z"},
      {"high surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"low surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"bad byte before valid text", "\xff\xe4\xb8\xad", "\\xff\xe4\xb8\xad"},
      // Valid text passes untouched, the neighbours of the escaped ranges included.
      {"Chinese", "\xe5\xaf\xb9\xe8\xb1\xa1/\xe6\x96\x87\xe4\xbb\xb6.txt",
       "\xe5\xaf\xb9\xe8\xb1\xa1/\xe6\x96\x87\xe4\xbb\xb6.txt"},
      {"emoji", "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
       "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},
      {"NBSP after the C1 range", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"next to the separators", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"replacement character and U+10FFFF", "\xef\xbf\xbd\xf4\x8f\xbf\xbf",
       "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function appends, so each case needs a fresh string.
    std::string shown;
    AppendEscapedControls(shown, c.text);
    EXPECT_EQ(shown, c.shown);
    // The log's settings (backslashes and tabs kept) escape the same.
    std::string logged;
    AppendEscapedControls(logged, c.text, {.backslash = false, .tab = false});
    // The same expectation serves both settings only because no input in the table holds a
    // backslash or a tab. A row with a raw backslash would need a separate expected text for each.
    EXPECT_EQ(logged, c.shown);
    // Holds for the broken inputs as well, since their bad bytes have become plain ASCII escapes.
    EXPECT_TRUE(utf8::Valid(shown));
    EXPECT_EQ(support::ReaderLines(shown).size(), 1u);
    EXPECT_FALSE(support::HoldsC1Control(shown));
  }
  // Escaping twice changes nothing more in the log's settings (an access line's fields are
  // escaped before the line is logged).
  std::string once, twice;
  // The default settings double a backslash, so the single one at the end comes out as two.
  // Running the defaults again would double every backslash just written; the second pass leaves
  // them alone.
  AppendEscapedControls(once, "a\xc2\x85\xff\\");
  AppendEscapedControls(twice, once, {.backslash = false, .tab = false});
  EXPECT_EQ(once, "a\\u0085\\xff\\\\");
  EXPECT_EQ(twice, once);
}

}  // namespace
}  // namespace tarnwell::strings
