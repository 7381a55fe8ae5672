/*
 * Checks base64 encoding and strict decoding through two tables of cases. The first takes each
 * input through Encode, AppendEncoded and Decode and expects the same bytes back. The second feeds
 * Decode texts with odd lengths, blanks, misplaced padding and line breaks, and compares either
 * the output or the exact error text.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell::base64 {
namespace {

TEST(Base64, EncodeIsPaddedAndDecodeTakesItBack) {
  struct Case {
    // A std::string rather than a char pointer, since the case built with length 3 holds a NUL
    // byte that would otherwise end it.
    std::string in, b64;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\xff\x00\x10", 3), "/wAQ"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.b64) << c.in;
    std::string appended = "x";
    AppendEncoded(appended, c.in);
    EXPECT_EQ(appended, "x" + c.b64);
    auto [back, err] = Decode(c.b64);
    EXPECT_FALSE(err) << c.b64;
    EXPECT_EQ(back, c.in);
  }
}

// Strict: padding required, "=" only at the end, no blanks; line breaks only when skipped (as the
// control server's wrapped texts carry them).
TEST(Base64, DecodeIsStrict) {
  struct Case {
    const char* in;
    bool skipLineBreaks;
    const char* out;  // nullptr: refused with err
    const char* err;
  } cases[] = {
      {"", false, "", ""},
      {"YQ==", false, "a", ""},
      {"YWI=", false, "ab", ""},
      {"YWJj", false, "abc", ""},
      {"YQ=", false, nullptr, "illegal base64 data: wrong length"},
      {"Y Q==", false, nullptr, "illegal base64 data: wrong length"},
      {"Y Q=", false, nullptr, "illegal base64 data at input byte 1"},
      {"YQ=a", false, nullptr, "illegal base64 data at input byte 2"},
      {"=QQQ", false, nullptr, "illegal base64 data at input byte 0"},
      {"YQ==YQ==", false, nullptr, "illegal base64 data at input byte 2"},
      {"YW\nJ", false, nullptr, "illegal base64 data at input byte 2"},
      {"YW\nJj", true, "abc", ""},
      {"YWJj\r\nYQ==\r\n", true, "abca", ""},
      {"YW\nJ", true, nullptr, "illegal base64 data: wrong length"},
      {"YW J", true, nullptr, "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    // The length is judged before the bytes: "Y Q==" has 5 characters and fails on length, while
    // "Y Q=" has 4 and fails on the blank at byte 1. Skipped line breaks do not count towards the
    // length.
    auto [out, err] = Decode(c.in, c.skipLineBreaks);
    if (c.out == nullptr) {
      EXPECT_EQ(err.Text(), c.err);
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
}  // namespace tarnwell::base64
