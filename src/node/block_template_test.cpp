/*
 * Tests template selection on chains built by TNChainBuilder. Each non-empty selection is mined
 * into a block paying the reward plus its fees, which the chain must accept as a new tip. The
 * cases cover a child listed ahead of its parent, conflicting and unspendable candidates, and a
 * candidate too big for the remaining room.
 */
#include "node/block_template.h"

#include <gtest/gtest.h>

#include "chain_builder.h"
#include "consensus/rules.h"
#include "consensus/validation.h"

namespace {

// One key, created once and shared by every test.
const TNTestKey& payee() {
  static const TNTestKey key = TNTestKey::generate();
  return key;
}

// The fee is left at 0 because selection works out fees again when it revalidates each candidate.
TNMempoolEntry entryOf(const TNTransactionRef& tx) {
  TNMempoolEntry entry;
  entry.tx = tx;
  entry.size = tx->serializedSize();
  return entry;
}

// Spends `coin` whole into `outputs` equal outputs to the payee, minus `fee`.
TNTransactionRef split(const TNTestCoin& coin, uint64_t fee, size_t outputs = 1) {
  // The remainder of the integer division goes to the first output: amount 101, fee 10 and 3
  // outputs give 30 each, plus 1 on the first, 91 in all.
  uint64_t each = (coin.amount - fee) / outputs;
  std::vector<TNTxOutput> paid(outputs, TNTxOutput::outputWithAmount(each, payee().pkh));
  paid[0].amount += coin.amount - fee - each * outputs;
  return TNMakeSpend({coin}, paid);
}

std::vector<TNHash256> txidsOf(const std::vector<TNTransactionRef>& transactions) {
  std::vector<TNHash256> txids;
  for (const TNTransactionRef& tx : transactions) txids.push_back(tx->txid());
  return txids;
}

// The selection must make a block the chain takes: coinbase claiming the reward, then the
// selected transactions in selection order.
void expectChainAcceptsSelection(TNChainBuilder builder, const TNTemplateSelection& selection) {
  uint32_t height = builder.chain().height() + 1;
  TNBlockRef block = TNMineBlock(*builder.chain().tip(), builder.miner().pkh,
                                 TNBlockReward(height, selection.fees), selection.transactions);
  TNError error;
  EXPECT_EQ(builder.chain().acceptBlock(block, &error), TNAcceptResult::newTip) << error.message;
}

}  // namespace

TEST(BlockTemplate, EmptyCandidatesGiveAnEmptySelection) {
  TNChainBuilder builder = TNChainBuilder::atHeight(1);
  TNTemplateSelection selection = TNSelectTemplateTransactions(builder.chain(), {}, 2);
  EXPECT_TRUE(selection.transactions.empty());
  EXPECT_EQ(selection.fees, 0u);
  // An empty selection still counts the reserve.
  EXPECT_EQ(selection.size, TNTemplateReservedBytes);
}

TEST(BlockTemplate, ChildAheadOfItsParentIsTakenInALaterPassAfterIt) {
  TNChainBuilder builder = TNChainBuilder::atHeight(12);
  // The child's fee is 5000 on a similar size, which gives it the highest rate.
  TNTransactionRef parent = split(builder.coinbaseCoin(1), 100);
  TNTransactionRef child = split(TNCoinOf(*parent, 0, payee()), 5000);
  TNTransactionRef other = split(builder.coinbaseCoin(2), 300);
  uint32_t height = builder.chain().height() + 1;

  // Fee-rate order puts the child first; the parent's outputs are not coins yet at that point.
  TNTemplateSelection selection = TNSelectTemplateTransactions(
      builder.chain(), {entryOf(child), entryOf(other), entryOf(parent)}, height);

  // Pass one fails the child, whose parent's output is not a coin yet, and takes other and parent;
  // pass two takes the child.
  EXPECT_EQ(txidsOf(selection.transactions),
            (std::vector<TNHash256>{other->txid(), parent->txid(), child->txid()}));
  // 100 + 5000 + 300.
  EXPECT_EQ(selection.fees, 5400u);
  EXPECT_EQ(selection.size, TNTemplateReservedBytes + parent->serializedSize() +
                                child->serializedSize() + other->serializedSize());
  expectChainAcceptsSelection(builder, selection);
}

TEST(BlockTemplate, ConflictingAndInvalidCandidatesAreLeftOut) {
  TNChainBuilder builder = TNChainBuilder::atHeight(12);
  TNTransactionRef first = split(builder.coinbaseCoin(1), 100);
  // Spends the same coin as `first` for a higher fee; `first` comes earlier, claims the coin, and
  // the rival fails.
  TNTransactionRef rival = split(builder.coinbaseCoin(1), 9000);
  TNTransactionRef immature = split(builder.coinbaseCoin(5), 100);
  // A default outpoint, which the chain's coin set does not hold.
  TNTransactionRef spendsNothing = split(TNTestCoin{TNOutPoint{}, 1000, builder.miner()}, 100);
  // (Signatures are not judged again: candidates come from the pool, which verified them.)
  TNTransactionRef fine = split(builder.coinbaseCoin(3), 200);

  TNTemplateSelection selection = TNSelectTemplateTransactions(
      builder.chain(),
      {entryOf(first), entryOf(rival), entryOf(immature), entryOf(spendsNothing), entryOf(fine)},
      builder.chain().height() + 1);

  EXPECT_EQ(txidsOf(selection.transactions), (std::vector<TNHash256>{first->txid(), fine->txid()}));
  // The fees of `first` and `fine`: 100 + 200.
  EXPECT_EQ(selection.fees, 300u);
  expectChainAcceptsSelection(builder, selection);
}

TEST(BlockTemplate, CandidateOverTheSizeLimitIsSkippedAndSmallerOnesBehindItAreTaken) {
  // Height 21 gives coinbase coins for heights 1 to 12.
  TNChainBuilder builder = TNChainBuilder::atHeight(21);
  // Ten transactions of about 98,800 bytes fill the template to about 988,000 bytes; an
  // eleventh would pass 1,044,480, a small one still fits.
  std::vector<TNMempoolEntry> candidates;
  for (uint32_t height = 1; height <= 11; height++) {
    // 3400 outputs each make a transaction near 98,800 bytes, with a fee of 1000.
    candidates.push_back(entryOf(split(builder.coinbaseCoin(height), 1000, 3400)));
  }
  TNTransactionRef small = split(builder.coinbaseCoin(12), 10);
  candidates.push_back(entryOf(small));

  TNTemplateSelection selection =
      TNSelectTemplateTransactions(builder.chain(), candidates, builder.chain().height() + 1);

  ASSERT_EQ(selection.transactions.size(), 11u);
  // The first ten are taken in order; the eleventh does not fit, and the small one behind it does:
  // 10 × 1000 + 10 = 10010 in fees.
  for (size_t i = 0; i < 10; i++) EXPECT_EQ(selection.transactions[i], candidates[i].tx);
  EXPECT_EQ(selection.transactions[10], small);
  EXPECT_EQ(selection.fees, 10010u);
  EXPECT_LE(selection.size, TNTemplateSizeLimit);
  // Proves the eleventh really was over the limit rather than refused for some other reason.
  EXPECT_GT(selection.size + candidates[10].size, TNTemplateSizeLimit);
  expectChainAcceptsSelection(builder, selection);
}
