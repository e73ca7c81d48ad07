// TNNode: the one object of tarneld that owns every subsystem (configuration, chain state, storage,
// wallet, mempool, miner, RPC server) and the state queue that serialises them. Callers (the RPC
// adapters of rpc_methods.cpp, the daemon entry, tests) use its named operations; nothing outside
// the node changes its state directly. Its operations are spread over files by concern:
// node.cpp (start-up, token, stop, snapshots, chain queries), mining.cpp (mining address,
// templates, submission, mempool re-check, mining operations), wallet_services.cpp (wallet
// operations, balances, coins, sends, history, auto-lock), builder_services.cpp (raw transactions,
// any address's coins, signed messages, waiting for a tip), notifications.cpp (blocknotify and
// walletnotify) and json_views.cpp (blocks and transactions as JSON). The nonce search and the
// continuous miner are TNMiner's (miner.h); running notification commands is TNNotifier's.
//
// After start-up the chain state, storage, wallet and mempool are touched only on _stateQueue.
// Operations marked "state queue" must run there; the others say where they may run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "consensus/chain_state.h"
#include "core/block.h"
#include "core/bytes.h"
#include "core/error.h"
#include "mempool/mempool.h"
#include "node/config.h"
#include "node/miner.h"
#include "node/notifier.h"
#include "node/tip_watch.h"
#include "node/wallet_index.h"
#include "platform/work_queue.h"
#include "rpc/dispatcher.h"
#include "rpc/server.h"
#include "storage/storage.h"
#include "wallet/wallet.h"

// New tips between two UTXO snapshot writes.
constexpr uint32_t TNSnapshotInterval = 16;

// What the wallet holds, in bits. pending may be negative.
struct TNBalances {
  uint64_t confirmed = 0;
  int64_t pending = 0;
  uint64_t immature = 0;
};

// A spendable output of the wallet: where it is and what it is.
struct TNCoin {
  TNOutPoint outpoint;
  TNUTXOEntry entry;
};

struct TNSendResult {
  std::string txid;  // display hex
  uint64_t fee = 0;
  uint64_t size = 0;
};

// One coin of an address as listunspent shows it.
struct TNUnspentCoin {
  TNOutPoint outpoint;
  uint64_t amount = 0;
  TNBytes pubKeyHash;
  int64_t height = -1;        // -1 for an output of a pooled transaction
  int64_t confirmations = 0;  // 0 in the pool
  bool coinbase = false;
  bool spendable = false;  // false while immature or spent by a pooled transaction
};

// The node at a glance, as getstatus reports it.
struct TNNodeStatus {
  TNBlockIndexEntryRef tip;
  uint32_t nextBits = 0;
  double difficulty = 0;
  uint64_t mempoolCount = 0;
  uint64_t mempoolBytes = 0;
  bool minerRunning = false;
  double hashrate = 0;
  bool walletExists = false;
  bool walletUnlocked = false;
  TNBalances balances;
  int64_t uptimeSeconds = 0;
  uint64_t requestsServed = 0;
  unsigned rpcPort = 0;
};

class TNNode : public std::enable_shared_from_this<TNNode> {
 public:
  // Stores the config and makes the state queue, the miner and the empty mempool; touches no file.
  static std::shared_ptr<TNNode> initWithConfig(TNNodeConfig config);
  ~TNNode();
  TNNode(const TNNode&) = delete;
  TNNode& operator=(const TNNode&) = delete;

  // --- Lifecycle (node.cpp) ---
  // The start-up sequence, on the caller's thread, before any request can arrive. Refuses (with
  // TNPrivacyProblem's message) a token, wallet.dat or mining_address that is not the user's alone.
  [[nodiscard]] bool startWithError(TNError* error = nullptr);
  // Any thread, any number of times: the first call stops the miner and queues the stop task.
  void requestStop();
  // Blocks until the stop task has run, then 100 ms more for the log writer.
  void runUntilStopped();
  // False while start-up reloads the stored chain (the RPC server already answers then, and
  // every method but stop refuses with the loading message). Any thread.
  bool chainLoaded() const { return _chainLoaded.load(); }
  // Stored blocks offered again so far, and in all; any thread.
  uint64_t blocksReloaded() const { return _blocksReloaded.load(); }
  uint64_t blocksToReload() const { return _blocksToReload.load(); }

