// The wallet services on a node started in this process with a real wallet: balances and
// maturity, coin selection with dust, change and fees, spending unconfirmed change, history and
// the auto-lock timer.
#include <gtest/gtest.h>

#include <thread>

#include "chain_builder.h"
#include "consensus/rules.h"
#include "core/hash.h"
#include "node/block_template.h"
#include "node_testkit.h"

namespace {

const TNTestKey& stranger() {
  static const TNTestKey key = TNTestKey::generate();
  return key;
}

TNTxOutput payTo(TNByteView pkh, uint64_t amount) {
  return TNTxOutput::outputWithAmount(amount, pkh);
}

TNBalances balances(TNTestNode& t) {
  return t.onState([&] { return t.node().walletBalances(); });
}

uint32_t height(TNTestNode& t) {
  return t.onState([&] { return t.node().chain().height(); });
}

std::vector<TNCoin> spendable(TNTestNode& t) {
  return t.onState([&] { return t.node().spendableCoins(); });
}

struct Sent {
  std::optional<TNSendResult> result;
  TNError error;
};
Sent send(TNTestNode& t, TNByteView pkh, uint64_t amount, uint64_t feeRate) {
  Sent sent;
  sent.result = t.onState([&] { return t.node().sendToPKH(pkh, amount, feeRate, &sent.error); });
  return sent;
}

TNTransactionRef pooled(TNTestNode& t, const std::string& txidHex) {
  return t.onState([&]() -> TNTransactionRef {
    std::optional<TNBytes> txid = TNHashDataFromHex(txidHex);
    if (!txid || txid->size() != 32) return nullptr;
    TNHash256 key;
    std::copy(txid->begin(), txid->end(), key.begin());
    std::optional<TNMempoolEntry> entry = t.node().mempool().entryForTxid(key);
    return entry ? entry->tx : nullptr;
  });
}

// A node whose wallet holds exactly `amounts` as confirmed ordinary coins, in that order of
// height: the stranger mines 11 blocks, then pays each amount to the wallet in its own block.
void fundWallet(TNTestNode& t, const std::vector<uint64_t>& amounts) {
  t.createWallet();
  TNBytes wallet = t.walletPKH();
  t.submitBlocksTo(stranger().pkh, 11);
  uint32_t h = 1;
  for (uint64_t amount : amounts) {
    TNTestCoin coin = t.onState([&] {
      return TNCoinOf(
          *t.node().chain().blockForEntry(*t.node().chain().indexAtHeight(h))->transactions()[0], 0,
          stranger());
    });
    h++;
    TNTransactionRef tx =
        TNMakeSpend({coin}, {payTo(wallet, amount), payTo(stranger().pkh, coin.amount - amount)});
    ASSERT_TRUE(t.submitBlockTo(stranger().pkh, {tx}));
  }
}

}  // namespace

TEST(WalletServices, CoinbaseMaturesTenBlocksOn) {
  TNTestNode t;
  t.createWallet();
  TNBytes wallet = t.walletPKH();
  t.submitBlocksTo(stranger().pkh, 4);
  ASSERT_TRUE(t.submitBlockTo(wallet));  // height 5
  t.submitBlocksTo(stranger().pkh, 8);   // tip 13: 13 + 1 < 5 + 10

  TNBalances immature = balances(t);
  EXPECT_EQ(immature.confirmed, 0u);
  EXPECT_EQ(immature.immature, 5000000000u);
  EXPECT_EQ(immature.pending, 0);
  EXPECT_TRUE(spendable(t).empty());
  Sent refused = send(t, stranger().pkh, 1000, 1);
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.error.message,
            "insufficient funds: need 1082 bits (incl. ~82 fee), spendable 0 — mine more blocks or "
            "wait for coinbase maturity");

  t.submitBlocksTo(stranger().pkh, 1);  // tip 14
  TNBalances mature = balances(t);
  EXPECT_EQ(mature.confirmed, 5000000000u);
  EXPECT_EQ(mature.immature, 0u);
  std::vector<TNCoin> coins = spendable(t);
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].entry.height, 5u);
  EXPECT_TRUE(coins[0].entry.isCoinbase);

  // A locked wallet has no balances to show, and none of its coins can be spent.
  t.onState([&] {
    t.node().lockWallet();
    return true;
  });
  EXPECT_EQ(balances(t).confirmed, 0u);
  EXPECT_TRUE(spendable(t).empty());
}

