/*
 * Checks the formatter by comparing whole output strings, then checks the error chain built on the
 * same directives. One table covers verbs, flags, widths, precisions and the markers that stand in
 * the text when an argument is missing, extra or of the wrong kind. A second test wraps errors
 * with %w and looks them up again by identity. Two small local types supply the text methods that
 * the formatter picks up, so the tests share no state.
 */
#include "base/strfmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <vector>

#include "base/errors.h"

namespace tarnwell {
namespace {

struct Named {
  std::string name;
  std::string String() const { return "named:" + name; }
};

// The plain %v goes through String and gives {k}, while %+v goes through Fields and gives {Key:k}.
// Neither method includes the secret, so a record printed either way does not show it.
struct Record {
  std::string key = "k";
  std::string secret = "s3cr3t";
  std::string String() const { return "{" + key + "}"; }
  std::string Fields() const { return "{Key:" + key + "}"; }
};

TEST(Strfmt, Directives) {
  using strfmt::Sprintf;
  const Error err = errors::New("boom");
  // Infinity carries its sign even without a flag, and the space flag turns the plus into a blank.
  // A zero flag still pads it with spaces: %05v gives one space and +Inf, never 0+Inf.
  const double kInf = std::numeric_limits<double>::infinity();
  // Unlike infinity, NaN shows a plus sign only when the + flag asks for it.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Some rows need working out. A negative star width means left alignment and drops the zero
  // flag, so -4 with %0*d gives 7 and three spaces. A duration under %d is its nanosecond count,
  // 2000000000 for two seconds, but under %x it is the hex of its text: 31 c2b5 73 spells 1µs. The
  // 402 is one digit, the point and 400 decimals.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%d|%v", "a", 42, 7), "a|42|7"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 3), "   42|42   |-0042|+3"},
      {Sprintf("%x|%X|%#x|%o", 255, 255, 255, 8), "ff|FF|0xff|10"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%f|%.2f|%8.3f", 1.5, 3.14159, 2.0), "1.500000|3.14|   2.000"},
      {Sprintf("%v|%v|%v|%v", 1.5, 1e6, 123456.0, 1e-5), "1.5|1e+06|123456|1e-05"},
      {Sprintf("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%q", std::string("h\xC3\xA9")), "\"h\xC3\xA9\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("%-6s|%6s|%.2s", "ab", "ab", "abcdef"), "ab    |    ab|ab"},
      {Sprintf("%v|%s", err, err), "boom|boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v|%s|%q", Named{"x"}, Named{"y"}, Named{"z"}), "named:x|named:y|\"named:z\""},
      {Sprintf("%v|%+v", Record{}, Record{}), "{k}|{Key:k}"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x", 2), "1%!(EXTRA string=x, int=2)"},
      {Sprintf("%d", std::string("x")), "%!d(string=x)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%c", 0x4E16), "\xE4\xB8\x96"},
      {Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("%v", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      // %+v and %#v are for records: no sign or base on a number, except hex for an unsigned.
      {Sprintf("%+v|%#v|%+v|%#v", 3, -3, 1.5, 255u), "3|-3|1.5|0xff"},
      // Shortest digits; exponent from 1e+06 up and below 1e-04, as Go's %v of a float.
      {Sprintf("%v|%v|%v|%v", 123456789.0, 100000.0, 0.0001, 1e20), "1.23456789e+08|100000|0.0001|1e+20"},
      {Sprintf("%v|%g|%v", 0.1f, 1e-7f, 1.0), "0.1|1e-07|1"},
      {Sprintf("%f|%+.1f|% f|%5.1f|%05v", kInf, kInf, kInf, -kInf, kInf), "+Inf|+Inf| Inf| -Inf| +Inf"},
      {Sprintf("%v|%+f|%e", kNaN, kNaN, 1234.5678), "NaN|+NaN|1.234568e+03"},
      {std::to_string(Sprintf("%.400f", 1.0).size()), "402"},
      {Sprintf("%*d|%0*d|%-*d|", 4, 7, -4, 7, 3, 7), "   7|7   |7  |"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*f", -1, 3.5), "%!(BADPREC)3.500000"},
      {Sprintf("%#o|%#o|%#b|%#X", 8, 0, 5, 255), "010|0|0b101|0XFF"},
      {Sprintf("%#x|% x|%# X|%.1x", "hi", "hi", "hi", "hi"), "0x6869|68 69|0X68 0X69|68"},
      {Sprintf("%x|%X", errors::New("hi"), Named{"x"}), "6869|6E616D65643A78"},
      {Sprintf("%#q|%#q", "ab", "a`b"), "`ab`|\"a`b\""},
      {Sprintf("%q|%q|%+q", "\u00a0", "a\u200bb", "\u00e9"), "\"\\u00a0\"|\"a\\u200bb\"|\"\\u00e9\""},
      {Sprintf("%d|%s", nullptr, 42), "%!d(<nil>)|%!s(int=42)"},
      {Sprintf("x", nullptr, Error()), "x%!(EXTRA <nil>, <nil>)"},
      {Sprintf("%d|%x|%v|%t", std::chrono::seconds(2), std::chrono::microseconds(1),
               std::chrono::seconds(2), std::chrono::seconds(2)),
       "2000000000|31c2b573|2s|%!t(time.Duration=2s)"},
      {Sprintf("%\u00e9|%\u00e9", 1), "%!\u00e9(int=1)|%!\u00e9(MISSING)"},
      {Sprintf("%.", 1), "%!.(int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Strfmt, WrapKeepsCauseRecognisable) {
  const Error root = errors::New("root cause");
  // Two levels of wrapping, so the checks below must walk from the outer error through this one to
  // the root.
  Error mid = errors::Errorf("read %s: %w", "obj", root);
  Error top = errors::Errorf("task %d: %w", 7, mid);
  EXPECT_EQ(top.Text(), "task 7: read obj: root cause");
  EXPECT_TRUE(errors::Is(top, root));
  EXPECT_TRUE(errors::Is(top, mid));
  // An error with the same text is not a match: identity decides, so a fresh error never equals
  // the root.
  EXPECT_FALSE(errors::Is(top, errors::New("root cause")));
  // %v formats the same text but does not wrap.
  Error flat = errors::Errorf("x: %v", root);
  EXPECT_EQ(flat.Text(), "x: root cause");
  EXPECT_FALSE(errors::Is(flat, root));
  // %w of a non-error is a marker, not a crash.
  EXPECT_EQ(errors::Errorf("%w", 3).Text(), "%!w(int=3)");
  // Wrapping an empty error shows the slip in the text and wraps nothing.
  Error none = errors::Errorf("open: %w", Error());
  EXPECT_EQ(none.Text(), "open: %!w(<nil>)");
  EXPECT_FALSE(errors::Unwrap(none));
}

}  // namespace
}  // namespace tarnwell
