// The node's start-up, token file, reload of stored blocks, snapshot check, stop sequence and JSON
// views, on a node started in this process (real files, real server on a free port). The RPC
// methods and the daemon's own behaviour are tested end to end in tests/.
#include "node/node.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "chain_builder.h"
#include "core/base58.h"
#include "core/hash.h"
#include "platform/json_writer.h"
#include "platform/log.h"
#include "run_program.h"
#include "socket_testkit.h"
#include "testkit.h"

using json = nlohmann::json;

namespace {

// Reads the whole file byte for byte; a file that cannot be opened gives an empty string, so a
// content comparison fails rather than throwing.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Owner-only, as the node writes its own files; a token others can read is refused.
void writeAll(const std::filesystem::path& path, const std::string& text) {
  TNWritePrivateFile(path, text);
}

// Result of startNode. node stays null when the configuration cannot be made, and is set but not
// running when the start itself fails. started is true only after startWithError succeeds, and
// error is filled on either failure.
struct StartedNode {
  std::shared_ptr<TNNode> node;
  TNError error;
  bool started = false;
};

// A node on `dataDir` with a free port; started unless the start fails (then `error` says why).
// The configuration file is made beforehand, so that no first-run banner fills the test output.
StartedNode startNode(const std::filesystem::path& dataDir) {
  StartedNode result;
  (void)TNNodeConfig::configWithDataDir(dataDir, 0);
  std::optional<TNNodeConfig> config = TNNodeConfig::configWithDataDir(dataDir, 0, &result.error);
  if (!config) return result;
  // Port 0 in the configuration is replaced by a free loopback port, which tests read back through
  // config().rpcPort() to reach the server.
  config->setRpcPort(TNFreeLoopbackPort());
  result.node = TNNode::initWithConfig(*config);
  // A failed start still leaves result.node set, so callers check started before using or stopping
  // the node.
  result.started = result.node->startWithError(&result.error);
  return result;
}

// runUntilStopped comes after requestStop, so it returns once the stop has run. NodeStop shows
// that by then the listener is closed and the UTXO snapshot saved.
void stopNode(TNNode& node) {
  node.requestStop();
  node.runUntilStopped();
}

// The log lines of the data directory whose msg is `message`, once every queued line is written.
std::vector<json> logEvents(const std::filesystem::path& dataDir, const std::string& message) {
  // Without the flush, lines still queued would be missing from the file, and a test could see
  // zero events where one was logged.
  TNLogFlush();
  std::vector<json> events;
  std::istringstream lines(readAll(dataDir / "tarneld.log"));
  std::string line;
  while (std::getline(lines, line)) {
    // Lines that are not JSON are skipped. A line without msg compares as "", so it matches only
    // an empty message.
    std::optional<json> event = TNJSONParse(line);
    if (event && event->value("msg", "") == message) events.push_back(*event);
  }
  return events;
}

// Writes blocks.dat holding `blocks` in order.
void storeBlocks(const std::filesystem::path& dataDir, const std::vector<TNBlockRef>& blocks) {
  // Storage opens in the same data directory the node uses later. An ASSERT failure here returns
  // only from this helper, so the calling test carries on with whatever was appended.
  std::shared_ptr<TNStorage> storage = TNStorage::createWithDataDir(dataDir);
  ASSERT_TRUE(storage);
  // Records are appended exactly as given, so genesis, repeats and out-of-order blocks reach the
  // file for the reload tests.
  for (const TNBlockRef& block : blocks) ASSERT_TRUE(storage->appendBlock(*block));
}

// The blocks of the builder's active chain above genesis, in height order.
std::vector<TNBlockRef> chainBlocks(const TNChainBuilder& builder) {
  std::vector<TNBlockRef> blocks;
  // Starting at 1 skips genesis: a builder at height 3 gives heights 1, 2 and 3 at indexes 0, 1
  // and 2.
  for (uint32_t height = 1; height <= builder.chain().height(); height++) {
    blocks.push_back(builder.chain().indexAtHeight(height)->block);
  }
  return blocks;
}

// 64 lowercase hex digits. The cases below derive wrong lengths and forms from it by cutting or
// appending.
const std::string kHexToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Sends a getstatus request with the token and returns the HTTP status: 200 when the server
// accepts the token, 401 when it refuses it.
int statusWithToken(uint16_t port, const std::string& token) {
  return TNTestExchange(port, TNTestPost(R"({"method":"getstatus"})", token)).status;
}

}  // namespace

