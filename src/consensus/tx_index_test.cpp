/*
 * Checks TNTxIndex through its public calls: lookups that collect every record of an 8-byte prefix
 * across many growths, and equality that ignores capacity and insertion order.
 */
#include "consensus/tx_index.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TNHash256 txid(uint64_t prefix, uint8_t rest) {
  TNHash256 id;
  id.fill(rest);
  std::memcpy(id.data(), &prefix, sizeof prefix);
  return id;
}

}  // namespace

// Many records through several growths; txids sharing their first 8 bytes all stay, in order.
TEST(TxIndex, HeightsForEveryRecordThroughGrowth) {
  TNTxIndex index;
  // 5000 records take the table from 16 to 8192 slots.
  for (uint32_t i = 0; i < 5000; i++) index.insert(txid(i * 2654435761u, 1), i);
  index.insert(txid(7 * 2654435761u, 2), 9000);  // same first 8 bytes as record 7
  EXPECT_EQ(index.size(), 5001u);
  for (uint32_t i = 0; i < 5000; i += 499) {
    std::vector<uint32_t> want = {i};
    if (i == 7) want.push_back(9000);
    EXPECT_EQ(index.heightsFor(txid(i * 2654435761u, 1)), want) << i;
  }
  EXPECT_EQ(index.heightsFor(txid(7 * 2654435761u, 3)), (std::vector<uint32_t>{7, 9000}));
  EXPECT_TRUE(index.heightsFor(txid(1, 1)).empty());
  EXPECT_TRUE(TNTxIndex().heightsFor(txid(1, 1)).empty());
}

TEST(TxIndex, EqualityIgnoresTheTablesLayout) {
  TNTxIndex a, b;
  // Reserving gives a 2048 slots while b grows to 256, so equal records sit in different layouts.
  a.reserve(1000);
  for (uint32_t i = 0; i < 100; i++) a.insert(txid(i, 0), i);
  for (uint32_t i = 100; i-- > 0;) b.insert(txid(i, 0), i);
  EXPECT_TRUE(a == b);
  b.insert(txid(5, 0), 6);
  EXPECT_FALSE(a == b);
}
