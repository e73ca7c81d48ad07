// Block acceptance and reorganisation: the TNChainState members that change the active chain.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <deque>
#include <vector>

#include "consensus/chain_state.h"
#include "consensus/signature_checks.h"
#include "core/hash.h"

namespace {

TNAcceptResult reject(TNError* error, std::string message) {
  TNFail(error, TNChainErrorDomain, std::move(message));
  return TNAcceptResult::rejected;
}

// The work of a block's bits. Consecutive blocks mostly carry the same bits, and the 256-bit
// division behind the figure costs a few microseconds, so the last answer is kept (per thread, as
// chain states on different threads are independent).
TNUInt256 workForBits(uint32_t bits) {
  thread_local uint32_t lastBits = 0;
  thread_local TNUInt256 lastWork = TNWorkFromTarget(TNUInt256FromCompact(0));
  if (bits != lastBits) {
    lastWork = TNWorkFromTarget(TNUInt256FromCompact(bits));
    lastBits = bits;
  }
  return lastWork;
}

}  // namespace

TNAcceptResult TNChainState::acceptBlock(const TNBlockRef& block, TNError* error) {
  return acceptBlockWith(block, nullptr, nullptr, error);
}

TNAcceptResult TNChainState::acceptBlock(const TNBlockRef& block,
                                         const TNBeforeCommit& beforeCommit, TNError* error) {
  return acceptBlockWith(block, nullptr, &beforeCommit, error);
}

std::vector<TNAcceptResult> TNChainState::acceptBlocks(const std::vector<TNBlockRef>& blocks,
                                                       std::vector<TNError>* errors) {
  std::vector<TNAcceptResult> codes;
  codes.reserve(blocks.size());
  if (errors) errors->assign(blocks.size(), TNError{});
  // Blocks ahead are queued against the active set as it stands; a guess that a later connection
  // does not match (a side chain, a reorganisation) only means that input is checked on the spot.
  TNSignatureChecks checks;
  size_t queued = 0;
  for (size_t i = 0; i < blocks.size(); i++) {
    while (queued < blocks.size() && checks.wantsMoreBlocks()) {
      checks.queueBlock(*blocks[queued++], _utxo);
    }
    codes.push_back(acceptBlockWith(blocks[i], &checks, nullptr, errors ? &(*errors)[i] : nullptr));
    checks.retireOldestBlock();
  }
  return codes;
}

