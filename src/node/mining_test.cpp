// The node's mining operations on a node started in this process: the mining address, templates,
// submission with its storage, mempool and log effects, and the nonce search. Template selection
// and the search chunk themselves are tested in block_template_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "chain_builder.h"
#include "consensus/rules.h"
#include "core/base58.h"
#include "core/hash.h"
#include "node/block_template.h"
#include "node_testkit.h"
#include "platform/log.h"
#include "storage/block_log.h"

namespace {

constexpr char kNoMiningAddress[] =
    "no mining address known — create a wallet first (tarnel-cli newwallet) or unlock it once "
    "(tarnel-cli unlock)";

const TNTestKey& stranger() {
  static const TNTestKey key = TNTestKey::generate();
  return key;
}

// Owner-only, as the node writes its own files; the node refuses an address file others can write.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  TNWritePrivateFile(path, text);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

uintmax_t fileSize(const std::filesystem::path& path) {
  std::error_code ignored;
  uintmax_t size = std::filesystem::file_size(path, ignored);
  return size == static_cast<uintmax_t>(-1) ? 0 : size;
}

TNBlockRef buildTemplate(TNTestNode& t, TNError* error = nullptr) {
  return t.onState([&] { return t.node().buildBlockTemplateWithError(error); });
}

bool submit(TNTestNode& t, const TNBlockRef& block, TNError* error = nullptr) {
  return t.onState([&] { return t.node().submitBlock(block, error); });
}

uint32_t height(TNTestNode& t) {
  return t.onState([&] { return t.node().chain().height(); });
}

// A coin the stranger can spend: the coinbase of the active block at `h`.
TNTestCoin strangerCoinbase(TNTestNode& t, uint32_t h) {
  return t.onState([&] {
    return TNCoinOf(
        *t.node().chain().blockForEntry(*t.node().chain().indexAtHeight(h))->transactions()[0], 0,
        stranger());
  });
}

}  // namespace

TEST(NodeMining, MiningAddressComesFromTheWalletElseTheCachedFile) {
  TNTestNode t;
  const std::filesystem::path cached = t.dataDir() / "mining_address";
  TNError error;
  EXPECT_FALSE(buildTemplate(t, &error));
  EXPECT_EQ(error.message, kNoMiningAddress);
  EXPECT_EQ(error.domain, "Tarnel.Node");

  // A locked node pays whatever the file names, blanks and newlines around it ignored.
  std::string address = TNAddressFromPubKeyHash(stranger().pkh);
  writeFile(cached, " \t" + address + "\r\n\n");
  TNBlockRef block = buildTemplate(t);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->transactions()[0]->outputs()[0].pubKeyHash, stranger().pkh);

  struct Case {
    std::string name;
    std::string contents;
  } unusable[] = {
      {"empty", ""},
      // The last character changed (to one it is not: the address is random).
      {"checksum broken",
       address.substr(0, address.size() - 1) + (address.back() == '1' ? "2" : "1")},
      {"two addresses", address + "\n" + address + "\n"},
      {"larger than an address file", std::string(5000, ' ') + address},
  };
  for (const Case& c : unusable) {
    writeFile(cached, c.contents);
    error = {};
    EXPECT_FALSE(buildTemplate(t, &error)) << c.name;
    EXPECT_EQ(error.message, kNoMiningAddress) << c.name;
  }

  // A FIFO is not read (reading it would block the node's state queue).
  std::filesystem::remove(cached);
  ASSERT_EQ(::mkfifo(cached.c_str(), 0600), 0);
  error = {};
  EXPECT_FALSE(buildTemplate(t, &error));
  EXPECT_EQ(error.message, kNoMiningAddress);
  std::filesystem::remove(cached);

  // A file others could have written would redirect the coinbase: refused with the fix.
  writeFile(cached, TNAddressFromPubKeyHash(stranger().pkh) + "\n");
  ASSERT_EQ(::chmod(cached.c_str(), 0646), 0);
  error = {};
  EXPECT_FALSE(buildTemplate(t, &error));
  EXPECT_EQ(error.message, cached.string() +
                               " is open to other users (mode 0646) \u2014 run: chmod 600 " +
                               cached.string());
  std::filesystem::remove(cached);

  // An unlocked wallet wins and is remembered for later locked runs: address, newline, 0600.
  t.createWallet();
  TNBytes walletPKH = t.walletPKH();
  block = buildTemplate(t);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->transactions()[0]->outputs()[0].pubKeyHash, walletPKH);
  EXPECT_EQ(readFile(cached), TNAddressFromPubKeyHash(walletPKH) + "\n");
  auto mode = [&] {
    struct stat info {};
    return ::stat(cached.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode(), 0600u);
  // Each template remembers it again; a file opened up to others is made owner-only again.
  ::chmod(cached.c_str(), 0644);
  ASSERT_TRUE(buildTemplate(t));
  EXPECT_EQ(mode(), 0600u);

  t.onState([&] {
    t.node().wallet().lock();
    return true;
  });
  block = buildTemplate(t);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->transactions()[0]->outputs()[0].pubKeyHash, walletPKH);
}

