// The GHASH multiply on PCLMULQDQ. Built with -mpclmul -msse4.1 (src/core/CMakeLists.txt) and run
// only after ghash.cpp has seen the processor offer them; without those flags the file builds to
// a stub that reports `built() == false`.
#include "core/ghash_engines.h"

#if defined(__PCLMUL__) && defined(__SSE4_1__)

#include <immintrin.h>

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
// x^128 = x^7 + x^2 + x + 1.
TNGHashElement multiply(const TNGHashElement& x, const TNGHashElement& h) {
  Product low = carryLess(x.lo, h.lo);
  Product high = carryLess(x.hi, h.hi);
  Product crossA = carryLess(x.hi, h.lo);
  Product crossB = carryLess(x.lo, h.hi);
  uint64_t middleHi = crossA.hi ^ crossB.hi, middleLo = crossA.lo ^ crossB.lo;
  // The 256-bit product w3:w2:w1:w0.
  uint64_t w0 = low.lo;
  uint64_t w1 = low.hi ^ middleLo;
  uint64_t w2 = high.lo ^ middleHi;
  uint64_t w3 = high.hi;
  // Shifted left by one.
  w3 = w3 << 1 | w2 >> 63;
  w2 = w2 << 1 | w1 >> 63;
  w1 = w1 << 1 | w0 >> 63;
  w0 <<= 1;
  // Fold w1:w0 (x^128..x^255) into w3:w2. Multiplying by 1 + x + x^2 + x^7 is, in this bit order,
  // shifting right by 0, 1, 2 and 7; the bits that fall off the bottom stand for x^128 and up once
  // more, so they are folded first, into the top of the value being shifted.
  uint64_t fallen = w0 << 63 ^ w0 << 62 ^ w0 << 57;
  uint64_t foldHi = w1 ^ fallen, foldLo = w0;
  uint64_t resultHi = foldHi ^ foldHi >> 1 ^ foldHi >> 2 ^ foldHi >> 7;
  uint64_t resultLo = foldLo ^ (foldLo >> 1 | foldHi << 63) ^ (foldLo >> 2 | foldHi << 62) ^
                      (foldLo >> 7 | foldHi << 57);
  return TNGHashElement{w3 ^ resultHi, w2 ^ resultLo};
}

}  // namespace tnclmul

#else

namespace tnclmul {
bool built() { return false; }
TNGHashElement multiply(const TNGHashElement&, const TNGHashElement&) { return {}; }
}  // namespace tnclmul

#endif
