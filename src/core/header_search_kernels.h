// What the nonce-search kernels share: the per-template constants (worked out once in
// header_search.cpp), the exact target check, and each kernel's entry point. Plain types only, so
// the files built for particular instruction sets can include it; the public interface is
// header_search.h.
#pragma once

#include <cstdint>

namespace tnsearch {

// Everything about a header and target that does not depend on the nonce. "Second block" is the
// second 64-byte block of the first hash: header bytes 64..87 (the nonce is message words 4 and
// 5) and the padding of an 88-byte message.
struct Prepared {
  uint32_t midstate[8];    // the state after the first 64 header bytes
  uint32_t words[16];      // the second block's words, the nonce words 4 and 5 zero
  uint32_t round4[8];      // the second block's state after its rounds 0..3 (words 0..3 fixed)
  uint32_t round4T1;       // round 4's T1 less its message word: h + S1(e) + Ch(e, f, g) + K4
  uint32_t round4T2;       // round 4's S0(a) + Maj(a, b, c)
  uint32_t kw[19];         // K[t] + W[t] for rounds 6..18, whose message words are fixed
  uint32_t w16, w17, w18;  // fixed schedule words
  // The fixed parts of schedule words 19..22 and 30..33 (see header_search_lanes.h).
  uint32_t c19, c20, c21, c22, c30, c31, c32, c33;
  uint32_t targetTop;  // the target's top 32 bits (bytes 28..31 read little-endian)
  uint8_t header[88];
  uint8_t target[32];
};

// True when the header with this nonce hashes at or below the target. Exact, and slow next to a
// kernel: the kernels filter on the top 32 bits and confirm only candidates here.
bool meetsTarget(const Prepared& prepared, uint64_t nonce);

// A kernel tries the nonces hi:lo, hi:lo+1, ..., count of them (lo + count - 1 must not pass
// 2^32 - 1), and returns the offset of the first one that meets the target, or count.
uint32_t scanPortable(const Prepared& prepared, uint32_t hi, uint32_t lo, uint32_t count);
uint32_t scanSHANI(const Prepared& prepared, uint32_t hi, uint32_t lo, uint32_t count);
uint32_t scanAVX2(const Prepared& prepared, uint32_t hi, uint32_t lo, uint32_t count);
uint32_t scanAVX512(const Prepared& prepared, uint32_t hi, uint32_t lo, uint32_t count);
// False when the compiler could not build that kernel into this program.
bool shaniBuilt();
bool avx2Built();
bool avx512Built();

}  // namespace tnsearch
