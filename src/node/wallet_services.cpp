// TNNode's wallet operations and services: create, unlock, lock, keys, export and import;
// balances, spendable coins, sending, history and the auto-lock timer. They join the wallet's keys
// with the chain's UTXO set and the mempool; all run on the state queue.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "consensus/rules.h"
#include "consensus/validation.h"
#include "node/node.h"
#include "platform/log.h"

namespace {

constexpr uint64_t kDustLimit = 546;
constexpr uint64_t kSizeEstimateBase = 82;
constexpr uint64_t kSizeEstimatePerInput = 177;

constexpr uint64_t kDefaultUnlockSeconds = 300;

// A coin the next block could not spend yet: a coinbase that has not matured.
bool isImmatureCoinbase(const TNUTXOEntry& entry, uint32_t tipHeight) {
  return !TNIsSpendableAtHeight(entry, tipHeight + 1);
}

bool fail(TNError* error, std::string message) {
  return TNFail(error, TNNodeErrorDomain, std::move(message));
}

// The estimated fee for `inputs` coins and the amount they must cover; false on overflow or beyond
// TNMaxMoney.
bool feeAndNeed(uint64_t amount, uint64_t feeRate, uint64_t inputs, uint64_t* fee, uint64_t* need) {
  uint64_t size = kSizeEstimateBase + kSizeEstimatePerInput * inputs;
  if (__builtin_mul_overflow(size, feeRate, fee)) return false;
  return TNAddMoney(amount, *fee, need);
}

}  // namespace

// --- Wallet operations ---

std::optional<std::string> TNNode::createWallet(TNByteView passphrase, TNError* error) {
  if (!_wallet->createWithPassphrase(passphrase, error)) return std::nullopt;
  scheduleAutoLockAfter(kDefaultUnlockSeconds);
  TNWalletKeyRef key = _wallet->currentReceiveKeyWithError(error);
  if (!key) return std::nullopt;
  cacheMiningAddress(key->address());
  TNLog(TNLogLevelInfo, "wallet created");
  return key->address();
}

bool TNNode::unlockWallet(TNByteView passphrase, uint64_t timeoutSeconds, TNError* error) {
  if (!_wallet->unlockWithPassphrase(passphrase, error)) return false;
  scheduleAutoLockAfter(static_cast<int64_t>(timeoutSeconds));
  if (TNWalletKeyRef key = _wallet->currentReceiveKeyWithError()) {
    cacheMiningAddress(key->address());
  }
  TNLog(TNLogLevelInfo, "wallet unlocked", {{"timeout", timeoutSeconds}});
  return true;
}

void TNNode::lockWallet() {
  _wallet->lock();
  _unlockGeneration.fetch_add(1);
}

bool TNNode::walletUnlocked() const { return _wallet->unlocked(); }

TNWalletKeyRef TNNode::newReceiveKey(TNError* error) {
  TNWalletKeyRef key = _wallet->newReceiveKey(error);
  if (key) cacheMiningAddress(key->address());
  return key;
}

std::vector<TNWalletKeyRef> TNNode::walletKeys() const { return _wallet->allKeys(); }

TNBalances TNNode::walletBalances() const { return balancesForPKHs(_wallet->allPubKeyHashes()); }

bool TNNode::exportWallet(const std::filesystem::path& path, TNError* error) {
  return _wallet->exportToPath(path, error);
}

bool TNNode::importWallet(const std::filesystem::path& path, bool force, TNError* error) {
  if (!_wallet->importFromPath(path, force, error)) return false;
  // Coins of the old wallet may be what the miner pays; make it build afresh.
  _miner->templateStale();
  return true;
}

// --- Services ---

TNBalances TNNode::balancesForPKHs(const std::set<TNBytes>& pkhs) const {
  TNBalances balances;
  if (pkhs.empty()) return balances;
  uint32_t tipHeight = _chain->height();
  for (const auto& [outpoint, entry] : _chain->utxo()) {
    if (pkhs.count(entry.pubKeyHash) == 0) continue;
    // Coins a pooled transaction spends still count: pending holds their departure.
    if (isImmatureCoinbase(entry, tipHeight)) {
      balances.immature += entry.amount;
    } else {
      balances.confirmed += entry.amount;
    }
  }
  TNUTXOView poolCoins = _mempool.virtualUTXOs();
  for (const TNMempoolEntry& pooled : _mempool.entriesByFeeRateDescending()) {
    for (const TNTxOutput& output : pooled.tx->outputs()) {
      if (pkhs.count(output.pubKeyHash) != 0)
        balances.pending += static_cast<int64_t>(output.amount);
    }
    for (const TNTxInput& input : pooled.tx->inputs()) {
      std::optional<TNUTXOEntry> spent = _chain->utxoForOutpoint(input.outpoint);
      if (!spent) {
        auto found = poolCoins.find(input.outpoint);
        if (found != poolCoins.end()) spent = found->second;
      }
      if (spent && pkhs.count(spent->pubKeyHash) != 0) {
        balances.pending -= static_cast<int64_t>(spent->amount);
      }
    }
  }
  return balances;
}

