/*
 * Computes GHASH over a secret hash key, where each 16-byte block is XORed into the running value
 * Y and multiplied by H, and a length block ends the hash. bestEngine picks the engine once per
 * process and prefers carry-less only when both the build and the processor support it. The
 * constructor then precomputes H to H^4 so tnclmul::absorb can take four blocks per reduction. The
 * portable engine, and any partial tail, go one block at a time through absorbBlock. TNSecureZero
 * wipes the key, Y and temporaries.
 */
#include "core/ghash.h"

#include <cstring>

#include "core/ghash_engines.h"
#include "core/secret.h"
#include "core/sha256_compress.h"

namespace {

uint64_t loadBigEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  // Most significant byte first: bytes 01 02 … 08 give 0x0102030405060708.
  for (int i = 0; i < 8; i++) value = value << 8 | bytes[i];
  return value;
}

void storeBigEndian64(uint64_t value, uint8_t* bytes) {
  for (int i = 7; i >= 0; i--) {
    bytes[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

TNGHashElement loadElement(const uint8_t* bytes) {
  return TNGHashElement{loadBigEndian64(bytes), loadBigEndian64(bytes + 8)};
}

void storeElement(const TNGHashElement& element, uint8_t* bytes) {
  storeBigEndian64(element.hi, bytes);
  storeBigEndian64(element.lo, bytes + 8);
}

// Bit by bit, with an all-ones or all-zeros mask in place of every branch and no look-ups.
TNGHashElement multiplyPortable(const TNGHashElement& x, const TNGHashElement& h) {
  TNGHashElement z;
  TNGHashElement v = h;
  // Round i reads field bit i of x (top bit of hi first) and, when it is set, adds v = H·x^i into
  // z. It then multiplies v by x: a right shift in this reflected order, folding the GCM constant
  // into the top when the x^127 coefficient falls off. With x the unit, only round 0 adds, so z =
  // H.
  for (int i = 0; i < 128; i++) {
    uint64_t word = i < 64 ? x.hi : x.lo;
    uint64_t bit = (word >> (63 - (i & 63))) & 1;
    uint64_t take = 0 - bit;
    z.hi ^= v.hi & take;
    z.lo ^= v.lo & take;
    uint64_t reduce = 0 - (v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (UINT64_C(0xE100000000000000) & reduce);
  }
  TNSecureZero(&v, sizeof v);
  return z;
}

TNGHashEngine bestEngine() {
  // A function-local static, so the processor check runs once and later calls reuse it.
  static const TNGHashEngine best = TNGHashEngineSupported(TNGHashEngine::CarryLess)
                                        ? TNGHashEngine::CarryLess
                                        : TNGHashEngine::Portable;
  return best;
}

}  // namespace

bool TNGHashEngineSupported(TNGHashEngine engine) {
  switch (engine) {
    case TNGHashEngine::Portable:
      return true;
    case TNGHashEngine::CarryLess:
      return tnclmul::built() && TNDetectedCPUFeatures().pclmul;
  }
  return false;
}

TNGHashElement TNGHashMultiply(const TNGHashElement& x, const TNGHashElement& h,
                               TNGHashEngine engine) {
  // An unsupported CarryLess request quietly takes the portable path instead of the stub.
  if (engine == TNGHashEngine::CarryLess && TNGHashEngineSupported(engine)) {
    return tnclmul::multiply(x, h);
  }
  return multiplyPortable(x, h);
}

TNGHash::TNGHash(const uint8_t* hashKey) : _h(loadElement(hashKey)), _engine(bestEngine()) {
  if (_engine != TNGHashEngine::CarryLess) return;
  _powers[0] = _h;
  // _powers[i] holds H^(i+1); the portable engine leaves them unused.
  for (int i = 1; i < 4; i++) _powers[i] = tnclmul::multiply(_powers[i - 1], _h);
}

TNGHash::~TNGHash() {
  TNSecureZero(&_h, sizeof _h);
  TNSecureZero(&_y, sizeof _y);
  TNSecureZero(_powers, sizeof _powers);
}

void TNGHash::absorb(TNByteView data) {
  // For 37 bytes, whole is 32: two blocks go through the engine and 5 bytes remain for the tail.
  size_t whole = data.size() - data.size() % kBlockLength;
  if (_engine == TNGHashEngine::CarryLess) {
    tnclmul::absorb(_y, _powers, data.data(), whole / kBlockLength);
  } else {
    for (size_t offset = 0; offset < whole; offset += kBlockLength) {
      absorbBlock(data.data() + offset);
    }
  }
  // The tail is zero-padded within this call, so split absorbs match one call only if every call
  // but the last is a multiple of 16 bytes.
  if (whole < data.size()) {
    uint8_t last[kBlockLength] = {};
    std::memcpy(last, data.data() + whole, data.size() - whole);
    absorbBlock(last);
    TNSecureZero(last, sizeof last);
  }
}

void TNGHash::finish(size_t aadLength, size_t textLength, uint8_t* out) {
  uint8_t lengths[kBlockLength];
  // Lengths in bits, e.g. 20 AAD bytes give 160.
  storeBigEndian64(static_cast<uint64_t>(aadLength) * 8, lengths);
  storeBigEndian64(static_cast<uint64_t>(textLength) * 8, lengths + 8);
  absorbBlock(lengths);
  // Y is not reset, so a second finish would fold in another length block.
  storeElement(_y, out);
}

void TNGHash::absorbBlock(const uint8_t* block) {
  TNGHashElement x = loadElement(block);
  x.hi ^= _y.hi;
  x.lo ^= _y.lo;
  _y = TNGHashMultiply(x, _h, _engine);
  TNSecureZero(&x, sizeof x);
}