TNAcceptResult TNChainState::acceptBlockWith(const TNBlockRef& block, TNSignatureChecks* checks,
                                             const TNBeforeCommit* beforeCommit, TNError* error) {
  assert(block);
  TNHash256 hash = block->blockHash();
  if (_index.count(hash)) return TNAcceptResult::known;
  if (!TNCheckBlockIntrinsic(*block, error)) return TNAcceptResult::rejected;

  const TNBlockHeader& header = block->header();
  auto parentFound = _index.find(header.prevHash);
  if (parentFound == _index.end()) {
    // No orphan pool: a block must be offered again once its parent is known.
    return reject(error, "unknown previous block " + TNHexFromHashData(header.prevHash));
  }
  TNBlockIndexEntryRef parent = parentFound->second;
  if (parent->height == UINT32_MAX) return reject(error, "chain height overflow");
  uint32_t expected = nextWorkRequiredForParent(*parent);
  if (header.bits != expected) {
    return reject(error, "incorrect difficulty: got " + TNCompactBitsHex(header.bits) +
                             ", expected " + TNCompactBitsHex(expected));
  }
  if (header.timestamp <= medianTimePastForEntry(*parent)) {
    return reject(error, "timestamp not after median time past");
  }

  TNUInt256 work = workForBits(header.bits);
  auto entry = std::make_shared<const TNBlockIndexEntry>(
      hash, block, parent->height + 1, TNUInt256Add(parent->chainWork, work), parent);

  if (parent == _tip) {
    // Not recorded on failure, so a later resubmission is checked again in full.
    bool connected;
    if (checks || !beforeCommit) {
      connected =
          checks ? connectBlock(_utxo, &_txIndex, *block, entry, true, checks, error, beforeCommit)
                 : connectTransactionsToView(_utxo, &_txIndex, *block, entry, true, error);
    } else {
      // The store step must come between the checks and the change, which only connectBlock
      // separates; its signatures are still checked on every core.
      TNSignatureChecks ownChecks;
      ownChecks.queueBlock(*block, _utxo);
      connected =
          connectBlock(_utxo, &_txIndex, *block, entry, true, &ownChecks, error, beforeCommit);
    }
    if (!connected) return TNAcceptResult::rejected;
    _index.emplace(hash, entry);
    _activeChain.push_back(entry);
    _acceptOrder.push_back(entry);
    _tip = entry;
    return TNAcceptResult::newTip;
  }

  // Equal work keeps the current tip: the branch seen first wins. Side-chain transactions are
  // validated only when their branch is replayed.
  if (TNUInt256Compare(entry->chainWork, _tip->chainWork) <= 0) {
    if (beforeCommit && *beforeCommit && !(*beforeCommit)(error)) return TNAcceptResult::rejected;
    _index.emplace(hash, entry);
    _acceptOrder.push_back(entry);
    return TNAcceptResult::sideChain;
  }
  // The replay walks parent links only, so the block is recorded once its branch has connected
  // (and been stored): a failure leaves nothing of it.
  if (!reorganizeToTipWith(entry, beforeCommit, error)) return TNAcceptResult::rejected;
  _index.emplace(hash, entry);
  _acceptOrder.push_back(entry);
  return TNAcceptResult::newTip;
}

bool TNChainState::reorganizeToTip(const TNBlockIndexEntryRef& newTip, TNError* error) {
  return reorganizeToTipWith(newTip, nullptr, error);
}

bool TNChainState::reorganizeToTipWith(const TNBlockIndexEntryRef& newTip,
                                       const TNBeforeCommit* beforeCommit, TNError* error) {
  std::vector<TNBlockIndexEntryRef> path;
  path.reserve(newTip->height + 1);
  for (TNBlockIndexEntryRef entry = newTip; entry; entry = entry->parent) path.push_back(entry);
  std::reverse(path.begin(), path.end());

  // No undo data exists: the new branch is replayed from genesis into fresh containers, and the
  // chain state is touched only once the whole branch has connected.
  TNUTXOView view;
  view.reserve(_utxo.size());
  TNTxIndex txIndex;
  txIndex.reserve(_txIndex.size());
  // Genesis is connected without checks; from block 1 on, the signatures of the blocks ahead are
  // checked on every core while the replay works through the branch in order. Blocks the chain no
  // longer holds are read back as they are queued, and let go once connected.
  TNBlockRef genesis = blockForEntry(*path[0], error);
  if (!genesis || !connectBlock(view, &txIndex, *genesis, path[0], false, nullptr, error)) {
    return false;
  }
  TNSignatureChecks checks;
  std::deque<TNBlockRef> queuedBlocks;  // blocks 1.. in order, from the one being connected on
  size_t queued = 1;
  for (size_t i = 1; i < path.size(); i++) {
    while (queued < path.size() && (queuedBlocks.empty() || checks.wantsMoreBlocks())) {
      TNBlockRef block = blockForEntry(*path[queued++], error);
      if (!block) return false;
      checks.queueBlock(*block, view);
      queuedBlocks.push_back(std::move(block));
    }
    if (!connectBlock(view, &txIndex, *queuedBlocks.front(), path[i], true, &checks, error)) {
      return false;
    }
    checks.retireOldestBlock();
    queuedBlocks.pop_front();
  }
  if (beforeCommit && *beforeCommit && !(*beforeCommit)(error)) return false;
  _utxo = std::move(view);
  _txIndex = std::move(txIndex);
  _activeChain = std::move(path);
  _tip = newTip;
  return true;
}