TEST(WalletServices, SendRefusals) {
  TNTestNode t;
  fundWallet(t, {100000});
  struct Case {
    std::string name;
    uint64_t amount;
    uint64_t feeRate;
    std::string want;
  } cases[] = {
      {"zero", 0, 10, "amount out of range"},
      {"above the money supply", TNMaxMoney + 1, 10, "amount out of range"},
      {"one below dust", 545, 10, "amount below dust limit (546 bits)"},
      {"fee pushes past the money supply", TNMaxMoney, 10, "amount+fee overflows"},
      {"fee itself overflows", 1000, UINT64_MAX / 50, "amount+fee overflows"},
      {"insufficient", 99000, 10,
       "insufficient funds: need 101590 bits (incl. ~2590 fee), spendable 100000 — mine more "
       "blocks or wait for coinbase maturity"},
  };
  for (const Case& c : cases) {
    Sent sent = send(t, stranger().pkh, c.amount, c.feeRate);
    EXPECT_FALSE(sent.result) << c.name;
    EXPECT_EQ(sent.error.message, c.want) << c.name;
    EXPECT_EQ(sent.error.domain, "Tarnel.Node") << c.name;
  }
  EXPECT_EQ(t.onState([&] { return t.node().mempool().count(); }), 0u);

  // The dust limit itself is a valid payment.
  Sent dust = send(t, stranger().pkh, 546, 10);
  ASSERT_TRUE(dust.result) << dust.error.message;

  t.onState([&] {
    t.node().wallet().lock();
    return true;
  });
  Sent locked = send(t, stranger().pkh, 1000, 10);
  EXPECT_EQ(locked.error.message, "wallet is locked — run: tarnel-cli unlock");
  EXPECT_TRUE(spendable(t).empty());
}

TEST(WalletServices, InsufficientFundsCountsEveryCoin) {
  TNTestNode t;
  fundWallet(t, {1000, 2000});
  Sent sent = send(t, stranger().pkh, 5000, 1);
  EXPECT_EQ(sent.error.message,
            "insufficient funds: need 5436 bits (incl. ~436 fee), spendable 3000 — mine more "
            "blocks or wait for coinbase maturity");
}

TEST(WalletServices, ChangeBelowDustGoesToTheFeeAndSpendableChangeGetsAKey) {
  TNTestNode t;
  fundWallet(t, {100000, 100000});

  // 100,000 - 97,000 - 2,590 = 410 bits of change: too small for an output.
  Sent noChange = send(t, stranger().pkh, 97000, 10);
  ASSERT_TRUE(noChange.result) << noChange.error.message;
  EXPECT_EQ(noChange.result->fee, 3000u);
  TNTransactionRef first = pooled(t, noChange.result->txid);
  ASSERT_TRUE(first);
  EXPECT_EQ(noChange.result->size, first->serializedSize());
  ASSERT_EQ(first->outputs().size(), 1u);
  EXPECT_EQ(first->outputs()[0], payTo(stranger().pkh, 97000));
  EXPECT_EQ(first->inputs().size(), 1u);
  EXPECT_EQ(t.onState([&] { return t.node().wallet().nextChange(); }), 0u);

  TNBalances afterFirst = balances(t);
  EXPECT_EQ(afterFirst.confirmed, 200000u);
  EXPECT_EQ(afterFirst.pending, -100000);

  // 7,410 bits of change: a new change key m/1/0 receives it.
  Sent withChange = send(t, stranger().pkh, 90000, 10);
  ASSERT_TRUE(withChange.result) << withChange.error.message;
  EXPECT_EQ(withChange.result->fee, 2590u);
  TNTransactionRef second = pooled(t, withChange.result->txid);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->outputs().size(), 2u);
  EXPECT_EQ(second->outputs()[0], payTo(stranger().pkh, 90000));
  EXPECT_EQ(second->outputs()[1].amount, 7410u);
  TNWalletKeyRef changeKey = t.onState(
      [&] { return t.node().wallet().keyForPubKeyHash(second->outputs()[1].pubKeyHash); });
  ASSERT_TRUE(changeKey);
  EXPECT_EQ(changeKey->path(), "m/1/0");
  EXPECT_EQ(balances(t).pending, -200000 + 7410);

  // The only coin left is that unconfirmed change; it can be spent at once.
  std::vector<TNCoin> coins = spendable(t);
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].entry.height, 0u);
  EXPECT_EQ(coins[0].outpoint, (TNOutPoint{second->txid(), 1}));
  Sent chained = send(t, stranger().pkh, 5000, 1);
  ASSERT_TRUE(chained.result) << chained.error.message;
  EXPECT_EQ(chained.result->fee, 259u);
  TNTransactionRef third = pooled(t, chained.result->txid);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->inputs()[0].outpoint, (TNOutPoint{second->txid(), 1}));
  EXPECT_EQ(third->outputs()[1].amount, 7410u - 5000 - 259);

  // Mining them all keeps the books: confirmed is what is left, nothing pending.
  TNError error;
  ASSERT_TRUE(t.node().mineOneBlockWithError(&error)) << error.message;
  TNBalances settled = balances(t);
  EXPECT_EQ(settled.pending, 0);
  EXPECT_EQ(settled.confirmed, 7410u - 5000 - 259);
  EXPECT_EQ(settled.immature, 5000000000u + 3000 + 2590 + 259);
}