TEST(NodeMining, TemplateOnAnEmptyPoolIsTheCoinbaseAlone) {
  TNTestNode t;
  t.submitBlocksTo(stranger().pkh, 2);
  writeFile(t.dataDir() / "mining_address", TNAddressFromPubKeyHash(stranger().pkh));

  auto clock = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = clock();
  TNBlockRef block = buildTemplate(t);
  int64_t after = clock();
  ASSERT_TRUE(block);
  const TNBlockHeader& header = block->header();
  // The chain's blocks are months old: the wall clock sets the time.
  EXPECT_GE(header.timestamp, before);
  EXPECT_LE(header.timestamp, after);
  TNBlockIndexEntryRef tip = t.onState([&] { return t.node().chain().tip(); });
  EXPECT_EQ(header.version, 1u);
  EXPECT_EQ(header.prevHash, tip->blockHash);
  EXPECT_EQ(header.bits, TNChainState::nextWorkRequiredForParent(*tip));
  EXPECT_EQ(header.nonce, 0u);
  EXPECT_EQ(header.merkleRoot, block->computeMerkleRoot());
  ASSERT_EQ(block->transactions().size(), 1u);
  const TNTransaction& coinbase = *block->transactions()[0];
  EXPECT_TRUE(coinbase.isCoinbase());
  ASSERT_EQ(coinbase.outputs().size(), 1u);
  EXPECT_EQ(coinbase.outputs()[0].amount, 5000000000u);
  // The coinbase payload starts with the new block's height.
  EXPECT_EQ(
      TNBytes(coinbase.inputs()[0].publicKey.begin(), coinbase.inputs()[0].publicKey.begin() + 4),
      (TNBytes{3, 0, 0, 0}));
}

TEST(NodeMining, TemplateTimeIsNeverBelowMedianTimePastPlusOne) {
  TNTestNode t;
  writeFile(t.dataDir() / "mining_address", TNAddressFromPubKeyHash(stranger().pkh));
  // One block an hour ahead of the wall clock makes the median time past lie in the future.
  TNBlockRef ahead = buildTemplate(t);
  ASSERT_TRUE(ahead);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ahead->mutableHeader().timestamp = now + 3600;
  TNSolveBlock(*ahead);
  TNError error;
  ASSERT_TRUE(submit(t, ahead, &error)) << error.message;

  TNBlockRef block = buildTemplate(t);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->header().timestamp, now + 3601);
}

