// TNNode's notifications: when blocknotify and walletnotify are due, and the tip watch that
// waitfornewblock answers from. Running the commands is TNNotifier's (notifier.h). All run on the
// state queue; they only queue work elsewhere, never wait for a command.
#include "core/hash.h"
#include "node/block_template.h"
#include "node/node.h"

void TNNode::announceNewTip(const TNBlock& block, const std::vector<std::string>& walletTxids) {
  const std::string hash = block.blockHashHex();
  _notifier->notify(_config.blockNotify(), hash);
  for (const std::string& txid : walletTxids) _notifier->notify(_config.walletNotify(), txid);
  _tipWatch->publish(TNTip{hash, _chain->height()});
}

std::vector<std::string> TNNode::walletTransactionsInBlock(const TNBlock& block) {
  std::vector<std::string> txids;
  if (_config.walletNotify().empty()) return txids;
  const std::set<TNBytes>& pkhs = walletNotifyPKHs();
  if (pkhs.empty()) return txids;
  // A transaction may spend an output of one before it in the same block.
  TNUTXOView blockCoins;
  for (const TNTransactionRef& tx : block.transactions()) {
    if (touchesWallet(*tx, pkhs, blockCoins)) txids.push_back(tx->txidHex());
    TNAddOutputsAsCoins(*tx, 0, blockCoins);
  }
  return txids;
}

void TNNode::announcePoolTransaction(const TNTransaction& tx) {
  if (_config.walletNotify().empty()) return;
  const std::set<TNBytes>& pkhs = walletNotifyPKHs();
  if (!pkhs.empty() && touchesWallet(tx, pkhs, _mempool.virtualUTXOs())) {
    _notifier->notify(_config.walletNotify(), tx.txidHex());
  }
}

bool TNNode::touchesWallet(const TNTransaction& tx, const std::set<TNBytes>& pkhs,
                           const TNUTXOView& extraCoins) const {
  for (const TNTxOutput& output : tx.outputs()) {
    if (pkhs.count(output.pubKeyHash) != 0) return true;
  }
  if (tx.isCoinbase()) return false;
  for (const TNTxInput& input : tx.inputs()) {
    std::optional<TNUTXOEntry> spent = _chain->utxoForOutpoint(input.outpoint);
    if (!spent) {
      auto found = extraCoins.find(input.outpoint);
      if (found != extraCoins.end()) spent = found->second;
    }
    if (spent && pkhs.count(spent->pubKeyHash) != 0) return true;
  }
  return false;
}

const std::set<TNBytes>& TNNode::walletNotifyPKHs() {
  if (_wallet->unlocked()) _walletNotifyPKHs = _wallet->allPubKeyHashes();
  return _walletNotifyPKHs;
}
