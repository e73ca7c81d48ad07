#include "node/miner.h"

#include <cassert>
#include <chrono>
#include <mutex>

#include "consensus/target.h"
#include "core/header_search.h"
#include "node/config.h"
#include "node/nonce_search.h"
#include "platform/log.h"

// The search asks for staleness as often as the generation is meant to be read.
static_assert(TNHeaderSearchStopInterval == TNGenerationCheckInterval);

std::shared_ptr<TNMiner> TNMiner::create(std::shared_ptr<TNSerialQueue> stateQueue,
                                         unsigned threads, TNMinerHooks hooks) {
  return std::shared_ptr<TNMiner>(new TNMiner(std::move(stateQueue), threads, std::move(hooks)));
}

TNMiner::TNMiner(std::shared_ptr<TNSerialQueue> stateQueue, unsigned threads, TNMinerHooks hooks)
    : _stateQueue(std::move(stateQueue)),
      _threads(threads),
      _hooks(std::move(hooks)),
      _minerQueue(std::make_unique<TNSerialQueue>("tarnel.miner")) {}

void TNMiner::start() {
  bool expected = false;
  if (_running.compare_exchange_strong(expected, true)) {
    _minerQueue->async([self = shared_from_this()] { self->minerLoop(); });
  }
}

void TNMiner::stop() {
  _running.store(false);
  _generation.fetch_add(1);
}

void TNMiner::shutDown() {
  _shutDown.store(true);
  stop();
}

void TNMiner::templateStale() { _generation.fetch_add(1); }

void TNMiner::publishRate() {
  if (std::optional<double> rate = _meter.rate()) _hashrate.store(*rate);
}

void TNMiner::clearRate() {
  _meter.reset();
  _hashrate.store(0);
}

std::optional<std::string> TNMiner::mineOneBlockWithError(TNError* error) {
  // Templates are built and submitted by synchronous tasks on the state queue.
  assert(!_stateQueue->isCurrent());
  for (;;) {
    if (_shutDown.load()) {
      TNFail(error, TNNodeErrorDomain, "node is shutting down");
      return std::nullopt;
    }
    TNBlockRef block;
    uint64_t generation = 0;
    TNError templateError;
    _stateQueue->sync([&] {
      block = _hooks.buildTemplate(&templateError);
      generation = _generation.load();
    });
    if (!block) {
      if (error) *error = templateError;
      return std::nullopt;
    }

    // One prepared search per template (its midstate and the kernel chosen for this processor),
    // shared by every worker: they take chunks of the nonce space in turn and the first solution
    // found ends them all.
    TNHeaderSearch search(block->header().serialize(),
                          TNUInt256ToHash(TNUInt256FromCompact(block->header().bits)));
    // A shutdown also bumps the generation; reading the flag too costs nothing.
    auto abandon = [&] { return _generation.load() != generation || _shutDown.load(); };
    // Workers report the attempts of all of them so far, from several threads and not always in
    // order; the meter takes what is new since the last report.
    const auto start = std::chrono::steady_clock::now();
    std::mutex reportMutex;
    double reportedSeconds = 0;
    uint64_t reportedAttempts = 0;
    auto report = [&](uint64_t attempts) {
      std::lock_guard<std::mutex> lock(reportMutex);
      if (attempts < reportedAttempts) return;
      double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      _meter.record(elapsed - reportedSeconds, attempts - reportedAttempts);
      reportedSeconds = elapsed;
      reportedAttempts = attempts;
      publishRate();
    };
    TNParallelSearchResult result = TNSearchNoncesInParallel(search, _threads, abandon, report);
    report(result.attempts);
    if (!result.nonce) continue;

    block->mutableHeader().nonce = *result.nonce;
    bool accepted = false;
    TNError submitError;
    _stateQueue->sync([&] { accepted = _hooks.submitBlock(block, &submitError); });
    if (!accepted) {
      if (error) *error = submitError;
      return std::nullopt;
    }
    return block->blockHashHex();
  }
}

void TNMiner::minerLoop() {
  while (_running.load() && !_shutDown.load()) {
    TNError error;
    if (!mineOneBlockWithError(&error)) {
      TNLog(TNLogLevelWarn, "miner stopped", {{"reason", error.message}});
      _running.store(false);
      break;
    }
  }
  clearRate();
}
