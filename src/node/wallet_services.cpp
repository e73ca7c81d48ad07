// TNNode's wallet operations and services: create, unlock, lock, keys, export and import;
// balances, spendable coins, sending, history and the auto-lock timer. They join the wallet's keys
// with the chain's UTXO set and the mempool; all run on the state queue.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
  _walletIndex.drop();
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
  // The index outlives a lock; a wallet with other keys (a file replaced meanwhile) needs anew.
  if (!_walletIndex.covers(_wallet->allPubKeyHashes())) _walletIndex.drop();
  TNLog(TNLogLevelInfo, "wallet unlocked", {{"timeout", timeoutSeconds}});
  return true;
}

void TNNode::lockWallet() {
  (void)walletNotifyPKHs();  // remembered, so payments to the locked wallet are still announced
  _wallet->lock();
  _unlockGeneration.fetch_add(1);
}

bool TNNode::walletUnlocked() const { return _wallet->unlocked(); }

TNWalletKeyRef TNNode::newReceiveKey(TNError* error) {
  TNWalletKeyRef key = _wallet->newReceiveKey(error);
  if (!key) return nullptr;
  walletKeyMade(key);
  cacheMiningAddress(key->address());
  return key;
}

std::vector<TNWalletKeyRef> TNNode::walletKeys() const { return _wallet->allKeys(); }

bool TNNode::exportWallet(const std::filesystem::path& path, TNError* error) {
  return _wallet->exportToPath(path, error);
}

bool TNNode::importWallet(const std::filesystem::path& path, bool force, TNError* error) {
  if (!_wallet->importFromPath(path, force, error)) return false;
  _walletIndex.drop();
  _walletNotifyPKHs.clear();  // the old wallet's; the new one's are known once it is unlocked
  // Coins of the old wallet may be what the miner pays; make it build afresh.
  _miner->templateStale();
  return true;
}

// --- Services ---

// --- The wallet index ---

const TNWalletIndex& TNNode::walletIndex() const {
  if (!_walletIndex.built()) {
    // Once per key set: every block of the active chain, read back in height order.
    // The index is the node's own member, so it never outlives the chain it asks.
    _walletIndex.reset(_wallet->allPubKeyHashes(), [this](uint32_t height) {
      return _chain->activeChain()[height]->timestamp;
    });
    const std::vector<TNBlockIndexEntryRef>& active = _chain->activeChain();
    for (uint32_t height = 0; height < active.size(); height++) {
      TNError error;
      TNBlockRef block = _chain->blockForEntry(*active[height], &error);
      if (!block) {
        TNLog(TNLogLevelError, "cannot index the wallet", {{"reason", error.message}});
        _walletIndex.reset({});
        _walletIndexFailure = error;
        return _walletIndex;
      }
      _walletIndex.connectBlock(*block, height);
    }
    _walletIndex.finishBuild();
    _walletIndexFailure.reset();
    // The pass read every block once; hand the memory their copies took back to the system.
    ::malloc_trim(0);
  }
  return _walletIndex;
}

bool TNNode::walletIndexReadable(TNError* error) const {
  if (!_wallet->unlocked()) return true;
  walletIndex();
  if (!_walletIndexFailure) return true;
  return fail(error, "cannot read the wallet's coins: " + _walletIndexFailure->message);
}

void TNNode::walletKeyMade(const TNWalletKeyRef& key) {
  if (_walletIndex.built()) _walletIndex.addKey(key->pubKeyHash());
}

void TNNode::walletTipChanged(const TNBlock& block, const TNBlockIndexEntryRef& previousTip) {
  if (!_walletIndex.built()) return;
  const TNBlockIndexEntryRef& tip = _chain->tip();
  if (tip->parent == previousTip) {
    _walletIndex.connectBlock(block, tip->height);
  } else {
    _walletIndex.drop();  // a reorganisation: the next use rebuilds
  }
}

// --- Services ---

TNBalances TNNode::walletBalances() const {
  TNBalances balances;
  if (!_wallet->unlocked()) return balances;
  const TNWalletIndex& index = walletIndex();
  // Coins a pooled transaction spends still count: pending holds their departure.
  balances.immature = index.immatureAt(_chain->height() + 1);
  balances.confirmed = index.total() - balances.immature;
  const TNUTXOView& poolCoins = _mempool.virtualUTXOs();
  for (const TNMempoolEntry& pooled : _mempool.entriesByFeeRateDescending()) {
    for (const TNTxOutput& output : pooled.tx->outputs()) {
      if (index.owns(output.pubKeyHash)) balances.pending += static_cast<int64_t>(output.amount);
    }
    for (const TNTxInput& input : pooled.tx->inputs()) {
      std::optional<TNUTXOEntry> spent = index.coin(input.outpoint);
      if (!spent) {
        auto found = poolCoins.find(input.outpoint);
        if (found != poolCoins.end() && index.owns(found->second.pubKeyHash)) spent = found->second;
      }
      if (spent) balances.pending -= static_cast<int64_t>(spent->amount);
    }
  }
  return balances;
}

