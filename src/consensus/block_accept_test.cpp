/*
 * Tests TNChainState block acceptance on chains built with TNChainBuilder. Snapshot copies the
 * index, active chain, UTXO set, transaction index, accept order and tip, so a test can check that
 * a rejection left the state exactly as before. reloaded feeds a fresh chain every block in accept
 * order, as the node does at start. The tests cover known blocks, header rules, connection
 * failures, coinbase maturity, fork choice on equal and greater work, a failed reorganisation,
 * reload equivalence and the before-commit step.
 */
#include "consensus/block_accept.h"

#include <gtest/gtest.h>

#include <functional>

#include "chain_builder.h"
#include "consensus/chain_state.h"
#include "consensus/genesis.h"
#include "core/hash.h"

namespace {

// Everything that makes up the observable chain state, for "exactly as before" comparisons.
struct Snapshot {
  TNBlockIndexMap index;
  std::vector<TNBlockIndexEntryRef> activeChain;
  TNUTXOView utxo;
  TNTxIndex txIndex;
  std::vector<TNBlockRef> acceptOrder;
  TNBlockIndexEntryRef tip;

  explicit Snapshot(const TNChainState& chain)
      : index(chain.index()),
        activeChain(chain.activeChain()),
        utxo(chain.utxo()),
        txIndex(chain.txIndex()),
        acceptOrder(chain.allBlocksInAcceptOrder()),
        tip(chain.tip()) {}
  // The defaulted equality compares every member, so any change to any part of the state breaks
  // equality.
  bool operator==(const Snapshot&) const = default;
};

// A fresh chain fed every block of `chain` in acceptance order, as the node does at start.
TNChainState reloaded(const TNChainState& chain) {
  TNChainState fresh;
  // A fresh chain already holds genesis, and offering it again would answer known.
  const TNHash256 genesis = fresh.tip()->blockHash;
  for (const TNBlockRef& block : chain.allBlocksInAcceptOrder()) {
    if (block->blockHash() == genesis) continue;
    TNError error;
    TNAcceptResult code = fresh.acceptBlock(block, &error);
    // Replaying the accept order must give newTip or sideChain for each block. A rejected or known
    // answer would mean the order does not rebuild the chain.
    EXPECT_TRUE(code == TNAcceptResult::newTip || code == TNAcceptResult::sideChain)
        << error.message;
  }
  return fresh;
}

TNAcceptResult accept(TNChainState& chain, const TNBlockRef& block,
                      std::string* message = nullptr) {
  TNError error;
  TNAcceptResult code = chain.acceptBlock(block, &error);
  // Only rejected comes with an error, so the message is cleared for every other result.
  if (message) *message = code == TNAcceptResult::rejected ? error.message : "";
  return code;
}

TNTxOutput payTo(const TNTestKey& key, uint64_t amount) {
  return TNTxOutput::outputWithAmount(amount, key.pkh);
}

}  // namespace

TEST(BlockAccept, KnownBlocksAndExtension) {
  TNChainBuilder builder;
  TNChainState& chain = builder.chain();
  // Every fresh chain already has genesis in its index.
  EXPECT_EQ(accept(chain, TNCreateGenesisBlock()), TNAcceptResult::known);
  TNBlockRef block = builder.mineOn(nullptr);
  EXPECT_EQ(accept(chain, block), TNAcceptResult::newTip);
  EXPECT_EQ(chain.tip()->block, block);
  EXPECT_EQ(chain.height(), 1u);
  EXPECT_EQ(accept(chain, block), TNAcceptResult::known);
  // Genesis plus the one block: offering it a second time recorded nothing.
  EXPECT_EQ(chain.allBlocksInAcceptOrder().size(), 2u);
}