TEST(NodeMining, SubmissionStoresLogsAndIgnoresRepeats) {
  TNTestNode t;
  const std::filesystem::path blocks = t.dataDir() / "blocks.dat";
  TNBlockRef first = t.submitBlockTo(stranger().pkh);
  ASSERT_TRUE(first);
  uintmax_t storedSize = fileSize(blocks);
  EXPECT_EQ(storedSize, first->serialize().size() + 40) << "one record: the block and its framing";

  // The same block again: success, and nothing stored or logged.
  EXPECT_TRUE(submit(t, first));
  EXPECT_EQ(fileSize(blocks), storedSize);
  std::vector<nlohmann::json> tips = t.logEvents("new tip");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0]["hash"], first->blockHashHex());
  EXPECT_EQ(tips[0]["height"], 1);
  EXPECT_EQ(tips[0]["txs"], 1);

  // A rejected block: the chain's reason, nothing stored.
  TNBlockRef bad =
      t.onState([&] { return TNMineBlock(*t.node().chain().tip(), stranger().pkh, 5000000001); });
  TNError error;
  EXPECT_FALSE(submit(t, bad, &error));
  EXPECT_EQ(error.domain, "Tarnel.Chain");
  EXPECT_EQ(error.message, "coinbase pays 5000000001, allowed 5000000000");
  EXPECT_EQ(fileSize(blocks), storedSize);

  // A block on a side branch is stored and logged with the active chain's height.
  ASSERT_TRUE(t.submitBlockTo(stranger().pkh));
  TNBlockRef side = t.onState([&] {
    return TNMineBlock(*t.node().chain().indexAtHeight(0), stranger().pkh, 5000000000, {},
                       TNBytesFromString("side"));
  });
  ASSERT_TRUE(submit(t, side));
  EXPECT_EQ(height(t), 2u);
  std::vector<nlohmann::json> sides = t.logEvents("side chain block");
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_EQ(sides[0]["hash"], side->blockHashHex());
  EXPECT_EQ(sides[0]["height"], 2);
  std::shared_ptr<TNStorage> storage = TNStorage::createWithDataDir(t.dataDir());
  EXPECT_EQ(storage->loadBlocksWithTruncatedBytes().size(), 3u);
}

// A block the disk refuses (here: a directory stands where blocks.dat should be) is refused with
// the reason and the remedy, logged, and leaves nothing behind: not in the chain, the wallet's
// balance or the pool, and not as a known block (once the log is back, the very same block is
// taken). Blocks were once kept in memory and reported as mined, then lost at the next start.
TEST(NodeMining, BlockThatCannotBeStoredIsRefusedAndLeavesNoTrace) {
  TNTestNode t;
  t.createWallet();
  TNBytes mine = t.walletPKH();
  t.submitBlocksTo(stranger().pkh, 12);
  TNTestCoin coin = strangerCoinbase(t, 1);
  TNTransactionRef payment =
      TNMakeSpend({coin}, {TNTxOutput::outputWithAmount(coin.amount - 1000, mine)});
  ASSERT_TRUE(t.addToMempool(payment));

  struct State {
    uint32_t height;
    TNHash256 tip;
    TNUTXOView utxo;
    size_t known;
    size_t pooled;
    uint64_t confirmed;
    int64_t pending;
    uint64_t immature;
    bool operator==(const State&) const = default;
  };
  auto state = [&] {
    return t.onState([&] {
      TNNode& node = t.node();
      TNBalances balances = node.walletBalances();
      return State{node.chain().height(),
                   node.chain().tip()->blockHash,
                   node.chain().utxoSnapshot(),
                   node.chain().index().size(),
                   node.mempool().count(),
                   balances.confirmed,
                   balances.pending,
                   balances.immature};
    });
  };
  const State before = state();
  const std::filesystem::path log = t.dataDir() / "blocks.dat";
  const std::string stored = readFile(log);
  std::filesystem::rename(log, t.dataDir() / "blocks.dat.aside");
  std::filesystem::create_directory(log);

  TNBlockRef block = t.onState([&] {
    const TNBlockIndexEntry& tip = *t.node().chain().tip();
    return TNMineBlock(tip, mine, TNBlockReward(tip.height + 1, 1000), {payment});
  });
  TNError error;
  EXPECT_FALSE(submit(t, block, &error));
  EXPECT_EQ(error.message, "cannot store block: cannot open " + log.string() +
                               ": Is a directory \u2014 check " + log.string() +
                               "; the block was not added");
  EXPECT_TRUE(before == state()) << "the refused block left a trace";
  std::vector<nlohmann::json> failures = t.logEvents("failed to persist block");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["level"], "error");
  EXPECT_EQ(failures[0]["hash"], block->blockHashHex());
  EXPECT_EQ(failures[0]["reason"], "cannot open " + log.string() + ": Is a directory");
  EXPECT_EQ(t.logEvents("new tip").size(), 12u);

  std::filesystem::remove(log);
  std::filesystem::rename(t.dataDir() / "blocks.dat.aside", log);
  ASSERT_TRUE(submit(t, block, &error)) << error.message;
  EXPECT_EQ(height(t), 13u);
  EXPECT_EQ(t.onState([&] { return t.node().mempool().count(); }), 0u);
  TNBytes record = TNBlockLogRecord(block->serialize());
  EXPECT_EQ(readFile(log), stored + std::string(record.begin(), record.end()));
}

