/*
 * Checks TNJSONWrite's exact output on a table of values, and that values with no JSON text give
 * nothing. It also checks that escaped solidi and the largest unsigned integer read back equal
 * through TNJSONParse, that TNJSONParse accepts or refuses a table of texts as strict parsing
 * requires, and which integer kinds it keeps. A last test parses arrays nested half a million deep
 * and checks that the writer refuses them.
 */
#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using nlohmann::json;

// Each case is compared byte for byte, so any change to key order, spacing or escaping shows up
// here.
TEST(JSONWrite, Forms) {
  struct Case {
    const char* name;
    json input;
    std::string want;
  } cases[] = {
      {"keys sorted, compact", json{{"b", 1}, {"a", json::array({1, 2})}, {"C", nullptr}},
       R"({"C":null,"a":[1,2],"b":1})"},
      {"solidus escaped in values", json{{"path", "/tmp/x"}}, R"({"path":"\/tmp\/x"})"},
      {"solidus escaped in keys", json{{"a/b", true}}, R"({"a\/b":true})"},
      {"non-ASCII stays raw UTF-8", json("é — 😀"), "\"é — 😀\""},
      {"control characters escaped", json(std::string("a\x01\n\t\"\\b", 7)),
       R"("a\u0001\n\t\"\\b")"},
      {"DEL is not a control character", json("\x7f"), "\"\x7f\""},
      {"uint64 max stays an integer", json(std::numeric_limits<uint64_t>::max()),
       "18446744073709551615"},
      {"2^53 + 1 stays exact", json(uint64_t{9007199254740993}), "9007199254740993"},
      {"int64 min", json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"a float keeps its fraction", json(1764950400.25), "1764950400.25"},
      {"a whole float stays a float", json(2.0), "2.0"},
      {"empty containers", json{{"a", json::object()}, {"b", json::array()}}, R"({"a":{},"b":[]})"},
      {"invalid UTF-8 becomes U+FFFD",
       json(std::string("a\xff"
                        "b")),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"truncated sequence in a key", json{{std::string("k\xE2\x82"), 1}}, "{\"k\xEF\xBF\xBD\":1}"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> text = TNJSONWrite(c.input);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(JSONWrite, ValuesWithoutJSONTextGiveNothing) {
  json deep = json::array();
  json* inner = &deep;
  // Puts 600 arrays inside the outer one, beyond the writer's limit of 512 levels.
  for (int i = 0; i < 600; i++) {
    inner->push_back(json::array());
    inner = &inner->back();
  }
  struct Case {
    const char* name;
    json input;
  } cases[] = {
      {"NaN", json{{"x", std::nan("")}}},
      {"infinity", json::array({std::numeric_limits<double>::infinity()})},
      {"binary", json{{"raw", json::binary({1, 2, 3})}}},
      {"discarded", json(json::value_t::discarded)},
      {"nested deeper than 512", deep},
  };
  for (const auto& c : cases) EXPECT_FALSE(TNJSONWrite(c.input).has_value()) << c.name;
}

TEST(JSONWrite, EscapedSolidusReadsBack) {
  // The URL's solidi are written as backslash-solidus and must parse back as plain solidi for the
  // values to compare equal; uint64 max must stay exact.
  json value = {{"url", "http://127.0.0.1:8465/"}, {"n", uint64_t{18446744073709551615u}}};
  std::optional<std::string> text = TNJSONWrite(value);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(TNJSONParse(*text), value);
}

TEST(JSONParse, StrictAndNeverThrows) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"object", R"({"a":1})", true},
      {"scalar", "5", true},
      {"trailing garbage", R"({"a":1} x)", false},
      {"comment", "{/* c */}", false},
      {"trailing comma", "[1,]", false},
      {"invalid UTF-8 in string", "\"\xff\"", false},
      {"empty", "", false},
      {"unterminated", "{\"a\":", false},
      {"NaN literal", "NaN", false},
  };
  // Only whether a value came back is checked; a throw would fail the test instead of counting as
  // a refusal.
  for (const auto& c : cases) EXPECT_EQ(TNJSONParse(c.text).has_value(), c.ok) << c.name;
}

TEST(JSONParse, HugeIntegersKeepTheirKind) {
  std::optional<json> value = TNJSONParse("[18446744073709551615,-9223372036854775808,1.5]");
  ASSERT_TRUE(value.has_value());
  // uint64 max stays unsigned and int64 min stays signed rather than becoming doubles; 1.5 is a
  // float.
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_EQ((*value)[0].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE((*value)[1].is_number_integer());
  EXPECT_TRUE((*value)[2].is_number_float());
}

// A hostile 1 MiB body of nested arrays must parse, be refused by the writer, and be freed, all
// without exhausting the stack.
TEST(JSONParse, DeepNestingDoesNotCrash) {
  // 500000 levels each way make a 1 MB text, far past the writer's 512, so the parse must succeed,
  // the write must refuse, and freeing must not overflow the stack.
  const size_t depth = 500000;
  std::string text(depth, '[');
  text.append(depth, ']');
  std::optional<json> value = TNJSONParse(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(TNJSONWrite(*value).has_value());
}
