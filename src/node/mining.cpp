// TNNode's mining operations: the mining address, templates, submission, the mempool re-check
// after a new tip, and generate / start / stop of mining. The nonce search and the continuous
// miner are TNMiner's (miner.cpp); the pure template steps live in block_template.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "consensus/rules.h"
#include "consensus/validation.h"
#include "core/base58.h"
#include "core/hash.h"
#include "node/block_template.h"
#include "node/node.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/text.h"
#include "storage/atomic_file.h"

namespace {

constexpr char kMiningAddressFileName[] = "mining_address";
// An address is 34 characters; room for generous white space around it.
constexpr size_t kMiningAddressFileLimit = 4096;

// The mining address file as read: its text only when it is a regular file (a FIFO would block the
// state queue) of this user alone (another user's would redirect the coinbases) and no longer
// than any address file could be.
TNFileRead<std::string> readAddressFile(const std::filesystem::path& path) {
  return TNReadRegularFile(path, kMiningAddressFileLimit, TNFileOwnership::userOnly);
}

}  // namespace

// What the user reads when a mined block cannot be stored: the system's reason and what to do.
std::string TNNode::storeFailureMessage(const TNError& failure) const {
  std::string remedy;
  switch (failure.code) {
    case ENOSPC:
    case EDQUOT:
      remedy = "free disk space";
      break;
    case EACCES:
    case EROFS:
      remedy = "make " + _config.dataDir().string() + " writable";
      break;
    case EIO:
      remedy = "check the disk";
      break;
    default:
      remedy = "check " + _storage->blocksPath().string();
      break;
  }
  std::string reason = failure.message.empty() ? "unknown error" : failure.message;
  return "cannot store block: " + reason + " \u2014 " + remedy + "; the block was not added";
}

// --- Mining address ---

std::optional<TNBytes> TNNode::miningPKHWithError(TNError* error) {
  if (_wallet->unlocked()) {
    if (TNWalletKeyRef key = _wallet->currentReceiveKeyWithError()) {
      cacheMiningAddress(key->address());
      return key->pubKeyHash();
    }
  }
  TNFileRead<std::string> read = readAddressFile(_config.dataDir() / kMiningAddressFileName);
  if (read.status == TNFileReadStatus::notPrivate) {
    TNFail(error, TNNodeErrorDomain, read.problem);
    return std::nullopt;
  }
  if (read.ok()) {
    if (std::optional<TNBytes> pkh = TNPubKeyHashFromAddress(TNTrimWhitespace(read.contents))) {
      return pkh;
    }
  }
  TNFail(error, TNNodeErrorDomain,
         "no mining address known — create a wallet first (tarnel-cli newwallet) or unlock it "
         "once (tarnel-cli unlock)");
  return std::nullopt;
}

void TNNode::cacheMiningAddress(const std::string& address) {
  std::filesystem::path path = _config.dataDir() / kMiningAddressFileName;
  std::string contents = address + "\n";
  // Every template asks for the address; a file that already says it, owner-only, needs no
  // rewrite (and no fsync) per block.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0600 &&
      readAddressFile(path).contents == contents) {
    return;
  }
  // The file is only a convenience for mining while locked; losing it costs nothing else, and a
  // damaged one reads as no address. So it is not flushed: getnewaddress would spend more time on
  // that than on everything else it does.
  (void)TNReplaceFileAtomically(path, TNBytesFromString(contents), nullptr, nullptr,
                                TNReplaceDurability::crashSafe);
  ::chmod(path.c_str(), 0600);
}

// --- Templates and submission ---

TNBlockRef TNNode::buildBlockTemplateWithError(TNError* error) {
  std::optional<TNBytes> pkh = miningPKHWithError(error);
  if (!pkh) return nullptr;
  const TNBlockIndexEntryRef& tip = _chain->tip();
  uint32_t height = tip->height + 1;

  TNBlockHeader header;
  header.prevHash = tip->blockHash;
  header.bits = _chain->nextWorkRequired();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // A wall clock behind the chain must not make a block the chain refuses.
  header.timestamp = std::max(now, _chain->medianTimePast() + 1);
  header.nonce = 0;

  TNTemplateSelection selection =
      TNSelectTemplateTransactions(*_chain, _mempool.entriesByFeeRateDescending(), height);
  auto block = std::make_shared<TNBlock>(header);
  block->transactions().reserve(selection.transactions.size() + 1);
  block->transactions().push_back(
      TNTransaction::coinbaseWithHeight(height, TNBlockReward(height, selection.fees), *pkh));
  for (TNTransactionRef& tx : selection.transactions) block->transactions().push_back(tx);
  block->mutableHeader().merkleRoot = block->computeMerkleRoot();
  return block;
}

