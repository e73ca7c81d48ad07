/*
 * Exercises TNChainState against hand-built entries and blocks: genesis-only state, lookups with
 * wrong lengths or unknown keys, a short mined chain, median time past, required bits, and block
 * connection. The connection tests run validated connection on copies of a view and index, then
 * compare results or check that a refusal left both exactly as they were. Helper entries carry a
 * zero hash and zero work, since the code under test reads only height, timestamp, bits and
 * parent. Blocks carry no proof of work. Every output pays one shared test key, so identical
 * coinbases yield identical txids.
 */
#include "consensus/chain_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "chain_builder.h"
#include "consensus/genesis.h"
#include "core/hash.h"

namespace {

const TNTestKey& alice() {
  // Generated once and shared by every test, so coinbases with the same height and amount hash
  // alike.
  static const TNTestKey key = TNTestKey::generate();
  return key;
}

TNBlockIndexEntryRef entryAt(uint32_t height, TNBlockRef block = nullptr,
                             TNBlockIndexEntryRef parent = nullptr) {
  // The zero hash and zero chainWork are harmless because connection, median time and required
  // bits never read them.
  return std::make_shared<const TNBlockIndexEntry>(TNHash256{}, std::move(block), height,
                                                   TNUInt256{}, std::move(parent));
}

TNTxOutput payAlice(uint64_t amount) { return TNTxOutput::outputWithAmount(amount, alice().pkh); }

// Output `fill`:0 worth `amount`, owned by alice, created at height 1 by an ordinary transaction.
TNTestCoin coin(uint8_t fill, uint64_t amount) {
  TNOutPoint point;
  point.txid.fill(fill);
  return TNTestCoin{point, amount, alice()};
}

void addCoin(TNUTXOView& view, const TNTestCoin& coin) {
  view[coin.outpoint] = TNUTXOEntry::entryWithAmount(coin.amount, coin.owner.pkh, 1, false);
}

// A block at `height` (no proof of work: connection does not look at the header) whose coinbase
// pays `coinbaseAmount` to alice, followed by `transactions`.
TNBlockRef blockWith(uint32_t height, uint64_t coinbaseAmount,
                     std::vector<TNTransactionRef> transactions = {}) {
  // A default header is enough because connection reads only the transactions.
  auto block = std::make_shared<TNBlock>(TNBlockHeader{});
  block->transactions().push_back(
      TNTransaction::coinbaseWithHeight(height, coinbaseAmount, alice().pkh));
  for (auto& transaction : transactions) block->transactions().push_back(transaction);
  return block;
}

struct Connection {
  TNUTXOView view;
  TNTxIndex txIndex;
  bool ok = false;
  TNError error;
};

Connection connect(TNUTXOView view, const TNBlockRef& block, uint32_t height) {
  // The view is taken by value so the caller's copy stays unchanged and can be reused across
  // connections. The entry's height is the one validation checks against.
  Connection result{std::move(view), {}, false, {}};
  result.ok = TNChainState::connectTransactionsToView(result.view, &result.txIndex, *block,
                                                      entryAt(height, block), true, &result.error);
  return result;
}

}  // namespace

TEST(ChainState, FreshChainHoldsOnlyGenesis) {
  TNChainState chain;
  TNBlockRef genesis = TNCreateGenesisBlock();
  const TNTransaction& coinbase = *genesis->transactions()[0];
  EXPECT_EQ(chain.height(), 0u);
  EXPECT_EQ(chain.index().size(), 1u);
  EXPECT_EQ(chain.tip()->blockHash, genesis->blockHash());
  EXPECT_EQ(chain.tip()->parent, nullptr);
  // This is one block's work at the limit target, since genesis has no ancestor work to add.
  EXPECT_EQ(chain.tip()->chainWork, TNWorkFromTarget(TNProofOfWorkLimit));
  ASSERT_EQ(chain.utxo().size(), 1u);
  EXPECT_EQ(
      chain.utxoForOutpoint(TNOutPoint{coinbase.txid(), 0}),
      TNUTXOEntry::entryWithAmount(TNGenesisReward, coinbase.outputs()[0].pubKeyHash, 0, true));
  // Seeding a value other than 0 proves transactionForTxid wrote through outHeight.
  uint32_t height = 99;
  EXPECT_EQ(chain.transactionForTxid(coinbase.txid(), &height).get(), &coinbase);
  EXPECT_EQ(height, 0u);
  // No reader is set, so the block comes straight from the entry.
  EXPECT_EQ(chain.allBlocksInAcceptOrder(), std::vector<TNBlockRef>{genesis});
  EXPECT_EQ(chain.medianTimePast(), TNGenesisTimestamp);
  EXPECT_EQ(chain.nextWorkRequired(), TNProofOfWorkLimitBits);
  // The next target equals the limit, so the ratio is exactly 1.
  EXPECT_DOUBLE_EQ(chain.difficulty(), 1.0);
}

