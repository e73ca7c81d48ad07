// TNMiner: the node's proof-of-work engine. It owns the miner queue ("tarnel.miner"), the running
// flag of the continuous miner, the template-staleness counter, the hash rate and the nonce
// search; the node supplies templates and takes solved blocks through two hooks, both run on the
// state queue. Everything else about mining (the mining address, template contents, submission
// to chain and disk) is the node's (mining.cpp); the multi-threaded search is nonce_search.h's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/block.h"
#include "core/error.h"
#include "node/hash_rate_meter.h"
#include "platform/work_queue.h"

// Nonces hashed between two readings of the staleness counter.
constexpr uint64_t TNGenerationCheckInterval = uint64_t{1} << 14;

// What the miner asks of the node. Both run on the state queue, inside the miner's own sync
// tasks; they must not keep a strong reference to the miner.
struct TNMinerHooks {
  // A new template to search, or null with *error filled.
  std::function<TNBlockRef(TNError* error)> buildTemplate;
  // Hands over a solved block; false with *error filled when it is refused.
  std::function<bool(const TNBlockRef& block, TNError* error)> submitBlock;
};

class TNMiner : public std::enable_shared_from_this<TNMiner> {
 public:
  // A stopped miner that searches with `threads` workers and enters `stateQueue` for its hooks.
  static std::shared_ptr<TNMiner> create(std::shared_ptr<TNSerialQueue> stateQueue,
                                         unsigned threads, TNMinerHooks hooks);
  TNMiner(const TNMiner&) = delete;
  TNMiner& operator=(const TNMiner&) = delete;

  // Mines one block: template, nonce search, submission; a template that goes stale during the
  // search is replaced by a fresh one. The solved block's hash in display hex, or nothing with
  // *error: the template's or the submission's error, or "node is shutting down". Any thread but
  // the state queue.
  std::optional<std::string> mineOneBlockWithError(TNError* error = nullptr);

  // Starts the continuous miner on the miner queue unless it already runs. Any thread.
  void start();
  // Clears the running flag and drops the template being searched: the loop ends after the next
  // solved block. Any thread.
  void stop();
  // For good, at node stop: the search in progress ends within one check interval and no further
  // block is mined. Any thread.
  void shutDown();
  // The block being searched no longer fits the chain, the pool or the wallet: every search in
  // progress drops it and builds a fresh template. Any thread.
  void templateStale();

  // Blocks until a continuous miner's loop, if one was started, has ended (a stopped miner ends
  // after its next block). Not from the miner queue; for tests and shutdown checks.
  void waitUntilIdle() const {
    _minerQueue->sync([] {});
  }

  bool running() const { return _running.load(); }
  // Hashes per second of the last second or so of searching; 0 when not mining.
  double hashrate() const { return _hashrate.load(); }

 private:
  TNMiner(std::shared_ptr<TNSerialQueue> stateQueue, unsigned threads, TNMinerHooks hooks);
  // The continuous miner, on the miner queue.
  void minerLoop();
  void publishRate();
  void clearRate();

  const std::shared_ptr<TNSerialQueue> _stateQueue;
  const unsigned _threads;
  const TNMinerHooks _hooks;
  std::atomic<bool> _shutDown{false};
  std::atomic<bool> _running{false};
  // Grows whenever the block being mined goes stale or mining must end.
  std::atomic<uint64_t> _generation{0};
  std::atomic<double> _hashrate{0.0};
  TNHashRateMeter _meter;
  // Declared last so it is destroyed first: its task must be gone before the rest.
  std::unique_ptr<TNSerialQueue> _minerQueue;
};
