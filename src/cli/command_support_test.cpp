/*
 * Checks the lenient readers case by case. Each table row pairs a JSON value with the text,
 * signed, unsigned and flag readings it must produce, and its name labels any failing row.
 */
#include "cli/command_support.h"

#include <gtest/gtest.h>

#include <limits>

TEST(CLIResultReading, Lenient) {
  using nlohmann::json;
  // The expected values show the clamps: uint64 max reads as int64 max when signed, 1e300 as both
  // maxima, and a numeric string reads as 0 and false because strings are never parsed.
  struct {
    const char* name;
    json value;
    std::string text;
    int64_t integer;
    uint64_t unsignedInteger;
    bool flag;
  } cases[] = {
      {"missing", json(), "", 0, 0, false},
      {"string", "abc", "abc", 0, 0, false},
      {"numeric string is not a number", "42", "42", 0, 0, false},
      {"integer", 42, "42", 42, 42, true},
      {"negative", -5, "-5", -5, 0, true},
      {"large unsigned", std::numeric_limits<uint64_t>::max(), "18446744073709551615",
       std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max(), true},
      {"float", 2.75, "2.75", 2, 2, true},
      {"huge float", 1e300, "1e+300", std::numeric_limits<int64_t>::max(),
       std::numeric_limits<uint64_t>::max(), true},
      {"true", true, "true", 1, 1, true},
      {"false", false, "false", 0, 0, false},
      {"object", json{{"a", "/"}}, R"({"a":"\/"})", 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TNCLIText(c.value), c.text) << c.name;
    EXPECT_EQ(TNCLIInt(c.value), c.integer) << c.name;
    EXPECT_EQ(TNCLIUInt(c.value), c.unsignedInteger) << c.name;
    EXPECT_EQ(TNCLIFlag(c.value), c.flag) << c.name;
  }
  EXPECT_EQ(TNCLIDouble(json(2.5)), 2.5);
  EXPECT_EQ(TNCLIDouble(json("2.5")), 0);

  json object = {{"a", {{"b", 7}}}};
  EXPECT_EQ(TNCLIMember(TNCLIMember(object, "a"), "b"), 7);
  EXPECT_TRUE(TNCLIMember(TNCLIMember(object, "x"), "b").is_null());
  EXPECT_TRUE(TNCLIMember(json::array(), "a").is_null());
  EXPECT_TRUE(TNCLIList(object).empty());
  EXPECT_EQ(TNCLIList(json{1, 2}).size(), 2u);
  // 2.25 is exact in binary, so the expected "002.2" is the tie rounded to the even digit.
  EXPECT_EQ(TNCLIFormat("%s-%05.1f", "x", 2.25), "x-002.2");
}
