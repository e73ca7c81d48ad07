#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json_writer.h"

namespace {

using nlohmann::json;

// What the system's general reader makes of the text, written out (types included), or "-".
std::string generalReading(std::string_view text) {
  std::optional<json> value = TNJSONParse(text);
  if (!value || !value->is_object()) return "-";
  return value->dump();
}

std::string boundedReading(std::string_view text, TNJSONLimits limits = {}) {
  std::optional<json> value = TNJSONParseObjectWithin(text, limits);
  return value ? value->dump() : "-";
}

}  // namespace

// Within the limits, the bounded reader agrees with the general one on every object it is given,
// value for value and type for type, and refuses what that one refuses.
TEST(JSONReader, AgreesWithTheGeneralReaderOnObjects) {
  const std::string texts[] = {
      R"({})",
      R"(  {"a":1}  )",
      "\xEF\xBB\xBF{\"bom\":true}",
      "\t\r\n{\"ws\":[ 1 , 2 ]}\n",
      R"({"jsonrpc":"2.0","id":1,"method":"walletunlock","params":{"passphrase":"p w","timeout":60}})",
      R"({"n":[0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
      R"({"f":[1.5,-0.0,1e3,1E-3,2.5e+2,0.1]})",
      R"({"big":1e308,"huge":1e309})",
      R"({"long":1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000})",
      R"({"s":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000"})",
      "{\"raw\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}",
      R"({"dup":1,"dup":2})",
      R"({"nested":{"a":[{"b":[true,false,null]}]}})",
      R"({"e":[]," o":{}})",
      // Refused by both.
      R"([1,2])",
      R"(1)",
      R"("text")",
      R"(null)",
      R"()",
      R"(   )",
      R"({)",
      R"({"a":1,})",
      R"({"a":[1,]})",
      R"({"a" 1})",
      R"({a:1})",
      R"({'a':1})",
      R"({"a":01})",
      R"({"a":+1})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":-})",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":True})",
      R"({"a":1}x)",
      R"({"a":1}{})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":"\ud800\u0041"})",
      R"({"a":"unterminated})",
      R"({"a":"ends in a backslash\)",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"line\nbreak\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":1}\xff",
      "\xEF\xBB{}",
      R"(/* c */ {})",
      R"({"a":1} // c)",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(boundedReading(text), generalReading(text)) << text;
  }
  // The one difference: the general reader takes a NUL byte for the end of the text and ignores
  // what follows; here it is trailing garbage like any other.
  for (const std::string& text : {std::string("{\"a\":1}\0", 8), std::string("{}\0garbage", 10)}) {
    EXPECT_NE(generalReading(text), "-");
    EXPECT_EQ(boundedReading(text), "-");
  }
}

TEST(JSONReader, NestingAndValueCountAreCapped) {
  auto nested = [](size_t depth) {
    // An object holding arrays, `depth` containers in all.
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  TNJSONLimits limits{.maxDepth = 8, .maxValues = 100};
  EXPECT_NE(boundedReading(nested(8), limits), "-");
  EXPECT_EQ(boundedReading(nested(9), limits), "-");
  EXPECT_EQ(boundedReading(nested(1 << 19)), "-") << "half a million levels";

  auto values = [](size_t count) {
    // The object itself and count - 1 numbers in an array: count + 1 values with the array.
    std::string text = "{\"x\":[";
    for (size_t i = 0; i + 1 < count; i++) text += i ? ",0" : "0";
    return text + "]}";
  };
  EXPECT_NE(boundedReading(values(99), limits), "-");
  EXPECT_EQ(boundedReading(values(100), limits), "-");
  EXPECT_EQ(boundedReading(values(300000)), "-") << "far more values than allowed";
}

// Whatever is not an object is refused on its first character, before anything is read: a
// megabyte of brackets costs nothing.
TEST(JSONReader, OnlyAnObjectIsRead) {
  for (std::string text : {std::string(1 << 20, '['), std::string("[{}]"), std::string("\"{}\""),
                           std::string("x{}"), std::string("\xEF\xBB\xBF [{}]")}) {
    EXPECT_EQ(TNJSONParseObjectWithin(text), std::nullopt) << text.substr(0, 16);
  }
}

TEST(JSONReader, WipeStringsZeroesEveryStringValueInPlace) {
  std::optional<json> value = TNJSONParseObjectWithin(
      R"({"params":{"passphrase":"correct horse battery staple","timeout":60},"list":["ab",["c"]],"n":null})");
  ASSERT_TRUE(value);
  const std::string* passphrase = &(*value)["params"]["passphrase"].get_ref<const std::string&>();
  const char* bytes = passphrase->data();
  TNJSONWipeStrings(*value);
  EXPECT_EQ(passphrase->size(), 28u);
  EXPECT_EQ(std::string(bytes, 28), std::string(28, '\0'));
  EXPECT_EQ((*value)["list"][0], std::string(2, '\0'));
  EXPECT_EQ((*value)["list"][1][0], std::string(1, '\0'));
  EXPECT_EQ((*value)["params"]["timeout"], 60);
  EXPECT_TRUE((*value)["n"].is_null());
  EXPECT_TRUE(value->contains("params")) << "member names stay";
}
