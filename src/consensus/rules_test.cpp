/*
 * Table tests for the consensus rules. They cover the subsidy at halving boundaries, the order and
 * messages of the intrinsic block checks, and reward and allowance at the edges of the money
 * range. They also cover coinbase maturity, including 32-bit wraparound. Blocks come from
 * TNChainBuilder and from edited copies of one valid mined block.
 */
#include "consensus/rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "chain_builder.h"
#include "consensus/target.h"

namespace {

const TNTestKey& alice() {
  // One generated key, made on first use, is shared by every test in this file.
  static const TNTestKey key = TNTestKey::generate();
  return key;
}

TNTxOutput payAlice(uint64_t amount) { return TNTxOutput::outputWithAmount(amount, alice().pkh); }

// Output `fill`:0 worth `amount`, owned by alice.
TNTestCoin coin(uint8_t fill, uint64_t amount) {
  TNOutPoint point;
  // The fill byte gives each coin's outpoint a distinct txid.
  point.txid.fill(fill);
  return TNTestCoin{point, amount, alice()};
}

}  // namespace

TEST(ConsensusRules, Subsidy) {
  struct Case {
    uint32_t height;
    uint64_t want;
  } cases[] = {
      {0, 5000000000},      {209999, 5000000000}, {210000, 2500000000},
      {419999, 2500000000}, {420000, 1250000000}, {13439999, 5000000000ull >> 63},
      {13440000, 0},        {UINT32_MAX, 0},
  };
  // 13439999 / 210000 = 63 halvings, so the subsidy there is 5000000000 >> 63, which is 0;
  // 13440000 reaches the 64-halving cap.
  for (const Case& c : cases) EXPECT_EQ(TNBlockSubsidy(c.height), c.want) << c.height;
}

