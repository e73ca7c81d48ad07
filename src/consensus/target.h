// 256-bit unsigned arithmetic for targets and chain work, the compact `bits` form of a target, the
// work a target represents, the proof-of-work test and the per-block difficulty step. All pure
// functions. How a chain applies them (median time, required bits of a child) lives in
// chain_state.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.h"

// Four 64-bit limbs, limb 0 the least significant.
struct TNUInt256 {
  uint64_t limb[4] = {0, 0, 0, 0};
  bool operator==(const TNUInt256&) const = default;
};

constexpr uint32_t TNProofOfWorkLimitBits = 0x1f00ffff;
// 0xFFFF × 2^224, the easiest allowed target and the genesis target.
constexpr TNUInt256 TNProofOfWorkLimit = {{0, 0, 0, 0x0000FFFF00000000ull}};
constexpr int64_t TNTargetSpacingSeconds = 30;

bool TNUInt256IsZero(const TNUInt256& a);
int TNUInt256Compare(const TNUInt256& a, const TNUInt256& b);
// Bytes read little-endian (byte 0 least significant); any length other than 32 gives 0.
TNUInt256 TNUInt256FromHash(TNByteView hash);
TNHash256 TNUInt256ToHash(const TNUInt256& a);
// Saturates at 2^256 - 1 and sets *overflow on carry; clears *overflow otherwise.
TNUInt256 TNUInt256Add(const TNUInt256& a, const TNUInt256& b, bool* overflow = nullptr);
// Wraps modulo 2^256.
TNUInt256 TNUInt256Sub(const TNUInt256& a, const TNUInt256& b);
// Saturates at 2^256 - 1 and sets *overflow when the product needs more than 256 bits.
TNUInt256 TNUInt256MulU64(const TNUInt256& a, uint64_t m, bool* overflow = nullptr);
// floor(a / d); d = 0 gives 0.
TNUInt256 TNUInt256DivU64(const TNUInt256& a, uint64_t d);
// The target of a compact form; *ok tells whether the encoding was acceptable (sign bit clear,
// fits).
TNUInt256 TNUInt256FromCompact(uint32_t bits, bool* ok = nullptr);
uint32_t TNUInt256ToCompact(const TNUInt256& a);
double TNUInt256ToDouble(const TNUInt256& a);

// 2^256 / (target + 1): the expected number of hashes to meet the target.
TNUInt256 TNWorkFromTarget(const TNUInt256& target);
// True when bits decode to a non-zero target within the limit and the 32-byte hash is at or below
// it.
bool TNCheckProofOfWork(TNByteView hash, uint32_t bits);

// Compact bits as people see them: eight lowercase hex digits ("1f00ffff").
std::string TNCompactBitsHex(uint32_t bits);
// Bits of the child: the parent's target scaled by (450 + solve) / 480, solve = parent time minus
// grandparent time clamped to 1..300 s, never easier than the limit.
uint32_t TNNextWorkRequired(uint32_t parentBits, int64_t parentTime, int64_t grandparentTime);
