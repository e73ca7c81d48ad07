/*
 * Pins the genesis block down byte for byte. It checks the coinbase's serialized layout, the
 * header fields and total size, and that the nonce is the lowest one meeting the target. It also
 * checks that concurrent first callers share one object.
 */
#include "consensus/genesis.h"

#include <gtest/gtest.h>

#include <thread>

#include "consensus/target.h"
#include "core/hash.h"
#include "testkit.h"

TEST(Genesis, CoinbaseLayout) {
  TNBlockRef genesis = TNCreateGenesisBlock();
  ASSERT_EQ(genesis->transactions().size(), 1u);
  TNBytes coinbase = genesis->transactions()[0]->serialize();
  ASSERT_EQ(coinbase.size(), 124u);

  // The expected coinbase is built from fixed hex pieces around the message and its Hash160. The
  // 47-byte message length is asserted first because the layout depends on it.
  TNBytes message = TNBytesFromString(TNGenesisMessage);
  ASSERT_EQ(message.size(), 47u);
  TNByteWriter want;
  want.appendData(TNTestHex("0100000001"));
  want.appendData(TNBytes(32, 0));
  want.appendData(TNTestHex("ffffffff3300000000"));
  want.appendData(message);
  want.appendData(TNTestHex("000100f2052a0100000014"));
  want.appendData(TNHash160(message));
  EXPECT_EQ(coinbase, want.data());
}

TEST(Genesis, BlockLayoutAndNonce) {
  TNBlockRef genesis = TNCreateGenesisBlock();
  TNBytes encoded = genesis->serialize();
  EXPECT_EQ(encoded.size(), 213u);
  EXPECT_EQ(encoded[88], 1);
  const TNBlockHeader& header = genesis->header();
  EXPECT_EQ(header.version, 1u);
  EXPECT_EQ(header.prevHash, TNHash256{});
  EXPECT_EQ(header.timestamp, 1767225600);
  EXPECT_EQ(header.bits, 0x1f00ffffu);
  EXPECT_EQ(header.merkleRoot, genesis->transactions()[0]->txid());
  EXPECT_TRUE(TNCheckProofOfWork(genesis->blockHash(), header.bits));
  // The nonce is the first that meets the target: every smaller one fails.
  TNBlockHeader probe = header;
  // Counting from 0 tests every nonce below the chosen one, so this loop runs header.nonce
  // proof-of-work checks.
  for (uint64_t nonce = 0; nonce < header.nonce; nonce++) {
    probe.nonce = nonce;
    ASSERT_FALSE(TNCheckProofOfWork(probe.blockHash(), header.bits)) << nonce;
  }
}

TEST(Genesis, SameBlockFromEveryCaller) {
  TNBlockRef fromThread;
  // This call can race the main thread's first call, which exercises the once-only static
  // initialisation; the pointer comparison below shows that both callers got the same block.
  std::thread other([&] { fromThread = TNCreateGenesisBlock(); });
  TNBlockRef here = TNCreateGenesisBlock();
  other.join();
  EXPECT_EQ(here.get(), fromThread.get());
  EXPECT_EQ(here->blockHash(), TNCreateGenesisBlock()->blockHash());
  // The shared block must also parse back from its own serialization.
  EXPECT_TRUE(TNBlock::blockFromData(here->serialize()));
}
