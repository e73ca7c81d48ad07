// The programs of examples/ run against the real daemon, as a user would run them: pay.py builds,
// signs and sends a payment from a key of its own and waits for the block that holds it;
// tip-log.sh makes the daemon log every new tip through blocknotify.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/base58.h"
#include "core/hash.h"
#include "daemon_testkit.h"
#include "payment_testkit.h"
#include "run_program.h"
#include "testkit.h"

using json = nlohmann::json;

namespace {

const std::filesystem::path kExamples = std::filesystem::path(TARNEL_SOURCE_DIR) / "examples";

std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first group of `pattern` in `text`; a test failure (and "") when it does not occur.
std::string captured(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) {
    ADD_FAILURE() << "no /" << pattern << "/ in:\n" << text;
    return "";
  }
  return match[1];
}

}  // namespace

TEST(Examples, PythonPaysFromItsOwnKeyAndWaitsForTheBlock) {
  TNTempDir dir;
  std::string failure;
  auto daemon = TNTestDaemon::start({.dataDir = dir.path() / "data"}, &failure);
  ASSERT_TRUE(daemon) << failure;

  TNProgramRun run;
  run.arguments = {"python3", (kExamples / "pay.py").string(),
                   "--datadir=" + daemon->dataDir().string(),
                   "--port=" + std::to_string(daemon->port()), "--amount=2.5"};
  run.timeout = std::chrono::seconds(120);
  TNProgramResult result = TNRunProgram("/usr/bin/env", run);
  ASSERT_EQ(result.status, 0) << "python3 is needed (scripts/install-deps installs it)\n"
                              << result.out << result.err;

  // The payment is in a block, signed by the script's own key for the coin it was funded with.
  const std::string own = captured(result.out, "our address: (B\\w+)");
  const std::string txid = captured(result.out, "sent: ([0-9a-f]{64}) ");
  const std::string to = captured(result.out, " to (B\\w+)\n");
  json raw = daemon->result("getrawtransaction", {{"txid", txid}});
  EXPECT_GE(raw["confirmations"], 1);
  EXPECT_EQ(captured(result.out, "confirmed: block (\\d+) "),
            std::to_string(raw["height"].get<int>()));
  json tx = daemon->result("decoderawtransaction", {{"hex", raw["hex"]}});
  ASSERT_EQ(tx["inputs"].size(), 1u);
  TNBytes publicKey = TNTestHex(tx["inputs"][0]["pubkey"]);
  EXPECT_EQ(TNAddressFromPubKeyHash(TNHash160(publicKey)), own);
  ASSERT_GE(tx["outputs"].size(), 1u);
  EXPECT_EQ(tx["outputs"][0]["address"], to);
  EXPECT_EQ(tx["outputs"][0]["amount"], 250000000);
  json paid = daemon->result("listunspent", {{"address", to}});
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0]["txid"], txid);
  EXPECT_EQ(daemon->logEvents("raw transaction accepted", 1).size(), 1u);
}

TEST(Examples, ShellScriptLogsEveryNewTip) {
  TNTempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  std::filesystem::create_directories(data);
  TNTestOutsideKey miner;  // the node mines to this address; there is no wallet
  std::ofstream(data / "mining_address") << miner.address << "\n";
  // The daemon takes only files of its user that nobody else may read or change.
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  std::filesystem::permissions(data / "mining_address", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  const uint16_t port = TNFreeLoopbackPort();

  auto runScript = [&](int blocks) {
    TNProgramRun run;
    run.arguments = {(kExamples / "tip-log.sh").string(), data.string(), std::to_string(blocks)};
    run.environment = {{"PATH", std::string(TARNEL_BIN_DIR) + ":" + std::getenv("PATH")},
                       {"TARNEL_PORT", std::to_string(port)}};
    run.timeout = std::chrono::seconds(60);
    return TNRunProgram("/bin/sh", run);
  };
  TNProgramResult first = runScript(3);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("added to " + (data / "tarnel.conf").string() +
                           ": blocknotify=echo %s >> tips.log\n"),
            std::string::npos)
      << first.out;
  TNProgramResult second = runScript(2);  // the line is there already; the log grows
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out.find("added to"), std::string::npos) << second.out;

  // One line per new tip, in order: the blocks of heights 1 to 5.
  std::vector<std::string> tips = fileLines(data / "tips.log");
  std::string failure;
  auto daemon = TNTestDaemon::start({.dataDir = data}, &failure);
  ASSERT_TRUE(daemon) << failure;
  std::vector<std::string> chain;
  for (int height = 1; height <= 5; height++) {
    chain.push_back(daemon->result("getblock", {{"height", height}})["hash"]);
  }
  EXPECT_EQ(tips, chain);
  EXPECT_NE(second.out.find("the last 2 lines of " + (data / "tips.log").string() + ":\n" +
                            chain[3] + "\n" + chain[4] + "\n"),
            std::string::npos)
      << second.out;
}
