// The in-memory chain: block index entries, the active chain, the UTXO set of its tip, the txid
// index and the order of acceptance; block connection, median time past and required bits. The
// node owns one and uses it only on its state queue. The rules it applies live in rules.h (subsidy,
// maturity, context-free block checks) and validation.h (transactions); nothing here touches the
// disk (storage/).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "consensus/block_accept.h"
#include "consensus/rules.h"
#include "consensus/target.h"
#include "consensus/tx_index.h"
#include "consensus/utxo.h"
#include "core/block.h"
#include "core/error.h"

class TNSignatureChecks;

constexpr uint32_t TNMedianTimeSpan = 11;

// Block hashes and txids are uniformly distributed; their first eight bytes make a good table hash.
struct TNHash256Hash {
  size_t operator()(const TNHash256& hash) const noexcept {
    uint64_t bits;
    std::memcpy(&bits, hash.data(), sizeof bits);
    return static_cast<size_t>(bits);
  }
};

// One accepted block, on any branch. Its identity, time, bits, height and work never change; the
// block itself is held only until it is stored (TNChainState::blockStored), and read back from
// its position on demand afterwards (TNChainState::blockForEntry). Keeps its parent alive.
struct TNBlockIndexEntry {
  TNHash256 blockHash{};
  int64_t timestamp = 0;  // of the header: all that time and difficulty rules need of it
  uint32_t bits = 0;
  uint32_t height = 0;
  TNUInt256 chainWork;  // saturating sum of the work of every block from genesis to this one
  std::shared_ptr<const TNBlockIndexEntry> parent;  // null only for genesis
  // The block while the chain holds it; null once stored, when `position` says where.
  mutable TNBlockRef block;
  mutable std::optional<uint64_t> position;

  TNBlockIndexEntry() = default;
  TNBlockIndexEntry(const TNHash256& hash, TNBlockRef block, uint32_t height,
                    const TNUInt256& chainWork, std::shared_ptr<const TNBlockIndexEntry> parent)
      : blockHash(hash),
        timestamp(block ? block->header().timestamp : 0),
        bits(block ? block->header().bits : 0),
        height(height),
        chainWork(chainWork),
        parent(std::move(parent)),
        block(std::move(block)) {}
  // Releases a chain of ancestors nobody else holds without recursing once per block.
  ~TNBlockIndexEntry();
  TNBlockIndexEntry(const TNBlockIndexEntry&) = delete;
  TNBlockIndexEntry& operator=(const TNBlockIndexEntry&) = delete;
};
using TNBlockIndexEntryRef = std::shared_ptr<const TNBlockIndexEntry>;

using TNBlockIndexMap = std::unordered_map<TNHash256, TNBlockIndexEntryRef, TNHash256Hash>;

// Reads a stored block back from its position (the node's block log); null with an error when it
// cannot.
using TNBlockReader = std::function<TNBlockRef(uint64_t position, TNError* error)>;

// A step acceptBlock runs once a block has passed every check and before the chain state changes
// (the node stores the block there). False, with *error filled, refuses the block: nothing of it
// is recorded.
using TNBeforeCommit = std::function<bool(TNError* error)>;

// Not thread-safe: the node uses it only on its state queue. Copies share the entries and blocks,
// so a copy is an independent chain state as long as neither releases blocks (blockStored).
class TNChainState {
 public:
  // A chain holding only the genesis block, whose coinbase output is in the UTXO set.
  TNChainState();

  const TNBlockIndexEntryRef& tip() const { return _tip; }
  uint32_t height() const { return _tip->height; }
  // The entry with that block hash on any branch; null when unknown or not 32 bytes.
  TNBlockIndexEntryRef indexForHash(TNByteView hash) const;
  // The active-chain entry at that height; null above the tip.
  TNBlockIndexEntryRef indexAtHeight(uint32_t height) const;
  std::optional<TNUTXOEntry> utxoForOutpoint(const TNOutPoint& outpoint) const;
  // The active UTXO set itself, for readers on the state queue that must not pay for a copy.
  const TNUTXOView& utxo() const { return _utxo; }
  // A copy of the active UTXO set that later changes to the chain do not affect.
  TNUTXOView utxoSnapshot() const { return _utxo; }
  // The active-chain transaction with that txid (first match in its block) and its block's height;
  // null when absent or not 32 bytes.
  TNTransactionRef transactionForTxid(TNByteView txid, uint32_t* outHeight = nullptr) const;
  // Up to n entries of the active chain, tip first.
  std::vector<TNBlockIndexEntryRef> recentBlocks(uint64_t n) const;
  // Every block accepted, genesis included, in acceptance order (read back when stored): what
  // a fresh chain fed them again would rebuild. For tests and tools; it reads every block.
  std::vector<TNBlockRef> allBlocksInAcceptOrder() const;
  const TNBlockIndexMap& index() const { return _index; }
  const std::vector<TNBlockIndexEntryRef>& activeChain() const { return _activeChain; }
  const TNTxIndex& txIndex() const { return _txIndex; }

  // Applies `block` (whose entry is `entry`, giving its height) to `view` and, when given, records
  // its txids in `txIndex`. With `validate`, checks every transaction against `view` plus the
  // outputs created earlier in the block, then the coinbase payload and reward; the block's
  // signatures are checked on every core, their verdicts taken in input order. All or nothing: on
  // failure neither `view` nor `txIndex` has changed.
  [[nodiscard]] static bool connectTransactionsToView(TNUTXOView& view, TNTxIndex* txIndex,
                                                      const TNBlock& block,
                                                      const TNBlockIndexEntryRef& entry,
                                                      bool validate, TNError* error = nullptr);
  // The same, with signature verdicts from `checks`, where the caller queued this block (and
  // maybe later ones) beforehand. Inputs without a queued check are checked on the spot, so with
  // nothing queued this is connection on the calling thread alone.
  [[nodiscard]] static bool connectTransactionsToView(TNUTXOView& view, TNTxIndex* txIndex,
                                                      const TNBlock& block,
                                                      const TNBlockIndexEntryRef& entry,
                                                      bool validate, TNSignatureChecks& checks,
                                                      TNError* error = nullptr);