TEST(NodeMining, SnapshotIsWrittenEverySixteenNewTips) {
  TNTestNode t;
  t.submitBlocksTo(stranger().pkh, 15);
  std::shared_ptr<TNStorage> storage = TNStorage::createWithDataDir(t.dataDir());
  EXPECT_FALSE(std::filesystem::exists(storage->utxoPath()));
  t.submitBlocksTo(stranger().pkh, 1);
  t.node().waitForSnapshotWrites();
  TNBlockIndexEntryRef tip = t.onState([&] { return t.node().chain().tip(); });
  std::optional<TNUTXOView> snapshot = storage->loadUTXOSnapshotForTip(tip->blockHash, 16);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, t.onState([&] { return t.node().chain().utxoSnapshot(); }));
}

TEST(NodeMining, NewTipDropsMinedAndConflictingTransactionsAndTheirChildren) {
  TNTestNode t;
  t.submitBlocksTo(stranger().pkh, 12);
  TNTestCoin coin1 = strangerCoinbase(t, 1);
  TNTestCoin coin2 = strangerCoinbase(t, 2);
  auto pay = [](uint64_t amount) { return TNTxOutput::outputWithAmount(amount, stranger().pkh); };

  TNTransactionRef mined = TNMakeSpend({coin2}, {pay(coin2.amount - 100)});
  TNTransactionRef loser = TNMakeSpend({coin1}, {pay(coin1.amount - 100)});
  TNTransactionRef loserChild = TNMakeSpend({TNCoinOf(*loser, 0, stranger())}, {pay(1000)});
  TNTransactionRef bystanderParent = TNMakeSpend({strangerCoinbase(t, 3)}, {pay(4000000000)});
  TNTransactionRef bystanderChild =
      TNMakeSpend({TNCoinOf(*bystanderParent, 0, stranger())}, {pay(3000000000)});
  for (const TNTransactionRef& tx : {mined, loser, loserChild, bystanderParent, bystanderChild}) {
    TNError error;
    ASSERT_TRUE(t.addToMempool(tx, &error)) << error.message;
  }

  TNTransactionRef winner = TNMakeSpend({coin1}, {pay(coin1.amount - 500)});
  ASSERT_TRUE(t.submitBlockTo(stranger().pkh, {mined, winner}, 600));

  std::vector<TNHash256> left = t.onState([&] {
    std::vector<TNHash256> txids;
    for (const TNMempoolEntry& entry : t.node().mempool().entriesByFeeRateDescending()) {
      txids.push_back(entry.tx->txid());
    }
    std::sort(txids.begin(), txids.end());
    return txids;
  });
  std::vector<TNHash256> want = {bystanderParent->txid(), bystanderChild->txid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST(NodeMining, MinedBlockCarriesPooledTransactionsAndTheirFees) {
  TNTestNode t;
  t.submitBlocksTo(stranger().pkh, 11);
  writeFile(t.dataDir() / "mining_address", TNAddressFromPubKeyHash(stranger().pkh));
  TNTestCoin coin = strangerCoinbase(t, 1);
  TNTransactionRef parent =
      TNMakeSpend({coin}, {TNTxOutput::outputWithAmount(coin.amount - 1000, stranger().pkh)});
  TNTransactionRef child =
      TNMakeSpend({TNCoinOf(*parent, 0, stranger())},
                  {TNTxOutput::outputWithAmount(coin.amount - 51000, stranger().pkh)});
  ASSERT_TRUE(t.addToMempool(parent));
  ASSERT_TRUE(t.addToMempool(child));

  TNError error;
  std::optional<std::string> hash = t.node().mineOneBlockWithError(&error);
  ASSERT_TRUE(hash) << error.message;
  TNBlockIndexEntryRef tip = t.onState([&] { return t.node().chain().tip(); });
  TNBlockRef mined = t.onState([&] { return t.node().chain().blockForEntry(*tip); });
  ASSERT_TRUE(mined);
  EXPECT_EQ(mined->blockHashHex(), *hash);
  EXPECT_EQ(tip->height, 12u);
  const std::vector<TNTransactionRef>& txs = mined->transactions();
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0]->outputs()[0].amount, 5000000000u + 51000);
  EXPECT_EQ(txs[1]->txid(), parent->txid());
  EXPECT_EQ(txs[2]->txid(), child->txid());
  EXPECT_EQ(t.onState([&] { return t.node().mempool().count(); }), 0u);
}

