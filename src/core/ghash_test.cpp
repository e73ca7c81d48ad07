#include "core/ghash.h"

#include <gtest/gtest.h>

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

}  // namespace