TEST(NodeToken, FilesThatLoadAndFilesThatStopTheStart) {
  // Each case runs in its own data directory holding only the token file; loads says whether the
  // start should succeed with it.
  struct Case {
    std::string name;
    std::string content;
    bool loads;
  } cases[] = {
      {"exact", kHexToken + "\n", true},
      {"blanks and newlines around", "  \t" + kHexToken + " \r\n\n", true},
      {"upper case", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", true},
      {"62 digits", kHexToken.substr(2) + "\n", false},
      {"66 digits", kHexToken + "00\n", false},
      {"odd length", kHexToken.substr(1), false},
      {"not hex", kHexToken.substr(1) + "g", false},
      {"inner blank", kHexToken.substr(0, 32) + " " + kHexToken.substr(32), false},
      {"not UTF-8", std::string(64, '\xff'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNTempDir dir;
    // writeAll writes owner-only, so these cases pass or fail on content alone, not on the mode
    // check.
    writeAll(dir.file("token"), c.content);
    StartedNode started = startNode(dir.path());
    EXPECT_EQ(started.started, c.loads) << started.error.message;
    // Checked for loading and refused files alike: surrounding blanks, upper case and bad content
    // all stay exactly as written.
    EXPECT_EQ(readAll(dir.file("token")), c.content) << "the token file is never rewritten";
    if (!c.loads) {
      // Every refused form gets the same domain, code 1 and a message naming the file path.
      EXPECT_EQ(started.error.domain, "Tarnel.Node");
      EXPECT_EQ(started.error.code, 1);
      EXPECT_EQ(started.error.message, "token file " + dir.file("token").string() +
                                           " is corrupt \u2014 delete it and restart to generate "
                                           "a new one");
      continue;
    }
    // The server expects the lowercase form, whatever case the file used.
    uint16_t port = started.node->config().rpcPort();
    // The "upper case" case also loads, yet only the lowercase token is accepted; the upper-case
    // one gets 401.
    EXPECT_EQ(statusWithToken(port, kHexToken), 200);
    EXPECT_EQ(
        statusWithToken(port, "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"),
        401);
    // The file existed, so no token was generated.
    EXPECT_TRUE(logEvents(dir.path(), "generated rpc auth token").empty());
    // Only started nodes are stopped; refused starts left this iteration through continue.
    stopNode(*started.node);
  }
}

TEST(NodeToken, ATokenPathThatIsNoRegularFileIsRefusedWithoutBlocking) {
  TNTempDir dir;
  // A FIFO with owner-only mode passes the mode check. Opening it to read would wait for a writer,
  // so the test returns only if the start refuses it without reading.
  ASSERT_EQ(::mkfifo(dir.file("token").c_str(), 0600), 0);
  StartedNode fifo = startNode(dir.path());
  EXPECT_FALSE(fifo.started);
  EXPECT_NE(fifo.error.message.find("is corrupt"), std::string::npos) << fifo.error.message;

  TNTempDir other;
  // A directory named token gets the same "is corrupt" refusal as a bad token file.
  std::filesystem::create_directory(other.file("token"));
  StartedNode directory = startNode(other.path());
  EXPECT_FALSE(directory.started);
  EXPECT_NE(directory.error.message.find("is corrupt"), std::string::npos);
}

TEST(NodeToken, AMissingTokenIsCreatedOwnerOnlyAndKept) {
  TNTempDir dir;
  StartedNode first = startNode(dir.path());
  ASSERT_TRUE(first.started) << first.error.message;
  std::string token = readAll(dir.file("token"));
  // 64 hex digits plus the trailing newline make 65 bytes.
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("token").c_str(), &info), 0);
  // Only the permission bits are compared: 0600, read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The token sent is the file content without its newline.
  EXPECT_EQ(statusWithToken(first.node->config().rpcPort(), token.substr(0, 64)), 200);
  std::vector<json> generated = logEvents(dir.path(), "generated rpc auth token");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0]["path"], dir.file("token").string());
  stopNode(*first.node);

  // Second start in the same directory. The log file is shared, so a count still at one shows the
  // kept token was not regenerated.
  StartedNode second = startNode(dir.path());
  ASSERT_TRUE(second.started);
  EXPECT_EQ(readAll(dir.file("token")), token);
  EXPECT_EQ(logEvents(dir.path(), "generated rpc auth token").size(), 1u);
  stopNode(*second.node);
}

