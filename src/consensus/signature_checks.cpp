#include "consensus/signature_checks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/ecdsa.h"

namespace {

// How far a run of blocks is queued ahead of the block being connected. A verification costs
// about 70 µs and the connecting thread needs a few µs per input, so a few hundred checks keep
// every worker busy while the connecting thread works through one block; more only costs memory.
constexpr size_t kRunAheadChecks = 256;
constexpr size_t kRunAheadBlocks = 64;
// Decoded keys kept per run; the cache starts over when full, so memory stays bounded however many
// distinct keys a long chain holds.
constexpr size_t kMaxCachedKeys = 4096;
constexpr size_t kPubKeyHashLength = 20;

enum CheckState : int { kQueued, kRunning, kValid, kInvalid, kDropped };

}  // namespace

// A public key decoded on first use by whichever thread runs the first check that needs it; every
// later check with the same key reuses the decoded form.
struct TNSignatureChecks::KeySlot {
  TNBytes publicKey;
  std::once_flag decodeOnce;
  std::shared_ptr<const TNECPublicKey> decoded;  // null when the bytes are not a point on the curve

  const TNECPublicKey* key() {
    std::call_once(decodeOnce, [this] { decoded = TNECPublicKey::fromData(publicKey); });
    return decoded.get();
  }
};

// One signature check. It owns everything it reads, so the pool may still hold it after the run,
// its block and its transactions are gone.
struct TNSignatureChecks::Check {
  std::shared_ptr<KeySlot> key;
  // Held inline: one allocation per check. Longer signatures never verify and are not queued.
  std::array<uint8_t, TNMaxSignatureLength> signature{};
  size_t signatureLength = 0;
  TNHash256 digest{};
  std::atomic<int> state{kQueued};

  // Whoever moves the check out of kQueued runs it (or drops it); nobody else touches its result.
  bool take() {
    int expected = kQueued;
    return state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
  }
  void run() {
    const TNECPublicKey* publicKey = key->key();
    bool valid = publicKey &&
                 publicKey->verifySignature(TNByteView(signature.data(), signatureLength), digest);
    state.store(valid ? kValid : kInvalid, std::memory_order_release);
    state.notify_all();
  }
  void drop() {
    if (take()) state.store(kDropped, std::memory_order_release);
  }
  // Once a run is over no worker may still be inside OpenSSL on its behalf: a process that ends
  // right after a refused block must not tear OpenSSL down under a running check.
  void waitUntilSettled() {
    while (state.load(std::memory_order_acquire) == kRunning) {
      state.wait(kRunning, std::memory_order_acquire);
    }
  }
};

namespace {

using CheckRef = std::shared_ptr<TNSignatureChecks::Check>;

// The process-wide workers, one fewer than the checking threads since the connecting thread checks
// too. Checks are taken in the order they were queued, which is the order they will be needed.
// Made on first use and never destroyed: idle workers sleep on the condition variable.
class CheckPool {
 public:
  static CheckPool& shared() {
    static CheckPool* pool = new CheckPool(TNSignatureCheckThreads() - 1);
    return *pool;
  }

  void submit(const std::vector<CheckRef>& checks) {
    if (_workers == 0 || checks.empty()) return;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _queue.insert(_queue.end(), checks.begin(), checks.end());
    }
    _wake.notify_all();
  }

 private:
  // Without the threads it wanted, the pool works with those it got, or none: the connecting
  // thread then runs every check itself.
  explicit CheckPool(size_t workers) {
    for (size_t i = 0; i < workers; i++) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      _workers++;
    }
  }

  void work() {
    for (;;) {
      CheckRef check;
      {
        std::unique_lock<std::mutex> lock(_mutex);
        _wake.wait(lock, [this] { return !_queue.empty(); });
        check = std::move(_queue.front());
        _queue.pop_front();
      }
      // The connecting thread may have taken it already, or dropped it with its block.
      if (check->take()) check->run();
    }
  }

  size_t _workers = 0;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<CheckRef> _queue;
};

}  // namespace

