// GHASH, the authenticator of GCM (secret.cpp builds AES-256-GCM on it): the GF(2^128) multiply
// in two engines that give the same answers, a portable one and one on the carry-less multiply
// instruction (ghash_clmul.cpp), and the running hash over a secret hash key. Neither engine
// branches on or looks up by secret values, so timing does not depend on the key or the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

// One field element: hi holds bytes 0-7 and lo bytes 8-15 of its 16-byte form, both big-endian,
// so bit 0 of the field (the most significant bit of byte 0) is the top bit of hi.
struct TNGHashElement {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const TNGHashElement&) const = default;
};

enum class TNGHashEngine { Portable, CarryLess };
// CarryLess when the processor offers PCLMULQDQ with SSE4.1 and the build has the code for it.
bool TNGHashEngineSupported(TNGHashEngine engine);
// X · H with the bit order and reduction polynomial of GCM. `engine` must be supported.
TNGHashElement TNGHashMultiply(const TNGHashElement& x, const TNGHashElement& h,
                               TNGHashEngine engine);

// The running GHASH value Y over a hash key H, on the best supported engine. Both are secret and
// wiped on destruction.
class TNGHash {
 public:
  static constexpr size_t kBlockLength = 16;

  explicit TNGHash(const uint8_t* hashKey);
  ~TNGHash();
  TNGHash(const TNGHash&) = delete;
  TNGHash& operator=(const TNGHash&) = delete;

  // Absorbs data in 16-byte blocks, the last one filled up with zeros; nothing for empty data.
  void absorb(TNByteView data);
  // Absorbs the length block (bit lengths of the AAD and the ciphertext) and writes Y.
  void finish(size_t aadLength, size_t textLength, uint8_t* out);

 private:
  void absorbBlock(const uint8_t* block);

  TNGHashElement _h;
  TNGHashElement _y;
  TNGHashEngine _engine;
  // H, H^2, H^3, H^4 for the carry-less engine, which absorbs four blocks with one reduction.
  TNGHashElement _powers[4];
};