// A crash between writing a temporary file and renaming it leaves the file behind under a name
// that is never used again; the next start removes such files (and those of older releases'
// fixed names), and nothing else.
TEST(NodeStart, RemovesTheTemporaryFilesACrashLeftBehind) {
  TNTempDir dir;
  // Two names end in .tmp. followed by 16 hex digits, and two are fixed names without a leading
  // dot; all four must go.
  const std::vector<std::string> stale = {".utxo.dat.tmp.0123456789abcdef",
                                          ".wallet.dat.tmp.89abcdef01234567", "wallet.dat.tmp",
                                          "utxo.dat.tmp"};
  for (const std::string& name : stale) writeAll(dir.file(name), "half written");
  // notes.tmp ends in .tmp but matches neither pattern, so it must survive.
  writeAll(dir.file("notes.tmp"), "the user's own");
  StartedNode started = startNode(dir.path());
  ASSERT_TRUE(started.started) << started.error.message;
  for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.file(name)));
  EXPECT_EQ(readAll(dir.file("notes.tmp")), "the user's own");
  std::vector<json> removed = logEvents(dir.path(), "removed stale temporary files");
  ASSERT_EQ(removed.size(), 1u);
  // The removal is logged once, with a count of four, one per stale file.
  EXPECT_EQ(removed[0]["count"], stale.size());
  stopNode(*started.node);
}

// The files that steer the node are refused at start when another user could have written them
// (or can read them), each with its path and the chmod that fixes it; none is touched.
TEST(NodeStart, RefusesFilesOthersCouldHaveWritten) {
  // Shadows the namespace token with 64 'a' digits. The content is valid, so only the mode causes
  // the refusal.
  const std::string kHexToken(64, 'a');
  struct Case {
    const char* file;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"token", kHexToken + "\n", 0644},
      {"token", kHexToken + "\n", 0660},
      {"wallet.dat", "{}", 0644},
      {"mining_address", "B-anything\n", 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode));
    TNTempDir dir;
    writeAll(dir.file(c.file), c.content);
    // chmod comes after writeAll, which leaves the file owner-only. 0644 lets others read, 0660
    // lets the group write, and 0666 lets everyone write.
    ASSERT_EQ(::chmod(dir.file(c.file).c_str(), c.mode), 0);
    StartedNode started = startNode(dir.path());
    EXPECT_FALSE(started.started);
    char mode[16];
    // Formats the mode as four octal digits, as the message prints it: 0644 gives "0644" and 0660
    // gives "0660".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    const std::string path = dir.file(c.file).string();
    EXPECT_EQ(started.error.domain, "Tarnel.Node");
    EXPECT_EQ(started.error.message,
              path + " is open to other users (mode " + mode + ") \u2014 run: chmod 600 " + path);
    // The refusal leaves the file's content untouched.
    EXPECT_EQ(readAll(dir.file(c.file)), c.content);
  }
}

