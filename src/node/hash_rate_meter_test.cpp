#include "node/hash_rate_meter.h"

#include <gtest/gtest.h>

// Many templates, each solved within milliseconds, still add up to a rate once half a second of
// searching has passed.
TEST(HashRateMeter, ShortSearchesAddUpAcrossTemplates) {
  TNHashRateMeter meter;
  // Steps of 1/128 s keep the sums exact.
  for (int i = 0; i < 64; i++) meter.record(1.0 / 128, 234375);  // 0.5 s in all: not yet
  EXPECT_EQ(meter.rate(), std::nullopt);
  meter.record(1.0 / 128, 234375);
  ASSERT_TRUE(meter.rate());
  EXPECT_NEAR(*meter.rate(), 30e6, 1);
}

// The rate follows the last second of searching: a slowdown shows within it.
TEST(HashRateMeter, RateCoversTheLastSecondOfSearching) {
  TNHashRateMeter meter;
  for (int i = 0; i < 80; i++) meter.record(1.0 / 16, 62500000);  // 5 s at 1 GH/s
  EXPECT_NEAR(*meter.rate(), 1e9, 1);
  for (int i = 0; i < 16; i++) meter.record(1.0 / 16, 6250000);  // 1 s at 100 MH/s
  EXPECT_NEAR(*meter.rate(), 1e8, 1);
}

TEST(HashRateMeter, ResetForgetsEverything) {
  TNHashRateMeter meter;
  meter.record(2.0, 1000);
  ASSERT_TRUE(meter.rate());
  meter.reset();
  EXPECT_EQ(meter.rate(), std::nullopt);
  meter.record(0.6, 600);
  EXPECT_NEAR(*meter.rate(), 1000, 1e-9);
}
