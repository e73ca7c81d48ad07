// TNNode lifecycle: construction, the start-up sequence (log, storage, token, chain reload,
// snapshot check, wallet, RPC server), the stop sequence and UTXO snapshots; and the node's
// read-only chain queries. Mining, wallet services, JSON views and the RPC methods live in their
// own files of this folder.
#include "node/node.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "core/hash.h"
#include "core/secret.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/text.h"
#include "storage/atomic_file.h"

namespace {

constexpr char kTokenFileName[] = "token";
constexpr size_t kTokenLength = 32;
// A token file is 65 bytes; anything far larger is not one, and is not read into memory whole.
constexpr size_t kTokenFileReadLimit = 64 * 1024;

bool fail(TNError* error, std::string message) {
  return TNFail(error, TNNodeErrorDomain, std::move(message));
}

std::string tokenCorruptMessage(const std::filesystem::path& path) {
  return "token file " + path.string() +
         " is corrupt \u2014 delete it and restart to generate a new one";
}

// Stored blocks accepted in one run during the reload: long enough to keep every core checking
// signatures, short enough to publish progress often.
constexpr size_t kReloadRunLength = 2048;
constexpr auto kReloadProgressInterval = std::chrono::seconds(2);

struct ReloadTally {
  uint64_t loaded = 0;
  uint64_t rejected = 0;

  void count(TNAcceptResult result, const TNBlock& block, const TNError& reason) {
    if (result == TNAcceptResult::known) return;
    if (result == TNAcceptResult::rejected) {
      rejected++;
      TNLog(TNLogLevelWarn, "stored block rejected on reload",
            {{"hash", TNHexFromHashData(block.blockHash())},
             {"reason", reason.message.empty() ? "?" : reason.message}});
      return;
    }
    loaded++;
  }
};

// "reloading blocks" every 2 s while a reload lasts longer than that.
class ReloadProgressLog {
 public:
  explicit ReloadProgressLog(uint64_t total) : _total(total) {}

  void update(uint64_t done) {
    auto now = std::chrono::steady_clock::now();
    if (now - _last < kReloadProgressInterval) return;
    _last = now;
    TNLog(TNLogLevelInfo, "reloading blocks",
          {{"done", done}, {"total", _total}, {"percent", _total ? done * 100 / _total : 100}});
  }

 private:
  const uint64_t _total;
  std::chrono::steady_clock::time_point _last = std::chrono::steady_clock::now();
};

}  // namespace

std::shared_ptr<TNNode> TNNode::initWithConfig(TNNodeConfig config) {
  std::shared_ptr<TNNode> node(new TNNode(std::move(config)));
  // The miner refers to the node weakly, since the node owns it; a hook that finds the node gone
  // fails like a stopping node.
  std::weak_ptr<TNNode> weak = node;
  TNMinerHooks hooks;
  hooks.buildTemplate = [weak](TNError* error) -> TNBlockRef {
    std::shared_ptr<TNNode> self = weak.lock();
    if (!self) return fail(error, "node is shutting down"), nullptr;
    return self->buildBlockTemplateWithError(error);
  };
  hooks.submitBlock = [weak](const TNBlockRef& block, TNError* error) {
    std::shared_ptr<TNNode> self = weak.lock();
    if (!self) return fail(error, "node is shutting down");
    return self->submitBlock(block, error);
  };
  node->_miner = TNMiner::create(node->_stateQueue, node->_config.minerThreads(), std::move(hooks));
  return node;
}

TNNode::TNNode(TNNodeConfig config)
    : _config(std::move(config)),
      _stateQueue(std::make_shared<TNSerialQueue>("tarnel.state")),
      _snapshotQueue(std::make_shared<TNSerialQueue>("tarnel.snapshot")),
      _notifier(std::make_unique<TNNotifier>(_config.dataDir())),
      _tipWatch(TNTipWatch::create(TNTip{})) {}

TNNode::~TNNode() {
  // Whatever still runs for this node must end before the parts it uses go away: a nonce search
  // leaves within one generation check, and the server finishes the requests it has accepted
  // (their handlers find the node gone and answer without touching it).
  _stopRequested.store(true);
  _miner->shutDown();
  if (_rpc) _rpc->stop();
  _tipWatch->releaseAll();
  _rpc.reset();
  _miner.reset();
  _stateQueue.reset();
}