TEST(ChainState, QueriesRefuseWrongLengthsAndAbsentItems) {
  TNChainState chain;
  TNBytes hash = TNBytesFromHash(chain.tip()->blockHash);
  EXPECT_EQ(chain.indexForHash(hash), chain.tip());
  hash.pop_back();
  EXPECT_EQ(chain.indexForHash(hash), nullptr);
  EXPECT_EQ(chain.indexForHash(TNBytes(32, 1)), nullptr);
  TNBytes txid = TNBytesFromHash(chain.tip()->block->transactions()[0]->txid());
  // At 33 bytes the txid is refused on length.
  txid.push_back(0);
  EXPECT_EQ(chain.transactionForTxid(txid), nullptr);
  EXPECT_EQ(chain.transactionForTxid(TNBytes(32, 1)), nullptr);
  EXPECT_EQ(chain.utxoForOutpoint(TNOutPoint{}), std::nullopt);
  EXPECT_EQ(chain.indexAtHeight(1), nullptr);
}

TEST(ChainState, ShortChainQueries) {
  TNChainBuilder builder;
  ASSERT_TRUE(builder.mineBlocks(2));
  TNChainState& chain = builder.chain();
  // Three entries exist (genesis plus two), so n = 5 is clamped to 3 and they come tip first.
  std::vector<TNBlockIndexEntryRef> recent = chain.recentBlocks(5);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0]->height, 2u);
  EXPECT_EQ(recent[1]->height, 1u);
  EXPECT_EQ(recent[2]->height, 0u);
  EXPECT_EQ(chain.recentBlocks(1), std::vector<TNBlockIndexEntryRef>{chain.tip()});
  EXPECT_TRUE(chain.recentBlocks(0).empty());
  EXPECT_EQ(chain.indexAtHeight(2), chain.tip());
  EXPECT_EQ(chain.indexAtHeight(3), nullptr);
  EXPECT_EQ(chain.tip()->parent, chain.indexAtHeight(1));
  // Two timestamps: the median is the later one.
  EXPECT_EQ(TNChainState::medianTimePastForEntry(*chain.indexAtHeight(1)),
            chain.indexAtHeight(1)->block->header().timestamp);
  // Honest 30-second spacing keeps the difficulty at the limit.
  EXPECT_EQ(chain.nextWorkRequired(), TNProofOfWorkLimitBits);
  EXPECT_EQ(chain.tip()->block->header().bits, TNProofOfWorkLimitBits);
  // All three blocks carry the limit bits, so the tip's work is three times a single block's work.
  TNUInt256 three = TNUInt256MulU64(TNWorkFromTarget(TNProofOfWorkLimit), 3);
  EXPECT_EQ(chain.tip()->chainWork, three);
}