bool TNCheckInputSignature(const TNTransaction& transaction, size_t index,
                           const TNUTXOEntry& entry, TNSignatureMemory memory) {
  const TNTxInput& input = transaction.inputs()[index];
  std::optional<TNHash256> sighash =
      transaction.sighashForInput(index, entry.amount, entry.pubKeyHash);
  if (!sighash) return false;
  TNVerifiedSignatures& verified = TNVerifiedSignatures::shared();
  if (memory == TNSignatureMemory::take &&
      verified.take(input.publicKey, input.signature, *sighash)) {
    return true;
  }
  if (!TNECVerifySignature(input.publicKey, input.signature, *sighash)) return false;
  if (memory == TNSignatureMemory::remember) {
    verified.remember(input.publicKey, input.signature, *sighash);
  }
  return true;
}

size_t TNSignatureCheckThreads() {
  static const size_t threads = [] {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 1 ? static_cast<size_t>(online) : size_t{1};
  }();
  return threads;
}

size_t TNSignatureChecks::InputKeyHash::operator()(const InputKey& key) const noexcept {
  return std::hash<const void*>()(key.transaction) ^ (key.index * 0x9E3779B97F4A7C15ull);
}

size_t TNSignatureChecks::TxidHash::operator()(const TNHash256& txid) const noexcept {
  uint64_t bits;
  std::memcpy(&bits, txid.data(), sizeof bits);
  return static_cast<size_t>(bits);
}

size_t TNSignatureChecks::KeyBytesHash::operator()(const TNBytes& publicKey) const noexcept {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(publicKey.data()), publicKey.size()));
}

TNSignatureChecks::~TNSignatureChecks() {
  for (QueuedBlock& queued : _blocks) {
    for (const CheckRef& check : queued.checks) check->drop();
  }
  for (QueuedBlock& queued : _blocks) {
    for (const CheckRef& check : queued.checks) check->waitUntilSettled();
  }
}

void TNSignatureChecks::queueBlock(const TNBlock& block, const TNUTXOView& view) {
  QueuedBlock queued{&block, _nextSerial++, {}};
  const std::vector<TNTransactionRef>& transactions = block.transactions();
  // The txid memo inside a transaction is not synchronised; it is filled here, on the connecting
  // thread, and workers never see the transaction at all.
  for (const TNTransactionRef& transaction : transactions) {
    _pendingTransactions.insert_or_assign(transaction->txid(), transaction.get());
  }
  for (size_t t = 1; t < transactions.size(); t++) {
    const TNTransaction& transaction = *transactions[t];
    const std::vector<TNTxInput>& inputs = transaction.inputs();
    for (size_t i = 0; i < inputs.size(); i++) {
      const TNTxInput& input = inputs[i];
      // Validation refuses such a key before it reaches the signature, and such a signature is
      // refused by the verifier without any arithmetic: both are left to the spot check.
      if (input.publicKey.size() != TNPublicKeyLength) continue;
      if (input.signature.size() > TNMaxSignatureLength) continue;
      uint64_t amount = 0;
      const TNBytes* pkh = nullptr;
      if (const TNTxOutput* output = pendingOutput(input.outpoint)) {
        amount = output->amount;
        pkh = &output->pubKeyHash;
      } else if (auto found = view.find(input.outpoint); found != view.end()) {
        amount = found->second.amount;
        pkh = &found->second.pubKeyHash;
      } else {
        continue;  // validation will refuse the input, or check it on the spot
      }
      // A pkh of another length gives no sighash: the spot check refuses the signature.
      if (pkh->size() != kPubKeyHashLength) continue;
      std::optional<TNHash256> sighash = transaction.sighashForInput(i, amount, *pkh);
      if (!sighash) continue;
      // Verified when the transaction entered the pool: verifyInput takes that verdict.
      if (TNVerifiedSignatures::shared().contains(input.publicKey, input.signature, *sighash)) {
        continue;
      }
      auto check = std::make_shared<Check>();
      check->key = keySlot(input.publicKey);
      std::copy(input.signature.begin(), input.signature.end(), check->signature.begin());
      check->signatureLength = input.signature.size();
      check->digest = *sighash;
      std::array<uint8_t, kPubKeyHashLength> expectedPKH;
      std::copy(pkh->begin(), pkh->end(), expectedPKH.begin());
      // The same transaction queued twice keeps its first check.
      if (!_inputs
               .try_emplace(InputKey{&transaction, i},
                            QueuedInput{check, amount, expectedPKH, queued.serial})
               .second) {
        continue;
      }
      queued.checks.push_back(std::move(check));
    }
  }
  CheckPool::shared().submit(queued.checks);
  _queuedChecks += queued.checks.size();
  _blocks.push_back(std::move(queued));
}

