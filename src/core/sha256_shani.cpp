// SHA-256 compression and the PBKDF2 HMAC loop on the SHA-NI instructions. Built with -msha
// -msse4.1 (src/core/CMakeLists.txt) and run only after sha256_compress.cpp has seen the processor
// offer them; without those flags the file builds to stubs that report `built() == false`.
#include "core/sha256_engines.h"

#if defined(__SHA__) && defined(__SSE4_1__)

#include "core/sha256_shani.h"

namespace tnshani {

bool built() { return true; }

void compressWords(uint32_t state[8], const uint32_t words[16]) {
  State s = loadState(state);
  const __m128i* w = reinterpret_cast<const __m128i*>(words);
  compress(s, _mm_loadu_si128(w), _mm_loadu_si128(w + 1), _mm_loadu_si128(w + 2),
           _mm_loadu_si128(w + 3));
  storeState(s, state);
}

void hmacIterate(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8], uint32_t acc[8],
                 uint64_t count) {
  // Everything stays in registers across the loop: both key states, the running digest u and the
  // accumulator. The last two message vectors of every block are the padding of a 96-byte message
  // (one key block and one digest).
  const State innerState = loadState(inner), outerState = loadState(outer);
  const __m128i pad0 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  const __m128i pad1 = _mm_set_epi32(96 * 8, 0, 0, 0);
  __m128i u0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
  __m128i u1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 4));
  __m128i acc0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc));
  __m128i acc1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + 4));
  for (uint64_t i = 0; i < count; i++) {
    State s = innerState;
    compress(s, u0, u1, pad0, pad1);
    __m128i d0, d1;
    splitState(s, d0, d1);
    s = outerState;
    compress(s, d0, d1, pad0, pad1);
    splitState(s, u0, u1);
    acc0 = _mm_xor_si128(acc0, u0);
    acc1 = _mm_xor_si128(acc1, u1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u), u0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 4), u1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), acc0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + 4), acc1);
}

}  // namespace tnshani

#else

namespace tnshani {

bool built() { return false; }
void compressWords(uint32_t*, const uint32_t*) {}
void hmacIterate(const uint32_t*, const uint32_t*, uint32_t*, uint32_t*, uint64_t) {}

}  // namespace tnshani

#endif
