/*
 * Checks the SHA-256 wrappers against fixed digests and the hex decoder against chosen cases.
 * These include the length cap and the reversed display order of hashes.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include "testkit.h"

// The double hash of "abc" must differ from the single one, showing the second pass runs.
TEST(Hash, KnownDigests) {
  EXPECT_EQ(TNHexFromData(TNSHA256(TNBytes{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(TNHexFromData(TNSHA256(TNBytesFromString("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(TNHexFromData(TNSHA256D(TNBytesFromString("abc"))),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

TEST(Hash, Hash160IsTheFirst20BytesOfOneSHA256) {
  TNHash256 full = TNSHA256(TNBytes{});
  EXPECT_EQ(TNHash160(TNBytes{}), TNBytes(full.begin(), full.begin() + 20));
}

// Covers mixed case accepted, a non-hex letter, odd length, empty text decoding to empty bytes,
// and a trailing space rejected.
TEST(Hex, DataFromHexCases) {
  struct Case {
    std::string text;
    std::optional<TNBytes> want;
  } cases[] = {
      {"0A0b", TNBytes{0x0A, 0x0B}}, {"0g", std::nullopt}, {"abc", std::nullopt}, {"", TNBytes{}},
      {"ff00", TNBytes{0xFF, 0x00}}, {"0 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TNDataFromHex(c.text), c.want) << "text: " << c.text;
}

// 4,194,304 characters is exactly the cap and decodes to half as many bytes. 4,194,306 is the next
// even length, refused.
TEST(Hex, LengthLimit) {
  std::string longest(4194304, 'a');
  ASSERT_TRUE(TNDataFromHex(longest).has_value());
  EXPECT_EQ(TNDataFromHex(longest)->size(), 2097152u);
  // Over the limit: refused even though every digit is valid.
  EXPECT_FALSE(TNDataFromHex(std::string(4194306, 'a')).has_value());
}

// Bytes 0 to 31 show as 1f first and 00 last. Parsing "0102" reverses to 02 01.
TEST(Hex, HashDisplayOrderIsReversed) {
  TNBytes hash(32);
  for (int i = 0; i < 32; i++) hash[i] = static_cast<uint8_t>(i);
  std::string shown = TNHexFromHashData(hash);
  EXPECT_EQ(shown.substr(0, 6), "1f1e1d");
  EXPECT_EQ(shown.substr(58), "020100");
  EXPECT_EQ(TNHashDataFromHex(shown), hash);
  EXPECT_EQ(TNHexFromHashData(TNBytes{0xAB}), TNHexFromData(TNBytes{0xAB}));
  EXPECT_EQ(TNHashDataFromHex("0102"), (TNBytes{0x02, 0x01}));
  EXPECT_FALSE(TNHashDataFromHex("zz").has_value());
}