TEST(NodeReload, GenesisRecordsAndDuplicatesAreNotCounted) {
  TNChainBuilder builder = TNChainBuilder::atHeight(3);
  std::vector<TNBlockRef> blocks = chainBlocks(builder);
  TNTempDir dir;
  // Six records: genesis, block 1, block 2 twice, block 3, then block 1 again. Only the first
  // copies of blocks 1 to 3 count, so blocks_loaded is 3 and none is rejected.
  std::vector<TNBlockRef> stored = {builder.chain().indexAtHeight(0)->block,
                                    blocks[0],
                                    blocks[1],
                                    blocks[1],
                                    blocks[2],
                                    blocks[0]};
  storeBlocks(dir.path(), stored);

  StartedNode started = startNode(dir.path());
  ASSERT_TRUE(started.started) << started.error.message;
  std::vector<json> loaded = logEvents(dir.path(), "chain loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["height"], 3);
  EXPECT_EQ(loaded[0]["blocks_loaded"], 3);
  EXPECT_EQ(loaded[0]["blocks_rejected"], 0);
  EXPECT_EQ(loaded[0]["tip"], blocks[2]->blockHashHex());
  EXPECT_TRUE(logEvents(dir.path(), "stored block rejected on reload").empty());
  stopNode(*started.node);
}

TEST(NodeReload, RejectedBlocksAreLoggedAndTheirDescendantsRejectedInTurn) {
  TNChainBuilder builder = TNChainBuilder::atHeight(4);
  std::vector<TNBlockRef> blocks = chainBlocks(builder);
  // Block 2 with a broken proof of work; blocks 3 and 4 then have no known parent.
  auto broken = std::make_shared<TNBlock>(*blocks[1]);
  // Copy of block 2 with a changed nonce. The loop keeps stepping, because a new nonce may still
  // happen to meet the target.
  broken->mutableHeader().nonce += 1;
  while (TNCheckProofOfWork(broken->blockHash(), broken->header().bits)) {
    broken->mutableHeader().nonce += 1;
  }
  TNTempDir dir;
  storeBlocks(dir.path(), {blocks[0], broken, blocks[2], blocks[3]});

  StartedNode started = startNode(dir.path());
  ASSERT_TRUE(started.started) << started.error.message;
  std::vector<json> rejected = logEvents(dir.path(), "stored block rejected on reload");
  // Three warnings in file order: the broken block, then block 3 whose parent was refused, then
  // block 4 whose parent, block 3, was refused in turn.
  ASSERT_EQ(rejected.size(), 3u);
  EXPECT_EQ(rejected[0]["level"], "warn");
  EXPECT_EQ(rejected[0]["hash"], broken->blockHashHex());
  EXPECT_EQ(rejected[1]["hash"], blocks[2]->blockHashHex());
  EXPECT_EQ(rejected[2]["hash"], blocks[3]->blockHashHex());
  for (const json& line : rejected) {
    EXPECT_TRUE(line["reason"].is_string());
    EXPECT_NE(line["reason"], "");
  }
  std::vector<json> loaded = logEvents(dir.path(), "chain loaded");
  ASSERT_EQ(loaded.size(), 1u);
  // Only block 1 is in the chain: height 1, one loaded, three rejected.
  EXPECT_EQ(loaded[0]["height"], 1);
  EXPECT_EQ(loaded[0]["blocks_loaded"], 1);
  EXPECT_EQ(loaded[0]["blocks_rejected"], 3);
  stopNode(*started.node);
  // The log keeps every record: nothing is rewritten on reload.
  EXPECT_EQ(TNStorage::createWithDataDir(dir.path())->loadBlocksWithTruncatedBytes().size(), 4u);
}

// A block log that cannot be read is not an empty one: the start stops with the file and the
// reason, and nothing is cut or appended.
TEST(NodeReload, ABlockLogThatCannotBeReadStopsTheStart) {
  TNTempDir dir;
  // A directory where blocks.dat belongs cannot be read as a log, and the start must stop rather
  // than treat it as empty.
  std::filesystem::create_directory(dir.file("blocks.dat"));
  StartedNode started = startNode(dir.path());
  EXPECT_FALSE(started.started);
  EXPECT_EQ(started.error.message,
            "cannot read " + dir.file("blocks.dat").string() + ": not a regular file");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("blocks.dat")));
}

