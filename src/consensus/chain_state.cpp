/*
 * Keeps the in-memory chain: a hash-keyed index of block entries, the active chain as a vector
 * indexed by height, the UTXO set and txid index of the tip, and the order blocks were accepted
 * in. The constructor seeds all of these with genesis and connects its coinbase without
 * validation. Both connectTransactionsToView overloads end in connectBlock, which stages the
 * outputs a block creates and spends, runs every check and the optional beforeApply step, and only
 * then writes to the view and txid index. After blockStored records a position, a block is served
 * from a small newest-first cache or from the reader.
 */
#include "consensus/chain_state.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <unordered_set>

#include "consensus/genesis.h"
#include "consensus/signature_checks.h"
#include "consensus/validation.h"
#include "core/hash.h"

namespace {

// Callers return its result directly as their failure value, so each check can fail in one line.
bool fail(TNError* error, std::string message) {
  return TNFail(error, TNChainErrorDomain, std::move(message));
}

// Stored blocks kept in memory for being used last, and the largest kept.
constexpr size_t kRecentBlocksKept = 16;
// Compared with serializedSize using a strict greater-than, so a block of exactly 65,536 bytes is
// still cached.
constexpr uint64_t kMaxRecentBlockSize = 64 * 1024;

// The work of a single block. The constructor uses it on its own as genesis chainWork because
// genesis has no parent work to add.
TNUInt256 blockWork(uint32_t bits) { return TNWorkFromTarget(TNUInt256FromCompact(bits)); }

// A coinbase without inputs cannot pass the intrinsic checks, but connection is public and must
// not read past an empty input list.
size_t coinbasePayloadSize(const TNTransaction& coinbase) {
  // The payload is the first input's publicKey bytes. connectBlock range-checks this length only
  // when validating.
  return coinbase.inputs().empty() ? 0 : coinbase.inputs()[0].publicKey.size();
}

bool checkCoinbaseReward(const TNTransaction& coinbase, uint32_t height, uint64_t fees,
                         TNError* error) {
  // TNAddMoney reports an overflowing sum, so an oversized total is refused instead of wrapping
  // and slipping under the allowance.
  uint64_t paid = 0;
  for (const TNTxOutput& output : coinbase.outputs()) {
    if (!TNAddMoney(paid, output.amount, &paid)) {
      return fail(error, "coinbase output sum overflows");
    }
  }
  // A missing allowance is refused like an overpayment and is reported as allowed 0. Paying
  // exactly the allowance passes because only paid > allowed fails. For example, with an allowance
  // of subsidy + 5, paying subsidy + 6 fails.
  std::optional<uint64_t> allowed = TNCoinbaseAllowance(height, fees);
  if (!allowed || paid > *allowed) {
    return fail(error, "coinbase pays " + std::to_string(paid) + ", allowed " +
                           std::to_string(allowed.value_or(0)));
  }
  return true;
}

// Inputs of the transactions after the coinbase: the signatures connection would check. Below two
// there is nothing to share out among threads.
size_t signedInputCount(const TNBlock& block) {
  size_t count = 0;
  const std::vector<TNTransactionRef>& transactions = block.transactions();
  // Starts at 1 to skip the coinbase, whose inputs connectBlock never validates as spends. A
  // coinbase plus one single-input transaction gives 1, so nothing is queued.
  for (size_t i = 1; i < transactions.size(); i++) count += transactions[i]->inputs().size();
  return count;
}

}  // namespace

TNBlockIndexEntry::~TNBlockIndexEntry() {
  // The default release would recurse once per ancestor whose last owner is this entry, which a
  // long chain turns into a stack overflow. Unlink such ancestors one by one instead.
  std::shared_ptr<const TNBlockIndexEntry> next = std::move(parent);
  // A use_count of 1 means `next` is the last owner, so dropping it destroys that entry. At the
  // first ancestor that something else still holds, the loop stops, and that ancestor and its own
  // parents survive.
  while (next && next.use_count() == 1) {
    // Entries are only ever made non-const (make_shared), so taking the parent of the last owner
    // out of it is sound; the old `next` is then released with no parent left to recurse into.
    next = std::move(const_cast<TNBlockIndexEntry&>(*next).parent);
  }
}

