/*
 * Does 256-bit unsigned arithmetic on four 64-bit limbs, with limb[0] the least significant, and
 * uses it for proof of work. Compact "bits" are decoded into a full target, and a block hash, read
 * as a little-endian number, passes when it is no greater than that target and the target is
 * within TNProofOfWorkLimit. Retargeting decodes the parent's bits, scales the target by (solve +
 * 15 spacings) / (16 spacings), clamps the result and encodes it again. TNWorkFromTarget turns a
 * target into the expected number of hashes.
 */
#include "consensus/target.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

using u128 = unsigned __int128;

// Value that TNUInt256Add and TNUInt256MulU64 return when a carry leaves the top limb, so an
// overflow saturates rather than wraps.
constexpr TNUInt256 kAllOnes = {{~0ull, ~0ull, ~0ull, ~0ull}};

TNUInt256 shiftLeft(const TNUInt256& a, unsigned bits) {
  TNUInt256 r;
  if (bits >= 256) return r;
  unsigned limbs = bits / 64, rest = bits % 64;
  for (int i = 3; i >= static_cast<int>(limbs); i--) {
    // The `rest` test keeps the shift below 64 bits, since a 64-bit shift by 64 is undefined in
    // C++.
    uint64_t value = a.limb[i - limbs] << rest;
    if (rest && i - static_cast<int>(limbs) - 1 >= 0) value |= a.limb[i - limbs - 1] >> (64 - rest);
    r.limb[i] = value;
  }
  return r;
}

TNUInt256 shiftRight(const TNUInt256& a, unsigned bits) {
  TNUInt256 r;
  if (bits >= 256) return r;
  unsigned limbs = bits / 64, rest = bits % 64;
  for (unsigned i = 0; i + limbs < 4; i++) {
    uint64_t value = a.limb[i + limbs] >> rest;
    if (rest && i + limbs + 1 < 4) value |= a.limb[i + limbs + 1] << (64 - rest);
    r.limb[i] = value;
  }
  return r;
}

// Number of significant bits (0 for zero).
unsigned bitLength(const TNUInt256& a) {
  for (int i = 3; i >= 0; i--) {
    // For example, a value of exactly 2^64 has limb[1] = 1, so this gives 64 + 64 - 63 = 65.
    if (a.limb[i]) return 64 * i + 64 - __builtin_clzll(a.limb[i]);
  }
  return 0;
}

TNUInt256 bitwiseNot(const TNUInt256& a) {
  return {{~a.limb[0], ~a.limb[1], ~a.limb[2], ~a.limb[3]}};
}

// floor(n / d) by binary long division, one quotient bit per step from bit 255 down; d = 0 gives 0.
TNUInt256 divide(const TNUInt256& n, const TNUInt256& d) {
  TNUInt256 quotient, remainder;
  if (TNUInt256IsZero(d)) return quotient;
  // Each step brings the next bit of n into the remainder, and subtracts d when it fits.
  for (int bit = 255; bit >= 0; bit--) {
    remainder = shiftLeft(remainder, 1);
    remainder.limb[0] |= (n.limb[bit / 64] >> (bit % 64)) & 1;
    if (TNUInt256Compare(remainder, d) >= 0) {
      remainder = TNUInt256Sub(remainder, d);
      quotient.limb[bit / 64] |= 1ull << (bit % 64);
    }
  }
  return quotient;
}

}  // namespace

bool TNUInt256IsZero(const TNUInt256& a) {
  return (a.limb[0] | a.limb[1] | a.limb[2] | a.limb[3]) == 0;
}

int TNUInt256Compare(const TNUInt256& a, const TNUInt256& b) {
  for (int i = 3; i >= 0; i--) {
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
  }
  return 0;
}

TNUInt256 TNUInt256FromHash(TNByteView hash) {
  TNUInt256 r;
  if (hash.size() != 32) return r;
  // Byte i goes into limb i / 8 at byte position i % 8, so hash byte 0 is the lowest byte of the
  // value.
  for (int i = 0; i < 32; i++) r.limb[i / 8] |= uint64_t{hash[i]} << (8 * (i % 8));
  return r;
}