// The side copy of a damaged tail must be made before the log is cut; when it cannot be (here
// the process may not write files that large), the start stops, says so, and cuts nothing.
TEST(NodeReload, ADamagedTailThatCannotBeKeptAsideStopsTheStart) {
  TNChainBuilder builder = TNChainBuilder::atHeight(2);
  TNTempDir dir;
  storeBlocks(dir.path(), chainBlocks(builder));
  // 6000 bytes of 'x' after the valid records form the damaged tail that the message reports.
  writeAll(dir.file("blocks.dat"), readAll(dir.file("blocks.dat")) + std::string(6000, 'x'));
  // Kept to show the log is byte-for-byte unchanged after the failed start.
  const std::string before = readAll(dir.file("blocks.dat"));

  StartedNode started;
  {
    // Writes beyond 4 KiB fail with EFBIG instead of raising SIGXFSZ.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of ending the
    // process. The previous handler is kept so it can be restored.
    void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, to 4096 bytes, below the 6000-byte tail the side copy must
    // hold.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The start runs under the limit. The limit and the handler are restored right after, before
    // any expectation runs.
    started = startNode(dir.path());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
  }
  EXPECT_FALSE(started.started);
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // this text.
  EXPECT_EQ(started.error.message.rfind("blocks.dat has a damaged tail of 6000 bytes that cannot "
                                        "be kept aside (cannot keep the damaged tail of ",
                                        0),
            0u)
      << started.error.message;
  // "File too large" is the system's text for EFBIG, carried inside the node's message.
  EXPECT_NE(started.error.message.find("File too large) \u2014 free disk space or make the data "
                                       "directory writable, then start tarneld again; nothing "
                                       "was cut"),
            std::string::npos)
      << started.error.message;
  EXPECT_EQ(readAll(dir.file("blocks.dat")), before);
  // No truncation was logged, which matches "nothing was cut".
  EXPECT_TRUE(logEvents(dir.path(), "blocks.dat had a corrupt tail \u2014 truncated").empty());
}

TEST(NodeReload, ASnapshotThatDisagreesWithTheBlocksIsReported) {
  TNChainBuilder builder = TNChainBuilder::atHeight(2);
  // The line the node logs when the saved set differs from the one rebuilt from the blocks.
  const std::string disagrees =
      "utxo.dat disagrees with rebuilt state \u2014 using rebuilt (blocks are authoritative)";
  const TNBlockIndexEntryRef& tip = builder.chain().tip();
  // Each case stores the builder's two blocks and a snapshot with the given coin set and tip hash;
  // warns says whether the disagreement line is expected.
  struct Case {
    std::string name;
    TNUTXOView utxo;
    TNHash256 tipHash;
    bool warns;
  } cases[] = {
      {"same set", builder.chain().utxoSnapshot(), tip->blockHash, false},
      {"one coin fewer", {}, tip->blockHash, true},
      {"made for another tip", {}, tip->parent->blockHash, false},
  };
  // The one-coin-fewer set is filled here, after the array: the full snapshot is copied and its
  // first coin erased.
  cases[1].utxo = builder.chain().utxoSnapshot();
  cases[1].utxo.erase(cases[1].utxo.begin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNTempDir dir;
    storeBlocks(dir.path(), chainBlocks(builder));
    // Saved with height 2, the tip's height. The third case names the tip's parent instead, and
    // its empty set still draws no disagreement line.
    ASSERT_TRUE(TNStorage::createWithDataDir(dir.path())->saveUTXOSnapshot(c.utxo, c.tipHash, 2));
    StartedNode started = startNode(dir.path());
    ASSERT_TRUE(started.started) << started.error.message;
    EXPECT_EQ(logEvents(dir.path(), disagrees).size(), c.warns ? 1u : 0u);
    stopNode(*started.node);
  }
}

TEST(NodeStop, RequestStopRunsTheStopTaskOnceAndSavesTheSnapshot) {
  TNChainBuilder builder = TNChainBuilder::atHeight(3);
  TNTempDir dir;
  storeBlocks(dir.path(), chainBlocks(builder));
  StartedNode started = startNode(dir.path());
  ASSERT_TRUE(started.started) << started.error.message;
  uint16_t port = started.node->config().rpcPort();
  // Two stop requests before runUntilStopped and one after it; the stop task runs once, so exactly
  // one "stopped cleanly" line is logged.
  started.node->requestStop();
  started.node->requestStop();
  started.node->runUntilStopped();
  started.node->requestStop();

  EXPECT_EQ(logEvents(dir.path(), "tarneld stopped cleanly").size(), 1u);
  // The listener is closed: nothing answers on the port any more.
  EXPECT_EQ(TNTestExchange(port, TNTestPost("{}", "x"), std::chrono::seconds(2)).status, 0);
  const TNBlockIndexEntryRef& tip = builder.chain().tip();
  // The snapshot saved on stop loads for the tip at height 3 and equals the builder's UTXO set.
  std::optional<TNUTXOView> snapshot =
      TNStorage::createWithDataDir(dir.path())->loadUTXOSnapshotForTip(tip->blockHash, 3);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*snapshot, builder.chain().utxo());
}

