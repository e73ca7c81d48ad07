/*
 * Tests the pool with unsigned transactions built on made-up outpoints, because the pool looks
 * only at txids and outpoints. PoolState snapshots show that refused operations leave count, bytes
 * and spends unchanged. Other tests cover removal by txid and by block, fee-rate ordering and the
 * virtual coin view. Two tests go further: one validates a real unconfirmed chain against the
 * pool's layers, and one recomputes the kept views from the remaining entries after each kind of
 * change.
 */
#include "mempool/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "chain_builder.h"

namespace {

// Every byte of the txid is `fill`, so different fills give different outpoints that no test
// transaction's txid can match.
TNOutPoint outpoint(uint8_t fill, uint32_t index = 0) {
  TNOutPoint point;
  point.txid.fill(fill);
  point.index = index;
  return point;
}

// A 20-byte pubkey hash filled with one byte.
TNBytes pkh(uint8_t fill) { return TNBytes(20, fill); }

// An unsigned transaction: the pool judges only txids and outpoints, so no signature is needed.
TNTransactionRef spending(std::vector<TNOutPoint> spends, std::vector<uint64_t> amounts = {1000}) {
  auto tx = std::make_shared<TNTransaction>();
  for (const TNOutPoint& point : spends)
    tx->inputs().push_back(TNTxInput::inputWithOutpoint(point));
  for (uint64_t amount : amounts)
    tx->outputs().push_back(TNTxOutput::outputWithAmount(amount, pkh(7)));
  return tx;
}

// What a test can observe of a pool, to assert that a refused operation changed nothing.
struct PoolState {
  uint64_t count;
  uint64_t bytes;
  TNOutPointSet spent;
  // The defaulted comparison checks all three fields.
  bool operator==(const PoolState&) const = default;
};
PoolState stateOf(const TNMempool& pool) {
  return PoolState{pool.count(), pool.totalBytes(), pool.spentOutpoints()};
}

std::vector<TNHash256> txidsInFeeOrder(const TNMempool& pool) {
  std::vector<TNHash256> txids;
  for (const TNMempoolEntry& entry : pool.entriesByFeeRateDescending()) {
    txids.push_back(entry.tx->txid());
  }
  return txids;
}

}  // namespace

TEST(Mempool, AddRecordsTheEntryAndItsSpends) {
  TNMempool pool;
  TNTransactionRef tx = spending({outpoint(1), outpoint(2, 3)});
  // The fee is stored as given; the pool does not compute it.
  ASSERT_TRUE(pool.addTransaction(tx, 250));

  EXPECT_EQ(pool.count(), 1u);
  EXPECT_EQ(pool.totalBytes(), tx->serializedSize());
  EXPECT_TRUE(pool.containsTxid(tx->txid()));
  std::optional<TNMempoolEntry> entry = pool.entryForTxid(tx->txid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fee, 250u);
  EXPECT_EQ(entry->size, tx->serializedSize());
  EXPECT_EQ(entry->tx, tx);
  EXPECT_EQ(pool.spentOutpoints(), (TNOutPointSet{outpoint(1), outpoint(2, 3)}));
  // The txid of a filled outpoint serves as a txid the pool has never seen.
  EXPECT_FALSE(pool.entryForTxid(outpoint(9).txid));
}

TEST(Mempool, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    TNTransactionRef candidate;
  } cases[] = {
      {"same transaction again", nullptr},
      {"first input already spent", spending({outpoint(1), outpoint(5)})},
      {"only the last input already spent", spending({outpoint(5), outpoint(6), outpoint(2, 3)})},
  };
  for (Case& c : cases) {
    TNMempool pool;
    TNTransactionRef first = spending({outpoint(1), outpoint(2, 3)});
    ASSERT_TRUE(pool.addTransaction(first, 100));
    PoolState before = stateOf(pool);
    // A null candidate stands for adding `first` itself a second time.
    TNTransactionRef candidate = c.candidate ? c.candidate : first;
    // A higher fee buys nothing: the first claim on an outpoint stands.
    EXPECT_FALSE(pool.addTransaction(candidate, 1000000)) << c.name;
    EXPECT_EQ(stateOf(pool), before) << c.name;
    // The original entry keeps its fee, so nothing was replaced.
    EXPECT_EQ(pool.entryForTxid(first->txid())->fee, 100u) << c.name;
  }
}

TEST(Mempool, RemoveTxidDropsOnlyThatEntryAndItsSpends) {
  TNMempool pool;
  TNTransactionRef parent = spending({outpoint(1)});
  TNTransactionRef child = spending({TNOutPoint{parent->txid(), 0}});
  ASSERT_TRUE(pool.addTransaction(parent, 10));
  ASSERT_TRUE(pool.addTransaction(child, 10));

  PoolState before = stateOf(pool);
  // An unknown txid is a no-op.
  pool.removeTxid(outpoint(42).txid);
  EXPECT_EQ(stateOf(pool), before);

  pool.removeTxid(parent->txid());
  EXPECT_FALSE(pool.containsTxid(parent->txid()));
  EXPECT_TRUE(pool.containsTxid(child->txid()));
  // Only the child's claim on the parent's output is left, even though that output no longer has a
  // pooled owner.
  EXPECT_EQ(pool.spentOutpoints(), (TNOutPointSet{TNOutPoint{parent->txid(), 0}}));
  // The parent's outpoint is free again.
  EXPECT_TRUE(pool.addTransaction(spending({outpoint(1)}, {999}), 10));

  pool.clear();
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_TRUE(pool.spentOutpoints().empty());
}