bool TNNode::startWithError(TNError* error) {
  _startInstant = std::chrono::steady_clock::now();
  const std::filesystem::path& dataDir = _config.dataDir();
  TNLogSetup(dataDir / "tarneld.log", TNLogLevelFromString(_config.logLevel()), true);

  _storage = TNStorage::createWithDataDir(dataDir, error);
  if (!_storage) return false;
  // Each replacement writes under a fresh temporary name, so one a crash interrupted is never
  // reused; without this sweep every crash would leave one more behind.
  size_t stale = TNRemoveStaleTemporaryFiles(
      dataDir, {"utxo.dat", "wallet.dat", kTokenFileName, "mining_address", "tarnel.conf"});
  if (stale > 0) TNLog(TNLogLevelInfo, "removed stale temporary files", {{"count", stale}});
  if (!checkPrivateFilesWithError(error)) return false;
  if (!loadOrCreateTokenWithError(error)) return false;
  // Counting the stored blocks reads only their record headers; the loading message has its
  // total from the first answer on.
  std::unique_ptr<TNBlockLogReader> reader = _storage->openBlockLog(error);
  if (!reader) return false;
  std::optional<uint64_t> total = reader->countRecords(error);
  if (!total) return false;
  _blocksToReload.store(*total);

  // The door opens before the reload, so that a client meets a daemon that says it is loading
  // rather than none at all; until the chain is loaded, handlers touch nothing but the progress.
  _wallet = std::make_unique<TNWallet>(dataDir / "wallet.dat");
  _rpcDispatcher = std::make_shared<TNRPCDispatcher>(_stateQueue);
  TNRegisterRPCMethods(*_rpcDispatcher, shared_from_this());
  _rpc = TNRPCServer::create(_config.rpcPort(), _token, _rpcDispatcher);
  if (!_rpc->startWithError(error)) return false;
  if (!reloadChain(*reader, error)) return false;
  if (_stopRequested.load()) return true;
  // Every stored block passed through memory once; give back what their copies took.
  ::malloc_trim(0);
  // Published before the methods open, so a waiter never meets the empty tip of the start.
  _tipWatch->publish(TNTip{TNHexFromHashData(_chain->tip()->blockHash), _chain->height()});
  _chainLoaded.store(true);

  if (_config.firstRun()) printQuickstart();
  TNLog(TNLogLevelInfo, "tarneld started",
        {{"datadir", dataDir.string()}, {"port", _config.rpcPort()}});
  return true;
}

// A fresh chain from genesis, every stored block offered again in file order, and the snapshot
// compared with the rebuilt UTXO set (blocks are authoritative).
bool TNNode::reloadChain(TNBlockLogReader& reader, TNError* error) {
  _chain = std::make_unique<TNChainState>();
  // Blocks leave memory once they are known to be in blocks.dat, and come back from it on demand.
  std::shared_ptr<TNStorage> storage = _storage;
  _chain->setBlockReader([storage](uint64_t position, TNError* readError) {
    return storage->blockAtPosition(position, readError);
  });
  const TNHash256 genesisHash = _chain->tip()->blockHash;
  ReloadTally tally;
  ReloadProgressLog progress(_blocksToReload.load());
  uint64_t done = 0;
  // Accepted in long runs, so the signatures of the blocks ahead are checked on every core while
  // the earlier ones connect; the results are those of accepting the blocks one by one. Between
  // runs the progress is published, and a stop request ends the reload.
  while (!_stopRequested.load()) {
    // A read error is not the end of the log: nothing is cut, and the start stops.
    std::optional<std::vector<TNStoredBlock>> run = reader.nextBlocks(kReloadRunLength, error);
    if (!run) return false;
    if (run->empty()) break;
    std::vector<TNBlockRef> blocks;
    std::vector<uint64_t> positions;
    for (TNStoredBlock& stored : *run) {
      if (stored.block->blockHash() == genesisHash) continue;
      blocks.push_back(std::move(stored.block));
      positions.push_back(stored.position);
    }
    std::vector<TNError> reasons;
    std::vector<TNAcceptResult> results = _chain->acceptBlocks(blocks, &reasons);
    for (size_t i = 0; i < blocks.size(); i++) {
      tally.count(results[i], *blocks[i], reasons[i]);
      _chain->blockStored(blocks[i]->blockHash(), positions[i]);
    }
    done += run->size();
    _blocksReloaded.store(done);
    progress.update(done);
  }
  if (_stopRequested.load()) return true;
  if (reader.soundLength() < reader.fileSize() && !cutDamagedTail(reader, error)) return false;
  const uint64_t loaded = tally.loaded;
  const uint64_t rejected = tally.rejected;

  const TNBlockIndexEntryRef& tip = _chain->tip();
  std::optional<TNUTXOView> snapshot =
      _storage->loadUTXOSnapshotForTip(tip->blockHash, tip->height);
  if (snapshot && *snapshot != _chain->utxo()) {
    TNLog(TNLogLevelWarn,
          "utxo.dat disagrees with rebuilt state \u2014 using rebuilt (blocks are authoritative)");
  }
  TNLog(TNLogLevelInfo, "chain loaded",
        {{"height", _chain->height()},
         {"blocks_loaded", loaded},
         {"blocks_rejected", rejected},
         {"tip", TNHexFromHashData(tip->blockHash)}});
  return true;
}