void TNSignatureChecks::retireOldestBlock() {
  assert(!_blocks.empty());
  QueuedBlock& oldest = _blocks.front();
  const std::vector<TNTransactionRef>& transactions = oldest.block->transactions();
  for (size_t t = 0; t < transactions.size(); t++) {
    const TNTransaction* transaction = transactions[t].get();
    auto pending = _pendingTransactions.find(transaction->txid());
    if (pending != _pendingTransactions.end() && pending->second == transaction) {
      _pendingTransactions.erase(pending);
    }
    if (t == 0) continue;
    for (size_t i = 0; i < transaction->inputs().size(); i++) {
      auto input = _inputs.find(InputKey{transaction, i});
      if (input != _inputs.end() && input->second.blockSerial == oldest.serial) {
        _inputs.erase(input);
      }
    }
  }
  for (const CheckRef& check : oldest.checks) check->drop();
  // Only a refused block can leave checks running; each ends within one verification.
  for (const CheckRef& check : oldest.checks) check->waitUntilSettled();
  _queuedChecks -= oldest.checks.size();
  _blocks.pop_front();
}

bool TNSignatureChecks::wantsMoreBlocks() const {
  return _blocks.empty() || (_blocks.size() < kRunAheadBlocks && _queuedChecks < kRunAheadChecks);
}

bool TNSignatureChecks::verifyInput(const TNTransaction& transaction, size_t index,
                                    const TNUTXOEntry& entry) {
  auto found = _inputs.find(InputKey{&transaction, index});
  // A check made for another spent output says nothing about this one.
  if (found == _inputs.end() || found->second.amount != entry.amount ||
      !std::equal(found->second.pkh.begin(), found->second.pkh.end(), entry.pubKeyHash.begin(),
                  entry.pubKeyHash.end())) {
    return TNCheckInputSignature(transaction, index, entry, TNSignatureMemory::take);
  }
  return verdict(*found->second.check);
}

void TNSignatureChecks::finishQueued() {
  for (QueuedBlock& queued : _blocks) {
    for (const CheckRef& check : queued.checks) verdict(*check);
  }
}

const TNTxOutput* TNSignatureChecks::pendingOutput(const TNOutPoint& outpoint) const {
  auto found = _pendingTransactions.find(outpoint.txid);
  if (found == _pendingTransactions.end()) return nullptr;
  const std::vector<TNTxOutput>& outputs = found->second->outputs();
  return outpoint.index < outputs.size() ? &outputs[outpoint.index] : nullptr;
}

std::shared_ptr<TNSignatureChecks::KeySlot> TNSignatureChecks::keySlot(const TNBytes& publicKey) {
  auto found = _keys.find(publicKey);
  if (found != _keys.end()) return found->second;
  if (_keys.size() >= kMaxCachedKeys) _keys.clear();  // queued checks keep their own slots
  auto slot = std::make_shared<KeySlot>();
  slot->publicKey = publicKey;
  _keys.emplace(publicKey, slot);
  return slot;
}

bool TNSignatureChecks::verdict(Check& check) {
  for (;;) {
    int state = check.state.load(std::memory_order_acquire);
    if (state == kValid) return true;
    if (state == kInvalid) return false;
    // Checks still reachable from this run are never dropped.
    assert(state == kQueued || state == kRunning);
    if (state == kQueued) {
      if (check.take()) check.run();
      continue;
    }
    // A worker is on it: rather than sit idle, run a later check, else wait for this one.
    if (!helpWithOneCheck()) check.state.wait(kRunning, std::memory_order_acquire);
  }
}

bool TNSignatureChecks::helpWithOneCheck() {
  for (QueuedBlock& queued : _blocks) {
    for (const CheckRef& check : queued.checks) {
      if (check->state.load(std::memory_order_relaxed) == kQueued && check->take()) {
        check->run();
        return true;
      }
    }
  }
  return false;
}