  // --- Chain queries (node.cpp), state queue ---
  TNNodeStatus status() const;
  // The entry with that block hash on any branch; null when unknown.
  TNBlockIndexEntryRef blockForHash(TNByteView hash) const;
  // The active-chain entry at that height; null above the tip.
  TNBlockIndexEntryRef blockAtHeight(uint64_t height) const;
  // The entry's block, read back from blocks.dat when the chain no longer holds it; null with
  // "cannot read …" when that fails.
  TNBlockRef blockForEntry(const TNBlockIndexEntry& entry, TNError* error = nullptr) const;
  // Up to `count` entries of the active chain, tip first.
  std::vector<TNBlockIndexEntryRef> recentBlocks(uint64_t count) const;
  // A pooled transaction (*height = -1) or one of the active chain (*height = its block's
  // height); null when neither holds it.
  TNTransactionRef transactionForTxid(const TNHash256& txid, int64_t* height) const;
  std::vector<TNMempoolEntry> mempoolEntries() const;
  uint64_t mempoolBytes() const;

  // --- JSON views (json_views.cpp), state queue ---
  nlohmann::json txToJSON(const TNTransaction& tx, int64_t height) const;
  // `block` is the entry's block (blockForEntry).
  nlohmann::json blockToJSON(const TNBlockIndexEntry& entry, const TNBlock& block,
                             bool includeTxs) const;

  // --- Wallet operations (wallet_services.cpp), state queue ---
  // Creates wallet.dat, leaves it unlocked for the default time and makes its first receiving
  // address the mining address; that address, or nothing with the wallet's error.
  std::optional<std::string> createWallet(TNByteView passphrase, TNError* error = nullptr);
  // Unlocks for `timeoutSeconds`, after which it locks again unless a later unlock or lock came.
  [[nodiscard]] bool unlockWallet(TNByteView passphrase, uint64_t timeoutSeconds,
                                  TNError* error = nullptr);
  // Locks (wiping the wallet's secrets) and cancels a pending auto-lock.
  void lockWallet();
  bool walletUnlocked() const;
  // A new receiving key, which also becomes the mining address.
  TNWalletKeyRef newReceiveKey(TNError* error = nullptr);
  // Every key in creation order; empty while locked.
  std::vector<TNWalletKeyRef> walletKeys() const;
  TNBalances walletBalances() const;
  // False, with "cannot read the wallet's coins: <the read's error>", when a block of the chain
  // cannot be read back to find them: balances, history and payments would then be made up of
  // nothing. Builds the wallet index first when needed; true while locked.
  [[nodiscard]] bool walletIndexReadable(TNError* error = nullptr) const;
  [[nodiscard]] bool exportWallet(const std::filesystem::path& path, TNError* error = nullptr);
  // Replaces wallet.dat with a backup (locked afterwards); the miner drops its template, which may
  // pay the old wallet.
  [[nodiscard]] bool importWallet(const std::filesystem::path& path, bool force,
                                  TNError* error = nullptr);
  std::optional<TNSendResult> sendToPKH(TNByteView pkh, uint64_t amount, uint64_t feeRate,
                                        TNError* error = nullptr);
  nlohmann::json walletHistoryLimit(uint64_t limit) const;

  // --- Builders' services (builder_services.cpp) ---
  // Pools a transaction built and signed elsewhere, judged exactly as a wallet payment is before
  // it enters the pool (chain and pool coins, the pool's spends excluded, the next height); the
  // miner drops its template. Its txid, real fee and size, or nothing with the validation's
  // message unchanged, "transaction conflicts with the mempool", or "a coinbase cannot be sent —
  // it is made by the miner". State queue.
  std::optional<TNSendResult> submitRawTransaction(const TNTransactionRef& tx,
                                                   TNError* error = nullptr);
  // The coins of `pkhs` with at least `minConfirmations`: the active chain's, oldest first, then
  // the pool's outputs (height -1) in the order they entered the pool. State queue.
  std::vector<TNUnspentCoin> unspentCoins(const std::set<TNBytes>& pkhs,
                                          uint64_t minConfirmations) const;
  // Whether the wallet holds the key of `pkh`; nothing while it is locked. State queue.
  std::optional<bool> walletHasPKH(TNByteView pkh) const;
  // The signature bytes of a message (the key's 65-byte public key, then the DER signature of
  // TNSignedMessageDigest), made by the wallet's key for `pkh`; nothing with the wallet's error
  // when it is locked or holds no such key. State queue.
  std::optional<TNBytes> signMessage(TNByteView pkh, std::string_view message,
                                     TNError* error = nullptr) const;
  // Calls `answer` once the active tip's hash is not `since` (at once when it already is not), or
  // after `timeout` with the tip of that moment; an empty `since` means the tip at the call. Never
  // enters the state queue and holds no thread while it waits; `answer` runs on the tip watch's
  // queue and must be quick. Any thread, after start-up.
  void waitForNewTip(const std::string& since, std::chrono::nanoseconds timeout,
                     TNTipWatch::Answer answer);