std::vector<TNCoin> TNNode::spendableCoins() const {
  std::vector<TNCoin> coins;
  std::set<TNBytes> pkhs = _wallet->allPubKeyHashes();
  if (pkhs.empty()) return coins;
  TNOutPointSet spent = _mempool.spentOutpoints();
  uint32_t tipHeight = _chain->height();
  for (const auto& [outpoint, entry] : _chain->utxo()) {
    if (pkhs.count(entry.pubKeyHash) != 0 && spent.count(outpoint) == 0 &&
        !isImmatureCoinbase(entry, tipHeight)) {
      coins.push_back(TNCoin{outpoint, entry});
    }
  }
  for (const auto& [outpoint, entry] : _mempool.virtualUTXOs()) {
    if (pkhs.count(entry.pubKeyHash) != 0 && spent.count(outpoint) == 0) {
      coins.push_back(TNCoin{outpoint, entry});
    }
  }
  // Oldest confirmed coins first; unconfirmed ones (height 0) last.
  auto sortHeight = [](const TNCoin& coin) {
    return coin.entry.height == 0 ? std::numeric_limits<uint32_t>::max() : coin.entry.height;
  };
  std::stable_sort(coins.begin(), coins.end(),
                   [&](const TNCoin& a, const TNCoin& b) { return sortHeight(a) < sortHeight(b); });
  return coins;
}

std::optional<TNSendResult> TNNode::sendToPKH(TNByteView pkh, uint64_t amount, uint64_t feeRate,
                                              TNError* error) {
  if (!_wallet->unlocked()) {
    fail(error, "wallet is locked — run: tarnel-cli unlock");
    return std::nullopt;
  }
  if (amount == 0 || amount > TNMaxMoney) {
    fail(error, "amount out of range");
    return std::nullopt;
  }
  if (amount < kDustLimit) {
    fail(error, "amount below dust limit (" + std::to_string(kDustLimit) + " bits)");
    return std::nullopt;
  }

  std::vector<TNCoin> coins = spendableCoins();
  size_t selected = 0;
  uint64_t total = 0;
  uint64_t fee = 0;
  uint64_t need = 0;
  for (;;) {
    if (!feeAndNeed(amount, feeRate, selected, &fee, &need)) {
      fail(error, "amount+fee overflows");
      return std::nullopt;
    }
    if (total >= need) break;
    if (selected == coins.size()) {
      fail(error, "insufficient funds: need " + std::to_string(need) + " bits (incl. ~" +
                      std::to_string(fee) + " fee), spendable " + std::to_string(total) +
                      " — mine more blocks or wait for coinbase maturity");
      return std::nullopt;
    }
    total += coins[selected++].entry.amount;
  }
  uint64_t change = total - need;

  auto tx = std::make_shared<TNTransaction>();
  std::vector<TNUTXOEntry> spentEntries;
  for (size_t i = 0; i < selected; i++) {
    tx->inputs().push_back(TNTxInput::inputWithOutpoint(coins[i].outpoint));
    spentEntries.push_back(coins[i].entry);
  }
  tx->outputs().push_back(TNTxOutput::outputWithAmount(amount, pkh));
  // Change below the dust limit is not worth an output; it goes to the miner as fee.
  if (change >= kDustLimit) {
    TNWalletKeyRef changeKey = _wallet->newChangeKey(error);
    if (!changeKey) return std::nullopt;
    tx->outputs().push_back(TNTxOutput::outputWithAmount(change, changeKey->pubKeyHash()));
  }
  if (!_wallet->signTransaction(*tx, spentEntries, error)) return std::nullopt;

  uint64_t realFee = 0;
  if (!_chain->validateTransaction(*tx, _mempool.virtualUTXOs(), _mempool.spentOutpoints(),
                                   _chain->height() + 1, &realFee, error)) {
    return std::nullopt;
  }
  if (!_mempool.addTransaction(tx, realFee)) {
    fail(error, "transaction conflicts with the mempool");
    return std::nullopt;
  }
  // A running miner drops its template and builds one that carries this transaction.
  _miner->templateStale();
  TNLog(TNLogLevelInfo, "wallet sent transaction", {{"txid", tx->txidHex()}, {"fee", realFee}});
  return TNSendResult{tx->txidHex(), realFee, tx->serializedSize()};
}