TEST(BlockAccept, HeaderRulesAgainstTheParent) {
  TNChainBuilder builder;
  ASSERT_TRUE(builder.mineBlocks(1));
  TNChainState& chain = builder.chain();
  const int64_t parentTime = chain.tip()->block->header().timestamp;
  // The parent's median time past is its own timestamp (the later of two).
  ASSERT_EQ(chain.medianTimePast(), parentTime);
  // Mines an ordinary block on the tip, applies the edit and solves the block again, so the edited
  // field is what the checks judge.
  auto variant = [&](auto edit) {
    TNBlockRef block = builder.mineOn(nullptr);
    edit(block->mutableHeader());
    TNSolveBlock(*block);
    return block;
  };
  TNBlockRef orphan = variant([](TNBlockHeader& h) { h.prevHash.fill(0xAB); });

  // The first case has both an unknown parent and timestamp 0. Its expected message shows the
  // intrinsic checks run before the parent lookup. Bits harder than required are rejected too,
  // because only the exact required value passes.
  struct Case {
    std::string name;
    TNBlockRef block;
    std::string want;
  } cases[] = {
      {"intrinsic checks first",
       variant([](TNBlockHeader& h) { h.prevHash.fill(0xAB), h.timestamp = 0; }),
       "timestamp out of range"},
      {"unknown parent", orphan,
       "unknown previous block " + TNHexFromHashData(orphan->header().prevHash)},
      {"harder bits than required", variant([](TNBlockHeader& h) { h.bits = 0x1f00fffe; }),
       "incorrect difficulty: got 1f00fffe, expected 1f00ffff"},
      {"timestamp equal to median time past",
       variant([&](TNBlockHeader& h) { h.timestamp = parentTime; }),
       "timestamp not after median time past"},
      {"timestamp before it", variant([&](TNBlockHeader& h) { h.timestamp = parentTime - 100; }),
       "timestamp not after median time past"},
  };
  // One snapshot serves every case. Each rejection must leave the chain unchanged, so no case
  // changes what the next one sees.
  Snapshot before(chain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(accept(chain, c.block, &message), TNAcceptResult::rejected);
    EXPECT_EQ(message, c.want);
    EXPECT_TRUE(Snapshot(chain) == before);
  }
  // One second after the parent is strictly after its median time past, so it is accepted.
  TNBlockRef secondLater = variant([&](TNBlockHeader& h) { h.timestamp = parentTime + 1; });
  EXPECT_EQ(accept(chain, secondLater), TNAcceptResult::newTip);
}

TEST(BlockAccept, ConnectionFailureRecordsNothing) {
  TNChainBuilder builder;
  TNChainState& chain = builder.chain();
  // The coinbase asks one bit more than the height-1 subsidy: 5,000,000,001 against 5,000,000,000.
  TNBlockRef greedy = TNMineBlock(*chain.tip(), builder.miner().pkh, TNBlockSubsidy(1) + 1);
  Snapshot before(chain);
  std::string message;
  EXPECT_EQ(accept(chain, greedy, &message), TNAcceptResult::rejected);
  EXPECT_EQ(message, "coinbase pays 5000000001, allowed 5000000000");
  EXPECT_TRUE(Snapshot(chain) == before);
  // Because the failed block is not in the index, offering it again is a full check and not known.
  EXPECT_EQ(chain.indexForHash(greedy->blockHash()), nullptr);
  // Offered again, it is checked again in full rather than reported as known.
  EXPECT_EQ(accept(chain, greedy, &message), TNAcceptResult::rejected);
  EXPECT_EQ(message, "coinbase pays 5000000001, allowed 5000000000");
}

