// The AVX-512 nonce-search kernel: the shared search code (header_search_lanes.h) on 16 nonces at
// once in 512-bit registers, with the native rotate and the three-input logic instruction. Needs
// only AVX512F. Built with -mavx512f (src/core/CMakeLists.txt) and run only on processors that
// have it; without that flag the file builds to a stub.
#include "core/header_search_kernels.h"

#if defined(__AVX512F__)

#include <immintrin.h>

#include "core/header_search_lanes.h"

namespace tnsearch {
namespace {

// Truth tables of vpternlogd for inputs (x, y, z): bit 4x + 2y + z of the immediate.
constexpr int kXor3 = 0x96;
constexpr int kChoose = 0xCA;    // x ? y : z
constexpr int kMajority = 0xE8;  // at least two of three
constexpr int kSelect = 0xAC;    // x ? z : y

// The plain rotate and shift intrinsics pass an undefined vector as the (unused) source of masked
// lanes, which GCC 12 reports as uninitialised; the merge forms with every lane selected are the
// same instruction without that vector.
constexpr __mmask16 kAllLanes = 0xFFFF;

struct AVX512Lanes {
  using V = __m512i;
  static constexpr uint32_t kLanes = 16;
  static V set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static V add(V x, V y) { return _mm512_add_epi32(x, y); }
  static V xor3(V x, V y, V z) { return _mm512_ternarylogic_epi32(x, y, z, kXor3); }
  template <int n>
  static V ror(V x) {
    return _mm512_mask_ror_epi32(x, kAllLanes, x, n);
  }
  template <int n>
  static V shr(V x) {
    return _mm512_mask_srli_epi32(x, kAllLanes, x, n);
  }
  static V ch(V e, V f, V g) { return _mm512_ternarylogic_epi32(e, f, g, kChoose); }
  static V maj(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, kMajority); }
  static V laneIndex() {
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
  // AVX512F has no byte shuffle on 512 bits (that is AVX512BW): bytes 1 and 3 of the result come
  // from a rotate by 8, bytes 0 and 2 from a rotate by 24.
  static V byteSwap(V x) {
    return _mm512_ternarylogic_epi32(_mm512_set1_epi32(0x00FF00FF), ror<8>(x), ror<24>(x), kSelect);
  }
  static uint32_t atMost(V x, V y) { return _mm512_cmple_epu32_mask(x, y); }
};

}  // namespace

bool avx512Built() { return true; }

uint32_t scanAVX512(const Prepared& prepared, uint32_t hi, uint32_t lo, uint32_t count) {
  return Lanes<AVX512Lanes>::scan(prepared, hi, lo, count);
}

}  // namespace tnsearch

#else

namespace tnsearch {

bool avx512Built() { return false; }
uint32_t scanAVX512(const Prepared&, uint32_t, uint32_t, uint32_t count) { return count; }

}  // namespace tnsearch

#endif
