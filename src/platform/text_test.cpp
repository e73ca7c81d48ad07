/*
 * Table-driven tests for the text helpers, with one case per accepted form and per rejection path.
 * Each case carries its input or name in the failure message.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Text, UTF8Validation) {
  // Each failing case trips one check: "\x80", "\xC0\xAF" and "\xFF" at the lead byte, "\xC3(" at
  // the continuation test, "a\xE2\x80" at the length check, and the overlong, surrogate and
  // beyond-U+10FFFF cases after decoding.
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two, three and four byte forms", "é—😀", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"stray continuation", "\x80", false},
      {"overlong two-byte", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated at end", "a\xE2\x80", false},
      {"lead followed by ASCII", "\xC3(", false},
      {"0xFF", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TNIsValidUTF8(c.text), c.want) << c.name;
}

TEST(Text, LenientIntegers) {
  // 9223372036854775808 is one past INT64_MAX and stops at it, while -9223372036854775808 reaches
  // INT64_MIN exactly; "- 5" gives 0 because the sign must be followed directly by digits.
  struct Case {
    std::string text;
    int64_t want64;
    int32_t want32;
  } cases[] = {
      {"9000", 9000, 9000},
      {"  \t9000 # comment", 9000, 9000},
      {"9000\r", 9000, 9000},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-5", -5, -5},
      {"+12x", 12, 12},
      {"- 5", 0, 0},
      {"1048577", 1048577, 1048577},
      {"99999999999", 99999999999, 2147483647},
      {"-99999999999", -99999999999, -2147483647 - 1},
      {"9223372036854775807", INT64_MAX, INT32_MAX},
      {"9223372036854775808", INT64_MAX, INT32_MAX},
      {"-9223372036854775808", INT64_MIN, INT32_MIN},
      {"-99999999999999999999999", INT64_MIN, INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TNLenientInt64(c.text), c.want64) << c.text;
    EXPECT_EQ(TNLenientInt32(c.text), c.want32) << c.text;
  }
}

TEST(Text, TrimBlanksKeepsLineBreaks) {
  EXPECT_EQ(TNTrimBlanks(" \t a b \t "), "a b");
  // The carriage return survives here, unlike in TNTrimWhitespace.
  EXPECT_EQ(TNTrimBlanks("x\r"), "x\r");
  EXPECT_EQ(TNTrimBlanks(" \t "), "");
}

TEST(Text, TrimWhitespace) {
  // The NUL case is built with an explicit length of 3; a plain literal would end at the first
  // NUL.
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"abc", "abc"},
      {"\r\n abc\t\v\f\n", "abc"},
      {" a \n b ", "a \n b"},
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},  // NUL is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TNTrimWhitespace(c.text), c.want) << c.text;
}
