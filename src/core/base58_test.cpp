/*
 * Checks Base58 against fixed vectors in both directions, the decoder's refusals and its length
 * cap, the Base58Check round trip and checksum, and address conversion, including texts that must
 * not parse.
 */
#include "core/base58.h"

#include <gtest/gtest.h>

#include "testkit.h"

TEST(Base58, EncodeDecodeVectors) {
  struct Case {
    std::string hex;
    std::string text;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"39", "z"},
      {"3a", "21"},
      {"003a", "121"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"516b6fcd0f", "ABnLTmg"},
      {"00000000000000000000", "1111111111"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
  };
  // Each vector runs both ways: "3a" is 58, which gives digits 1 and 0 and so "21"; "39" is 57,
  // the last alphabet character "z".
  for (const auto& c : cases) {
    EXPECT_EQ(TNBase58Encode(TNTestHex(c.hex)), c.text) << c.hex;
    EXPECT_EQ(TNBase58Decode(c.text), TNTestHex(c.hex)) << c.text;
  }
}

TEST(Base58, DecodeRefusals) {
  // "0", "O", "I" and "l" are not in the alphabet, the trailing space spoils an otherwise valid
  // text, and "é" has bytes above 127.
  for (std::string bad : {"0", "O", "I", "l", "2g ", "é"}) {
    EXPECT_FALSE(TNBase58Decode(bad).has_value()) << bad;
  }
  // The cap is inclusive: exactly 4096 characters decode, and one more does not.
  EXPECT_TRUE(TNBase58Decode(std::string(4096, '2')).has_value());
  EXPECT_FALSE(TNBase58Decode(std::string(4097, '2')).has_value());
}

TEST(Base58Check, RoundTripAndChecksum) {
  TNBytes data = TNTestHex("0102030405");
  std::string text = TNBase58CheckEncode(7, data);
  uint8_t version = 0;
  EXPECT_EQ(TNBase58CheckDecode(text, &version), data);
  EXPECT_EQ(version, 7);

  std::string tampered = text;
  // Changing the final character changes the lowest digit, which lands in the trailing checksum
  // bytes, so the checksum no longer matches.
  tampered.back() = tampered.back() == '2' ? '3' : '2';
  EXPECT_FALSE(TNBase58CheckDecode(tampered, &version).has_value());

  // Five decoded bytes: an empty data part with the version set.
  std::string versionOnly = TNBase58CheckEncode(9, TNBytes{});
  version = 0;
  auto empty = TNBase58CheckDecode(versionOnly, &version);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(version, 9);
  // Fewer than five bytes cannot carry a checksum.
  EXPECT_FALSE(TNBase58CheckDecode(TNBase58Encode(TNTestHex("01020304")), &version).has_value());
}

TEST(Address, KnownAddresses) {
  EXPECT_EQ(TNAddressFromPubKeyHash(TNBytes(20, 0x00)), "B4T5ciTCkWauSqVAcVKy88ofjcSasUkSYU");
  EXPECT_EQ(TNAddressFromPubKeyHash(TNBytes(20, 0xFF)), "BTngbpkVTh3nGGdFdufHcG5TN7hXRi9hqj");
  EXPECT_EQ(TNPubKeyHashFromAddress("B4T5ciTCkWauSqVAcVKy88ofjcSasUkSYU"), TNBytes(20, 0x00));
  EXPECT_EQ(TNPubKeyHashFromAddress("BTngbpkVTh3nGGdFdufHcG5TN7hXRi9hqj"), TNBytes(20, 0xFF));
}

TEST(Address, NotAnAddress) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"other version", TNBase58CheckEncode(24, TNBytes(20, 0x11))},
      {"19-byte data", TNBase58CheckEncode(25, TNBytes(19, 0x11))},
      {"21-byte data", TNBase58CheckEncode(25, TNBytes(21, 0x11))},
      {"19 characters", std::string(19, '2')},
      {"65 characters", std::string(65, '2')},
      {"typo", "B4T5ciTCkWauSqVAcVKy88ofjcSasUkSYV"},
      {"empty", ""},
  };
  // "typo" differs from a known address only in its last character and fails the checksum, while
  // "empty" and the 19- and 65-character texts fail the 20..64 bound before decoding.
  for (const auto& c : cases) EXPECT_FALSE(TNPubKeyHashFromAddress(c.text).has_value()) << c.name;
}