TEST(NodeStart, AStorageThatCannotBeOpenedStopsTheStart) {
  TNTempDir dir;
  writeAll(dir.file("file"), "");
  TNNodeConfig config;
  // The data directory lies under a regular file, so it cannot be created. The config is built
  // directly, without configWithDataDir, and the error comes from the storage domain.
  config.setDataDir(dir.file("file") / "data");
  config.setRpcPort(TNFreeLoopbackPort());
  std::shared_ptr<TNNode> node = TNNode::initWithConfig(config);
  TNError error;
  EXPECT_FALSE(node->startWithError(&error));
  EXPECT_EQ(error.domain, "Tarnel.Storage");
  EXPECT_FALSE(error.message.empty());
}

// One node serves the whole suite. SetUpTestSuite builds a 12-block chain, stores it and starts
// the node once; each test reads views through onQueue; TearDownTestSuite stops the node.
class NodeJSONViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Height 12 with a spend of the block-1 coinbase (mature from height 10) in block 12.
    builder = new TNChainBuilder(TNChainBuilder::atHeight(11));
    TNTestKey payee = TNTestKey::generate();
    // Spends the block-1 coinbase into 1000 units for the payee and 4999990000 back to the miner.
    spend = TNMakeSpend({builder->coinbaseCoin(1)},
                        {TNTxOutput::outputWithAmount(1000, payee.pkh),
                         TNTxOutput::outputWithAmount(4999990000, builder->miner().pkh)});
    // The spend is mined into block 12, so it becomes that block's second transaction.
    ASSERT_TRUE(builder->mine({spend}));
    payeeAddress = TNAddressFromPubKeyHash(payee.pkh);
    dir = new TNTempDir;
    storeBlocks(dir->path(), chainBlocks(*builder));
    StartedNode started = startNode(dir->path());
    ASSERT_TRUE(started.started) << started.error.message;
    node = started.node;
  }
  // The node is stopped and released before its data directory is deleted.
  static void TearDownTestSuite() {
    stopNode(*node);
    node.reset();
    delete dir;
    delete builder;
  }

  // Runs the view builder on the node's state queue through syncResult and hands its JSON back to
  // the test.
  json onQueue(const std::function<json()>& work) { return node->stateQueue()->syncResult(work); }

  // Raw pointers set in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline TNChainBuilder* builder = nullptr;
  static inline TNTempDir* dir = nullptr;
  static inline std::shared_ptr<TNNode> node;
  static inline TNTransactionRef spend;
  static inline std::string payeeAddress;
};

