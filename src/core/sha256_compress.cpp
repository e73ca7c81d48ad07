// The portable SHA-256 compression and HMAC loop, the processor feature detection, and the
// run-time choice between them and the SHA-NI code (sha256_shani.cpp).
#include "core/sha256_compress.h"

#include <cstring>

#include "core/sha256_engines.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Needs 0 < n < 32, since n = 0 would shift by 32 bits, which is undefined for a 32-bit value. All
// callers pass constants from 2 to 25.
constexpr uint32_t rotateRight(uint32_t x, int n) { return x >> n | x << (32 - n); }

// Expands the 16 words into a 64-word schedule and runs 64 rounds on local copies of the eight
// state words. It then adds those copies back into state, so state is both the input and the
// result.
void compressPortable(uint32_t state[8], const uint32_t words[16]) {
  uint32_t w[64];
  std::memcpy(w, words, 16 * sizeof(uint32_t));
  // Each new word mixes four earlier ones. For example, w[16] comes from w[0], w[1], w[9] and
  // w[14]. The additions wrap mod 2^32 because the values are unsigned.
  for (int t = 16; t < 64; t++) {
    uint32_t s0 = rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // After each round, the eight registers move down by one place. New values enter only at a and
  // e.
  for (int t = 0; t < 64; t++) {
    uint32_t t1 = h + (rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25)) +
                  ((e & f) ^ (~e & g)) + TNSHA256RoundConstants[t] + w[t];
    uint32_t t2 = (rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22)) +
                  ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // This feed-forward addition is part of SHA-256, and without it the digests would not match. The
  // SHA-NI compress does the same step with addStates.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// The message block of a 32-byte digest hashed after one 64-byte block (the HMAC key block): the
// digest, then the padding of a 96-byte message.
void fillDigestBlock(uint32_t block[16], const uint32_t digest[8]) {
  std::memcpy(block, digest, 8 * sizeof(uint32_t));
  block[8] = 0x80000000;
  // Only one length word is needed: 96 bytes is 768 bits, which fits in the last word, so words 9
  // to 14 stay zero.
  for (int i = 9; i < 15; i++) block[i] = 0;
  block[15] = 96 * 8;
}

// Each step compresses the block built from u under a copy of inner, then compresses the block
// built from that digest under a copy of outer. That result becomes the new u, which is XORed into
// acc. inner and outer are never changed, and with count = 0 neither u nor acc is touched.
void hmacIteratePortable(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8],
                         uint32_t acc[8], uint64_t count) {
  uint32_t block[16], state[8];
  for (uint64_t i = 0; i < count; i++) {
    fillDigestBlock(block, u);
    // Compression works in place, so the working state has to restart from inner on every step.
    std::memcpy(state, inner, sizeof state);
    compressPortable(state, block);
    fillDigestBlock(block, state);
    // block already holds the inner digest at this point, so u can be overwritten with the outer
    // state and compressed into the new digest.
    std::memcpy(u, outer, 8 * sizeof(uint32_t));
    compressPortable(u, block);
    for (int j = 0; j < 8; j++) acc[j] ^= u[j];
  }
  // The words are derived from a secret; the caller wipes u and acc, this wipes its own copies.
  volatile uint32_t* wipe = block;
  for (int i = 0; i < 16; i++) wipe[i] = 0;
  wipe = state;
  for (int i = 0; i < 8; i++) wipe[i] = 0;
}

// Returns all features false on non-x86-64, or when cpuid leaf 1 or leaf 7 is missing. The early
// returns leave every feature not yet set as false.
TNCPUFeatures detect() {
  TNCPUFeatures features;
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  bool sse41 = (ecx & bit_SSE4_1) != 0;
  bool osxsave = (ecx & bit_OSXSAVE) != 0;
  // The leaf 7 query overwrites ecx, so the leaf 1 bits (AVX) are kept here.
  unsigned ecx1 = ecx;
  features.pclmul = sse41 && (ecx & bit_PCLMUL) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return features;
  features.sha = sse41 && (ebx & bit_SHA) != 0;
  // Wider registers are usable only when the operating system saves them on a context switch:
  // XCR0 bits 1-2 for the 256-bit state, 5-7 for the AVX-512 state.
  uint64_t xcr0 = 0;
  if (osxsave) {
    uint32_t low = 0, high = 0;
    // xgetbv with ecx = 0 reads XCR0. The osxsave guard keeps it from running where the
    // instruction is unavailable.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    xcr0 = uint64_t{high} << 32 | low;
  }
  bool ymm = (xcr0 & 0x6) == 0x6 && (ecx1 & bit_AVX) != 0;
  bool zmm = ymm && (xcr0 & 0xE0) == 0xE0;
  features.avx2 = ymm && (ebx & bit_AVX2) != 0;
  features.avx512f = zmm && (ebx & bit_AVX512F) != 0;
#endif
  return features;
}

}  // namespace

const TNCPUFeatures& TNDetectedCPUFeatures() {
  // A function-local static, so detect runs once and C++ makes that first initialisation
  // thread-safe.
  static const TNCPUFeatures features = detect();
  return features;
}

bool TNSHA256EngineSupported(TNSHA256Engine engine) {
  switch (engine) {
    case TNSHA256Engine::Portable:
      return true;
    case TNSHA256Engine::SHANI:
      // Both checks are needed. When built() is false the stubs do nothing, so calling them would
      // leave state unchanged.
      return tnshani::built() && TNDetectedCPUFeatures().sha;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

TNSHA256Engine TNSHA256BestEngine() {
  static const TNSHA256Engine best = TNSHA256EngineSupported(TNSHA256Engine::SHANI)
                                         ? TNSHA256Engine::SHANI
                                         : TNSHA256Engine::Portable;
  return best;
}

void TNSHA256CompressWords(TNSHA256Engine engine, uint32_t state[8], const uint32_t words[16]) {
  // Asking for SHANI where it is unsupported falls back to the portable code, so any engine value
  // gives the correct result.
  if (engine == TNSHA256Engine::SHANI && TNSHA256EngineSupported(engine)) {
    tnshani::compressWords(state, words);
  } else {
    compressPortable(state, words);
  }
}

void TNSHA256CompressBlock(TNSHA256Engine engine, uint32_t state[8], const uint8_t block[64]) {
  uint32_t words[16];
  // Reads four bytes per word with the most significant byte first. For example, bytes 61 62 63 80
  // become 0x61626380.
  for (int i = 0; i < 16; i++) words[i] = TNLoadBigEndian32(block + 4 * i);
  TNSHA256CompressWords(engine, state, words);
}

void TNSHA256HMACIterate(TNSHA256Engine engine, const uint32_t inner[8], const uint32_t outer[8],
                         uint32_t u[8], uint32_t acc[8], uint64_t count) {
  if (engine == TNSHA256Engine::SHANI && TNSHA256EngineSupported(engine)) {
    tnshani::hmacIterate(inner, outer, u, acc, count);
  } else {
    hmacIteratePortable(inner, outer, u, acc, count);
  }
}
