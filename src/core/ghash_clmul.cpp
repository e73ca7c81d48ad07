// The GHASH multiply, and whole blocks absorbed four at a time, on PCLMULQDQ. Built with -mpclmul
// -msse4.1 (src/core/CMakeLists.txt) and run only after ghash.cpp has seen the processor offer
// them; without those flags the file builds to a stub that reports `built() == false`.
#include "core/ghash_engines.h"

#if defined(__PCLMUL__) && defined(__SSE4_1__)

#include <immintrin.h>

#include <cstring>

#include "core/secret.h"

namespace tnclmul {

namespace {

// The 128-bit carry-less product of two 64-bit words, as (high word, low word).
struct Product {
  uint64_t hi;
  uint64_t lo;
};

inline Product carryLess(uint64_t a, uint64_t b) {
  __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                         _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
  return Product{static_cast<uint64_t>(_mm_extract_epi64(product, 1)),
                 static_cast<uint64_t>(_mm_cvtsi128_si64(product))};
}

}  // namespace

bool built() { return true; }

// An element read as the 128-bit integer hi:lo holds the coefficient of x^i at bit 127 - i: the
// field's bits reflected. The integer product of two such values holds the coefficient of x^i
// at bit 254 - i, so one shift left lines it up at bit 255 - i: the upper half is then x^0 to
// x^127 in element form and the lower half x^128 to x^255, folded back with
// x^128 = x^7 + x^2 + x + 1. Both steps are linear, so products may be summed before them.
namespace {

// The 256-bit carry-less product w3:w2:w1:w0, not yet shifted or reduced.
struct Wide {
  uint64_t w3, w2, w1, w0;
  void add(const Wide& other) {
    w3 ^= other.w3;
    w2 ^= other.w2;
    w1 ^= other.w1;
    w0 ^= other.w0;
  }
};

inline Wide productOf(const TNGHashElement& x, const TNGHashElement& h) {
  Product low = carryLess(x.lo, h.lo);
  Product high = carryLess(x.hi, h.hi);
  Product crossA = carryLess(x.hi, h.lo);
  Product crossB = carryLess(x.lo, h.hi);
  return Wide{high.hi, high.lo ^ crossA.hi ^ crossB.hi, low.hi ^ crossA.lo ^ crossB.lo, low.lo};
}

inline TNGHashElement reduce(Wide w) {
  // Shifted left by one.
  w.w3 = w.w3 << 1 | w.w2 >> 63;
  w.w2 = w.w2 << 1 | w.w1 >> 63;
  w.w1 = w.w1 << 1 | w.w0 >> 63;
  w.w0 <<= 1;
  // Fold w1:w0 (x^128..x^255) into w3:w2. Multiplying by 1 + x + x^2 + x^7 is, in this bit order,
  // shifting right by 0, 1, 2 and 7; the bits that fall off the bottom stand for x^128 and up once
  // more, so they are folded first, into the top of the value being shifted.
  uint64_t fallen = w.w0 << 63 ^ w.w0 << 62 ^ w.w0 << 57;
  uint64_t foldHi = w.w1 ^ fallen, foldLo = w.w0;
  uint64_t resultHi = foldHi ^ foldHi >> 1 ^ foldHi >> 2 ^ foldHi >> 7;
  uint64_t resultLo = foldLo ^ (foldLo >> 1 | foldHi << 63) ^ (foldLo >> 2 | foldHi << 62) ^
                      (foldLo >> 7 | foldHi << 57);
  return TNGHashElement{w.w3 ^ resultHi, w.w2 ^ resultLo};
}

inline TNGHashElement loadBlock(const uint8_t* block) {
  uint64_t hi, lo;
  std::memcpy(&hi, block, 8);
  std::memcpy(&lo, block + 8, 8);
  return TNGHashElement{__builtin_bswap64(hi), __builtin_bswap64(lo)};
}

}  // namespace

TNGHashElement multiply(const TNGHashElement& x, const TNGHashElement& h) {
  return reduce(productOf(x, h));
}

// Four blocks at a time: Y' = (Y + X1)·H^4 + X2·H^3 + X3·H^2 + X4·H, one reduction for four.
void absorb(TNGHashElement& y, const TNGHashElement (&powers)[4], const uint8_t* data,
            size_t blocks) {
  TNGHashElement x[4];
  size_t i = 0;
  for (; i + 4 <= blocks; i += 4, data += 64) {
    for (int k = 0; k < 4; k++) x[k] = loadBlock(data + 16 * k);
    x[0].hi ^= y.hi;
    x[0].lo ^= y.lo;
    Wide sum = productOf(x[0], powers[3]);
    sum.add(productOf(x[1], powers[2]));
    sum.add(productOf(x[2], powers[1]));
    sum.add(productOf(x[3], powers[0]));
    y = reduce(sum);
  }
  for (; i < blocks; i++, data += 16) {
    x[0] = loadBlock(data);
    x[0].hi ^= y.hi;
    x[0].lo ^= y.lo;
    y = multiply(x[0], powers[0]);
  }
  TNSecureZero(x, sizeof x);
}

}  // namespace tnclmul

#else

namespace tnclmul {
bool built() { return false; }
TNGHashElement multiply(const TNGHashElement&, const TNGHashElement&) { return {}; }
void absorb(TNGHashElement&, const TNGHashElement (&)[4], const uint8_t*, size_t) {}
}  // namespace tnclmul

#endif