// The genesis entry keeps its block, because no reader is set yet and blockStored has not been
// called. Its chainWork is just its own block work.
TNChainState::TNChainState() {
  TNBlockRef genesis = TNCreateGenesisBlock();
  auto entry = std::make_shared<const TNBlockIndexEntry>(
      genesis->blockHash(), genesis, 0, blockWork(genesis->header().bits), nullptr);
  _index.emplace(entry->blockHash, entry);
  _activeChain.push_back(entry);
  _acceptOrder.push_back(entry);
  _tip = entry;
  // With validate false, connection skips the signature queue and every check, and records the
  // genesis txids at height 0.
  bool connected = connectTransactionsToView(_utxo, &_txIndex, *genesis, entry, false);
  (void)connected;  // connection without validation cannot fail
}

TNBlockIndexEntryRef TNChainState::indexForHash(TNByteView hash) const {
  // Checking the length first keeps the copy into the fixed 32-byte key in bounds.
  if (hash.size() != 32) return nullptr;
  TNHash256 key;
  std::copy(hash.begin(), hash.end(), key.begin());
  auto found = _index.find(key);
  return found == _index.end() ? nullptr : found->second;
}

TNBlockIndexEntryRef TNChainState::indexAtHeight(uint32_t height) const {
  return height < _activeChain.size() ? _activeChain[height] : nullptr;
}

std::optional<TNUTXOEntry> TNChainState::utxoForOutpoint(const TNOutPoint& outpoint) const {
  auto found = _utxo.find(outpoint);
  if (found == _utxo.end()) return std::nullopt;
  return found->second;
}

TNTransactionRef TNChainState::transactionForTxid(TNByteView txid, uint32_t* outHeight) const {
  if (txid.size() != 32) return nullptr;
  TNHash256 key;
  std::copy(txid.begin(), txid.end(), key.begin());
  // The newest record first: a txid made again after its first outputs were spent names the
  // later transaction.
  std::vector<uint32_t> heights = _txIndex.heightsFor(key);
  // Heights are resolved through the active chain only. If no entry or no readable block exists at
  // a height, that record is skipped and the next older one is tried.
  for (auto height = heights.rbegin(); height != heights.rend(); ++height) {
    TNBlockIndexEntryRef entry = indexAtHeight(*height);
    TNBlockRef block = entry ? blockForEntry(*entry) : nullptr;
    if (!block) continue;
    for (const TNTransactionRef& transaction : block->transactions()) {
      if (transaction->txid() == key) {
        if (outHeight) *outHeight = *height;
        return transaction;
      }
    }
  }
  return nullptr;
}

// The order is: the held block, then availability, then the cache, then the reader. An entry with
// no position, or a chain with no reader, fails before the cache is consulted. A cache hit does
// not move the block to the front.
TNBlockRef TNChainState::blockForEntry(const TNBlockIndexEntry& entry, TNError* error) const {
  if (entry.block) return entry.block;
  if (!entry.position || !_blockReader) {
    TNFail(error, TNChainErrorDomain, "block is not available");
    return nullptr;
  }
  for (const auto& [hash, block] : _recentBlocks) {
    if (hash == entry.blockHash) return block;
  }
  TNBlockRef block = _blockReader(*entry.position, error);
  // Only successful reads are cached. A failure returns null with the reader's error left in
  // *error.
  if (block) rememberRecentBlock(entry.blockHash, block);
  return block;
}

std::vector<TNBlockRef> TNChainState::allBlocksInAcceptOrder() const {
  std::vector<TNBlockRef> blocks;
  blocks.reserve(_acceptOrder.size());
  // No error pointer is passed, so a block that cannot be read appears as a null element instead
  // of stopping the loop.
  for (const TNBlockIndexEntryRef& entry : _acceptOrder) blocks.push_back(blockForEntry(*entry));
  return blocks;
}

// The index holds pointers to const entries, but `block` and `position` are mutable, so both can
// be updated through it. Without a reader the position is recorded and the block stays held, so
// blockForEntry keeps returning it directly.
void TNChainState::blockStored(const TNHash256& hash, uint64_t position) {
  auto found = _index.find(hash);
  if (found == _index.end()) return;
  found->second->position = position;
  if (!_blockReader || !found->second->block) return;
  // The block is put into the cache before the entry lets go of it, so the tip's neighbours are
  // not read back right away.
  rememberRecentBlock(hash, found->second->block);
  found->second->block.reset();
}