TEST(WalletServices, SpendableCoinsOldestFirstUnconfirmedLast) {
  TNTestNode t;
  fundWallet(t, {3000, 1000, 2000});
  std::vector<TNCoin> coins = spendable(t);
  ASSERT_EQ(coins.size(), 3u);
  EXPECT_EQ(coins[0].entry.amount, 3000u);
  EXPECT_EQ(coins[1].entry.amount, 1000u);
  EXPECT_EQ(coins[2].entry.amount, 2000u);
  EXPECT_LT(coins[0].entry.height, coins[1].entry.height);
  EXPECT_LT(coins[1].entry.height, coins[2].entry.height);

  // Coin selection walks that order: 3,000 + 1,000 cover 3,500 + (82 + 2 × 177).
  Sent sent = send(t, stranger().pkh, 3500, 1);
  ASSERT_TRUE(sent.result) << sent.error.message;
  TNTransactionRef tx = pooled(t, sent.result->txid);
  ASSERT_EQ(tx->inputs().size(), 2u);
  EXPECT_EQ(tx->inputs()[0].outpoint, coins[0].outpoint);
  EXPECT_EQ(tx->inputs()[1].outpoint, coins[1].outpoint);
  EXPECT_EQ(sent.result->fee, 500u) << "64 bits of change are dropped into the fee";
}

TEST(WalletServices, HistoryNewestFirstWithCategories) {
  TNTestNode t;
  t.createWallet();
  TNBytes wallet = t.walletPKH();
  EXPECT_EQ(t.onState([&] { return t.node().walletHistoryLimit(0); }), nlohmann::json::array());

  ASSERT_TRUE(t.submitBlockTo(wallet));  // height 1, mined
  ASSERT_TRUE(t.submitBlockTo(wallet));  // height 2, mined
  t.submitBlocksTo(stranger().pkh, 10);  // tip 12: the first coinbase is spendable
  TNTestCoin strangerCoin = t.onState([&] {
    return TNCoinOf(
        *t.node().chain().blockForEntry(*t.node().chain().indexAtHeight(3))->transactions()[0], 0,
        stranger());
  });
  TNTransactionRef gift = TNMakeSpend(
      {strangerCoin}, {payTo(wallet, 7000), payTo(stranger().pkh, strangerCoin.amount - 8000)});
  ASSERT_TRUE(t.addToMempool(gift));
  Sent sent = send(t, stranger().pkh, 1000000, 10);
  ASSERT_TRUE(sent.result) << sent.error.message;
  int64_t spent = -static_cast<int64_t>(1000000 + sent.result->fee);

  nlohmann::json history = t.onState([&] { return t.node().walletHistoryLimit(0); });
  ASSERT_EQ(history.size(), 4u) << history.dump();
  for (const nlohmann::json& entry : history) {
    EXPECT_EQ(entry.size(), 6u);
    EXPECT_TRUE(entry.contains("time"));
  }
  for (size_t i = 1; i < history.size(); i++) {
    EXPECT_GE(history[i - 1]["time"].get<int64_t>(), history[i]["time"].get<int64_t>());
  }
  // The pool's entries are the newest; the mined ones keep chain order behind them.
  EXPECT_EQ(history[0]["category"], "sending (mempool)");
  EXPECT_EQ(history[0]["txid"], sent.result->txid);
  EXPECT_EQ(history[0]["height"], -1);
  EXPECT_EQ(history[0]["confirmations"], 0);
  EXPECT_EQ(history[0]["delta"], spent);
  EXPECT_EQ(history[1]["category"], "receiving (mempool)");
  EXPECT_EQ(history[1]["delta"], 7000);
  EXPECT_EQ(history[2]["category"], "mined");
  EXPECT_EQ(history[2]["height"], 2);
  EXPECT_EQ(history[2]["confirmations"], 11);
  EXPECT_EQ(history[2]["delta"], 5000000000);
  EXPECT_EQ(history[3]["height"], 1);
  EXPECT_EQ(history[3]["confirmations"], 12);

  // Once mined: "sent" with the same delta, and "received" for the gift.
  TNError error;
  ASSERT_TRUE(t.node().mineOneBlockWithError(&error)) << error.message;
  history = t.onState([&] { return t.node().walletHistoryLimit(0); });
  ASSERT_EQ(history.size(), 5u) << history.dump();
  std::map<std::string, nlohmann::json> byCategory;
  // The first (newest) entry of each category.
  for (const nlohmann::json& entry : history) byCategory.emplace(entry["category"], entry);
  EXPECT_EQ(byCategory["sent"]["delta"], spent);
  EXPECT_EQ(byCategory["sent"]["height"], 13);
  EXPECT_EQ(byCategory["sent"]["confirmations"], 1);
  EXPECT_EQ(byCategory["received"]["delta"], 7000);
  EXPECT_EQ(byCategory["mined"]["height"], 13) << "the newest block pays the wallet's key";
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(history[i]["height"], 13) << i;

  nlohmann::json newest = t.onState([&] { return t.node().walletHistoryLimit(1); });
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0], history[0]);
  EXPECT_EQ(t.onState([&] { return t.node().walletHistoryLimit(5); }), history);
}