TEST(Mempool, BlockRemovesItsTransactionsAndTheirConflictsButNotTheirChildren) {
  TNMempool pool;
  TNTransactionRef mined = spending({outpoint(1)});
  // The 500 output makes its txid differ from the block's rival, which also spends outpoint(2).
  TNTransactionRef loser = spending({outpoint(2)}, {500});
  TNTransactionRef loserChild = spending({TNOutPoint{loser->txid(), 0}});
  TNTransactionRef bystander = spending({outpoint(3)});
  for (const TNTransactionRef& tx : {mined, loser, loserChild, bystander}) {
    ASSERT_TRUE(pool.addTransaction(tx, 10));
  }

  TNBlock block{TNBlockHeader{}};
  // The coinbase has no pooled counterpart, so removing its txid does nothing.
  block.transactions().push_back(TNTransaction::coinbaseWithHeight(5, 50, pkh(1)));
  block.transactions().push_back(mined);
  // Spends what `loser` spends, with different outputs, so a different txid.
  block.transactions().push_back(spending({outpoint(2)}, {400}));
  pool.removeTransactionsInBlock(block);

  EXPECT_FALSE(pool.containsTxid(mined->txid()));
  EXPECT_FALSE(pool.containsTxid(loser->txid()));
  // Descendants of a conflict stay until the node re-validates the pool.
  EXPECT_TRUE(pool.containsTxid(loserChild->txid()));
  EXPECT_TRUE(pool.containsTxid(bystander->txid()));
  EXPECT_EQ(pool.count(), 2u);
  // What remains claimed: loserChild's spend of the removed loser's output, and bystander's
  // outpoint(3).
  EXPECT_EQ(pool.spentOutpoints(), (TNOutPointSet{TNOutPoint{loser->txid(), 0}, outpoint(3)}));
}

TEST(Mempool, FeeRate) {
  struct Case {
    uint64_t fee;
    uint64_t size;
    double want;
  } cases[] = {{500, 100, 5.0}, {1000, 250, 4.0}, {1, 3, 1.0 / 3.0}, {700, 0, 0.0}, {0, 10, 0.0}};
  for (const Case& c : cases) {
    TNMempoolEntry entry;
    entry.fee = c.fee;
    entry.size = c.size;
    EXPECT_EQ(entry.feeRate(), c.want) << c.fee << "/" << c.size;
  }
}