TNHash256 TNUInt256ToHash(const TNUInt256& a) {
  TNHash256 hash;
  for (int i = 0; i < 32; i++) hash[i] = static_cast<uint8_t>(a.limb[i / 8] >> (8 * (i % 8)));
  return hash;
}

TNUInt256 TNUInt256Add(const TNUInt256& a, const TNUInt256& b, bool* overflow) {
  TNUInt256 r;
  u128 carry = 0;
  for (int i = 0; i < 4; i++) {
    u128 sum = u128{a.limb[i]} + b.limb[i] + carry;
    r.limb[i] = static_cast<uint64_t>(sum);
    carry = sum >> 64;
  }
  if (overflow) *overflow = carry != 0;
  return carry ? kAllOnes : r;
}

TNUInt256 TNUInt256Sub(const TNUInt256& a, const TNUInt256& b) {
  TNUInt256 r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; i++) {
    u128 difference = u128{a.limb[i]} - b.limb[i] - borrow;
    r.limb[i] = static_cast<uint64_t>(difference);
    // A wrapped 128-bit difference has its high half set, which marks a borrow into the next limb.
    borrow = (difference >> 64) ? 1 : 0;
  }
  return r;
}

TNUInt256 TNUInt256MulU64(const TNUInt256& a, uint64_t m, bool* overflow) {
  TNUInt256 r;
  u128 carry = 0;
  for (int i = 0; i < 4; i++) {
    u128 product = u128{a.limb[i]} * m + carry;
    r.limb[i] = static_cast<uint64_t>(product);
    carry = product >> 64;
  }
  if (overflow) *overflow = carry != 0;
  return carry ? kAllOnes : r;
}

TNUInt256 TNUInt256DivU64(const TNUInt256& a, uint64_t d) {
  TNUInt256 r;
  if (d == 0) return r;
  u128 remainder = 0;
  for (int i = 3; i >= 0; i--) {
    // The remainder is always below d, so shifting it up and adding the next limb fits in 128
    // bits.
    u128 current = (remainder << 64) | a.limb[i];
    r.limb[i] = static_cast<uint64_t>(current / d);
    remainder = current % d;
  }
  return r;
}

TNUInt256 TNUInt256FromCompact(uint32_t bits, bool* ok) {
  if (ok) *ok = false;
  TNUInt256 r;
  // A set sign bit means a negative target, which is refused with zero and ok false.
  if (bits & 0x00800000) return r;
  uint32_t mantissa = bits & 0x007FFFFF;
  uint32_t size = bits >> 24;
  // Refuses values that would not fit in 256 bits. With size 34, a mantissa of at most 0xFF is
  // shifted left 248 bits, which still fits. Bits 0x1d00ffff give 0xffff shifted left 8 * 26 = 208
  // bits.
  if (mantissa != 0 &&
      (size > 34 || (size >= 34 && mantissa > 0xFF) || (size >= 33 && mantissa > 0xFFFF))) {
    return r;
  }
  r.limb[0] = mantissa;
  // With size 3 or less, the low mantissa bytes are dropped; size 1 keeps only the top byte.
  r = size <= 3 ? shiftRight(r, 8 * (3 - size)) : shiftLeft(r, 8 * (size - 3));
  if (ok) *ok = true;
  return r;
}

uint32_t TNUInt256ToCompact(const TNUInt256& a) {
  if (TNUInt256IsZero(a)) return 0;
  // The size is the byte length. For 0x1234, 13 bits give size 2, the mantissa becomes 0x123400,
  // and the result is 0x02123400.
  uint32_t size = (bitLength(a) - 1) / 8 + 1;
  uint32_t mantissa = size <= 3 ? static_cast<uint32_t>(a.limb[0] << (8 * (3 - size)))
                                : static_cast<uint32_t>(shiftRight(a, 8 * (size - 3)).limb[0]);
  mantissa &= 0xFFFFFF;
  // A mantissa with its top bit set would decode as negative, so it moves up a byte: 0x80 becomes
  // 0x02008000 rather than 0x01800000.
  if (mantissa & 0x00800000) {
    mantissa >>= 8;
    size++;
  }
  return mantissa | size << 24;
}

