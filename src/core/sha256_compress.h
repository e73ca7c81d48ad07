// The bare SHA-256 compression function over 8-word states, for callers that keep midstates: the
// nonce search (header_search.h) and PBKDF2 (secret.cpp). A portable version and a SHA-NI version,
// the latter chosen at run time when the processor has it. Whole messages are hashed with
// TNSHA256 (hash.h), not here.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t TNSHA256InitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t TNSHA256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// What the processor offers (and the operating system saves), read once with cpuid and xgetbv.
// All false on processors other than x86-64.
struct TNCPUFeatures {
  bool sha = false;  // SHA-NI together with SSE4.1, as the SHA-NI code needs both
  bool avx2 = false;
  bool avx512f = false;
  bool pclmul = false;  // PCLMULQDQ together with SSE4.1, as the GHASH code needs both
};
const TNCPUFeatures& TNDetectedCPUFeatures();

// Which compression code to run. SHANI only where TNDetectedCPUFeatures().sha holds.
enum class TNSHA256Engine { Portable, SHANI };
// SHANI when the processor has it, else Portable.
TNSHA256Engine TNSHA256BestEngine();
bool TNSHA256EngineSupported(TNSHA256Engine engine);

// One compression of a 16-word message block (the block's bytes read as big-endian words) into
// state. Working on words lets callers whose messages are digests skip the byte conversion.
void TNSHA256CompressWords(TNSHA256Engine engine, uint32_t state[8], const uint32_t words[16]);
// One compression of a 64-byte block.
void TNSHA256CompressBlock(TNSHA256Engine engine, uint32_t state[8], const uint8_t block[64]);

// The PBKDF2-HMAC-SHA256 inner loop: `count` times, u = HMAC(u) and acc ^= u, where u and acc are
// digests as 8 words, and the HMAC is given by the states after compressing the key XOR ipad
// (inner) and XOR opad (outer). Each step is exactly two compressions.
void TNSHA256HMACIterate(TNSHA256Engine engine, const uint32_t inner[8], const uint32_t outer[8],
                         uint32_t u[8], uint32_t acc[8], uint64_t count);

// Big-endian word conversions between digests or blocks and the word form used above.
inline uint32_t TNLoadBigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}
inline void TNStoreBigEndian32(uint8_t* bytes, uint32_t word) {
  bytes[0] = static_cast<uint8_t>(word >> 24);
  bytes[1] = static_cast<uint8_t>(word >> 16);
  bytes[2] = static_cast<uint8_t>(word >> 8);
  bytes[3] = static_cast<uint8_t>(word);
}
