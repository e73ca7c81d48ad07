#include "consensus/target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  // Half the limit takes (about) twice the work: 2^256 / (0x7FFF8 × 2^220 + 1), rounded down.
  EXPECT_EQ(TNWorkFromTarget(value(0, 0, 0, 0x7FFF8ull << 28)), value(131074));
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
  // Each expected value worked out by hand: the parent's target times (450 + solve) / 480, solve
  // clamped to 1..300 s, never above the limit, in compact form (three bytes, a zero byte put in
  // front when the first has its high bit set).
  // Limit 0xFFFF × 2^224: × 451/480 = 0xF08798 × 2^216 -> 0x1f00f087; × 460/480 = 0xF55460 × 2^216
  // -> 0x1f00f554; × 479/480 = 0xFF7678 × 2^216 -> 0x1f00ff76.
  // 0x1e0fffff = 0xFFFFF × 2^216: × 750/480 = 0x18FFFE7 × 2^212 -> 0x1e18fffe; × 451/480 =
  // 0xF088798 × 2^208 -> 0x1e0f0887.
  // 0x1d00ffff = 0xFFFF × 2^208: × 750/480 = 0x18FFE7 × 2^204 -> 0x1d018ffe; × 495/480 =
  // 0x107FEF8 × 2^200 -> 0x1d0107fe.
  const int64_t t = 1767225600;
  constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();
  constexpr int64_t kLatest = std::numeric_limits<int64_t>::max();
  struct {
    const char* name;
    uint32_t parentBits;
    int64_t parentTime;
    int64_t grandparentTime;
    uint32_t want;
  } cases[] = {
      {"on time keeps the limit", 0x1f00ffff, t, t - 30, 0x1f00ffff},
      {"same second counts as 1 s", 0x1f00ffff, t, t, 0x1f00f087},
      {"1 s", 0x1f00ffff, t, t - 1, 0x1f00f087},
      {"parent older than grandparent counts as 1 s", 0x1f00ffff, t, t + 100, 0x1f00f087},
      {"10 s", 0x1f00ffff, t, t - 10, 0x1f00f554},
      {"29 s", 0x1f00ffff, t, t - 29, 0x1f00ff76},
      {"31 s would pass the limit", 0x1f00ffff, t, t - 31, 0x1f00ffff},
      {"slow blocks stop at the limit", 0x1f00ffff, t, t - 10000, 0x1f00ffff},
      {"harder target, 300 s", 0x1e0fffff, t, t - 300, 0x1e18fffe},
      {"harder target, slower than 300 s is 300 s", 0x1e0fffff, t, t - 10000, 0x1e18fffe},
      {"harder target, on time", 0x1e0fffff, t, t - 30, 0x1e0fffff},
      {"harder target, 1 s", 0x1e0fffff, t, t - 1, 0x1e0f0887},
      {"much harder target, 300 s", 0x1d00ffff, t, t - 300, 0x1d018ffe},
      {"much harder target, 45 s", 0x1d00ffff, t, t - 45, 0x1d0107fe},
      // The subtraction wraps instead of overflowing: both orders of the extremes differ by 1 or
      // by -1, which is 1 s either way.
      {"extreme times, parent at the minimum", 0x1f00ffff, kEarliest, kLatest, 0x1f00f087},
      {"extreme times, parent at the maximum", 0x1f00ffff, kLatest, kEarliest, 0x1f00f087},
      // 0xFFFF × 2^232 × 451 needs more than 256 bits; dividing first gives a target past the
      // limit, which is cut to it.
      {"product past 256 bits", 0x2000ffff, t, t, 0x1f00ffff},
      {"sign bit set falls back to the limit", 0x1f800000, t, t - 30, 0x1f00ffff},
      {"zero falls back to the limit", 0x00000000, t, t - 30, 0x1f00ffff},
      // The smallest target, 1, stays 1 (451/480 of it rounds down to 0, which is raised back).
      {"smallest target stays", 0x01010000, t, t, 0x01010000},
      {"smallest target eased", 0x01010000, t, t - 300, 0x01010000},
      {"non-canonical 1 becomes canonical", 0x03000001, t, t, 0x01010000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TNNextWorkRequired(c.parentBits, c.parentTime, c.grandparentTime), c.want)
        << c.name << ": got 0x" << std::hex
        << TNNextWorkRequired(c.parentBits, c.parentTime, c.grandparentTime);
  }
}