void TNChainState::rememberRecentBlock(const TNHash256& hash, const TNBlockRef& block) const {
  auto same = std::find_if(_recentBlocks.begin(), _recentBlocks.end(),
                           [&](const auto& recent) { return recent.first == hash; });
  // Erasing first keeps each hash in the cache at most once. An oversized block that replaces a
  // cached copy leaves no copy at all.
  if (same != _recentBlocks.end()) _recentBlocks.erase(same);
  // Large blocks are read again rather than held: the few kept stay within a megabyte.
  if (block->serializedSize() > kMaxRecentBlockSize) return;
  _recentBlocks.insert(_recentBlocks.begin(), {hash, block});
  // Inserting at the front keeps the newest first, and pop_back evicts the oldest once there are
  // more than 16.
  if (_recentBlocks.size() > kRecentBlocksKept) _recentBlocks.pop_back();
}

std::vector<TNBlockIndexEntryRef> TNChainState::recentBlocks(uint64_t n) const {
  // Clamping keeps rbegin() + count within range. For example, with 3 entries and n = 5 all three
  // are returned; with n = 0 the result is empty.
  uint64_t count = std::min<uint64_t>(n, _activeChain.size());
  return std::vector<TNBlockIndexEntryRef>(_activeChain.rbegin(), _activeChain.rbegin() + count);
}

bool TNChainState::connectTransactionsToView(TNUTXOView& view, TNTxIndex* txIndex,
                                             const TNBlock& block,
                                             const TNBlockIndexEntryRef& entry, bool validate,
                                             TNError* error) {
  // Queuing pays off only when there are at least two signatures to spread across threads.
  // Otherwise, or when not validating, connectBlock runs with no checks object and any signatures
  // are verified inline.
  if (!validate || signedInputCount(block) < 2) {
    return connectBlock(view, txIndex, block, entry, validate, nullptr, error);
  }
  TNSignatureChecks checks;
  checks.queueBlock(block, view);
  return connectBlock(view, txIndex, block, entry, validate, &checks, error);
}

bool TNChainState::connectTransactionsToView(TNUTXOView& view, TNTxIndex* txIndex,
                                             const TNBlock& block,
                                             const TNBlockIndexEntryRef& entry, bool validate,
                                             TNSignatureChecks& checks, TNError* error) {
  // Verdicts come from the caller's queue, which may already hold checks for later blocks as well.
  return connectBlock(view, txIndex, block, entry, validate, &checks, error);
}

bool TNChainState::connectBlock(TNUTXOView& view, TNTxIndex* txIndex, const TNBlock& block,
                                const TNBlockIndexEntryRef& entry, bool validate,
                                TNSignatureChecks* checks, TNError* error,
                                const TNBeforeCommit* beforeApply) {
  const uint32_t height = entry->height;
  const std::vector<TNTransactionRef>& transactions = block.transactions();
  // Everything the block changes is gathered here first and applied only once every check passed,
  // so a failing block leaves the view and the txid index untouched.
  TNUTXOView created;
  TNOutPointSet spent;
  uint64_t fees = 0;

  for (size_t i = 0; i < transactions.size(); i++) {
    const TNTransaction& transaction = *transactions[i];
    const TNHash256& txid = transaction.txid();
    if (validate) {
      TNOutPoint firstOutput{txid, 0};
      // Only output 0 is looked at. A txid repeated after its output 0 was spent is accepted by
      // this rule, even if other outputs of the old transaction remain.
      if (view.count(firstOutput) || created.count(firstOutput)) {
        return fail(error, "duplicate txid " + transaction.txidHex() + " with unspent outputs");
      }
    }
    // The coinbase is always index 0. It is not validated as a spend, and its inputs are never
    // erased or marked spent.
    if (i == 0) {
      size_t payload = coinbasePayloadSize(transaction);
      if (validate && (payload < TNMinCoinbasePayload || payload > TNMaxCoinbasePayload)) {
        return fail(error, "coinbase payload size invalid");
      }
    } else {
      if (validate) {
        // Validation only reads `created`, so it sees this block's earlier outputs directly.
        uint64_t fee = 0;
        // With a queue, signature verdicts come from `checks`. Without one, verdicts remembered
        // when the transaction entered the pool are used (take), while pool entry itself uses
        // remember.
        bool valid =
            checks ? TNValidateTransaction(transaction, view, created, spent, height, *checks, &fee,
                                           error)
                   : TNValidateTransaction(transaction, view, created, spent, height, &fee, error,
                                           TNSignatureMemory::take);
        if (!valid) return false;
        if (!TNAddMoney(fees, fee, &fees)) return fail(error, "block fees overflow");
      }
      // Erasing from `created` means an output made and spent in the same block never reaches the
      // view. Recording it in `spent` refuses any later spend of it in the block and removes it
      // from the view on apply.
      for (const TNTxInput& input : transaction.inputs()) {
        created.erase(input.outpoint);
        spent.insert(input.outpoint);
      }
    }
    const std::vector<TNTxOutput>& outputs = transaction.outputs();
    for (size_t j = 0; j < outputs.size(); j++) {
      // Coinbase outputs are marked by the i == 0 flag. insert_or_assign lets a later transaction
      // with a repeated txid overwrite the staged entry.
      created.insert_or_assign(
          TNOutPoint{txid, static_cast<uint32_t>(j)},
          TNUTXOEntry{outputs[j].amount, outputs[j].pubKeyHash, height, i == 0});
    }
  }

  // This check comes after the loop because the allowance needs the fees of every transaction in
  // the block.
  if (validate && !checkCoinbaseReward(*transactions[0], height, fees, error)) return false;
  // A null pointer or an empty function is skipped. A refusal returns before anything is applied,
  // so the caller's own step, such as storing the block, sees only fully checked blocks.
  if (beforeApply && *beforeApply && !(*beforeApply)(error)) return false;

  // Spends are erased before creations are inserted, so an outpoint in both sets ends up present
  // with its new entry.
  for (const TNOutPoint& outpoint : spent) view.erase(outpoint);
  for (auto& [outpoint, utxo] : created) view.insert_or_assign(outpoint, std::move(utxo));
  if (txIndex) {
    for (const TNTransactionRef& transaction : transactions) {
      // Every transaction, coinbase included, is recorded at the entry's height, which is why
      // transactionForTxid can find the genesis coinbase.
      txIndex->insert(transaction->txid(), height);
    }
  }
  return true;
}