TEST(BlockAccept, CoinbaseMaturityAcrossBlocks) {
  // The tip is at height 9, so the next block is height 10. Per the expected message, the height-1
  // reward is spendable only at height 11.
  TNChainBuilder builder = TNChainBuilder::atHeight(9);
  TNTestKey bob = TNTestKey::generate();
  TNTestCoin reward = builder.coinbaseCoin(1);
  TNTransactionRef spend = TNMakeSpend({reward}, {payTo(bob, reward.amount)});
  TNError error;
  EXPECT_EQ(builder.mine({spend}, &error), nullptr);
  EXPECT_EQ(error.message, "coinbase input " + reward.outpoint.description() +
                               " immature (spendable at height 11)");
  // An empty block at height 10, so the spend can go into height 11.
  ASSERT_TRUE(builder.mine());
  ASSERT_TRUE(builder.mine({spend}, &error)) << error.message;
  EXPECT_EQ(builder.chain().height(), 11u);
  EXPECT_EQ(builder.chain().utxoForOutpoint(reward.outpoint), std::nullopt);
  EXPECT_EQ(builder.chain().utxoForOutpoint(TNOutPoint{spend->txid(), 0}),
            TNUTXOEntry::entryWithAmount(reward.amount, bob.pkh, 11, false));
  uint32_t height = 0;
  EXPECT_EQ(builder.chain().transactionForTxid(spend->txid(), &height), spend);
  EXPECT_EQ(height, 11u);
  // The direct form judges against the active set: the same spend is now gone from it.
  EXPECT_FALSE(builder.chain().validateTransaction(*spend, {}, {}, 12, nullptr, &error));
  EXPECT_EQ(error.message, "input " + reward.outpoint.description() + " not found in UTXO set");
}

TEST(BlockAccept, EqualWorkKeepsTheFirstBranchThenTheHeavierBranchWins) {
  TNChainBuilder builder = TNChainBuilder::atHeight(10);
  TNChainState& chain = builder.chain();
  TNTestKey bob = TNTestKey::generate(), carol = TNTestKey::generate();
  TNBlockIndexEntryRef fork = chain.tip();
  TNTestCoin reward = builder.coinbaseCoin(1);
  TNTransactionRef toBob = TNMakeSpend({reward}, {payTo(bob, reward.amount)});
  TNTransactionRef toCarol = TNMakeSpend({reward}, {payTo(carol, reward.amount)});

  // Both blocks sit on the same fork and spend the same reward to different keys, so only one can
  // be on the active chain.
  TNBlockRef first = builder.mineOn(fork, {toBob});
  TNBlockRef second = builder.mineOn(fork, {toCarol});
  EXPECT_EQ(accept(chain, first), TNAcceptResult::newTip);
  Snapshot afterFirst(chain);
  // Equal work keeps the first block as tip. The side block is indexed, but its transaction is
  // neither validated nor indexed.
  EXPECT_EQ(accept(chain, second), TNAcceptResult::sideChain);
  EXPECT_EQ(chain.tip()->block, first);
  EXPECT_TRUE(chain.utxo() == afterFirst.utxo);
  EXPECT_NE(chain.indexForHash(second->blockHash()), nullptr);
  EXPECT_EQ(chain.transactionForTxid(toCarol->txid()), nullptr);

  // third extends second, which gives that branch more work and triggers a reorganisation.
  TNBlockRef third = builder.mineOn(chain.indexForHash(second->blockHash()));
  EXPECT_EQ(accept(chain, third), TNAcceptResult::newTip);
  EXPECT_EQ(chain.tip()->block, third);
  EXPECT_EQ(chain.height(), 12u);
  EXPECT_EQ(chain.indexAtHeight(11)->block, second);
  EXPECT_EQ(chain.transactionForTxid(toBob->txid()), nullptr);
  EXPECT_EQ(chain.transactionForTxid(toCarol->txid()), toCarol);
  EXPECT_EQ(chain.utxoForOutpoint(TNOutPoint{toBob->txid(), 0}), std::nullopt);
  EXPECT_NE(chain.utxoForOutpoint(TNOutPoint{toCarol->txid(), 0}), std::nullopt);
  // The abandoned block's coinbase output is gone with its branch.
  EXPECT_EQ(chain.utxoForOutpoint(TNOutPoint{first->transactions()[0]->txid(), 0}), std::nullopt);
  // Exactly the state of a chain that only ever saw the winning branch.
  TNChainBuilder winnerOnly = TNChainBuilder::atHeight(10);
  ASSERT_EQ(accept(winnerOnly.chain(), second), TNAcceptResult::newTip);
  ASSERT_EQ(accept(winnerOnly.chain(), third), TNAcceptResult::newTip);
  EXPECT_TRUE(chain.utxo() == winnerOnly.chain().utxo());
  EXPECT_TRUE(chain.txIndex() == winnerOnly.chain().txIndex());
  // The abandoned block stays known.
  EXPECT_EQ(accept(chain, first), TNAcceptResult::known);
  // 14 blocks: genesis, 10 mined, then first, second and third.
  EXPECT_EQ(chain.allBlocksInAcceptOrder().size(), 14u);
}