double TNUInt256ToDouble(const TNUInt256& a) {
  constexpr double kTwo64 = 18446744073709551616.0;
  double value = static_cast<double>(a.limb[3]);
  // Folds in the limbs from the top, computing value * 2^64 + limb at each step.
  for (int i = 2; i >= 0; i--) value = std::fma(value, kTwo64, static_cast<double>(a.limb[i]));
  return value;
}

TNUInt256 TNWorkFromTarget(const TNUInt256& target) {
  // 2^256 does not fit, so compute (2^256 - 1 - t) / (t + 1) + 1, which is the same number.
  TNUInt256 one{{1, 0, 0, 0}};
  // Subtracting 2^256 - 1 wraps round to t + 1. For t = 1, this gives (2^256 - 2) / 2 + 1 = 2^255,
  // which is 2^256 / 2. An all-ones target gives 0 + 1 = 1.
  TNUInt256 divisor =
      TNUInt256Sub(target, kAllOnes);  // t + 1 modulo 2^256; 0 gives a quotient of 0
  return TNUInt256Add(divide(bitwiseNot(target), divisor), one);
}

bool TNCheckProofOfWork(TNByteView hash, uint32_t bits) {
  bool ok = false;
  TNUInt256 target = TNUInt256FromCompact(bits, &ok);
  if (!ok || TNUInt256IsZero(target)) return false;
  if (TNUInt256Compare(target, TNProofOfWorkLimit) > 0) return false;
  if (hash.size() != 32) return false;
  return TNUInt256Compare(TNUInt256FromHash(hash), target) <= 0;
}

uint32_t TNNextWorkRequired(uint32_t parentBits, int64_t parentTime, int64_t grandparentTime) {
  bool ok = false;
  TNUInt256 target = TNUInt256FromCompact(parentBits, &ok);
  // Parent bits that do not decode, or that decode to zero, fall back to the limit.
  if (!ok || TNUInt256IsZero(target)) return TNProofOfWorkLimitBits;
  // Subtract in unsigned arithmetic so extreme timestamps cannot overflow a signed value.
  int64_t solve = static_cast<int64_t>(static_cast<uint64_t>(parentTime) -
                                       static_cast<uint64_t>(grandparentTime));
  // Clamping solve to between 1 and 10 spacings keeps the next target between 15/16 + 1/(16
  // spacings) and 25/16 of the parent's. A solve of exactly one spacing leaves it unchanged.
  if (solve < 1) solve = 1;
  if (solve > 10 * TNTargetSpacingSeconds) solve = 10 * TNTargetSpacingSeconds;
  uint64_t factor = static_cast<uint64_t>(solve) + 15 * TNTargetSpacingSeconds;
  constexpr uint64_t kDivisor = 16 * TNTargetSpacingSeconds;

  bool overflow = false;
  TNUInt256 scaled = TNUInt256MulU64(target, factor, &overflow);
  TNUInt256 next;
  if (!overflow) {
    next = TNUInt256DivU64(scaled, kDivisor);
  } else {
    // Dividing before multiplying loses the low bits, but avoids the overflow. If the product
    // still overflows, the limit is used.
    next = TNUInt256MulU64(TNUInt256DivU64(target, kDivisor), factor, &overflow);
    if (overflow) next = TNProofOfWorkLimit;
  }
  // Raising a zero result to 1 avoids encoding a zero target, which TNCheckProofOfWork refuses.
  if (TNUInt256IsZero(next)) next.limb[0] = 1;
  if (TNUInt256Compare(next, TNProofOfWorkLimit) > 0) next = TNProofOfWorkLimit;
  return TNUInt256ToCompact(next);
}

std::string TNCompactBitsHex(uint32_t bits) {
  char text[9];
  // Gives eight zero-padded lowercase hex digits; the ninth byte holds the terminator.
  std::snprintf(text, sizeof text, "%08x", bits);
  return text;
}