nlohmann::json TNNode::walletHistoryLimit(uint64_t limit) const {
  std::set<TNBytes> pkhs = _wallet->allPubKeyHashes();
  std::vector<nlohmann::json> entries;
  if (pkhs.empty()) return nlohmann::json::array();

  std::unordered_map<TNOutPoint, uint64_t, TNOutPointHash> owned;
  // Adds what `tx` moves in or out of the wallet to *delta; true when it touches the wallet.
  auto involvement = [&](const TNTransaction& tx, bool forgetSpent, int64_t* delta) {
    bool involved = false;
    for (const TNTxInput& input : tx.inputs()) {
      auto found = owned.find(input.outpoint);
      if (found == owned.end()) continue;
      *delta -= static_cast<int64_t>(found->second);
      if (forgetSpent) owned.erase(found);
      involved = true;
    }
    const std::vector<TNTxOutput>& outputs = tx.outputs();
    for (uint32_t i = 0; i < outputs.size(); i++) {
      if (pkhs.count(outputs[i].pubKeyHash) == 0) continue;
      owned[TNOutPoint{tx.txid(), i}] = outputs[i].amount;
      *delta += static_cast<int64_t>(outputs[i].amount);
      involved = true;
    }
    return involved;
  };

  uint32_t tipHeight = _chain->height();
  for (uint32_t height = 0; height <= tipHeight; height++) {
    TNBlockRef stored = _chain->blockForEntry(*_chain->activeChain()[height]);
    if (!stored) continue;
    const TNBlock& block = *stored;
    for (const TNTransactionRef& tx : block.transactions()) {
      int64_t delta = 0;
      if (!involvement(*tx, true, &delta)) continue;
      const char* category = tx->isCoinbase() ? "mined" : delta < 0 ? "sent" : "received";
      entries.push_back({{"txid", tx->txidHex()},
                         {"height", height},
                         {"time", block.header().timestamp},
                         {"delta", delta},
                         {"category", category},
                         {"confirmations", tipHeight - height + 1}});
    }
  }
  for (const TNMempoolEntry& pooled : _mempool.entriesOldestFirst()) {
    int64_t delta = 0;
    if (!involvement(*pooled.tx, false, &delta)) continue;
    int64_t time =
        std::chrono::duration_cast<std::chrono::seconds>(pooled.added.time_since_epoch()).count();
    entries.push_back({{"txid", pooled.tx->txidHex()},
                       {"height", -1},
                       {"time", time},
                       {"delta", delta},
                       {"category", delta < 0 ? "sending (mempool)" : "receiving (mempool)"},
                       {"confirmations", 0}});
  }

  // Newest first. Entries are in chain order now, so reversing before the stable sort puts the
  // later of two entries with the same time first.
  std::reverse(entries.begin(), entries.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) {
                     return a["time"].get<int64_t>() > b["time"].get<int64_t>();
                   });
  if (limit != 0 && entries.size() > limit) entries.resize(limit);
  return nlohmann::json(entries);
}

void TNNode::scheduleAutoLockAfter(int64_t seconds) {
  uint64_t token = _unlockGeneration.fetch_add(1) + 1;
  std::weak_ptr<TNNode> weakNode = weak_from_this();
  auto delay = std::chrono::seconds(std::max<int64_t>(seconds, 0));
  _stateQueue->asyncAfter(delay, [weakNode, token, seconds] {
    std::shared_ptr<TNNode> node = weakNode.lock();
    // A later unlock, schedule or explicit lock supersedes this timer.
    if (!node || node->_unlockGeneration.load() != token || !node->_wallet->unlocked()) return;
    node->_wallet->lock();
    TNLog(TNLogLevelInfo, "wallet auto-locked", {{"after_seconds", seconds}});
  });
}
