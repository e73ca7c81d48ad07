// The AVX2 nonce-search kernel: the shared search code (header_search_lanes.h) on 8 nonces at once
// in 256-bit registers. Built with -mavx2 (src/core/CMakeLists.txt) and run only on processors
// that have AVX2; without that flag the file builds to a stub.
#include "core/header_search_kernels.h"

#if defined(__AVX2__)

#include <immintrin.h>

#include "core/header_search_lanes.h"

namespace tnsearch {
namespace {

struct AVX2Lanes {
  using V = __m256i;
  static constexpr uint32_t kLanes = 8;
  static V set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V add(V x, V y) { return _mm256_add_epi32(x, y); }
  static V xor3(V x, V y, V z) { return _mm256_xor_si256(_mm256_xor_si256(x, y), z); }
  template <int n>
  static V ror(V x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
  }
  template <int n>
  static V shr(V x) {
    return _mm256_srli_epi32(x, n);
  }
  // (e AND f) XOR (NOT e AND g) as g XOR (e AND (f XOR g)): three operations.
  static V ch(V e, V f, V g) {
    return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
  }
  // The majority as (a AND b) OR (c AND (a OR b)).
  static V maj(V a, V b, V c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }
  static V laneIndex() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  static V byteSwap(V x) {
    const V order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                     0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(x, order);
  }
  // x <= y unsigned exactly when min(x, y) == x.
  static uint32_t atMost(V x, V y) {
    V equal = _mm256_cmpeq_epi32(_mm256_min_epu32(x, y), x);
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(equal)));
  }
};

}  // namespace

bool avx2Built() { return true; }

uint32_t scanAVX2(const Prepared& prepared, uint32_t hi, uint32_t lo, uint32_t count) {
  return Lanes<AVX2Lanes>::scan(prepared, hi, lo, count);
}

}  // namespace tnsearch

#else

namespace tnsearch {

bool avx2Built() { return false; }
uint32_t scanAVX2(const Prepared&, uint32_t, uint32_t, uint32_t count) { return count; }

}  // namespace tnsearch

#endif