TEST(BlockAccept, ReorganisationFailingInItsSecondBlockChangesNothing) {
  TNChainBuilder builder;
  ASSERT_TRUE(builder.mineBlocks(2));
  TNChainState& chain = builder.chain();
  // sideOne at height 2 has the same work as the tip at height 2, so it is only recorded as a side
  // chain.
  TNBlockIndexEntryRef fork = chain.indexAtHeight(1);
  TNBlockRef sideOne = builder.mineOn(fork);
  ASSERT_EQ(accept(chain, sideOne), TNAcceptResult::sideChain);
  TNBlockIndexEntryRef sideEntry = chain.indexForHash(sideOne->blockHash());
  // Side-chain blocks are recorded without validating their transactions, so the overpaying
  // coinbase is only found when the heavier branch is replayed.
  TNBlockRef sideTwo = TNMineBlock(*sideEntry, builder.miner().pkh, TNBlockSubsidy(3) + 1);
  Snapshot before(chain);
  std::string message;
  EXPECT_EQ(accept(chain, sideTwo, &message), TNAcceptResult::rejected);
  EXPECT_EQ(message, "coinbase pays 5000000001, allowed 5000000000");
  // The replay fails at sideTwo and leaves the chain as it was. sideOne keeps its entry, and
  // sideTwo is recorded nowhere.
  EXPECT_TRUE(Snapshot(chain) == before);
  EXPECT_EQ(chain.indexForHash(sideTwo->blockHash()), nullptr);
  EXPECT_EQ(chain.indexForHash(sideOne->blockHash()), sideEntry);
}

TEST(BlockAccept, ReloadInAcceptOrderGivesTheSameChain) {
  TNChainBuilder builder = TNChainBuilder::atHeight(10);
  TNChainState& chain = builder.chain();
  TNTestKey bob = TNTestKey::generate();
  TNTestCoin reward = builder.coinbaseCoin(1);
  TNBlockIndexEntryRef fork = chain.tip();
  // The main branch spends the reward at height 11, and sideOne spends it differently at the same
  // height. The reorganisation then moves to the side branch.
  ASSERT_TRUE(builder.mine({TNMakeSpend({reward}, {payTo(bob, 1000), payTo(bob, 2000)})}));
  // A competing branch two blocks long: one side-chain record, then a reorganisation.
  TNBlockRef sideOne = builder.mineOn(fork, {TNMakeSpend({reward}, {payTo(bob, 3000)})});
  ASSERT_EQ(accept(chain, sideOne), TNAcceptResult::sideChain);
  TNBlockRef sideTwo = builder.mineOn(chain.indexForHash(sideOne->blockHash()));
  ASSERT_EQ(accept(chain, sideTwo), TNAcceptResult::newTip);

  TNChainState again = reloaded(chain);
  EXPECT_EQ(again.tip()->blockHash, chain.tip()->blockHash);
  EXPECT_EQ(again.height(), chain.height());
  EXPECT_EQ(again.tip()->chainWork, chain.tip()->chainWork);
  EXPECT_TRUE(again.utxo() == chain.utxo());
  // The index and transaction index are compared only by size. The UTXO set and accept order are
  // compared in full.
  EXPECT_EQ(again.txIndex().size(), chain.txIndex().size());
  EXPECT_EQ(again.index().size(), chain.index().size());
  EXPECT_EQ(again.allBlocksInAcceptOrder(), chain.allBlocksInAcceptOrder());
}