TEST(WalletServices, AutoLockActsOnlyForTheLatestSchedule) {
  TNTestNode t;
  t.createWallet();
  auto unlocked = [&] { return t.onState([&] { return t.node().wallet().unlocked(); }); };

  auto scheduled = std::chrono::steady_clock::now();
  t.onState([&] {
    t.node().scheduleAutoLockAfter(1);
    t.node().scheduleAutoLockAfter(2);
    return true;
  });
  // Wait for the lock itself rather than guess when it comes; the superseded 1 s timer must not
  // be the one that acts.
  auto deadline = scheduled + std::chrono::seconds(60);
  while (unlocked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(unlocked());
  EXPECT_GE(std::chrono::steady_clock::now() - scheduled, std::chrono::seconds(2));
  std::vector<nlohmann::json> locks = t.logEvents("wallet auto-locked");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0]["after_seconds"], 2);
}

// The wallet's index follows the active chain: when a longer branch replaces blocks that paid the
// wallet, their coins and history entries go with them.
TEST(WalletServices, IndexFollowsAReorganisation) {
  TNTestNode t;
  t.createWallet();
  const TNBytes mine = t.walletPKH();
  t.submitBlocksTo(mine, 3);
  EXPECT_EQ(balances(t).immature, 3 * 5000000000u);
  EXPECT_EQ(t.onState([&] { return t.node().walletHistoryLimit(0); }).size(), 3u);

  // From height 1, a branch paying a stranger overtakes heights 2 and 3.
  TNBlockIndexEntryRef parent = t.onState([&] { return t.node().chain().indexAtHeight(1); });
  for (int i = 0; i < 3; i++) {
    TNBlockRef block = TNMineBlock(*parent, stranger().pkh, 5000000000u);
    TNError error;
    ASSERT_TRUE(t.onState([&] { return t.node().submitBlock(block, &error); })) << error.message;
    parent = t.onState([&] { return t.node().chain().indexForHash(block->blockHash()); });
  }
  ASSERT_EQ(height(t), 4u);
  TNBalances after = balances(t);
  EXPECT_EQ(after.immature, 5000000000u);
  EXPECT_EQ(after.confirmed, 0u);
  nlohmann::json history = t.onState([&] { return t.node().walletHistoryLimit(0); });
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["height"], 1);
  EXPECT_EQ(history[0]["confirmations"], 4);

  // Blocks on top of the new tip are indexed as they come, across a lock and an unlock.
  t.onState([&] {
    t.node().lockWallet();
    return true;
  });
  t.submitBlocksTo(mine, 1);
  ASSERT_TRUE(
      t.onState([&] { return t.node().unlockWallet(TNBytesFromString(TNTestPassphrase), 300); }));
  EXPECT_EQ(balances(t).immature, 2 * 5000000000u);
  EXPECT_EQ(t.onState([&] { return t.node().walletHistoryLimit(0); }).size(), 2u);
}
