/*
 * Checks TNFeeRateForMempoolBytes on both sides of each inclusive tier limit, and at zero and
 * UINT64_MAX.
 */
#include "node/fee_estimate.h"

#include <gtest/gtest.h>

TEST(FeeEstimate, TiersFollowThePoolSize) {
  struct Case {
    uint64_t bytes;
    uint64_t want;
  } cases[] = {
      {0, 10},       {524288, 10},   {524289, 20},     {1048576, 20},
      {1048577, 80}, {50000000, 80}, {UINT64_MAX, 80},
  };
  for (const Case& c : cases) EXPECT_EQ(TNFeeRateForMempoolBytes(c.bytes), c.want) << c.bytes;
}