  // --- Mining operations (mining.cpp) ---
  // Mines `count` blocks one after another; their hashes, or nothing with the first error (then
  // the blocks mined before it stay). A block is counted only once it is stored in blocks.dat; one
  // that cannot be stored ends the call with submitBlock's "cannot store block: …" error. Refused
  // while the continuous miner runs. Any thread but the state queue.
  std::optional<std::vector<std::string>> generateBlocks(uint64_t count, TNError* error = nullptr);
  // Starts the continuous miner once a mining address is known. State queue.
  [[nodiscard]] bool startMiner(TNError* error = nullptr);
  // Any thread.
  void stopMiner();

  // --- Steps of mining (mining.cpp), state queue; public for tests ---
  std::optional<TNBytes> miningPKHWithError(TNError* error = nullptr);
  void cacheMiningAddress(const std::string& address);
  TNBlockRef buildBlockTemplateWithError(TNError* error = nullptr);
  // Offers a solved block to the chain and, once it passes every check, appends it to blocks.dat
  // (fsynced) before the chain takes it. Known blocks succeed with nothing done. A block the disk
  // refuses is logged ("failed to persist block") and refused with storeFailureMessage's text;
  // the chain, wallet and pool then hold nothing of it.
  [[nodiscard]] bool submitBlock(const TNBlockRef& block, TNError* error = nullptr);
  void revalidateMempool();
  // The error of a block that passed every check but that storage refused (`failure`, code errno):
  // "cannot store block: <reason> — <what to do>; the block was not added".
  std::string storeFailureMessage(const TNError& failure) const;
  // Any thread but the state queue: one block through the miner; its hash in display hex.
  std::optional<std::string> mineOneBlockWithError(TNError* error = nullptr);

  // --- Wallet services' building blocks (wallet_services.cpp), state queue ---
  // Every coin a payment may spend now, oldest confirmed first, then the pool's; visiting ends
  // when `visit` answers false. Nothing while the wallet is locked.
  void forEachSpendableCoin(const std::function<bool(const TNCoin&)>& visit) const;
  std::vector<TNCoin> spendableCoins() const;
  void scheduleAutoLockAfter(int64_t seconds);

  // Read-only access for tests and the daemon entry.
  const TNNodeConfig& config() const { return _config; }
  const std::shared_ptr<TNSerialQueue>& stateQueue() const { return _stateQueue; }
  const std::shared_ptr<TNRPCServer>& rpc() const { return _rpc; }
  const std::shared_ptr<TNRPCDispatcher>& rpcDispatcher() const { return _rpcDispatcher; }
  const TNMiner& miner() const { return *_miner; }
  // State queue (or before start-up completes); for tests.
  TNChainState& chain() { return *_chain; }
  TNMempool& mempool() { return _mempool; }
  TNWallet& wallet() { return *_wallet; }
  TNStorage& storage() { return *_storage; }
  // Returns once utxo.dat holds the last snapshot made (they are written in the background).
  void waitForSnapshotWrites() const;