// Blocks after damage cannot be read, and new ones appended behind it would be lost to the next
// start too: the damaged bytes go to a side file and the log is cut, or the start stops.
bool TNNode::cutDamagedTail(const TNBlockLogReader& reader, TNError* error) {
  const uint64_t dropped = reader.fileSize() - reader.soundLength();
  TNError cutError;
  std::optional<std::filesystem::path> copy =
      _storage->cutBlockLogTail(reader.soundLength(), &cutError);
  if (!copy) {
    return fail(error, "blocks.dat has a damaged tail of " + std::to_string(dropped) +
                           " bytes that cannot be kept aside (" + cutError.message +
                           ") \u2014 free disk space or make the data directory writable, then "
                           "start tarneld again; nothing was cut");
  }
  // The cut bytes are kept beside the log; say where, so nothing is lost without a trace.
  TNLog(TNLogLevelWarn, "blocks.dat had a corrupt tail \u2014 truncated",
        {{"bytes_dropped", dropped}, {"saved_to", copy->string()}});
  return true;
}

bool TNNode::checkPrivateFilesWithError(TNError* error) const {
  // The wallet decides which keys a passphrase unlocks and the address file where coinbases go;
  // both are read later, while requests are served, so a copy that another user could have
  // written is refused before anything is served. (tarnel.conf and the data directory were judged
  // with the configuration, the token is judged as it is read.)
  for (const char* name : {"wallet.dat", "mining_address"}) {
    std::optional<std::string> problem =
        TNPrivacyProblem(_config.dataDir() / name, TNPrivateKind::file);
    if (problem) return fail(error, *problem);
  }
  return true;
}

bool TNNode::loadOrCreateTokenWithError(TNError* error) {
  const std::filesystem::path path = _config.dataDir() / kTokenFileName;
  TNFileRead<std::string> read =
      TNReadRegularFile(path, kTokenFileReadLimit, TNFileOwnership::userOnly);
  switch (read.status) {
    case TNFileReadStatus::ok: {
      std::optional<TNBytes> token;
      if (TNIsValidUTF8(read.contents)) token = TNDataFromHex(TNTrimWhitespace(read.contents));
      TNSecureZero(read.contents.data(), read.contents.size());
      if (!token || token->size() != kTokenLength) return fail(error, tokenCorruptMessage(path));
      _token = std::move(*token);
      return true;
    }
    // A FIFO or device named "token" is refused rather than read: the daemon would otherwise
    // hang before its server starts.
    case TNFileReadStatus::notRegular:
    case TNFileReadStatus::tooLarge:
      return fail(error, tokenCorruptMessage(path));
    // Another user could have written it (and so chosen the token) or can read it.
    case TNFileReadStatus::notPrivate:
      return fail(error, read.problem);
    case TNFileReadStatus::failed:
      // Present but unreadable: replacing it would silently lock out every client that holds
      // the old token, so the start stops instead.
      return fail(
          error, "cannot read token file " + path.string() + ": " + std::strerror(read.savedErrno));
    case TNFileReadStatus::absent:
      break;
  }

  std::optional<TNBytes> token = TNRandomBytes(kTokenLength);
  if (!token) return fail(error, "secure random unavailable");
  std::string contents = TNHexFromData(*token) + "\n";
  bool written = TNReplaceFileAtomically(path, TNBytesFromString(contents), error);
  TNSecureZero(contents.data(), contents.size());
  if (!written) return false;
  ::chmod(path.c_str(), 0600);
  _token = std::move(*token);
  TNLog(TNLogLevelInfo, "generated rpc auth token", {{"path", path.string()}});
  return true;
}