  // Transaction validation (validation.h) against the active UTXO set, for a transaction entering
  // the pool: its signatures, once verified, are remembered for the block that mines it.
  [[nodiscard]] bool validateTransaction(const TNTransaction& transaction,
                                         const TNUTXOView& extraUTXOs,
                                         const TNOutPointSet& spentOutpoints, uint32_t nextHeight,
                                         uint64_t* outFee = nullptr,
                                         TNError* error = nullptr) const;

  // TNRevalidateTransaction against the active UTXO set: for pooled transactions.
  [[nodiscard]] bool revalidateTransaction(const TNTransaction& transaction,
                                           const TNUTXOView& extraUTXOs,
                                           const TNOutPointSet& spentOutpoints, uint32_t nextHeight,
                                           uint64_t* outFee = nullptr,
                                           TNError* error = nullptr) const;

  // The median of the last 11 timestamps ending at `entry` (fewer near genesis; the upper middle
  // for an even count).
  static int64_t medianTimePastForEntry(const TNBlockIndexEntry& entry);
  int64_t medianTimePast() const { return medianTimePastForEntry(*_tip); }
  // The bits a child of `parent` must carry.
  static uint32_t nextWorkRequiredForParent(const TNBlockIndexEntry& parent);
  uint32_t nextWorkRequired() const { return nextWorkRequiredForParent(*_tip); }
  // The limit target divided by the next block's target (at least 1): difficulty for people.
  double difficulty() const;

  // Where blocks come back from once stored. Without a reader, blockStored keeps every block.
  void setBlockReader(TNBlockReader reader) { _blockReader = std::move(reader); }
  // The block of `entry`: the one held, else one of the few used last, else the one read back from
  // its position; null with the reader's error (or "block is not available") when none works.
  TNBlockRef blockForEntry(const TNBlockIndexEntry& entry, TNError* error = nullptr) const;
  // Records where the block with that hash is stored and, when a reader is set, lets it go from
  // memory but for the few used last. Unknown hashes are ignored.
  void blockStored(const TNHash256& hash, uint64_t position);

  // Offers a block to the chain (block_accept.cpp): TNAcceptResult::known, TNAcceptResult::rejected
  // with *error, TNAcceptResult::sideChain, or TNAcceptResult::newTip when it extends the tip or
  // its branch now has the most work. A rejection leaves the chain state exactly as it was.
  [[nodiscard]] TNAcceptResult acceptBlock(const TNBlockRef& block, TNError* error = nullptr);
  // The same, running `beforeCommit` (when given) for a new-tip or side-chain block after its
  // checks and before the chain state changes; its refusal makes the result `rejected` with its
  // error, the chain state exactly as it was. Not run for a known or rejected block.
  [[nodiscard]] TNAcceptResult acceptBlock(const TNBlockRef& block,
                                           const TNBeforeCommit& beforeCommit,
                                           TNError* error = nullptr);
  // Offers `blocks` in order, exactly as acceptBlock one by one would, and returns each block's
  // result code; (*errors)[i] holds block i's reason when it is rejected. Signature checks of the
  // blocks ahead run on every core while earlier blocks connect, which is what makes a long run
  // such as the start-up reload of the block log fast.
  std::vector<TNAcceptResult> acceptBlocks(const std::vector<TNBlockRef>& blocks,
                                           std::vector<TNError>* errors = nullptr);
  // Makes `newTip` (already in the index) the tip by replaying its branch from genesis. On failure
  // the chain state is exactly as before.
  [[nodiscard]] bool reorganizeToTip(const TNBlockIndexEntryRef& newTip, TNError* error = nullptr);

 private:
  // acceptBlock with signature verdicts from `checks` when given (acceptBlocks queues ahead).
  TNAcceptResult acceptBlockWith(const TNBlockRef& block, TNSignatureChecks* checks,
                                 const TNBeforeCommit* beforeCommit, TNError* error);
  bool reorganizeToTipWith(const TNBlockIndexEntryRef& newTip, const TNBeforeCommit* beforeCommit,
                           TNError* error);
  // Connection; `beforeApply` (when given) runs once every check passed, before `view` changes.
  static bool connectBlock(TNUTXOView& view, TNTxIndex* txIndex, const TNBlock& block,
                           const TNBlockIndexEntryRef& entry, bool validate,
                           TNSignatureChecks* checks, TNError* error,
                           const TNBeforeCommit* beforeApply = nullptr);

  TNBlockIndexMap _index;
  std::vector<TNBlockIndexEntryRef> _activeChain;
  TNUTXOView _utxo;
  TNTxIndex _txIndex;
  std::vector<TNBlockIndexEntryRef> _acceptOrder;
  TNBlockIndexEntryRef _tip;
  TNBlockReader _blockReader;
  // Stored blocks kept in memory after all because they were used last (newest first): the tip's
  // neighbours are what getrecentblocks, getblock and the dashboard ask for again and again.
  void rememberRecentBlock(const TNHash256& hash, const TNBlockRef& block) const;
  mutable std::vector<std::pair<TNHash256, TNBlockRef>> _recentBlocks;
};