TEST(ConsensusRules, CheckBlockIntrinsicRulesInOrder) {
  TNChainBuilder builder;
  TNBlockRef valid = builder.mineOn(nullptr);
  // The valid block's own timestamp serves as `now` in most cases, so the drift check never fires
  // by accident.
  const int64_t time = valid->header().timestamp;
  // A copy of the valid block with its transactions shared; edits replace them, never change
  // them.
  auto edited = [&](std::function<void(TNBlock&)> edit) {
    auto block = std::make_shared<TNBlock>(*valid);
    edit(*block);
    return block;
  };
  TNTransactionRef spend = TNMakeSpend({coin(1, 100)}, {payAlice(50)});
  // 3500 outputs make one large spend, and eleven copies of it push the block past TNMaxBlockSize.
  TNTransactionRef big = TNMakeSpend({coin(2, 100)}, std::vector<TNTxOutput>(3500, payAlice(1)));
  TNBlockRef oversized = edited([&](TNBlock& b) {
    for (uint8_t i = 0; i < 11; i++) {
      auto copy = std::make_shared<TNTransaction>(*big);
      // The amounts run from 2 through 12, none equal to the template's amount of 1, so every copy
      // has its own txid.
      copy->outputs()[0].amount = i + 2;  // distinct txids
      // Drops any memoised txid so that the edited amount is reflected in it.
      copy->invalidateCache();
      b.transactions().push_back(copy);
    }
  });
  // The oversized case runs with now = 0, which the drift check would also refuse, so it shows
  // that size is tested before everything else. Its message carries this exact serialized length.
  const std::string oversizedLength = std::to_string(oversized->serialize().size());
  ASSERT_GT(oversized->serialize().size(), TNMaxBlockSize);

  struct Case {
    std::string name;
    TNBlockRef block;
    int64_t now;
    std::string want;  // empty: passes
  } cases[] = {
      {"valid", valid, time, ""},
      {"oversized, before all else", oversized, 0,
       "block too large (" + oversizedLength + " bytes)"},
      {"no transactions", edited([](TNBlock& b) { b.transactions().clear(); }), time,
       "block has no transactions"},
      {"coinbase not first", edited([&](TNBlock& b) {
         // The block still has exactly one coinbase, but a spend comes first.
         b.transactions() = {spend, valid->transactions()[0]};
       }),
       time, "first transaction is not a coinbase"},
      {"second coinbase", edited([&](TNBlock& b) {
         // Caught by the coinbase count before the duplicate or Merkle checks can run.
         b.transactions().push_back(TNTransaction::coinbaseWithHeight(9, 1, alice().pkh));
       }),
       time, "multiple coinbase transactions"},
      {"same transaction twice", edited([&](TNBlock& b) {
         // The duplicate check comes before the Merkle check, so the stale root never decides this
         // case.
         b.transactions().insert(b.transactions().end(), {spend, spend});
       }),
       time, "duplicate txid in block"},
      {"merkle root of other transactions",
       edited([&](TNBlock& b) { b.transactions().push_back(spend); }), time,
       "merkle root mismatch"},
      {"timestamp 0", edited([](TNBlock& b) { b.mutableHeader().timestamp = 0; }), time,
       "timestamp out of range"},
      {"timestamp after 2100",
       edited([](TNBlock& b) { b.mutableHeader().timestamp = TNMaxBlockTimestamp + 1; }),
       TNMaxBlockTimestamp + 10000, "timestamp out of range"},
      {"exactly two hours ahead", valid, time - 7200, ""},
      {"one second more", valid, time - 7201, "timestamp too far in the future"},
      {"nonce that misses the target", edited([](TNBlock& b) {
         // Steps the nonce past the valid one until a hash misses the target; the Merkle root is
         // still correct, so only proof of work fails.
         do b.mutableHeader().nonce++;
         while (TNCheckProofOfWork(b.blockHash(), b.header().bits));
       }),
       time, "proof of work invalid"},
      {"bits easier than the limit",
       edited([](TNBlock& b) { b.mutableHeader().bits = 0x2000ffff; }), time,
       "proof of work invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNError error;
    bool ok = TNCheckBlockIntrinsic(*c.block, c.now, &error);
    EXPECT_EQ(ok, c.want.empty());
    EXPECT_EQ(ok ? "" : error.message, c.want);
    if (!ok) {
      EXPECT_EQ(error.domain, "Tarnel.Chain");
    }
  }
  // The system clock is now far past these timestamps.
  EXPECT_TRUE(TNCheckBlockIntrinsic(*valid));
}

TEST(ConsensusRules, RewardIsSubsidyPlusFeesWithinTheLimits) {
  struct Case {
    std::string name;
    uint32_t height;
    uint64_t fees;
    uint64_t want;
  } cases[] = {
      {"first block", 1, 0, 5000000000},
      {"last block before the first halving", 209999, 0, 5000000000},
      {"first halving", 210000, 0, 2500000000},
      {"second halving with fees", 420000, 3, 1250000003},
      {"64 halvings: fees only", 13440000, 777, 777},
      {"far beyond", 4000000000u, 5, 5},
      {"sum exactly the maximum", 1, TNMaxMoney - 5000000000, TNMaxMoney},
      {"sum above the maximum: subsidy only", 1, TNMaxMoney - 4999999999, 5000000000},
      {"fees that would wrap: subsidy only", 1, UINT64_MAX - 1, 5000000000},
  };
  // The above-maximum and wrapping cases show the reward falling back to the bare subsidy rather
  // than to zero.
  for (const Case& c : cases) EXPECT_EQ(TNBlockReward(c.height, c.fees), c.want) << c.name;
}

TEST(ConsensusRules, AllowanceIsNothingWhenSubsidyPlusFeesLeavesTheMoneyRange) {
  EXPECT_EQ(TNCoinbaseAllowance(1, 0), 5000000000u);
  EXPECT_EQ(TNCoinbaseAllowance(210000, 7), 2500000007u);
  // A sum of exactly TNMaxMoney is allowed; one unit more and the allowance is empty.
  EXPECT_EQ(TNCoinbaseAllowance(1, TNMaxMoney - 5000000000), TNMaxMoney);
  EXPECT_EQ(TNCoinbaseAllowance(1, TNMaxMoney - 4999999999), std::nullopt);
  EXPECT_EQ(TNCoinbaseAllowance(1, UINT64_MAX), std::nullopt);
}

// A coinbase made at height h may first be spent by the block at h + 10; ordinary outputs at once.
TEST(ConsensusRules, CoinbaseMaturity) {
  auto entry = [](uint32_t height, bool coinbase) {
    return TNUTXOEntry::entryWithAmount(1, TNBytes(20, 7), height, coinbase);
  };
  struct Case {
    std::string name;
    TNUTXOEntry entry;
    uint32_t nextHeight;
    bool want;
  } cases[] = {
      {"coinbase, one block short", entry(5, true), 14, false},
      {"coinbase, first spendable height", entry(5, true), 15, true},
      {"coinbase, long after", entry(5, true), 1000, true},
      {"ordinary output, same height", entry(5, false), 5, true},
      {"genesis coinbase at height 9", entry(0, true), 9, false},
      {"genesis coinbase at height 10", entry(0, true), 10, true},
      {"height near the top wraps like the chain's 32-bit heights", entry(UINT32_MAX - 3, true),
       UINT32_MAX, true},
  };
  // In the wraparound case the spendable height wraps to 6, which UINT32_MAX exceeds, so the spend
  // is allowed.
  for (const Case& c : cases) {
    EXPECT_EQ(TNIsSpendableAtHeight(c.entry, c.nextHeight), c.want) << c.name;
  }
  EXPECT_EQ(TNCoinbaseSpendableHeight(5), 15u);
  EXPECT_EQ(TNCoinbaseSpendableHeight(UINT32_MAX - 3), 6u);
}
