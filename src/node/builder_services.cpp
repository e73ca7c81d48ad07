// TNNode's services for people who build on the node: transactions built and signed elsewhere,
// the coins of any address, messages signed by the wallet's keys, and waiting for the tip to
// move. The RPC adapters (rpc_methods.cpp) read parameters and shape results; the rules live here.
#include <algorithm>
#include <tuple>

#include "consensus/rules.h"
#include "core/signed_message.h"
#include "node/node.h"
#include "platform/log.h"

// Refuses a coinbase first, so one never reaches the pool. It then lets admitToPool decide and
// takes the fee it returns. On success the result holds the txid in hex, that fee and the
// serialized size.
std::optional<TNSendResult> TNNode::submitRawTransaction(const TNTransactionRef& tx,
                                                         TNError* error) {
  if (tx->isCoinbase()) {
    TNFail(error, TNNodeErrorDomain, "a coinbase cannot be sent \u2014 it is made by the miner");
    return std::nullopt;
  }
  // On refusal, admitToPool has already written the reason into *error. It is returned as it
  // stands, and nothing is logged.
  std::optional<uint64_t> fee = admitToPool(tx, error);
  if (!fee) return std::nullopt;
  TNLog(TNLogLevelInfo, "raw transaction accepted", {{"txid", tx->txidHex()}, {"fee", *fee}});
  return TNSendResult{tx->txidHex(), *fee, tx->serializedSize()};
}

// Finds confirmed coins of any of the given key hashes by scanning the whole UTXO set, keeping
// those with at least minConfirmations. They are sorted by height, txid and output. Only when
// minConfirmations is 0 are pool outputs appended after them. An empty set returns at once without
// touching the pool or chain.
std::vector<TNUnspentCoin> TNNode::unspentCoins(const std::set<TNBytes>& pkhs,
                                                uint64_t minConfirmations) const {
  std::vector<TNUnspentCoin> coins;
  if (pkhs.empty()) return coins;
  const TNOutPointSet poolSpent = _mempool.spentOutpoints();
  const uint32_t tipHeight = _chain->height();
  for (const auto& [outpoint, entry] : _chain->utxo()) {
    if (pkhs.count(entry.pubKeyHash) == 0) continue;
    // A coin in the tip block has 1 confirmation. For example, tip 100 and coin height 98 give 3.
    // Signed arithmetic keeps the subtraction from wrapping.
    int64_t confirmations = int64_t{tipHeight} - entry.height + 1;
    if (static_cast<uint64_t>(confirmations) < minConfirmations) continue;
    // Spendable is judged for the next block, at height tip + 1, where a spend could first be
    // mined. A coin that a pooled transaction already spends is not spendable.
    bool spendable = TNIsSpendableAtHeight(entry, tipHeight + 1) && poolSpent.count(outpoint) == 0;
    coins.push_back({outpoint, entry.amount, entry.pubKeyHash, entry.height, confirmations,
                     entry.isCoinbase, spendable});
  }
  // The UTXO set has no order of its own: oldest block first, then by txid and output.
  std::sort(coins.begin(), coins.end(), [](const TNUnspentCoin& a, const TNUnspentCoin& b) {
    return std::tie(a.height, a.outpoint.txid, a.outpoint.index) <
           std::tie(b.height, b.outpoint.txid, b.outpoint.index);
  });
  // Pool outputs have 0 confirmations, so no threshold above 0 could admit them.
  if (minConfirmations > 0) return coins;
  // Pool outputs follow the sorted confirmed coins in the pool's oldest-first order. Each has
  // height -1 and 0 confirmations and is never coinbase. It is spendable only while no other
  // pooled transaction spends it.
  for (const TNMempoolEntry& pooled : _mempool.entriesOldestFirst()) {
    const std::vector<TNTxOutput>& outputs = pooled.tx->outputs();
    for (uint32_t index = 0; index < outputs.size(); index++) {
      if (pkhs.count(outputs[index].pubKeyHash) == 0) continue;
      TNOutPoint outpoint{pooled.tx->txid(), index};
      coins.push_back({outpoint, outputs[index].amount, outputs[index].pubKeyHash, -1, 0, false,
                       poolSpent.count(outpoint) == 0});
    }
  }
  return coins;
}

// Returns nothing while the wallet is locked, so a caller can tell "locked" apart from "no such
// key".
std::optional<bool> TNNode::walletHasPKH(TNByteView pkh) const {
  if (!_wallet->unlocked()) return std::nullopt;
  return _wallet->keyForPubKeyHash(pkh) != nullptr;
}

// Signs the message digest, not the raw text. A failure from signDigest passes through with its
// error.
std::optional<TNBytes> TNNode::signMessage(TNByteView pkh, std::string_view message,
                                           TNError* error) const {
  TNHash256 digest = TNSignedMessageDigest(message);
  std::optional<TNBytes> signature = _wallet->signDigest(pkh, digest, error);
  if (!signature) return std::nullopt;
  // The encoded result bundles the key's public key with the raw signature.
  return TNEncodeMessageSignature({_wallet->keyForPubKeyHash(pkh)->publicKey(), *signature});
}

void TNNode::waitForNewTip(const std::string& since, std::chrono::nanoseconds timeout,
                           TNTipWatch::Answer answer) {
  // An empty `since` means "wait for a tip other than the current one"; the answer callback is
  // handed over by move.
  _tipWatch->wait(since.empty() ? _tipWatch->current().hash : since, timeout, std::move(answer));
}