TEST(NodeMining, SearchFailsWithoutAnAddressOrAfterAStopRequest) {
  TNTestNode t;
  TNError error;
  EXPECT_FALSE(t.node().mineOneBlockWithError(&error));
  EXPECT_EQ(error.message, kNoMiningAddress);

  writeFile(t.dataDir() / "mining_address", TNAddressFromPubKeyHash(stranger().pkh));
  t.node().requestStop();
  error = {};
  EXPECT_FALSE(t.node().mineOneBlockWithError(&error));
  EXPECT_EQ(error.message, "node is shutting down");
  EXPECT_EQ(error.domain, "Tarnel.Node");
}

namespace {

// Polls `condition` every 10 ms for up to 60 s.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 6000; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace

TEST(NodeMining, ContinuousMinerRunsUntilStoppedAndEndsOnAMiningError) {
  TNTestNode t;
  const std::filesystem::path cached = t.dataDir() / "mining_address";
  writeFile(cached, TNAddressFromPubKeyHash(stranger().pkh));
  ASSERT_EQ(t.call("minerstart")["result"], nlohmann::json({{"mining", true}}));
  ASSERT_TRUE(eventually([&] { return height(t) >= 3; }));

  // Half a second of searching, over however many templates, publishes a rate.
  ASSERT_TRUE(eventually([&] { return t.node().miner().hashrate() > 0; }));

  uint32_t stoppedAt = height(t);
  ASSERT_EQ(t.call("minerstop")["result"], nlohmann::json({{"mining", false}}));
  nlohmann::json miner = t.call("getstatus")["result"]["miner"];
  EXPECT_EQ(miner["running"], false);
  // The loop ends once the block in progress is solved: at most one more block, and then the
  // rate goes back to 0.
  auto loopEnded = std::async(std::launch::async, [&] { t.node().miner().waitUntilIdle(); });
  ASSERT_EQ(loopEnded.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  uint32_t settled = height(t);
  EXPECT_LE(settled, stoppedAt + 1);
  EXPECT_EQ(t.node().miner().hashrate(), 0.0);
  EXPECT_TRUE(t.logEvents("miner stopped").empty());

  // Losing the mining address while running ends the loop with a warning.
  ASSERT_EQ(t.call("minerstart")["result"], nlohmann::json({{"mining", true}}));
  ASSERT_TRUE(eventually([&] { return height(t) > settled; }));
  std::filesystem::remove(cached);
  ASSERT_TRUE(eventually([&] { return !t.logEvents("miner stopped").empty(); }));
  std::vector<nlohmann::json> stopped = t.logEvents("miner stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["level"], "warn");
  EXPECT_EQ(stopped[0]["reason"], kNoMiningAddress);
  t.node().miner().waitUntilIdle();
  miner = t.call("getstatus")["result"]["miner"];
  EXPECT_EQ(miner["running"], false);
  EXPECT_EQ(miner["hashrate"], 0.0);
}
