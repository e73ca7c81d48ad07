#include "core/ghash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// The field's unit is the element with only bit 0 (the top bit of hi) set.
constexpr TNGHashElement kOne{UINT64_C(0x8000000000000000), 0};

// Both engines give the same product, the identity and zero behave, and the carry-less engine
// agrees with the bit-by-bit one on random elements, elements with every bit set and on the
// elements whose products need the second fold (low bits of the upper half set).
TEST(GHash, EnginesAgree) {
  std::mt19937_64 random(7);
  std::vector<std::pair<TNGHashElement, TNGHashElement>> cases = {
      {kOne, kOne},
      {{~0ull, ~0ull}, {~0ull, ~0ull}},
      {{0, 1}, {0, 1}},
      {{0, 0x7f}, {0, 0xff}},
      {{0, 0}, {~0ull, 1}},
  };
  for (int i = 0; i < 2000; i++) cases.push_back({{random(), random()}, {random(), random()}});

  for (const auto& [x, h] : cases) {
    TNGHashElement portable = TNGHashMultiply(x, h, TNGHashEngine::Portable);
    EXPECT_EQ(TNGHashMultiply(h, x, TNGHashEngine::Portable), portable);
    if (!TNGHashEngineSupported(TNGHashEngine::CarryLess)) continue;
    TNGHashElement carryLess = TNGHashMultiply(x, h, TNGHashEngine::CarryLess);
    EXPECT_EQ(carryLess, portable) << std::hex << x.hi << ":" << x.lo << " · " << h.hi << ":"
                                   << h.lo;
  }
  for (TNGHashEngine engine : {TNGHashEngine::Portable, TNGHashEngine::CarryLess}) {
    if (!TNGHashEngineSupported(engine)) continue;
    TNGHashElement x{random(), random()};
    EXPECT_EQ(TNGHashMultiply(x, kOne, engine), x);
    EXPECT_EQ(TNGHashMultiply(x, TNGHashElement{}, engine), TNGHashElement{});
  }
}

// The running hash (four blocks at a time on the carry-less engine) equals a fold of the
// portable multiply one block at a time, for lengths around every multiple of four blocks and in
// several calls.
TEST(GHash, RunningHashIsTheBlockByBlockFold) {
  std::mt19937_64 random(9);
  uint8_t key[16];
  for (uint8_t& byte : key) byte = static_cast<uint8_t>(random());
  auto element = [](const uint8_t* bytes) {
    TNGHashElement e;
    for (int i = 0; i < 8; i++) e.hi = e.hi << 8 | bytes[i];
    for (int i = 8; i < 16; i++) e.lo = e.lo << 8 | bytes[i];
    return e;
  };
  const TNGHashElement h = element(key);
  for (size_t length : {0, 1, 15, 16, 17, 48, 63, 64, 65, 80, 127, 128, 129, 1000, 4096}) {
    TNBytes data(length);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    TNGHashElement y;
    for (size_t offset = 0; offset < length; offset += 16) {
      uint8_t block[16] = {};
      std::copy(data.begin() + offset, data.begin() + std::min(length, offset + 16), block);
      TNGHashElement x = element(block);
      x.hi ^= y.hi;
      x.lo ^= y.lo;
      y = TNGHashMultiply(x, h, TNGHashEngine::Portable);
    }
    // The same data absorbed in two calls, split at a block boundary.
    const size_t split = length / 32 * 16;
    TNGHash hash(key);
    hash.absorb(TNByteView(data).first(split));
    hash.absorb(TNByteView(data).subspan(split));
    uint8_t out[16];
    hash.finish(0, length, out);
    // finish absorbs the length block last.
    uint8_t lengths[16] = {};
    for (int i = 0; i < 8; i++) lengths[15 - i] = static_cast<uint8_t>((length * 8) >> (8 * i));
    TNGHashElement x = element(lengths);
    x.hi ^= y.hi;
    x.lo ^= y.lo;
    EXPECT_EQ(element(out), TNGHashMultiply(x, h, TNGHashEngine::Portable)) << length;
  }
}

}  // namespace