void TNNode::forEachSpendableCoin(const std::function<bool(const TNCoin&)>& visit) const {
  if (!_wallet->unlocked()) return;
  const TNWalletIndex& index = walletIndex();
  const uint32_t nextHeight = _chain->height() + 1;
  bool more = true;
  // Oldest confirmed coins first; unconfirmed ones (height 0) last.
  // The oldest coins are the ones pooled payments spend: passed over before an entry is made.
  index.forEachCoinOldestFirst(
      [&](const TNOutPoint& outpoint, const TNUTXOEntry& entry) {
        if (!TNIsSpendableAtHeight(entry, nextHeight)) return true;
        more = visit(TNCoin{outpoint, entry});
        return more;
      },
      [&](const TNOutPoint& outpoint) { return _mempool.spends(outpoint); });
  if (!more) return;
  for (const auto& [outpoint, entry] : _mempool.virtualUTXOs()) {
    if (index.owns(entry.pubKeyHash) && !_mempool.spends(outpoint)) {
      if (!visit(TNCoin{outpoint, entry})) return;
    }
  }
}

std::vector<TNCoin> TNNode::spendableCoins() const {
  std::vector<TNCoin> coins;
  forEachSpendableCoin([&](const TNCoin& coin) {
    coins.push_back(coin);
    return true;
  });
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
  // Coins the disk would not give back are not "insufficient funds".
  if (!walletIndexReadable(error)) return std::nullopt;

  // Coins are taken oldest first until they cover the amount and the fee their own number of
  // inputs costs; only a payment that cannot be covered looks at every coin.
  std::vector<TNCoin> coins;
  uint64_t total = 0;
  uint64_t fee = 0;
  uint64_t need = 0;
  bool overflows = false;
  auto covered = [&] {
    overflows = !feeAndNeed(amount, feeRate, coins.size(), &fee, &need);
    return overflows || total >= need;
  };
  if (!covered()) {
    forEachSpendableCoin([&](const TNCoin& coin) {
      coins.push_back(coin);
      total += coin.entry.amount;
      return !covered();
    });
  }
  if (overflows) {
    fail(error, "amount+fee overflows");
    return std::nullopt;
  }
  if (total < need) {
    fail(error, "insufficient funds: need " + std::to_string(need) + " bits (incl. ~" +
                    std::to_string(fee) + " fee), spendable " + std::to_string(total) +
                    " — mine more blocks or wait for coinbase maturity");
    return std::nullopt;
  }
  const size_t selected = coins.size();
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
    walletKeyMade(changeKey);
    tx->outputs().push_back(TNTxOutput::outputWithAmount(change, changeKey->pubKeyHash()));
  }
  if (!_wallet->signTransaction(*tx, spentEntries, error)) return std::nullopt;

  std::optional<uint64_t> realFee = admitToPool(tx, error);
  if (!realFee) return std::nullopt;
  TNLog(TNLogLevelInfo, "wallet sent transaction", {{"txid", tx->txidHex()}, {"fee", *realFee}});
  return TNSendResult{tx->txidHex(), *realFee, tx->serializedSize()};
}

std::optional<uint64_t> TNNode::admitToPool(const TNTransactionRef& tx, TNError* error) {
  uint64_t fee = 0;
  if (!_chain->validateTransaction(*tx, _mempool.virtualUTXOs(), _mempool.spentOutpoints(),
                                   _chain->height() + 1, &fee, error)) {
    return std::nullopt;
  }
  if (!_mempool.addTransaction(tx, fee)) {
    fail(error, "transaction conflicts with the mempool");
    return std::nullopt;
  }
  announcePoolTransaction(*tx);
  // A running miner drops its template and builds one that carries this transaction.
  _miner->templateStale();
  return fee;
}