TEST(Mempool, EntriesByFeeRateDescendingThenOldestFirst) {
  TNMempool pool;
  TNTransactionRef low = spending({outpoint(1)});
  TNTransactionRef olderTie = spending({outpoint(2)});
  TNTransactionRef high = spending({outpoint(3)});
  TNTransactionRef newerTie = spending({outpoint(4)});
  // Equal sizes with equal fees give exactly equal rates, so the two ties are ordered only by
  // insertion time.
  ASSERT_EQ(olderTie->serializedSize(), newerTie->serializedSize());
  auto add = [&](const TNTransactionRef& tx, double rate) {
    // The fee is rate times size, truncated; the integer rates used here make it exact.
    ASSERT_TRUE(pool.addTransaction(tx, static_cast<uint64_t>(rate * tx->serializedSize())));
    // Distinct insertion times even on a coarse clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  add(low, 1);
  add(olderTie, 2);
  add(high, 5);
  add(newerTie, 2);

  // Rate 5 first, then the two rate-2 entries oldest first, then rate 1.
  EXPECT_EQ(txidsInFeeOrder(pool), (std::vector<TNHash256>{high->txid(), olderTie->txid(),
                                                           newerTie->txid(), low->txid()}));
}

TEST(Mempool, VirtualUTXOsListEveryPooledOutput) {
  TNMempool pool;
  EXPECT_TRUE(pool.virtualUTXOs().empty());

  // Amounts 10, 20 and 30 match the 10 * (i + 1) in the expected view.
  TNTransactionRef parent = spending({outpoint(1)}, {10, 20, 30});
  TNTransactionRef child = spending({TNOutPoint{parent->txid(), 1}}, {15});
  ASSERT_TRUE(pool.addTransaction(parent, 0));
  ASSERT_TRUE(pool.addTransaction(child, 5));

  TNUTXOView want;
  for (uint32_t i = 0; i < 3; i++) {
    want[TNOutPoint{parent->txid(), i}] =
        TNUTXOEntry::entryWithAmount(10 * (i + 1), pkh(7), 0, false);
  }
  // Output 1 is spent by the child but is still listed; spentOutpoints says it is taken.
  want[TNOutPoint{child->txid(), 0}] = TNUTXOEntry::entryWithAmount(15, pkh(7), 0, false);
  EXPECT_EQ(pool.virtualUTXOs(), want);
  EXPECT_TRUE(pool.spentOutpoints().count(TNOutPoint{parent->txid(), 1}));
}

TEST(Mempool, UnconfirmedChainValidatesAgainstThePoolLayer) {
  TNChainBuilder builder = TNChainBuilder::atHeight(11);
  TNTestCoin coin = builder.coinbaseCoin(1);
  TNTestKey owner = TNTestKey::generate();
  TNTransactionRef parent =
      TNMakeSpend({coin}, {TNTxOutput::outputWithAmount(coin.amount - 1000, owner.pkh)});
  TNTransactionRef child =
      TNMakeSpend({TNCoinOf(*parent, 0, owner)}, {TNTxOutput::outputWithAmount(1000, owner.pkh)});
  TNTransactionRef doubleSpend =
      TNMakeSpend({coin}, {TNTxOutput::outputWithAmount(coin.amount - 5000, owner.pkh)});
  // The height the transactions would be mined at, which validation checks against.
  const uint32_t next = builder.chain().height() + 1;

  TNMempool pool;
  uint64_t fee = 0;
  // The pool is empty here, so the parent validates against the chain alone; its fee comes out as
  // the 1000 left unpaid.
  ASSERT_TRUE(builder.chain().validateTransaction(*parent, pool.virtualUTXOs(),
                                                  pool.spentOutpoints(), next, &fee));
  ASSERT_TRUE(pool.addTransaction(parent, fee));
  EXPECT_EQ(fee, 1000u);

  // The child's input exists only in virtualUTXOs; its fee is the parent's output, coin.amount -
  // 1000, minus the 1000 it pays: coin.amount - 2000.
  ASSERT_TRUE(builder.chain().validateTransaction(*child, pool.virtualUTXOs(),
                                                  pool.spentOutpoints(), next, &fee));
  EXPECT_TRUE(pool.addTransaction(child, fee));
  EXPECT_EQ(fee, coin.amount - 2000);

  // The coin is already in spentOutpoints, so validation refuses; the pool refuses too, on its own
  // check.
  EXPECT_FALSE(builder.chain().validateTransaction(*doubleSpend, pool.virtualUTXOs(),
                                                   pool.spentOutpoints(), next, &fee));
  EXPECT_FALSE(pool.addTransaction(doubleSpend, fee));
}

// The coin view, the spent set and the byte count are kept as entries come and go; after any
// sequence of changes they equal what the remaining entries make from scratch.
TEST(Mempool, KeptViewsEqualTheViewsOfTheRemainingEntries) {
  TNMempool pool;
  TNTransactionRef a = spending({outpoint(1)}, {100, 200});
  TNTransactionRef b = spending({TNOutPoint{a->txid(), 1}}, {150});
  TNTransactionRef c = spending({outpoint(2), outpoint(3)}, {7});
  for (const TNTransactionRef& tx : {a, b, c}) ASSERT_TRUE(pool.addTransaction(tx, 10));
  // Rebuilds coins, spends and bytes from whatever entries remain; the iteration order does not
  // matter for these.
  auto expectFromScratch = [&](const std::string& after) {
    SCOPED_TRACE(after);
    TNUTXOView coins;
    TNOutPointSet spent;
    uint64_t bytes = 0;
    for (const TNMempoolEntry& entry : pool.entriesByFeeRateDescending()) {
      for (uint32_t n = 0; n < entry.tx->outputs().size(); n++) {
        coins[TNOutPoint{entry.tx->txid(), n}] = TNUTXOEntry::entryWithAmount(
            entry.tx->outputs()[n].amount, entry.tx->outputs()[n].pubKeyHash, 0, false);
      }
      for (const TNTxInput& input : entry.tx->inputs()) spent.insert(input.outpoint);
      bytes += entry.size;
    }
    EXPECT_EQ(pool.virtualUTXOs(), coins);
    EXPECT_EQ(pool.spentOutpoints(), spent);
    EXPECT_EQ(pool.totalBytes(), bytes);
  };
  expectFromScratch("adds");
  // Refused because c already claims outpoint(3).
  EXPECT_FALSE(pool.addTransaction(spending({outpoint(3)}), 10));
  expectFromScratch("a refused add");
  // Removing b releases its claim on a's output 1; a's outputs themselves stay listed.
  pool.removeTxid(b->txid());
  expectFromScratch("removing a child");
  TNBlock block{TNBlockHeader{}};
  block.transactions().push_back(TNTransaction::coinbaseWithHeight(5, 50, pkh(1)));
  block.transactions().push_back(spending({outpoint(2)}, {1}));  // conflicts with c
  // c goes because the block spends outpoint(2), which also releases its claim on outpoint(3).
  pool.removeTransactionsInBlock(block);
  expectFromScratch("a block");
  pool.clear();
  expectFromScratch("clear");
}