void TNNode::printQuickstart() const {
  const std::string dataDir = _config.dataDir().string();
  const unsigned port = _config.rpcPort();
  std::printf(
      "\n"
      "  Welcome to Tarnel! First run \u2014 config created at %s/tarnel.conf\n"
      "\n"
      "  Quickstart:\n"
      "    tarnel-cli newwallet          create your wallet (pick a passphrase)\n"
      "    tarnel-cli mine 10            mine your first blocks (coinbase matures after 10)\n"
      "    tarnel-cli balance            watch the coins arrive\n"
      "    tarnel-cli send <addr> <amt>  pay someone (yourself, realistically)\n"
      "    tarnel-cli dashboard          live view of the chain\n"
      "\n"
      "  RPC: 127.0.0.1:%u  (auth token: %s/token)\n"
      "\n",
      dataDir.c_str(), port, dataDir.c_str());
  std::fflush(stdout);
}

void TNNode::requestStop() {
  bool expected = false;
  if (!_stopRequested.compare_exchange_strong(expected, true)) return;
  _miner->shutDown();
  _stateQueue->async([self = shared_from_this()] {
    if (self->_rpc) self->_rpc->stop();
    // Waiting callers are answered now rather than left hanging on a node that is going away.
    self->_tipWatch->releaseAll();
    // A stop that arrives before the chain is loaded has nothing to save (and the reload, which
    // ends at the stop request, still owns the chain).
    if (self->_chainLoaded.load()) self->saveSnapshot(SnapshotWrite::wait);
    if (self->_wallet) self->_wallet->lock();
    TNLog(TNLogLevelInfo, "tarneld stopped cleanly");
    self->_stopped.signal();
  });
}

void TNNode::runUntilStopped() {
  _stopped.wait();
  std::this_thread::sleep_for(std::chrono::microseconds(100000));
}

void TNNode::waitForSnapshotWrites() const { _snapshotQueue->sync([] {}); }

void TNNode::saveSnapshot(SnapshotWrite write) {
  if (write == SnapshotWrite::background && _snapshotWriting->load()) return;
  const TNBlockIndexEntryRef& tip = _chain->tip();
  auto body = std::make_shared<std::optional<TNBytes>>(
      _storage->utxoSnapshotBody(_chain->utxo(), tip->blockHash, tip->height));
  _blocksSinceSnapshot = 0;
  auto writeImage = [storage = _storage, body] {
    if (!*body || !storage->writeUTXOSnapshotBody(std::move(**body))) {
      TNLog(TNLogLevelWarn, "failed to write utxo snapshot");
    }
  };
  if (write == SnapshotWrite::wait) {
    _snapshotQueue->sync(writeImage);  // after any write still running
    return;
  }
  _snapshotWriting->store(true);
  _snapshotQueue->async([writeImage, writing = _snapshotWriting] {
    writeImage();
    writing->store(false);
  });
}

// --- Chain queries ---

TNNodeStatus TNNode::status() const {
  TNNodeStatus status;
  status.tip = _chain->tip();
  status.nextBits = _chain->nextWorkRequired();
  status.difficulty = _chain->difficulty();
  status.mempoolCount = _mempool.count();
  status.mempoolBytes = _mempool.totalBytes();
  status.minerRunning = _miner->running();
  status.hashrate = _miner->hashrate();
  status.walletExists = _wallet->exists();
  status.walletUnlocked = _wallet->unlocked();
  status.balances = walletBalances();
  status.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - _startInstant)
                             .count();
  status.requestsServed = _rpcDispatcher->requestsServed();
  status.rpcPort = _config.rpcPort();
  return status;
}

TNBlockIndexEntryRef TNNode::blockForHash(TNByteView hash) const {
  return _chain->indexForHash(hash);
}

TNBlockIndexEntryRef TNNode::blockAtHeight(uint64_t height) const {
  if (height > std::numeric_limits<uint32_t>::max()) return nullptr;
  return _chain->indexAtHeight(static_cast<uint32_t>(height));
}

TNBlockRef TNNode::blockForEntry(const TNBlockIndexEntry& entry, TNError* error) const {
  return _chain->blockForEntry(entry, error);
}

std::vector<TNBlockIndexEntryRef> TNNode::recentBlocks(uint64_t count) const {
  return _chain->recentBlocks(count);
}

TNTransactionRef TNNode::transactionForTxid(const TNHash256& txid, int64_t* height) const {
  if (std::optional<TNMempoolEntry> pooled = _mempool.entryForTxid(txid)) {
    *height = -1;
    return pooled->tx;
  }
  uint32_t blockHeight = 0;
  TNTransactionRef tx = _chain->transactionForTxid(txid, &blockHeight);
  if (tx) *height = blockHeight;
  return tx;
}

std::vector<TNMempoolEntry> TNNode::mempoolEntries() const {
  return _mempool.entriesByFeeRateDescending();
}

uint64_t TNNode::mempoolBytes() const { return _mempool.totalBytes(); }