bool TNNode::submitBlock(const TNBlockRef& block, TNError* error) {
  // Which of its transactions touch the wallet is judged before the block spends their coins.
  std::vector<std::string> walletTxids = walletTransactionsInBlock(*block);
  // The block goes to blocks.dat after every check and before the chain takes it: a block the disk
  // refuses leaves no trace in the chain, the wallet or the pool, and is never reported as mined.
  std::string hash = block->blockHashHex();
  std::optional<uint64_t> position;
  auto store = [&](TNError* refusal) {
    TNError failure;
    position = _storage->appendBlock(*block, &failure);
    if (position) return true;
    TNLog(TNLogLevelError, "failed to persist block",
          {{"hash", hash}, {"reason", failure.message.empty() ? "?" : failure.message}});
    return TNFail(refusal, TNNodeErrorDomain, storeFailureMessage(failure));
  };
  TNError rejection;
  const TNBlockIndexEntryRef previousTip = _chain->tip();
  TNAcceptResult result = _chain->acceptBlock(block, store, &rejection);
  if (result == TNAcceptResult::rejected) {
    if (error) *error = rejection;
    return false;
  }
  if (result == TNAcceptResult::known) return true;

  // Stored, so the chain need not hold the block in memory any longer.
  if (position) _chain->blockStored(block->blockHash(), *position);
  const char* message = "side chain block";
  if (result == TNAcceptResult::newTip) {
    walletTipChanged(*block, previousTip);
    _mempool.removeTransactionsInBlock(*block);
    revalidateMempool();
    if (++_blocksSinceSnapshot >= TNSnapshotInterval) saveSnapshot(SnapshotWrite::background);
    message = "new tip";
  }
  _miner->templateStale();
  TNLog(TNLogLevelInfo, message,
        {{"hash", hash}, {"height", _chain->height()}, {"txs", block->transactions().size()}});
  if (result == TNAcceptResult::newTip) announceNewTip(*block, walletTxids);
  return true;
}

void TNNode::revalidateMempool() {
  // Oldest first, so a parent is back in the pool before its child is checked.
  std::vector<TNMempoolEntry> entries = _mempool.entriesOldestFirst();
  _mempool.clear();
  // Signatures were verified when each transaction first entered; only its coins are checked.
  uint32_t nextHeight = _chain->height() + 1;
  for (const TNMempoolEntry& entry : entries) {
    uint64_t fee = 0;
    if (!_chain->revalidateTransaction(*entry.tx, _mempool.virtualUTXOs(),
                                       _mempool.spentOutpoints(), nextHeight, &fee)) {
      continue;
    }
    (void)_mempool.addTransaction(entry.tx, fee);
  }
}

// --- Mining operations ---

std::optional<std::string> TNNode::mineOneBlockWithError(TNError* error) {
  return _miner->mineOneBlockWithError(error);
}

std::optional<std::vector<std::string>> TNNode::generateBlocks(uint64_t count, TNError* error) {
  if (_miner->running()) {
    TNFail(error, TNNodeErrorDomain,
           "continuous miner is running \u2014 stop it first (tarnel-cli mine stop)");
    return std::nullopt;
  }
  std::vector<std::string> hashes;
  for (uint64_t i = 0; i < count; i++) {
    std::optional<std::string> hash = _miner->mineOneBlockWithError(error);
    if (!hash) return std::nullopt;
    hashes.push_back(std::move(*hash));
  }
  return hashes;
}

bool TNNode::startMiner(TNError* error) {
  if (!miningPKHWithError(error)) return false;
  _miner->start();
  return true;
}

void TNNode::stopMiner() { _miner->stop(); }
