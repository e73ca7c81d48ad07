// TNNode: the one object of tarneld that owns every subsystem (configuration, chain state, storage,
// wallet, mempool, RPC server) and the queues that drive them. Its operations are spread over
// files by concern: node.cpp (start-up, token, stop, snapshots), mining.cpp (templates, nonce
// search, submission, continuous miner), wallet_services.cpp (balances, coins, sends, history,
// auto-lock), json_views.cpp (blocks and transactions as JSON) and rpc_methods.cpp (the 21
// methods).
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
#include "platform/work_queue.h"
#include "rpc/server.h"
#include "storage/storage.h"
#include "wallet/wallet.h"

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

class TNNode : public std::enable_shared_from_this<TNNode> {
 public:
  // Stores the config and makes the queues, the empty mempool and the stop semaphore; touches no
  // file.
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
  // State queue.
  void saveSnapshot();

  // --- Mining (mining.cpp) ---
  // State queue.
  std::optional<TNBytes> miningPKHWithError(TNError* error = nullptr);
  void cacheMiningAddress(const std::string& address);
  TNBlockRef buildBlockTemplateWithError(TNError* error = nullptr);
  [[nodiscard]] bool submitBlock(const TNBlockRef& block, TNError* error = nullptr);
  void revalidateMempool();
  // Any thread but the state queue: the solved block's hash in display hex.
  std::optional<std::string> mineOneBlockWithError(TNError* error = nullptr);
  // Miner queue.
  void minerLoop();

  // --- Wallet services (wallet_services.cpp), all on the state queue ---
  TNBalances balancesForPKHs(const std::set<TNBytes>& pkhs) const;
  std::vector<TNCoin> spendableCoins() const;
  std::optional<TNSendResult> sendToPKH(TNByteView pkh, uint64_t amount, uint64_t feeRate,
                                        TNError* error = nullptr);
  nlohmann::json walletHistoryLimit(uint64_t limit) const;
  void scheduleAutoLockAfter(int64_t seconds);

  // --- JSON views (json_views.cpp), state queue ---
  nlohmann::json txToJSON(const TNTransaction& tx, int64_t height) const;
  nlohmann::json blockToJSON(const TNBlockIndexEntry& entry, bool includeTxs) const;

  // --- RPC (rpc_methods.cpp) ---
  // Registers the 21 methods on _rpcDispatcher, once, during start-up.
  void registerRPCMethods();

  // Read-only access for tests and the daemon entry.
  const TNNodeConfig& config() const { return _config; }
  const std::shared_ptr<TNSerialQueue>& stateQueue() const { return _stateQueue; }
  const std::shared_ptr<TNRPCServer>& rpc() const { return _rpc; }
  const std::shared_ptr<TNRPCDispatcher>& rpcDispatcher() const { return _rpcDispatcher; }
  // State queue (or before start-up completes).
  TNChainState& chain() { return *_chain; }
  TNMempool& mempool() { return _mempool; }
  TNWallet& wallet() { return *_wallet; }
  TNStorage& storage() { return *_storage; }

 private:
  explicit TNNode(TNNodeConfig config);
  [[nodiscard]] bool loadOrCreateTokenWithError(TNError* error);
  void printQuickstart() const;

  TNNodeConfig _config;
  std::shared_ptr<TNSerialQueue> _stateQueue;
  std::shared_ptr<TNSerialQueue> _minerQueue;
  std::unique_ptr<TNChainState> _chain;
  std::shared_ptr<TNStorage> _storage;
  std::unique_ptr<TNWallet> _wallet;
  TNMempool _mempool;
  std::shared_ptr<TNRPCDispatcher> _rpcDispatcher;
  std::shared_ptr<TNRPCServer> _rpc;
  TNBytes _token;
  std::chrono::system_clock::time_point _startTime;
  std::chrono::steady_clock::time_point _startInstant;  // uptime without wall-clock jumps
  TNSemaphore _stopped{0};
  std::atomic<bool> _stopRequested{false};
  std::atomic<bool> _minerRunning{false};
  std::atomic<uint64_t> _generation{0};
  std::atomic<uint64_t> _unlockGeneration{0};
  std::atomic<double> _hashrate{0.0};
  uint32_t _blocksSinceSnapshot = 0;
};