TEST(ChainState, MedianTimePast) {
  struct Case {
    std::string name;
    std::vector<int64_t> times;  // genesis first
    int64_t want;
  } cases[] = {
      {"genesis alone", {100}, 100},
      {"two: the later", {100, 90}, 100},
      {"three: the middle", {100, 300, 200}, 200},
      {"four: the upper middle", {10, 40, 20, 30}, 30},
      {"eleven: the sixth smallest", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6},
      {"only the last eleven count",
       {-1000, -1000, -1000, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150},
       100},
      {"signed comparison", {-5, 3, -7}, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNBlockIndexEntryRef entry;
    for (size_t i = 0; i < c.times.size(); i++) {
      TNBlockHeader header;
      header.timestamp = c.times[i];
      // Each new entry takes the previous one as parent, so the last is the tip and heights follow
      // the position in the list.
      entry = entryAt(static_cast<uint32_t>(i), std::make_shared<TNBlock>(header), entry);
    }
    EXPECT_EQ(TNChainState::medianTimePastForEntry(*entry), c.want);
  }
}

TEST(ChainState, NextWorkRequiredFollowsTheParentsSolveTime) {
  TNBlockHeader header;
  header.bits = TNProofOfWorkLimitBits;
  header.timestamp = 1000;
  auto genesis = entryAt(0, std::make_shared<TNBlock>(header));
  // Genesis counts as solved in exactly 30 seconds.
  EXPECT_EQ(TNChainState::nextWorkRequiredForParent(*genesis), TNProofOfWorkLimitBits);
  header.timestamp = 1001;  // solved in 1 s: the child must be harder
  auto fast = entryAt(1, std::make_shared<TNBlock>(header), genesis);
  EXPECT_EQ(TNChainState::nextWorkRequiredForParent(*fast),
            TNNextWorkRequired(TNProofOfWorkLimitBits, 1001, 1000));
  EXPECT_NE(TNChainState::nextWorkRequiredForParent(*fast), TNProofOfWorkLimitBits);
}

TEST(ChainState, ConnectionRefusalsLeaveViewAndIndexUntouched) {
  // The coinbase amounts below are built on this height's subsidy.
  const uint64_t subsidy = TNBlockSubsidy(1000);
  TNTestCoin hundred = coin(1, 100), huge = coin(2, TNMaxMoney), huge2 = coin(3, TNMaxMoney);
  TNTransactionRef payFive = TNMakeSpend({hundred}, {payAlice(95)});  // fee 5
  // hugeFee pays a fee of TNMaxMoney - 1, so two of them overflow the block fee sum. With only
  // one, subsidy plus fee leaves no allowance, which is reported as 0.
  TNTransactionRef hugeFee = TNMakeSpend({huge}, {payAlice(1)});
  TNTransactionRef hugeFee2 = TNMakeSpend({huge2}, {payAlice(1)});
  auto withPayload = [&](size_t length) {
    TNBlockRef block = blockWith(1000, subsidy);
    // Replacing the coinbase input's publicKey changes the payload length, and invalidateCache
    // lets the txid be recomputed. The cases bracket both bounds: 3 and 101 are refused, while 4
    // and 100 pass.
    block->transactions()[0]->inputs()[0].publicKey.assign(length, 7);
    block->transactions()[0]->invalidateCache();
    return block;
  };
  auto twoOutputCoinbase = [&](uint64_t first, uint64_t second) {
    TNBlockRef block = blockWith(1000, first);
    block->transactions()[0]->outputs().push_back(payAlice(second));
    block->transactions()[0]->invalidateCache();
    return block;
  };
  // respend spends the same coin as payFive, so the second transaction in one block hits `spent`.
  TNTransactionRef respend = TNMakeSpend({hundred}, {payAlice(90)});

  struct Case {
    std::string name;
    TNBlockRef block;
    std::string want;  // empty: connects
  } cases[] = {
      {"exactly subsidy + fees", blockWith(1000, subsidy + 5, {payFive}), ""},
      {"less than allowed", blockWith(1000, 1, {payFive}), ""},
      {"one bit over", blockWith(1000, subsidy + 6, {payFive}),
       "coinbase pays " + std::to_string(subsidy + 6) + ", allowed " + std::to_string(subsidy + 5)},
      {"payload 3 bytes", withPayload(3), "coinbase payload size invalid"},
      {"payload 4 bytes", withPayload(4), ""},
      {"payload 100 bytes", withPayload(100), ""},
      {"payload 101 bytes", withPayload(101), "coinbase payload size invalid"},
      {"invalid transaction passes its message through",
       blockWith(1000, subsidy, {TNMakeSpend({coin(9, 100)}, {payAlice(1)})}),
       "input " + coin(9, 100).outpoint.description() + " not found in UTXO set"},
      {"same outpoint twice in one block", blockWith(1000, subsidy, {payFive, respend}),
       "input " + hundred.outpoint.description() + " already spent"},
      {"fees over MAX_MONEY", blockWith(1000, subsidy, {hugeFee, hugeFee2}), "block fees overflow"},
      {"allowance over MAX_MONEY", blockWith(1000, 7, {hugeFee}), "coinbase pays 7, allowed 0"},
      {"coinbase outputs over MAX_MONEY", twoOutputCoinbase(TNMaxMoney, 1),
       "coinbase output sum overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNUTXOView before;
    for (const TNTestCoin& c : {hundred, huge, huge2}) addCoin(before, c);
    TNTxIndex indexBefore;
    // A non-empty starting index lets an unchanged index be told apart from a cleared one.
    indexBefore.insert(TNHash256{}, 3);
    TNUTXOView view = before;
    TNTxIndex index = indexBefore;
    TNError error;
    bool ok = TNChainState::connectTransactionsToView(view, &index, *c.block,
                                                      entryAt(1000, c.block), true, &error);
    EXPECT_EQ(ok, c.want.empty());
    EXPECT_EQ(ok ? "" : error.message, c.want);
    if (!ok) {
      EXPECT_EQ(view, before);
      EXPECT_EQ(index, indexBefore);
    } else {
      // On success one record is added per transaction, coinbase included.
      EXPECT_EQ(index.size(), indexBefore.size() + c.block->transactions().size());
    }
  }
}

TEST(ChainState, ConnectionAppliesSpendsInsideTheBlock) {
  TNTestCoin hundred = coin(1, 100);
  // The first transaction turns 100 into 60 and 40 with fee 0. The second spends the 60 into 55,
  // with fee 5, so the coinbase may pay subsidy + 5.
  TNTransactionRef first = TNMakeSpend({hundred}, {payAlice(60), payAlice(40)});
  TNTransactionRef second = TNMakeSpend({TNCoinOf(*first, 0, alice())}, {payAlice(55)});
  TNBlockRef block = blockWith(1000, TNBlockSubsidy(1000) + 5, {first, second});
  TNUTXOView view;
  addCoin(view, hundred);
  Connection c = connect(view, block, 1000);
  ASSERT_TRUE(c.ok) << c.error.message;
  const TNHash256& coinbaseTxid = block->transactions()[0]->txid();
  // The spent coin and first:0 are absent: the latter was made and spent inside the block, so it
  // never reached the view.
  TNUTXOView want{
      {TNOutPoint{coinbaseTxid, 0},
       TNUTXOEntry::entryWithAmount(TNBlockSubsidy(1000) + 5, alice().pkh, 1000, true)},
      {TNOutPoint{first->txid(), 1}, TNUTXOEntry::entryWithAmount(40, alice().pkh, 1000, false)},
      {TNOutPoint{second->txid(), 0}, TNUTXOEntry::entryWithAmount(55, alice().pkh, 1000, false)},
  };
  EXPECT_EQ(c.view, want);
  for (const TNTransactionRef& tx : block->transactions()) {
    EXPECT_EQ(c.txIndex.heightsFor(tx->txid()), std::vector<uint32_t>{1000u});
  }
}

TEST(ChainState, RepeatedTxidRefusedOnlyWhileItsFirstOutputIsUnspent) {
  TNBlockRef earlier = blockWith(1000, 50);
  Connection first = connect({}, earlier, 1000);
  ASSERT_TRUE(first.ok);
  // The same coinbase again (same height payload, amount and owner): the same txid.
  TNBlockRef repeat = blockWith(1000, 50);
  // The entry height differs, but the coinbase payload comes from blockWith's height, so the txid
  // is the same.
  Connection refused = connect(first.view, repeat, 1001);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.message,
            "duplicate txid " + earlier->transactions()[0]->txidHex() + " with unspent outputs");
  // Once output 0 is spent, the repeat is no longer refused by this rule.
  TNUTXOView spentView = first.view;
  // Removing only output 0 lifts the refusal, because that is the only output the rule checks.
  spentView.erase(TNOutPoint{earlier->transactions()[0]->txid(), 0});
  EXPECT_TRUE(connect(spentView, repeat, 1001).ok);
}

TEST(ChainState, ConnectionWithoutValidationAppliesAnything) {
  // Overpaying coinbase, missing input: unchecked, the block is simply applied.
  TNTransactionRef orphanSpend = TNMakeSpend({coin(9, 100)}, {payAlice(1)});
  TNBlockRef block = blockWith(5, TNMaxMoney, {orphanSpend});
  TNUTXOView view;
  ASSERT_TRUE(
      TNChainState::connectTransactionsToView(view, nullptr, *block, entryAt(5, block), false));
  // The view ends with the coinbase output and the orphan spend's output. Erasing the missing
  // input changes nothing.
  EXPECT_EQ(view.size(), 2u);
}

TEST(ChainState, DroppingAVeryLongChainDoesNotRecurse) {
  // Holding only the tip of a 500,000-entry chain and then letting it go would need one stack
  // frame per entry with the default release.
  TNBlockIndexEntryRef tip;
  // Each new entry owns the previous one as its parent, so only `tip` holds the whole chain.
  for (uint32_t h = 0; h < 500000; h++) tip = entryAt(h, nullptr, tip);
  TNBlockIndexEntryRef middle = tip;
  // `middle` becomes an extra owner of the entry 1,000 below the tip.
  for (int i = 0; i < 1000; i++) middle = middle->parent;
  // Dropping the tip frees 1,000 entries in the destructor's loop, which stops at `middle` because
  // its use_count exceeds 1.
  tip.reset();
  ASSERT_EQ(middle->height, 498999u);
  EXPECT_EQ(middle->parent->height, 498998u);  // ancestors of a held entry survive
  // Releasing the last owner frees the remaining 499,000 entries through the same loop.
  middle.reset();
}
