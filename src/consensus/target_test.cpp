#include "consensus/target.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/hash.h"
#include "testkit.h"

namespace {

TNUInt256 value(uint64_t l0, uint64_t l1 = 0, uint64_t l2 = 0, uint64_t l3 = 0) {
  return TNUInt256{{l0, l1, l2, l3}};
}
const TNUInt256 kMax = value(~0ull, ~0ull, ~0ull, ~0ull);

}  // namespace

TEST(Target, FromCompactTable) {
  struct Case {
    uint32_t bits;
    TNUInt256 want;
    bool ok;
  } cases[] = {
      {0x1f00ffff, value(0, 0, 0, 0xFFFFull << 32), true},
      {0x1f800000, value(0), false},  // sign bit
      {0x00800000, value(0), false},  // sign bit with zero mantissa
      {0x23000001, value(0), false},  // size 35
      {0x22000100, value(0), false},  // size 34, mantissa over 0xFF
      {0x21010000, value(0), false},  // size 33, mantissa over 0xFFFF
      {0x22000001, value(0, 0, 0, 1ull << 56), true},
      {0x01003456, value(0), true},  // mantissa shifted out
      {0x01123456, value(0x12), true},
      {0x02123456, value(0x1234), true},
      {0x03123456, value(0x123456), true},
      {0x04123456, value(0x12345600), true},
      {0x00000000, value(0), true},
      {0xFF000000, value(0), true},  // huge size, zero mantissa
  };
  for (const auto& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(TNUInt256FromCompact(c.bits, &ok), c.want) << std::hex << c.bits;
    EXPECT_EQ(ok, c.ok) << std::hex << c.bits;
  }
}

TEST(Target, ToCompactTable) {
  struct Case {
    TNUInt256 value;
    uint32_t want;
  } cases[] = {
      {value(0), 0},
      {value(0x80), 0x02008000},  // sign bit avoided by growing the size
      {value(0x12), 0x01120000},
      {value(0x1234), 0x02123400},
      {value(0x123456), 0x03123456},
      {value(0x12345678), 0x04123456},  // low byte dropped
      {TNProofOfWorkLimit, 0x1f00ffff},
      {value(0, 0, 0, 1ull << 56), 0x20010000},  // 0x22000001 is a non-canonical form of it
  };
  for (const auto& c : cases) EXPECT_EQ(TNUInt256ToCompact(c.value), c.want) << std::hex << c.want;
}

TEST(Target, CompactRoundTrip) {
  for (uint32_t bits : {0x1f00ffffu, 0x1d00ffffu, 0x1b0404cbu, 0x05009234u, 0x20010000u}) {
    bool ok = false;
    EXPECT_EQ(TNUInt256ToCompact(TNUInt256FromCompact(bits, &ok)), bits) << std::hex << bits;
    EXPECT_TRUE(ok);
  }
}

TEST(Target, Arithmetic) {
  bool overflow = false;
  EXPECT_EQ(TNUInt256Add(value(~0ull), value(1), &overflow), value(0, 1));
  EXPECT_FALSE(overflow);
  EXPECT_EQ(TNUInt256Add(kMax, value(1), &overflow), kMax);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(TNUInt256Sub(value(0), value(1)), kMax);
  EXPECT_EQ(TNUInt256Sub(value(0, 1), value(1)), value(~0ull));
  EXPECT_EQ(TNUInt256MulU64(value(~0ull, 0, 0, 0), 2, &overflow), value(~0ull - 1, 1));
  EXPECT_FALSE(overflow);
  EXPECT_EQ(TNUInt256MulU64(value(0, 0, 0, 1ull << 63), 2, &overflow), kMax);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(TNUInt256DivU64(value(0, 1), 2), value(1ull << 63));
  EXPECT_EQ(TNUInt256DivU64(kMax, 0), value(0));
  EXPECT_EQ(TNUInt256DivU64(value(7, 0, 0, 9), 3), value(2, 0, 0, 3));
  EXPECT_EQ(TNUInt256Compare(value(0, 0, 0, 1), value(~0ull, ~0ull, ~0ull, 0)), 1);
  EXPECT_EQ(TNUInt256Compare(value(5), value(5)), 0);
  EXPECT_EQ(TNUInt256Compare(value(4), value(5)), -1);
  EXPECT_DOUBLE_EQ(TNUInt256ToDouble(value(0, 1)), 18446744073709551616.0);
  EXPECT_DOUBLE_EQ(TNUInt256ToDouble(TNProofOfWorkLimit), 65535.0 * std::ldexp(1.0, 224));
}