nlohmann::json TNNode::walletHistoryLimit(uint64_t limit) const {
  nlohmann::json entries = nlohmann::json::array();
  if (!_wallet->unlocked()) return entries;
  const TNWalletIndex& index = walletIndex();
  const uint32_t tipHeight = _chain->height();

  // Pooled transactions that move the wallet's coins, oldest first: their inputs may spend
  // confirmed coins or the outputs of earlier pooled ones.
  std::vector<nlohmann::json> pooled;
  TNOutPointSet ownedInPool;
  std::unordered_map<TNOutPoint, uint64_t, TNOutPointHash> poolAmounts;
  for (const TNMempoolEntry& entry : _mempool.entriesOldestFirst()) {
    const TNTransaction& tx = *entry.tx;
    int64_t delta = 0;
    bool involved = false;
    for (const TNTxInput& input : tx.inputs()) {
      if (std::optional<TNUTXOEntry> coin = index.coin(input.outpoint)) {
        delta -= static_cast<int64_t>(coin->amount);
        involved = true;
      } else if (auto found = poolAmounts.find(input.outpoint); found != poolAmounts.end()) {
        delta -= static_cast<int64_t>(found->second);
        involved = true;
      }
    }
    for (uint32_t n = 0; n < tx.outputs().size(); n++) {
      if (!index.owns(tx.outputs()[n].pubKeyHash)) continue;
      poolAmounts[TNOutPoint{tx.txid(), n}] = tx.outputs()[n].amount;
      delta += static_cast<int64_t>(tx.outputs()[n].amount);
      involved = true;
    }
    if (!involved) continue;
    int64_t time =
        std::chrono::duration_cast<std::chrono::seconds>(entry.added.time_since_epoch()).count();
    pooled.push_back({{"txid", tx.txidHex()},
                      {"height", -1},
                      {"time", time},
                      {"delta", delta},
                      {"category", delta < 0 ? "sending (mempool)" : "receiving (mempool)"},
                      {"confirmations", 0}});
  }
  // Newest first; of equal times the later one first (pooled after confirmed, and in their own
  // order).
  std::reverse(pooled.begin(), pooled.end());
  std::stable_sort(pooled.begin(), pooled.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) {
                     return a["time"].get<int64_t>() > b["time"].get<int64_t>();
                   });

  // Confirmed entries come newest first already; only those that are returned are looked up,
  // with the outputs their inputs spent (for the amount moved).
  auto nextPooled = pooled.begin();
  auto full = [&] { return limit != 0 && entries.size() >= limit; };
  TNBlockRef block;
  uint32_t blockHeight = 0;
  TNTransactionRef spentFrom;
  const TNSpentOutputLookup spentOutput = [&](const TNOutPoint& outpoint) -> const TNTxOutput* {
    if (!spentFrom || spentFrom->txid() != outpoint.txid) {
      spentFrom = _chain->transactionForTxid(outpoint.txid);
    }
    if (!spentFrom || outpoint.index >= spentFrom->outputs().size()) return nullptr;
    return &spentFrom->outputs()[outpoint.index];
  };
  index.forEachHistoryEntryNewestFirst([&](const TNWalletHistoryEntry& entry) {
    const int64_t confirmedTime = _chain->activeChain()[entry.height]->timestamp;
    while (!full() && nextPooled != pooled.end() &&
           (*nextPooled)["time"].get<int64_t>() >= confirmedTime) {
      entries.push_back(std::move(*nextPooled++));
    }
    if (full()) return false;
    if (!block || blockHeight != entry.height) {
      block = _chain->blockForEntry(*_chain->activeChain()[entry.height]);
      blockHeight = entry.height;
    }
    // An entry whose transaction or spent outputs cannot be read back is left out, not shown
    // with a wrong amount.
    if (!block || entry.position >= block->transactions().size()) return true;
    const TNTransaction& tx = *block->transactions()[entry.position];
    const std::optional<int64_t> moved = index.deltaOf(tx, spentOutput);
    if (!moved) return true;
    const int64_t delta = *moved;
    const char* category = entry.coinbase() ? "mined" : delta < 0 ? "sent" : "received";
    entries.push_back({{"txid", tx.txidHex()},
                       {"height", entry.height},
                       {"time", confirmedTime},
                       {"delta", delta},
                       {"category", category},
                       {"confirmations", tipHeight - entry.height + 1}});
    return true;
  });
  while (!full() && nextPooled != pooled.end()) entries.push_back(std::move(*nextPooled++));
  return entries;
}

void TNNode::scheduleAutoLockAfter(int64_t seconds) {
  uint64_t token = _unlockGeneration.fetch_add(1) + 1;
  std::weak_ptr<TNNode> weakNode = weak_from_this();
  auto delay = std::chrono::seconds(std::max<int64_t>(seconds, 0));
  _stateQueue->asyncAfter(delay, [weakNode, token, seconds] {
    std::shared_ptr<TNNode> node = weakNode.lock();
    // A later unlock, schedule or explicit lock supersedes this timer.
    if (!node || node->_unlockGeneration.load() != token || !node->_wallet->unlocked()) return;
    (void)node->walletNotifyPKHs();
    node->_wallet->lock();
    TNLog(TNLogLevelInfo, "wallet auto-locked", {{"after_seconds", seconds}});
  });
}