// The store step of the node runs once a block has passed every check and before anything of the
// chain changes; when it refuses, the block is rejected with its error and recorded nowhere, so it
// can be offered again. Known and invalid blocks never reach it.
TEST(BlockAccept, BeforeCommitRunsAfterTheChecksAndItsRefusalRecordsNothing) {
  struct Case {
    const char* name;
    // Brings the chain to the case's situation and gives the block to offer.
    std::function<TNBlockRef(TNChainBuilder&)> prepare;
    TNAcceptResult want;  // when the step agrees
  } cases[] = {
      {"extension", [](TNChainBuilder& b) { return b.mineOn(nullptr); }, TNAcceptResult::newTip},
      {"extension spending a coin",
       [](TNChainBuilder& b) {
         TNTestCoin coin = b.coinbaseCoin(1);
         return b.mineOn(nullptr, {TNMakeSpend({coin}, {payTo(b.miner(), coin.amount)})});
       },
       TNAcceptResult::newTip},
      {"side chain", [](TNChainBuilder& b) { return b.mineOn(b.chain().indexAtHeight(9)); },
       TNAcceptResult::sideChain},
      {"reorganisation",
       [](TNChainBuilder& b) {
         // The side block is accepted first. The block returned on top of it is height 11 and
         // outweighs the tip, so offering it triggers a reorganisation.
         TNBlockRef side = b.mineOn(b.chain().indexAtHeight(9));
         EXPECT_EQ(accept(b.chain(), side), TNAcceptResult::sideChain);
         return b.mineOn(b.chain().indexForHash(side->blockHash()));
       },
       TNAcceptResult::newTip},
      {"known", [](TNChainBuilder& b) { return b.chain().tip()->block; }, TNAcceptResult::known},
      {"invalid",
       [](TNChainBuilder& b) {
         // The coinbase asks one bit more than the height-11 subsidy, so the connection checks
         // reject it.
         return TNMineBlock(*b.chain().tip(), b.miner().pkh, TNBlockSubsidy(11) + 1);
       },
       TNAcceptResult::rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only blocks that would be recorded reach the step. Known blocks return before any check, and
    // invalid ones fail before it.
    const bool reachesStep =
        c.want == TNAcceptResult::newTip || c.want == TNAcceptResult::sideChain;
    // Each case gets its own chain, so no case affects another.
    TNChainBuilder builder = TNChainBuilder::atHeight(10);
    TNChainState& chain = builder.chain();
    TNBlockRef block = c.prepare(builder);
    const Snapshot before(chain);
    int calls = 0;
    // Builds a step that counts its calls and checks the chain is still unchanged when it runs.
    // When it refuses, it fails with its own message through TNFail.
    auto step = [&](bool agree) {
      return [&, agree](TNError* error) {
        calls++;
        EXPECT_TRUE(Snapshot(chain) == before) << "the chain changed before the step";
        return agree || TNFail(error, "test", "no space left for the block");
      };
    };

    TNError error;
    // The refused offer must reject with the step's own error and leave the chain exactly as the
    // snapshot.
    TNAcceptResult refused = chain.acceptBlock(block, step(false), &error);
    EXPECT_EQ(calls, reachesStep ? 1 : 0);
    EXPECT_TRUE(Snapshot(chain) == before);
    if (reachesStep) {
      EXPECT_EQ(refused, TNAcceptResult::rejected);
      EXPECT_EQ(error.message, "no space left for the block");
      EXPECT_EQ(chain.indexForHash(block->blockHash()), nullptr);
    } else {
      EXPECT_EQ(refused, c.want);
    }

    calls = 0;
    // Offering the same block again with an agreeing step gives the case's normal result. This
    // shows the refusal left nothing recorded.
    EXPECT_EQ(chain.acceptBlock(block, step(true), &error), c.want);
    EXPECT_EQ(calls, reachesStep ? 1 : 0);
    if (reachesStep) {
      EXPECT_NE(chain.indexForHash(block->blockHash()), nullptr);
    }
  }
}
