// Signature checks of blocks about to be connected, run ahead on a small pool of worker threads
// while the connecting thread works through the blocks in order. Block connection, reorganisation
// and batch acceptance (chain_state.cpp, block_accept.cpp) feed it; the rules and their order stay
// in validation.cpp, which asks it for each signature verdict at the moment the serial rules reach
// that input. Single transactions (mempool, miner, wallet) are checked on the caller's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "consensus/utxo.h"
#include "consensus/verified_signatures.h"
#include "core/block.h"

// The signature rule for input `index` of `transaction` spending `entry`, checked on the calling
// thread: the sighash for the entry's amount and pkh, then TNECVerifySignature. False when the
// sighash cannot be formed. `memory` says what to do with the remembered verdicts of pooled
// transactions (verified_signatures.h).
bool TNCheckInputSignature(const TNTransaction& transaction, size_t index,
                           const TNUTXOEntry& entry,
                           TNSignatureMemory memory = TNSignatureMemory::none);

// Threads that check signatures for one connecting thread: the pool's workers plus the caller,
// which checks too while it waits. At least 1; the number of online cores.
size_t TNSignatureCheckThreads();

// One run of blocks being connected in order. Not thread-safe itself: one thread queues blocks,
// asks for verdicts and retires blocks; only the checks run elsewhere, on private copies of their
// key, signature and digest, so a worker never touches a transaction or a UTXO view.
//
// A check is queued for an input with the output it is expected to spend, found when the block is
// queued (among the outputs of blocks queued and not yet retired, then in the view). A verdict is
// taken from it only when validation reaches that input with exactly that amount and pkh;
// otherwise, or when nothing was queued, the input is checked on the spot. Verdicts therefore
// never depend on what was guessed, on timing or on the number of threads.
class TNSignatureChecks {
 public:
  TNSignatureChecks() = default;
  // Checks not yet started are dropped; waits for any still running on a worker (at most one
  // verification each), so no work of this run outlives it.
  ~TNSignatureChecks();
  TNSignatureChecks(const TNSignatureChecks&) = delete;
  TNSignatureChecks& operator=(const TNSignatureChecks&) = delete;

  // Queues a check for every input with a 65-byte key of every transaction after the first, and
  // starts them on the pool; not for a signature remembered as verified when its transaction
  // entered the pool, whose verdict verifyInput takes instead. Txids and sighashes are computed here, on the calling thread. `view`
  // is only read during the call. `block` must stay alive and unchanged until it is retired.
  void queueBlock(const TNBlock& block, const TNUTXOView& view);
  // Forgets the oldest queued block, dropping its checks that have not started (those of inputs
  // a failed validation never reached) and waiting for any still running.
  void retireOldestBlock();
  // Whether another block should be queued ahead of the one being connected: true while nothing
  // is queued, and until enough blocks or checks are queued to keep every thread busy.
  bool wantsMoreBlocks() const;

  // The verdict of the signature rule for input `index` of `transaction` spending `entry`; the
  // same answer as TNCheckInputSignature (a remembered verdict is taken out). Runs the queued check here when no worker has taken it,
  // and helps with later checks while a worker finishes it.
  bool verifyInput(const TNTransaction& transaction, size_t index, const TNUTXOEntry& entry);
  // Waits until every queued check has its verdict, running those not yet taken.
  void finishQueued();

  struct Check;

 private:
  struct InputKey {
    const TNTransaction* transaction;
    size_t index;
    bool operator==(const InputKey&) const = default;
  };
  struct InputKeyHash {
    size_t operator()(const InputKey& key) const noexcept;
  };
  struct QueuedInput {
    std::shared_ptr<Check> check;
    uint64_t amount;  // the spent output the check was made for
    std::array<uint8_t, 20> pkh;
    uint64_t blockSerial;
  };
  struct QueuedBlock {
    const TNBlock* block;
    uint64_t serial;
    std::vector<std::shared_ptr<Check>> checks;  // in input order
  };
  struct KeySlot;
  struct TxidHash {
    size_t operator()(const TNHash256& txid) const noexcept;
  };
  struct KeyBytesHash {
    size_t operator()(const TNBytes& publicKey) const noexcept;
  };

  const TNTxOutput* pendingOutput(const TNOutPoint& outpoint) const;
  std::shared_ptr<KeySlot> keySlot(const TNBytes& publicKey);
  bool verdict(Check& check);
  bool helpWithOneCheck();

  std::deque<QueuedBlock> _blocks;
  size_t _queuedChecks = 0;  // over _blocks
  uint64_t _nextSerial = 0;
  std::unordered_map<InputKey, QueuedInput, InputKeyHash> _inputs;
  // Transactions of queued blocks by txid: the outputs later queued blocks are expected to spend.
  std::unordered_map<TNHash256, const TNTransaction*, TxidHash> _pendingTransactions;
  // Each public key is decoded once per run (bounded; see keySlot).
  std::unordered_map<TNBytes, std::shared_ptr<KeySlot>, KeyBytesHash> _keys;
};