TEST(Target, HashBytesAreLittleEndian) {
  TNBytes hash(32, 0);
  hash[0] = 0x01;
  hash[31] = 0x80;
  EXPECT_EQ(TNUInt256FromHash(hash), value(1, 0, 0, 0x8000000000000000ull));
  EXPECT_EQ(TNBytesFromHash(TNUInt256ToHash(TNUInt256FromHash(hash))), hash);
  EXPECT_EQ(TNUInt256FromHash(TNBytes(31, 0xFF)), value(0));
}

TEST(Target, Work) {
  EXPECT_EQ(TNWorkFromTarget(TNProofOfWorkLimit), value(65537));
  EXPECT_EQ(TNWorkFromTarget(kMax), value(1));
  EXPECT_EQ(TNWorkFromTarget(value(0)), kMax);
  EXPECT_EQ(TNWorkFromTarget(value(1)), value(0, 0, 0, 1ull << 63));  // 2^256 / 2
  // A target half as large takes (about) twice the work: 2^256 / (0x7FFF8 × 2^220 + 1), rounded down.
  TNUInt256 half = TNUInt256DivU64(TNProofOfWorkLimit, 2);
  EXPECT_EQ(TNWorkFromTarget(half), value(131074));
}

TEST(Target, ProofOfWork) {
  TNBytes easy(32, 0);  // hash value 0 meets any non-zero target
  EXPECT_TRUE(TNCheckProofOfWork(easy, TNProofOfWorkLimitBits));
  EXPECT_FALSE(TNCheckProofOfWork(TNBytes(31, 0), TNProofOfWorkLimitBits));
  EXPECT_FALSE(TNCheckProofOfWork(easy, 0x1f010000));  // target above the limit
  EXPECT_FALSE(TNCheckProofOfWork(easy, 0x1f800000));  // invalid encoding
  EXPECT_FALSE(TNCheckProofOfWork(easy, 0));           // zero target

  TNHash256 atLimit = TNUInt256ToHash(TNProofOfWorkLimit);
  EXPECT_TRUE(TNCheckProofOfWork(atLimit, TNProofOfWorkLimitBits));
  TNHash256 justOver = TNUInt256ToHash(TNUInt256Add(TNProofOfWorkLimit, value(1)));
  EXPECT_FALSE(TNCheckProofOfWork(justOver, TNProofOfWorkLimitBits));
  // Display order: the leading hex digits are the most significant.
  EXPECT_EQ(TNHexFromHashData(atLimit).substr(0, 8), "0000ffff");
}

TEST(Target, NextWorkRequired) {
  const int64_t t = 1767225600;
  // 30 s keeps the limit; faster blocks raise difficulty by 451/480.
  EXPECT_EQ(TNNextWorkRequired(TNProofOfWorkLimitBits, t, t - 30), TNProofOfWorkLimitBits);
  uint32_t faster =
      TNUInt256ToCompact(TNUInt256DivU64(TNUInt256MulU64(TNProofOfWorkLimit, 451), 480));
  EXPECT_EQ(TNNextWorkRequired(TNProofOfWorkLimitBits, t, t), faster);
  EXPECT_EQ(TNNextWorkRequired(TNProofOfWorkLimitBits, t, t + 100), faster);
  EXPECT_EQ(TNNextWorkRequired(TNProofOfWorkLimitBits, t, t - 1), faster);
  // Slow blocks ease difficulty, but never beyond the limit.
  EXPECT_EQ(TNNextWorkRequired(TNProofOfWorkLimitBits, t, t - 10000), TNProofOfWorkLimitBits);
  uint32_t harder = 0x1e0fffff;
  TNUInt256 harderTarget = TNUInt256FromCompact(harder);
  EXPECT_EQ(TNNextWorkRequired(harder, t, t - 10000),
            TNUInt256ToCompact(TNUInt256DivU64(TNUInt256MulU64(harderTarget, 750), 480)));
  EXPECT_EQ(TNNextWorkRequired(harder, t, t - 300), TNNextWorkRequired(harder, t, t - 10000));
  // Invalid or zero parent bits fall back to the limit.
  EXPECT_EQ(TNNextWorkRequired(0x1f800000, t, t - 30), TNProofOfWorkLimitBits);
  EXPECT_EQ(TNNextWorkRequired(0, t, t - 30), TNProofOfWorkLimitBits);
  // The smallest target cannot become 0.
  EXPECT_EQ(TNNextWorkRequired(0x01010000, t, t), 0x01010000u);
}