 private:
  explicit TNNode(TNNodeConfig config);
  [[nodiscard]] bool checkPrivateFilesWithError(TNError* error) const;
  [[nodiscard]] bool loadOrCreateTokenWithError(TNError* error);
  [[nodiscard]] bool reloadChain(TNBlockLogReader& reader, TNError* error);
  [[nodiscard]] bool cutDamagedTail(const TNBlockLogReader& reader, TNError* error);
  void printQuickstart() const;
  // Writes utxo.dat for the current tip. The image is made here, on the state queue; the file is
  // written on the snapshot queue: in the background after a new tip (skipped, for a later tip,
  // while the previous write still runs), waited for at stop.
  enum class SnapshotWrite { background, wait };
  void saveSnapshot(SnapshotWrite write);
  // The wallet index for the unlocked wallet's keys, built on first use. When a block cannot be
  // read back for it, the index is empty and walletIndexReadable says why.
  const TNWalletIndex& walletIndex() const;
  void walletKeyMade(const TNWalletKeyRef& key);
  // After a new tip: the index follows an extension, and is dropped after a reorganisation.
  void walletTipChanged(const TNBlock& block, const TNBlockIndexEntryRef& previousTip);
  // The pool's door for every new transaction (wallet payments and raw ones): validates, pools,
  // makes the miner's template stale and tells walletnotify. The fee, or nothing with the error.
  std::optional<uint64_t> admitToPool(const TNTransactionRef& tx, TNError* error);

  // --- Notifications (notifications.cpp), state queue ---
  // After a new tip: blocknotify, walletnotify for `walletTxids` (the block's wallet transactions,
  // found before it was connected) and the tip watch.
  void announceNewTip(const TNBlock& block, const std::vector<std::string>& walletTxids);
  // The txids of the block's transactions that pay or spend a wallet coin, judged against the
  // chain before the block is connected; empty unless walletnotify is set.
  std::vector<std::string> walletTransactionsInBlock(const TNBlock& block);
  // walletnotify for a transaction that has just entered the pool, when it touches the wallet
  // (the coins it spends are still in the chain's UTXO set or among the pool's outputs).
  void announcePoolTransaction(const TNTransaction& tx);
  // Whether `tx` pays one of `pkhs` or spends a coin of one, the coin looked up in the chain's
  // UTXO set, then in `extraCoins` (the pool's outputs, or earlier outputs of the same block).
  bool touchesWallet(const TNTransaction& tx, const std::set<TNBytes>& pkhs,
                     const TNUTXOView& extraCoins) const;
  // The wallet's public-key hashes as walletnotify knows them: the wallet's own while it is
  // unlocked, else those it had when it was last locked in this run (hashes are not secrets, and
  // payments to a locked wallet must still be announced).
  const std::set<TNBytes>& walletNotifyPKHs();

  TNNodeConfig _config;
  std::shared_ptr<TNSerialQueue> _stateQueue;
  // Writes of utxo.dat, one at a time, off the state queue: tens of megabytes on a long chain.
  std::shared_ptr<TNSerialQueue> _snapshotQueue;
  // Shared with the write, which holds no reference to the node.
  std::shared_ptr<std::atomic<bool>> _snapshotWriting = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TNMiner> _miner;
  std::unique_ptr<TNChainState> _chain;
  std::shared_ptr<TNStorage> _storage;
  std::unique_ptr<TNWallet> _wallet;
  TNMempool _mempool;
  // A cache of what the chain holds for the wallet's keys; rebuilt on demand, hence mutable.
  mutable TNWalletIndex _walletIndex;
  // Why the last build of the wallet index failed; nothing once one succeeded.
  mutable std::optional<TNError> _walletIndexFailure;
  std::shared_ptr<TNRPCDispatcher> _rpcDispatcher;
  std::shared_ptr<TNRPCServer> _rpc;
  std::unique_ptr<TNNotifier> _notifier;
  std::shared_ptr<TNTipWatch> _tipWatch;  // its tip is published once the chain is loaded
  std::set<TNBytes> _walletNotifyPKHs;    // see walletNotifyPKHs()
  TNBytes _token;
  std::chrono::steady_clock::time_point _startInstant;  // uptime without wall-clock jumps
  TNSemaphore _stopped{0};
  std::atomic<bool> _stopRequested{false};
  std::atomic<bool> _chainLoaded{false};
  std::atomic<uint64_t> _blocksReloaded{0};
  std::atomic<uint64_t> _blocksToReload{0};
  std::atomic<uint64_t> _unlockGeneration{0};
  uint32_t _blocksSinceSnapshot = 0;
};

// Registers the daemon's JSON-RPC methods (rpc_methods.cpp) on `dispatcher`; each handler refers
// to the node weakly and calls its public operations. Once, during start-up.
void TNRegisterRPCMethods(TNRPCDispatcher& dispatcher, const std::shared_ptr<TNNode>& node);
