/*
 * Tests the codec's wire format and its reader's failure rules: varints at each prefix boundary
 * round-trip through writer and reader, fixed widths are little-endian, and a failed reader stays
 * failed without advancing.
 */
#include "core/codec.h"

#include <gtest/gtest.h>

#include "testkit.h"

TEST(Codec, VarIntEncodings) {
  struct Case {
    uint64_t value;
    std::string hex;
  } cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {65535, "fdffff"},
      {65536, "fe00000100"},
      {4294967295, "feffffffff"},
      {4294967296, "ff0000000001000000"},
      {UINT64_MAX, "ffffffffffffffffff"},
  };
  // Each value sits at or next to a prefix boundary: 252 is the last one-byte form, 253 the first
  // that needs 0xFD, and so on up to the nine-byte 0xFF form.
  for (const auto& c : cases) {
    TNByteWriter writer;
    writer.appendVarInt(c.value);
    EXPECT_EQ(writer.data(), TNTestHex(c.hex)) << c.value;
    TNByteReader reader(writer.data());
    EXPECT_EQ(reader.readVarIntMax(UINT64_MAX), c.value);
    EXPECT_TRUE(reader.atEnd());
  }
}

TEST(Codec, FixedWidthIsLittleEndian) {
  TNByteWriter writer;
  writer.appendU8(0x01);
  writer.appendU16(0x0302);
  writer.appendU32(0x07060504);
  writer.appendU64(0x0F0E0D0C0B0A0908);
  EXPECT_EQ(writer.data(), TNTestHex("0102030405060708090a0b0c0d0e0f"));
  TNByteReader reader(writer.data());
  EXPECT_EQ(reader.readU8(), 0x01);
  EXPECT_EQ(reader.readU16(), 0x0302);
  EXPECT_EQ(reader.readU32(), 0x07060504u);
  EXPECT_EQ(reader.readU64(), 0x0F0E0D0C0B0A0908u);
  EXPECT_TRUE(reader.atEnd());
}

TEST(Codec, VarIntBound) {
  struct Case {
    std::string hex;
    uint64_t max;
    uint64_t want;
    bool failed;
  } cases[] = {
      {"15", 20, 0, true},       // 21 over a bound of 20
      {"14", 20, 20, false},     // exactly the bound
      {"fd0500", 20, 5, false},  // non-minimal form accepted
      {"fd05", 20, 0, true},     // truncated
      {"", 20, 0, true},
  };
  for (const auto& c : cases) {
    TNByteReader reader(TNTestHex(c.hex));
    EXPECT_EQ(reader.readVarIntMax(c.max), c.want) << c.hex;
    EXPECT_EQ(reader.failed(), c.failed) << c.hex;
  }
}

TEST(Codec, FailureIsSticky) {
  TNByteReader reader(TNTestHex("010203"));
  // Only three of the four bytes exist, so the read fails and the offset stays at 0, as the checks
  // after it confirm.
  EXPECT_EQ(reader.readU32(), 0u);
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.readU8(), 0);  // a byte is there, but the reader has failed
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_FALSE(reader.atEnd());
  EXPECT_EQ(reader.offset(), 0u);
  EXPECT_FALSE(reader.readBytes(0).has_value());
}

TEST(Codec, VarDataOverBoundDoesNotConsumePayload) {
  TNByteWriter writer;
  writer.appendVarData(TNBytes(600, 0xAA));
  TNByteReader reader(writer.data());
  EXPECT_FALSE(reader.readVarDataMax(520).has_value());
  EXPECT_TRUE(reader.failed());
  // 600 is written as fd 58 02, three bytes; 600 is over the bound of 520, so the read fails
  // before any payload is taken.
  EXPECT_EQ(reader.offset(), 3u);  // only the length prefix was read
}

TEST(Codec, ZeroLengthReadIsEmptyNotNothing) {
  TNByteReader reader(TNTestHex("00ff"));
  auto empty = reader.readBytes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // A zero-length read succeeds without moving; readVarDataMax then reads the 00 prefix as an
  // empty payload and leaves ff unread.
  EXPECT_EQ(reader.offset(), 0u);
  auto varData = reader.readVarDataMax(10);
  ASSERT_TRUE(varData.has_value());
  EXPECT_TRUE(varData->empty());
  EXPECT_EQ(reader.remaining(), 1u);
}

TEST(Codec, ReaderKeepsItsOwnCopy) {
  TNBytes input = {0x01};
  // Built from a view, so the reader keeps its own copy and the later change to input never
  // reaches it.
  TNByteReader reader{TNByteView(input)};
  input[0] = 0x02;
  EXPECT_EQ(reader.readU8(), 0x01);
}

TEST(Codec, ReadBytesNeverPastEnd) {
  TNByteReader reader(TNTestHex("0102"));
  // A length that would wrap an added offset must still be refused by ensure.
  EXPECT_FALSE(reader.readBytes(UINT64_MAX).has_value());
  EXPECT_TRUE(reader.failed());
}
