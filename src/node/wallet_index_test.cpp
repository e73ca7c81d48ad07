#include "node/wallet_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "consensus/rules.h"

namespace {

TNBytes keyHash(uint8_t n) { return TNBytes(20, n); }

// What the index must answer, kept the plain way: every wallet coin in a map and a list in the
// order made, and the history re-sorted by time after every block.
struct Model {
  struct Coin {
    TNUTXOEntry entry;
    uint64_t made;
  };
  std::map<std::pair<TNHash256, uint32_t>, Coin> coins;
  uint64_t made = 0;
  struct Entry {
    int64_t time;
    uint32_t height, position;
    int64_t delta;
  };
  std::vector<Entry> history;
};

// Random blocks against the model: payments spend wallet coins and coins that are not the
// wallet's, pay the wallet and others, and some blocks carry an earlier time than the one before.
// Thousands of coins are made and most are spent, so the table grows, fills with spent records
// and is compacted many times over.
TEST(WalletIndex, AnswersAsAPlainScanWould) {
  std::mt19937_64 random(11);
  const std::set<TNBytes> wallet = {keyHash(1), keyHash(2), keyHash(3)};
  std::vector<int64_t> times;
  TNWalletIndex index;
  index.reset(wallet, [&](uint32_t height) { return times.at(height); });
  Model model;
  std::vector<TNOutPoint> others;  // outputs to keys that are not the wallet's
  std::map<std::pair<TNHash256, uint32_t>, TNTxOutput> outputsMade;  // every output, spent or not
  const TNSpentOutputLookup spentOutput = [&](const TNOutPoint& outpoint) -> const TNTxOutput* {
    auto found = outputsMade.find({outpoint.txid, outpoint.index});
    return found == outputsMade.end() ? nullptr : &found->second;
  };
  int64_t time = 1000;
  std::vector<TNBlockRef> blocks;

  for (uint32_t height = 0; height < 4000; height++) {
    time += random() % 7 == 0 ? -static_cast<int64_t>(random() % 90) : 30;
    times.push_back(time);
    TNBlockHeader header;
    header.timestamp = time;
    auto block = std::make_shared<TNBlock>(header);
    const TNBytes& coinbaseKey = random() % 4 == 0 ? keyHash(9) : keyHash(1 + random() % 3);
    block->transactions().push_back(
        TNTransaction::coinbaseWithHeight(height, 5000000000, coinbaseKey));
    // Now and then a block long enough for its history to take several runs of positions.
    const int payments = static_cast<int>(random() % 50 == 0 ? 20 + random() % 30 : random() % 4);
    std::set<std::pair<TNHash256, uint32_t>> spentHere;  // a valid block spends a coin once
    for (int p = 0; p < payments; p++) {
      auto tx = std::make_shared<TNTransaction>();
      // Mostly the oldest coin, as coin choice does; sometimes any other.
      if (!model.coins.empty()) {
        auto pick = model.coins.begin();
        if (random() % 3 == 0) std::advance(pick, random() % model.coins.size());
        if (spentHere.insert(pick->first).second) {
          tx->inputs().push_back(TNTxInput::inputWithOutpoint(
              TNOutPoint::outPointWithTxid(pick->first.first, pick->first.second)));
        }
      }
      if (!others.empty() && random() % 2 == 0) {
        tx->inputs().push_back(TNTxInput::inputWithOutpoint(others.back()));
        others.pop_back();
      }
      if (tx->inputs().empty()) continue;
      tx->outputs().push_back(TNTxOutput::outputWithAmount(1000 + random() % 1000, keyHash(9)));
      if (random() % 5 != 0) {
        tx->outputs().push_back(
            TNTxOutput::outputWithAmount(1000 + random() % 100000, keyHash(1 + random() % 3)));
      }
      block->transactions().push_back(tx);
    }

    // The model's answer for this block; coins spent in a block were made before it.
    for (uint32_t t = 0; t < block->transactions().size(); t++) {
      const TNTransaction& tx = *block->transactions()[t];
      int64_t delta = 0;
      bool involved = false;
      if (!tx.isCoinbase()) {
        for (const TNTxInput& input : tx.inputs()) {
          auto found = model.coins.find({input.outpoint.txid, input.outpoint.index});
          if (found == model.coins.end()) continue;
          delta -= static_cast<int64_t>(found->second.entry.amount);
          involved = true;
          model.coins.erase(found);
        }
      }
      for (uint32_t n = 0; n < tx.outputs().size(); n++) {
        const TNTxOutput& output = tx.outputs()[n];
        outputsMade[{tx.txid(), n}] = output;
        if (wallet.count(output.pubKeyHash) == 0) {
          others.push_back(TNOutPoint{tx.txid(), n});
          continue;
        }
        model.coins[{tx.txid(), n}] = Model::Coin{
            TNUTXOEntry::entryWithAmount(output.amount, output.pubKeyHash, height, t == 0),
            model.made++};
        delta += static_cast<int64_t>(output.amount);
        involved = true;
      }
      if (involved) model.history.push_back({time, height, t, delta});
    }
    std::stable_sort(model.history.begin(), model.history.end(),
                     [](const Model::Entry& a, const Model::Entry& b) { return a.time < b.time; });
    index.connectBlock(*block, height);
    blocks.push_back(block);

    ASSERT_EQ(index.coinCount(), model.coins.size()) << "height " << height;
    uint64_t total = 0, immature = 0;
    for (const auto& [outpoint, coin] : model.coins) {
      total += coin.entry.amount;
      if (coin.entry.isCoinbase && TNCoinbaseSpendableHeight(coin.entry.height) > height + 1) {
        immature += coin.entry.amount;
      }
    }
    ASSERT_EQ(index.total(), total) << "height " << height;
    ASSERT_EQ(index.immatureAt(height + 1), immature) << "height " << height;
    if (height % 97 != 0 && height != 3999) continue;

    // Every coin, in the order made, and each one found by its outpoint.
    std::vector<std::pair<uint64_t, TNUTXOEntry>> expected, seen;
    for (const auto& [outpoint, coin] : model.coins) expected.push_back({coin.made, coin.entry});
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    index.forEachCoinOldestFirst([&](const TNOutPoint& outpoint, const TNUTXOEntry& entry) {
      auto found = model.coins.find({outpoint.txid, outpoint.index});
      EXPECT_NE(found, model.coins.end());
      if (found != model.coins.end()) seen.push_back({found->second.made, entry});
      EXPECT_EQ(index.coin(outpoint), entry);
      return true;
    });
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); i++) {
      ASSERT_EQ(seen[i].first, expected[i].first) << "coin " << i << " at height " << height;
      ASSERT_EQ(seen[i].second, expected[i].second);
    }
    // The history newest first, each entry's amount worked out again from its transaction.
    std::vector<TNWalletHistoryEntry> history;
    index.forEachHistoryEntryNewestFirst([&](const TNWalletHistoryEntry& entry) {
      history.push_back(entry);
      return true;
    });
    ASSERT_EQ(history.size(), model.history.size());
    for (size_t i = 0; i < model.history.size(); i++) {
      const TNWalletHistoryEntry& entry = history[history.size() - 1 - i];
      const Model::Entry& expected = model.history[i];
      ASSERT_EQ(entry, (TNWalletHistoryEntry{expected.height, expected.position})) << "entry " << i;
      const TNTransaction& tx = *blocks.at(entry.height)->transactions().at(entry.position);
      ASSERT_EQ(index.deltaOf(tx, spentOutput), std::optional<int64_t>(expected.delta)) << "entry " << i;
    }
    // A visit that answers false ends the walk there.
    size_t visited = 0;
    index.forEachHistoryEntryNewestFirst([&](const TNWalletHistoryEntry&) { return ++visited < 3; });
    ASSERT_EQ(visited, std::min<size_t>(3, history.size()));
  }
  // Spent coins and coins that were never the wallet's are not found.
  for (const TNOutPoint& outpoint : others) EXPECT_FALSE(index.coin(outpoint));
  // An output a payment spent that cannot be looked up leaves its amount unknown, not zero.
  TNTransaction payment;
  payment.inputs().push_back(TNTxInput::inputWithOutpoint(others.front()));
  payment.outputs().push_back(TNTxOutput::outputWithAmount(1000, keyHash(1)));
  EXPECT_EQ(index.deltaOf(payment, [](const TNOutPoint&) { return nullptr; }), std::nullopt);
}

}  // namespace