bool TNChainState::validateTransaction(const TNTransaction& transaction,
                                       const TNUTXOView& extraUTXOs,
                                       const TNOutPointSet& spentOutpoints, uint32_t nextHeight,
                                       uint64_t* outFee, TNError* error) const {
  return TNValidateTransaction(transaction, _utxo, extraUTXOs, spentOutpoints, nextHeight, outFee,
                               error, TNSignatureMemory::remember);
}

bool TNChainState::revalidateTransaction(const TNTransaction& transaction,
                                         const TNUTXOView& extraUTXOs,
                                         const TNOutPointSet& spentOutpoints, uint32_t nextHeight,
                                         uint64_t* outFee, TNError* error) const {
  // Unlike validateTransaction, no signature-memory mode is passed.
  return TNRevalidateTransaction(transaction, _utxo, extraUTXOs, spentOutpoints, nextHeight, outFee,
                                 error);
}

int64_t TNChainState::medianTimePastForEntry(const TNBlockIndexEntry& entry) {
  int64_t times[TNMedianTimeSpan];
  size_t count = 0;
  // The walk always includes `entry` itself, so count is at least 1 and times[count / 2] is in
  // range.
  for (const TNBlockIndexEntry* e = &entry; e && count < TNMedianTimeSpan; e = e->parent.get()) {
    times[count++] = e->timestamp;
  }
  std::sort(times, times + count);
  // Sorting {100, 300, 200} gives 100, 200, 300, and index 1 yields 200. Sorting {10, 40, 20, 30}
  // gives index 2, which is 30, the upper middle.
  return times[count / 2];
}

uint32_t TNChainState::nextWorkRequiredForParent(const TNBlockIndexEntry& parent) {
  // Genesis has no grandparent, so one is assumed exactly TNTargetSpacingSeconds earlier. Genesis
  // then counts as solved on schedule.
  int64_t grandparentTime =
      parent.parent ? parent.parent->timestamp : parent.timestamp - TNTargetSpacingSeconds;
  return TNNextWorkRequired(parent.bits, parent.timestamp, grandparentTime);
}

double TNChainState::difficulty() const {
  double target = TNUInt256ToDouble(TNUInt256FromCompact(nextWorkRequired()));
  // The max with 1.0 keeps a zero target from dividing by zero. When the target sits at the limit,
  // the result is exactly 1.0.
  return TNUInt256ToDouble(TNProofOfWorkLimit) / std::max(target, 1.0);
}
