// TNNode: the one object of tarneld that owns every subsystem (configuration, chain state, storage,
// wallet, mempool, miner, RPC server) and the state queue that serialises them. Callers (the RPC
// adapters of rpc_methods.cpp, the daemon entry, tests) use its named operations; nothing outside
// the node changes its state directly. Its operations are spread over files by concern:
// node.cpp (start-up, token, stop, snapshots, chain queries), mining.cpp (mining address,
// templates, submission, mempool re-check, mining operations), wallet_services.cpp (wallet
// operations, balances, coins, sends, history, auto-lock) and json_views.cpp (blocks and
// transactions as JSON). The nonce search and the continuous miner are TNMiner's (miner.h).
//
// After start-up the chain state, storage, wallet and mempool are touched only on _stateQueue.
// Operations marked "state queue" must run there; the others say where they may run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // The start-up sequence, on the caller's thread, before any request can arrive.
  [[nodiscard]] bool startWithError(TNError* error = nullptr);
  // Any thread, any number of times: the first call stops the miner and queues the stop task.
  void requestStop();
  // Blocks until the stop task has run, then 100 ms more for the log writer.
  void runUntilStopped();

  // --- Chain queries (node.cpp), state queue ---
  TNNodeStatus status() const;
  // The entry with that block hash on any branch; null when unknown.
  TNBlockIndexEntryRef blockForHash(TNByteView hash) const;
  // The active-chain entry at that height; null above the tip.
  TNBlockIndexEntryRef blockAtHeight(uint64_t height) const;
  // Up to `count` entries of the active chain, tip first.
  std::vector<TNBlockIndexEntryRef> recentBlocks(uint64_t count) const;
  // A pooled transaction (*height = -1) or one of the active chain (*height = its block's
  // height); null when neither holds it.
  TNTransactionRef transactionForTxid(const TNHash256& txid, int64_t* height) const;
  std::vector<TNMempoolEntry> mempoolEntries() const;
  uint64_t mempoolBytes() const;

  // --- JSON views (json_views.cpp), state queue ---
  nlohmann::json txToJSON(const TNTransaction& tx, int64_t height) const;
  nlohmann::json blockToJSON(const TNBlockIndexEntry& entry, bool includeTxs) const;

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
  [[nodiscard]] bool exportWallet(const std::filesystem::path& path, TNError* error = nullptr);
  // Replaces wallet.dat with a backup (locked afterwards); the miner drops its template, which may
  // pay the old wallet.
  [[nodiscard]] bool importWallet(const std::filesystem::path& path, bool force,
                                  TNError* error = nullptr);
  std::optional<TNSendResult> sendToPKH(TNByteView pkh, uint64_t amount, uint64_t feeRate,
                                        TNError* error = nullptr);
  nlohmann::json walletHistoryLimit(uint64_t limit) const;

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
  TNBalances balancesForPKHs(const std::set<TNBytes>& pkhs) const;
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

 private:
  explicit TNNode(TNNodeConfig config);
  [[nodiscard]] bool loadOrCreateTokenWithError(TNError* error);
  void reloadChain();
  void printQuickstart() const;
  void saveSnapshot();

  TNNodeConfig _config;
  std::shared_ptr<TNSerialQueue> _stateQueue;
  std::shared_ptr<TNMiner> _miner;
  std::unique_ptr<TNChainState> _chain;
  std::shared_ptr<TNStorage> _storage;
  std::unique_ptr<TNWallet> _wallet;
  TNMempool _mempool;
  std::shared_ptr<TNRPCDispatcher> _rpcDispatcher;
  std::shared_ptr<TNRPCServer> _rpc;
  TNBytes _token;
  std::chrono::steady_clock::time_point _startInstant;  // uptime without wall-clock jumps
  TNSemaphore _stopped{0};
  std::atomic<bool> _stopRequested{false};
  std::atomic<uint64_t> _unlockGeneration{0};
  uint32_t _blocksSinceSnapshot = 0;
};

// Registers the daemon's JSON-RPC methods (rpc_methods.cpp) on `dispatcher`; each handler refers
// to the node weakly and calls its public operations. Once, during start-up.
void TNRegisterRPCMethods(TNRPCDispatcher& dispatcher, const std::shared_ptr<TNNode>& node);
