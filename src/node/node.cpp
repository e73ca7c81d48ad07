// TNNode lifecycle: construction, the start-up sequence (log, storage, token, chain reload,
// snapshot check, wallet, RPC server), the stop sequence and UTXO snapshots. Mining, wallet
// services, JSON views and the RPC methods live in their own files of this folder.
#include "node/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/hash.h"
#include "core/secret.h"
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

std::string_view trimWhitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

enum class TokenRead { ok, absent, notRegular, tooLarge, failed };

// Reads a token file without ever blocking on it: a FIFO or device named "token" is refused
// rather than read, since the daemon would otherwise hang before its server starts.
TokenRead readTokenFile(const std::filesystem::path& path, std::string* text, int* savedErrno) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *savedErrno = errno;
    return errno == ENOENT ? TokenRead::absent : TokenRead::failed;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return TokenRead::notRegular;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *savedErrno = errno;
      ::close(fd);
      return TokenRead::failed;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > kTokenFileReadLimit) {
      ::close(fd);
      return TokenRead::tooLarge;
    }
  }
  ::close(fd);
  return TokenRead::ok;
}

}  // namespace

std::shared_ptr<TNNode> TNNode::initWithConfig(TNNodeConfig config) {
  return std::shared_ptr<TNNode>(new TNNode(std::move(config)));
}

TNNode::TNNode(TNNodeConfig config)
    : _config(std::move(config)),
      _stateQueue(std::make_shared<TNSerialQueue>("tarnel.state")),
      _minerQueue(std::make_shared<TNSerialQueue>("tarnel.miner")) {}

TNNode::~TNNode() {
  // Whatever still runs for this node must end before the parts it uses go away: a nonce search
  // leaves within one generation check, and the server finishes the requests it has accepted
  // (their handlers find the node gone and answer without touching it).
  _stopRequested.store(true);
  _minerRunning.store(false);
  _generation.fetch_add(1);
  if (_rpc) _rpc->stop();
  _rpc.reset();
  _minerQueue.reset();
  _stateQueue.reset();
}

bool TNNode::startWithError(TNError* error) {
  _startTime = std::chrono::system_clock::now();
  _startInstant = std::chrono::steady_clock::now();
  const std::filesystem::path& dataDir = _config.dataDir();
  TNLogSetup(dataDir / "tarneld.log", TNLogLevelFromString(_config.logLevel()), true);

  _storage = TNStorage::createWithDataDir(dataDir, error);
  if (!_storage) return false;
  if (!loadOrCreateTokenWithError(error)) return false;

  _chain = std::make_unique<TNChainState>();
  uint64_t bytesDropped = 0;
  std::optional<std::filesystem::path> droppedCopy;
  std::vector<TNBlockRef> stored =
      _storage->loadBlocksWithTruncatedBytes(&bytesDropped, &droppedCopy);
  if (bytesDropped > 0) {
    nlohmann::json fields = {{"bytes_dropped", bytesDropped}};
    // The cut bytes are kept beside the log; say where, so nothing is lost without a trace.
    if (droppedCopy) fields["saved_to"] = droppedCopy->string();
    TNLog(TNLogLevelWarn, "blocks.dat had a corrupt tail \u2014 truncated", fields);
  }

  const TNHash256 genesisHash = _chain->tip()->blockHash;
  std::vector<TNBlockRef> offered;
  offered.reserve(stored.size());
  for (const TNBlockRef& block : stored) {
    if (block->blockHash() != genesisHash) offered.push_back(block);
  }
  // Accepted in one run, so the signatures of the blocks ahead are checked on every core while
  // the earlier ones connect; the results are those of accepting the blocks one by one.
  std::vector<TNError> reasons;
  std::vector<int64_t> results = _chain->acceptBlocks(offered, &reasons);
  uint64_t loaded = 0;
  uint64_t rejected = 0;
  for (size_t i = 0; i < offered.size(); i++) {
    if (results[i] == TNAcceptKnown) continue;
    if (results[i] == TNAcceptRejected) {
      rejected++;
      TNLog(TNLogLevelWarn, "stored block rejected on reload",
            {{"hash", TNHexFromHashData(offered[i]->blockHash())},
             {"reason", reasons[i].message.empty() ? "?" : reasons[i].message}});
      continue;
    }
    loaded++;
  }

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

  _wallet = std::make_unique<TNWallet>(dataDir / "wallet.dat");
  _rpcDispatcher = std::make_shared<TNRPCDispatcher>(_stateQueue);
  registerRPCMethods();
  _rpc = TNRPCServer::create(_config.rpcPort(), _token, _rpcDispatcher);
  if (!_rpc->startWithError(error)) return false;

  if (_config.firstRun()) printQuickstart();
  TNLog(TNLogLevelInfo, "tarneld started",
        {{"datadir", dataDir.string()}, {"port", _config.rpcPort()}});
  return true;
}

bool TNNode::loadOrCreateTokenWithError(TNError* error) {
  const std::filesystem::path path = _config.dataDir() / kTokenFileName;
  std::string text;
  int readErrno = 0;
  switch (readTokenFile(path, &text, &readErrno)) {
    case TokenRead::ok: {
      std::optional<TNBytes> token;
      if (TNIsValidUTF8(text)) token = TNDataFromHex(trimWhitespace(text));
      TNSecureZero(text.data(), text.size());
      if (!token || token->size() != kTokenLength) return fail(error, tokenCorruptMessage(path));
      _token = std::move(*token);
      return true;
    }
    case TokenRead::notRegular:
    case TokenRead::tooLarge:
      return fail(error, tokenCorruptMessage(path));
    case TokenRead::failed:
      // Present but unreadable: replacing it would silently lock out every client that holds
      // the old token, so the start stops instead.
      return fail(error,
                  "cannot read token file " + path.string() + ": " + std::strerror(readErrno));
    case TokenRead::absent:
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
  _minerRunning.store(false);
  _generation.fetch_add(1);
  _stateQueue->async([self = shared_from_this()] {
    if (self->_rpc) self->_rpc->stop();
    // A stop that arrives before start-up has built the chain has nothing to save.
    if (self->_chain && self->_storage) self->saveSnapshot();
    if (self->_wallet) self->_wallet->lock();
    TNLog(TNLogLevelInfo, "tarneld stopped cleanly");
    self->_stopped.signal();
  });
}

void TNNode::runUntilStopped() {
  _stopped.wait();
  std::this_thread::sleep_for(std::chrono::microseconds(100000));
}

void TNNode::saveSnapshot() {
  const TNBlockIndexEntryRef& tip = _chain->tip();
  if (!_storage->saveUTXOSnapshot(_chain->utxo(), tip->blockHash, tip->height)) {
    TNLog(TNLogLevelWarn, "failed to write utxo snapshot");
  }
  _blocksSinceSnapshot = 0;
}
