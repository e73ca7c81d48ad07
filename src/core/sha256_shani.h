// The SHA-NI building blocks shared by the files compiled for SHA-NI (sha256_shani.cpp,
// header_search_shani.cpp): state layout conversions, four rounds, one message-schedule step.
// Include it only from files built with -msha -msse4.1; every function here has internal linkage
// so no copy built for SHA-NI can stand in for code meant to run everywhere.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/sha256_compress.h"

namespace tnshani {

// The instructions keep the state as two vectors: ABEF (A in the top lane) and CDGH.
struct State {
  __m128i abef;
  __m128i cdgh;
};

[[gnu::always_inline]] static inline State loadState(const uint32_t state[8]) {
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
  __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  return State{_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xF0)};
}

// The state in word order: a..d in `abcd`, e..h in `efgh`.
[[gnu::always_inline]] static inline void splitState(const State& s, __m128i& abcd, __m128i& efgh) {
  __m128i abef = _mm_shuffle_epi32(s.abef, 0x1B);  // lanes a b e f
  __m128i cdgh = _mm_shuffle_epi32(s.cdgh, 0xB1);  // lanes g h c d
  abcd = _mm_blend_epi16(abef, cdgh, 0xF0);
  efgh = _mm_alignr_epi8(cdgh, abef, 8);
}

[[gnu::always_inline]] static inline void storeState(const State& s, uint32_t state[8]) {
  __m128i abcd, efgh;
  splitState(s, abcd, efgh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

[[gnu::always_inline]] static inline State addStates(const State& x, const State& y) {
  return State{_mm_add_epi32(x.abef, y.abef), _mm_add_epi32(x.cdgh, y.cdgh)};
}

[[gnu::always_inline]] static inline __m128i roundConstants(int first) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(TNSHA256RoundConstants + first));
}

// Four rounds with message words plus round constants already added (lane 0 is the first round).
[[gnu::always_inline]] static inline void fourRounds(State& s, __m128i wk) {
  // Each instruction makes two rounds and returns the new ABEF; the old ABEF is then the new CDGH,
  // so two in a row leave both names true again.
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// Message words t..t+3 from words t-16..t-1 given as four vectors.
[[gnu::always_inline]] static inline __m128i nextWords(__m128i w0, __m128i w1, __m128i w2,
                                                       __m128i w3) {
  __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(x, w3);
}

// A full compression of the 16 words w[0..3] (four per vector, lane 0 first) into s.
[[gnu::always_inline]] static inline void compress(State& s, __m128i w0, __m128i w1, __m128i w2,
                                                   __m128i w3) {
  State start = s;
  fourRounds(s, _mm_add_epi32(w0, roundConstants(0)));
  fourRounds(s, _mm_add_epi32(w1, roundConstants(4)));
  fourRounds(s, _mm_add_epi32(w2, roundConstants(8)));
  fourRounds(s, _mm_add_epi32(w3, roundConstants(12)));
  for (int t = 16; t < 64; t += 16) {
    w0 = nextWords(w0, w1, w2, w3);
    fourRounds(s, _mm_add_epi32(w0, roundConstants(t)));
    w1 = nextWords(w1, w2, w3, w0);
    fourRounds(s, _mm_add_epi32(w1, roundConstants(t + 4)));
    w2 = nextWords(w2, w3, w0, w1);
    fourRounds(s, _mm_add_epi32(w2, roundConstants(t + 8)));
    w3 = nextWords(w3, w0, w1, w2);
    fourRounds(s, _mm_add_epi32(w3, roundConstants(t + 12)));
  }
  s = addStates(s, start);
}

}  // namespace tnshani
