// The portable nonce-search kernel: the shared search code (header_search_lanes.h) one nonce at a
// time in plain 32-bit integers. Runs on any processor; the fallback when no SIMD kernel applies.
#include "core/header_search_lanes.h"

namespace tnsearch {
namespace {

struct ScalarLanes {
  using V = uint32_t;
  static constexpr uint32_t kLanes = 1;
  static V set1(uint32_t x) { return x; }
  static V add(V x, V y) { return x + y; }
  static V xor3(V x, V y, V z) { return x ^ y ^ z; }
  template <int n>
  static V ror(V x) {
    return rotr(x, n);
  }
  template <int n>
  static V shr(V x) {
    return x >> n;
  }
  static V ch(V e, V f, V g) { return choose(e, f, g); }
  static V maj(V a, V b, V c) { return majority(a, b, c); }
  static V laneIndex() { return 0; }
  static V byteSwap(V x) { return __builtin_bswap32(x); }
  static uint32_t atMost(V x, V y) { return x <= y ? 1 : 0; }
};

}  // namespace

uint32_t scanPortable(const Prepared& prepared, uint32_t hi, uint32_t lo, uint32_t count) {
  return Lanes<ScalarLanes>::scan(prepared, hi, lo, count);
}

}  // namespace tnsearch
