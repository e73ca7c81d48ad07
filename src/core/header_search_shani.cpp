// The SHA-NI nonce-search kernel: two nonces at a time, their instructions interleaved so that
// one nonce's rounds run while the other's wait on the previous result. Built with -msha -msse4.1
// (src/core/CMakeLists.txt) and run only on processors that have them; without those flags the
// file builds to a stub.
#include "core/header_search_kernels.h"

#if defined(__SHA__) && defined(__SSE4_1__)

#include "core/sha256_shani.h"

namespace tnsearch {
namespace {

using tnshani::fourRounds;
using tnshani::nextWords;
using tnshani::roundConstants;
using tnshani::State;

constexpr int kWays = 2;

// What stays the same for every nonce of one call.
struct Fixed {
  State round4;    // the second block's state after its rounds 0..3
  State midstate;  // the state after the first 64 header bytes
  State initial;
  __m128i w0;    // the second block's words 0..3
  __m128i w2;    // its words 8..11 (padding: 0x80000000 in word 6 is in w1)
  __m128i w3;    // its words 12..15 (the 88-byte message length)
  __m128i pad2;  // the second hash's words 8..11 and 12..15 (the 32-byte message padding)
  __m128i pad3;
};

// Rounds t..t+15 of every way, each computing its next four message vectors first.
[[gnu::always_inline]] inline void sixteenRounds(State s[kWays], __m128i m0[kWays],
                                                 __m128i m1[kWays], __m128i m2[kWays],
                                                 __m128i m3[kWays], int t) {
#pragma GCC unroll 2
  for (int j = 0; j < kWays; j++) {
    m0[j] = nextWords(m0[j], m1[j], m2[j], m3[j]);
    fourRounds(s[j], _mm_add_epi32(m0[j], roundConstants(t)));
  }
#pragma GCC unroll 2
  for (int j = 0; j < kWays; j++) {
    m1[j] = nextWords(m1[j], m2[j], m3[j], m0[j]);
    fourRounds(s[j], _mm_add_epi32(m1[j], roundConstants(t + 4)));
  }
#pragma GCC unroll 2
  for (int j = 0; j < kWays; j++) {
    m2[j] = nextWords(m2[j], m3[j], m0[j], m1[j]);
    fourRounds(s[j], _mm_add_epi32(m2[j], roundConstants(t + 8)));
  }
#pragma GCC unroll 2
  for (int j = 0; j < kWays; j++) {
    m3[j] = nextWords(m3[j], m0[j], m1[j], m2[j]);
    fourRounds(s[j], _mm_add_epi32(m3[j], roundConstants(t + 12)));
  }
}

// The last words (bytes 28..31 of the double hash, big-endian) for the nonces whose second-block
// words 4..7 are w1[j].
[[gnu::always_inline]] inline void lastWords(const Fixed& f, const __m128i w1[kWays],
                                             uint32_t out[kWays]) {
  State s[kWays];
  __m128i m0[kWays], m1[kWays], m2[kWays], m3[kWays];
  // The first hash's second block, from round 4 on (rounds 0..3 read only fixed words).
#pragma GCC unroll 2
  for (int j = 0; j < kWays; j++) {
    s[j] = f.round4;
    m0[j] = f.w0;
    m1[j] = w1[j];
    m2[j] = f.w2;
    m3[j] = f.w3;
    fourRounds(s[j], _mm_add_epi32(m1[j], roundConstants(4)));
    fourRounds(s[j], _mm_add_epi32(m2[j], roundConstants(8)));
    fourRounds(s[j], _mm_add_epi32(m3[j], roundConstants(12)));
  }
  for (int t = 16; t < 64; t += 16) sixteenRounds(s, m0, m1, m2, m3, t);
    // The second hash over the first digest.
#pragma GCC unroll 2
  for (int j = 0; j < kWays; j++) {
    tnshani::splitState(tnshani::addStates(s[j], f.midstate), m0[j], m1[j]);
    m2[j] = f.pad2;
    m3[j] = f.pad3;
    s[j] = f.initial;
    fourRounds(s[j], _mm_add_epi32(m0[j], roundConstants(0)));
    fourRounds(s[j], _mm_add_epi32(m1[j], roundConstants(4)));
    fourRounds(s[j], _mm_add_epi32(m2[j], roundConstants(8)));
    fourRounds(s[j], _mm_add_epi32(m3[j], roundConstants(12)));
  }
  sixteenRounds(s, m0, m1, m2, m3, 16);
  sixteenRounds(s, m0, m1, m2, m3, 32);
  // Rounds 48..61: the last word is the initial h plus the e made in round 60, which after rounds
  // 60 and 61 sits in the F lane (lane 0) of the new ABEF; rounds 62 and 63 are skipped.
#pragma GCC unroll 2
  for (int j = 0; j < kWays; j++) {
    m0[j] = nextWords(m0[j], m1[j], m2[j], m3[j]);
    fourRounds(s[j], _mm_add_epi32(m0[j], roundConstants(48)));
    m1[j] = nextWords(m1[j], m2[j], m3[j], m0[j]);
    fourRounds(s[j], _mm_add_epi32(m1[j], roundConstants(52)));
    m2[j] = nextWords(m2[j], m3[j], m0[j], m1[j]);
    fourRounds(s[j], _mm_add_epi32(m2[j], roundConstants(56)));
    m3[j] = nextWords(m3[j], m0[j], m1[j], m2[j]);
    __m128i abef =
        _mm_sha256rnds2_epu32(s[j].cdgh, s[j].abef, _mm_add_epi32(m3[j], roundConstants(60)));
    out[j] = static_cast<uint32_t>(_mm_cvtsi128_si32(abef)) + TNSHA256InitialState[7];
  }
}

}  // namespace

bool shaniBuilt() { return true; }

uint32_t scanSHANI(const Prepared& p, uint32_t hi, uint32_t lo, uint32_t count) {
  Fixed f;
  f.round4 = tnshani::loadState(p.round4);
  f.midstate = tnshani::loadState(p.midstate);
  f.initial = tnshani::loadState(TNSHA256InitialState);
  f.w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.words));
  f.w2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.words + 8));
  f.w3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.words + 12));
  f.pad2 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  f.pad3 = _mm_set_epi32(32 * 8, 0, 0, 0);
  const int hiWord = static_cast<int>(__builtin_bswap32(hi));
  const int padWord = static_cast<int>(p.words[6]);
  for (uint32_t done = 0; done < count; done += kWays) {
    __m128i w1[kWays];
    uint32_t last[kWays];
#pragma GCC unroll 2
    for (int j = 0; j < kWays; j++) {
      int loWord = static_cast<int>(__builtin_bswap32(lo + done + j));
      w1[j] = _mm_set_epi32(static_cast<int>(p.words[7]), padWord, hiWord, loWord);
    }
    lastWords(f, w1, last);
    for (uint32_t j = 0; j < kWays && done + j < count; j++) {
      // The hash read little-endian has the last word's bytes reversed as its top 32 bits.
      if (__builtin_bswap32(last[j]) <= p.targetTop &&
          meetsTarget(p, uint64_t{hi} << 32 | (lo + done + j))) {
        return done + j;
      }
    }
  }
  return count;
}

}  // namespace tnsearch

#else

namespace tnsearch {

bool shaniBuilt() { return false; }
uint32_t scanSHANI(const Prepared&, uint32_t, uint32_t, uint32_t count) { return count; }

}  // namespace tnsearch

#endif