TEST_F(NodeJSONViews, ABlockWithItsTransactions) {
  TNBlockIndexEntryRef tip = builder->chain().tip();
  json block = onQueue([&] { return node->blockToJSON(*tip, *tip->block, true); });
  const TNBlockHeader& header = tip->block->header();
  // The full view has twelve keys, tx among them.
  EXPECT_EQ(block.size(), 12u);
  EXPECT_EQ(block["hash"], tip->block->blockHashHex());
  EXPECT_EQ(block["height"], 12);
  EXPECT_EQ(block["version"], 1);
  EXPECT_EQ(block["prev"], TNHexFromHashData(header.prevHash));
  EXPECT_EQ(block["merkleroot"], TNHexFromHashData(header.merkleRoot));
  EXPECT_EQ(block["time"], header.timestamp);
  EXPECT_EQ(block["bits"], "1f00ffff");
  EXPECT_EQ(block["nonce"], header.nonce);
  EXPECT_EQ(block["txcount"], 2);
  EXPECT_EQ(block["size"], tip->block->serialize().size());
  // The tip at height 12, seen from tip height 12: 12 - 12 + 1 = 1.
  EXPECT_EQ(block["confirmations"], 1);
  ASSERT_EQ(block["tx"].size(), 2u);

  const json& coinbase = block["tx"][0];
  EXPECT_EQ(coinbase["coinbase"], true);
  ASSERT_EQ(coinbase["inputs"].size(), 1u);
  // The coinbase input shows only its publicKey bytes in hex, under the coinbase key.
  EXPECT_EQ(
      coinbase["inputs"][0],
      json({{"coinbase", TNHexFromData(tip->block->transactions()[0]->inputs()[0].publicKey)}}));
  EXPECT_EQ(coinbase["height"], 12);
  EXPECT_EQ(coinbase["confirmations"], 1);

  const json& payment = block["tx"][1];
  // Seven keys for a transaction inside a block.
  EXPECT_EQ(payment.size(), 7u);
  EXPECT_EQ(payment["txid"], spend->txidHex());
  EXPECT_EQ(payment["size"], spend->serializedSize());
  EXPECT_EQ(payment["coinbase"], false);
  EXPECT_EQ(payment["inputs"],
            json::array({{{"txid", TNHexFromHashData(spend->inputs()[0].outpoint.txid)},
                          {"vout", 0},
                          {"pubkey", TNHexFromData(spend->inputs()[0].publicKey)}}}));
  // The payee output carries the address derived from the payee's key hash.
  EXPECT_EQ(payment["outputs"][0], json({{"n", 0}, {"amount", 1000}, {"address", payeeAddress}}));
  EXPECT_EQ(payment["outputs"][1]["n"], 1);
  EXPECT_EQ(payment["outputs"][1]["amount"], 4999990000ull);
}

TEST_F(NodeJSONViews, ConfirmationsCountFromTheActiveTip) {
  TNBlockIndexEntryRef genesis = builder->chain().indexAtHeight(0);
  json summary = onQueue([&] { return node->blockToJSON(*genesis, *genesis->block, false); });
  // Genesis at height 0 below tip 12 gives 12 - 0 + 1 = 13. With false, tx holds only the txids.
  EXPECT_EQ(summary["confirmations"], 13);
  EXPECT_EQ(summary["tx"], json::array({genesis->block->transactions()[0]->txidHex()}));

  // Not in a block: height -1 and no confirmations.
  json pooled = onQueue([&] { return node->txToJSON(*spend, -1); });
  // Height -1 marks a transaction not in a block, and its confirmations are 0.
  EXPECT_EQ(pooled["height"], -1);
  EXPECT_EQ(pooled["confirmations"], 0);
  json early = onQueue([&] { return node->txToJSON(*spend, 3); });
  // Height 3 gives 12 - 3 + 1 = 10.
  EXPECT_EQ(early["confirmations"], 10);
}

TEST_F(NodeJSONViews, BitsKeepEightDigitsAndSideChainConfirmationsWrap) {
  TNBlockIndexEntryRef tip = builder->chain().tip();
  // Each case recreates the tip block with other bits and a chosen height, as a side entry whose
  // parent is the tip.
  struct Case {
    uint32_t bits;
    uint32_t height;
    std::string wantBits;
    uint32_t wantConfirmations;
  } cases[] = {
      {0x1f00ffff, 12, "1f00ffff", 1},
      {0x0300ffff, 13, "0300ffff", 0},
      {0x01003456, 14, "01003456", 4294967295u},
  };
  // Heights above the tip count from it: 13 gives 12 - 13 + 1 = 0, and 14 gives -1, which wraps in
  // uint32 to 4294967295. Bits such as 0x0300ffff keep their leading zero as "0300ffff".
  for (const Case& c : cases) {
    TNBlockHeader header = tip->block->header();
    header.bits = c.bits;
    auto block = std::make_shared<TNBlock>(header);
    block->transactions() = tip->block->transactions();
    // The entry reuses the tip's chainWork and points to the tip as its parent; its hash follows
    // the changed bits.
    TNBlockIndexEntry entry(block->blockHash(), block, c.height, tip->chainWork, tip);
    json view = onQueue([&] { return node->blockToJSON(entry, *block, false); });
    EXPECT_EQ(view["bits"], c.wantBits);
    EXPECT_EQ(view["confirmations"], c.wantConfirmations);
  }
}
