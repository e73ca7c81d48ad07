// End to end through the real daemon: a wallet mines, pays with and without change, spends its
// unconfirmed change, watches the pool and its history, backs up and swaps wallets, and finds
// everything again after a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>

#include "core/base58.h"
#include "daemon_testkit.h"
#include "testkit.h"
#include "wallet/wallet.h"

using json = nlohmann::json;

namespace {

// A missing or unreadable file yields an empty string rather than an error, so a check against it
// fails on the comparison.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A failed stat records a test failure but still returns the masked mode of the zeroed struct,
// which is 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

json balance(uint64_t confirmed, int64_t pending, uint64_t immature) {
  return {{"confirmed", confirmed}, {"pending", pending}, {"immature", immature}};
}

// History entries by txid.
std::map<std::string, json> byTxid(const json& history) {
  // Entries with the same txid overwrite one another, so the last one in `history` wins.
  std::map<std::string, json> entries;
  for (const json& entry : history) entries[entry["txid"].get<std::string>()] = entry;
  return entries;
}

constexpr uint64_t kCoin = 100000000;
constexpr uint64_t kSubsidy = 50 * kCoin;
const std::string kPassphrase = "correct horse battery";
const std::string kOtherPassphrase = "another wallet";

}  // namespace

TEST(DaemonWallet, MinesPaysTracksBacksUpAndSurvivesARestart) {
  TNTempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  // A second wallet, made here, to be paid and later imported (few rounds: it is only a test's).
  const std::filesystem::path otherFile = dir.file("other.dat");
  std::string otherAddress;
  {
    // The block ends the wallet object's life before the daemon is started, which later imports
    // this same file.
    TNWallet other(otherFile, 10000);
    ASSERT_TRUE(other.createWithPassphrase(TNBytesFromString(kOtherPassphrase)));
    otherAddress = other.currentReceiveKeyWithError()->address();
  }

  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon = TNTestDaemon::start({.dataDir = data}, &failure);
  ASSERT_TRUE(daemon) << failure;

  // Create, lock, unlock.
  json created = daemon->result("walletcreate", {{"passphrase", kPassphrase}});
  const std::string address = created["address"];
  EXPECT_TRUE(std::regex_match(address, std::regex("B[1-9A-HJ-NP-Za-km-z]{33}"))) << address;
  EXPECT_EQ(readAll(data / "mining_address"), address + "\n");
  EXPECT_EQ(modeOf(data / "mining_address"), 0600u);
  EXPECT_EQ(modeOf(data / "wallet.dat"), 0600u);
  EXPECT_EQ(daemon->logEvents("wallet created", 1).size(), 1u);
  // A second create fails because a wallet already exists; the passphrase plays no part.
  EXPECT_NE(daemon->errorMessage("walletcreate", {{"passphrase", "again"}}), "");
  json status = daemon->result("getstatus");
  EXPECT_EQ(status["wallet"]["exists"], true);
  EXPECT_EQ(status["wallet"]["unlocked"], true);

  EXPECT_EQ(daemon->result("walletlock"), json({{"locked", true}}));
  EXPECT_EQ(daemon->result("getstatus")["wallet"]["unlocked"], false);
  EXPECT_NE(daemon->errorMessage("walletunlock", {{"passphrase", "wrong"}}), "");
  // The requested timeout of 1,000,000 comes back capped at 86,400, and the log event below
  // carries the capped value.
  EXPECT_EQ(daemon->result("walletunlock", {{"passphrase", kPassphrase}, {"timeout", 1000000}}),
            json({{"unlocked", true}, {"timeout", 86400}}));
  std::vector<json> unlocked = daemon->logEvents("wallet unlocked", 1);
  ASSERT_EQ(unlocked.size(), 1u);
  EXPECT_EQ(unlocked[0]["timeout"], 86400);

  // Twelve blocks: coinbases of heights 1..3 are mature at tip 12, 4..12 are not.
  json mined = daemon->result("generate", {{"blocks", 12}});
  ASSERT_EQ(mined["blocks"].size(), 12u);
  status = daemon->result("getstatus");
  EXPECT_EQ(status["height"], 12);
  EXPECT_EQ(status["besthash"], mined["blocks"][11]);
  // The three mature coinbases give 150 coins confirmed; the nine immature ones give 450 coins.
  EXPECT_EQ(daemon->result("getbalance"), balance(3 * kSubsidy, 0, 9 * kSubsidy));
  EXPECT_EQ(status["wallet"]["balance"], balance(3 * kSubsidy, 0, 9 * kSubsidy));

  // Pay with change (one 50 TNL coin, fee (82 + 177) × 10), then without change at the lowest
  // rate (feerate 0 counts as 1; the 100 bits left over join the fee), then spend the first
  // payment's unconfirmed change at a rate capped to 10,000 bits per byte.
  json first = daemon->result("sendtoaddress", {{"address", otherAddress}, {"amount", 10 * kCoin}});
  EXPECT_EQ(first["fee"], 2590);
  // 5,000,000,000 − 1,000,000,000 − 2,590 = 3,999,997,410 bits come back as change to the wallet.
  const uint64_t firstChange = kSubsidy - 10 * kCoin - 2590;
  json second = daemon->result(
      "sendtoaddress", {{"address", otherAddress}, {"amount", kSubsidy - 359}, {"feerate", 0}});
  // The output amount leaves exactly 359 bits of one coinbase, so this payment has no change
  // output and spends a second mature coinbase.
  EXPECT_EQ(second["fee"], 359);
  // Sixty coins exceed any single coin, so the third mature coinbase and the first payment's
  // unconfirmed change are both spent: two inputs, 82 + 2 × 177 = 436 bytes at the capped 10,000.
  json third = daemon->result(
      "sendtoaddress", {{"address", otherAddress}, {"amount", 60 * kCoin}, {"feerate", 50000}});
  EXPECT_EQ(third["fee"], (82 + 2 * 177) * 10000);
  // 5,000,000,000 + 3,999,997,410 − 6,000,000,000 − 4,360,000 = 2,995,637,410.
  const uint64_t thirdChange = kSubsidy + firstChange - 60 * kCoin - 4360000;

  json firstTx = daemon->result("gettransaction", {{"txid", first["txid"]}});
  EXPECT_EQ(firstTx["height"], -1);
  EXPECT_EQ(firstTx["confirmations"], 0);
  EXPECT_EQ(firstTx["size"], first["size"]);
  ASSERT_EQ(firstTx["outputs"].size(), 2u);
  EXPECT_EQ(firstTx["outputs"][0],
            json({{"n", 0}, {"amount", 10 * kCoin}, {"address", otherAddress}}));
  EXPECT_EQ(firstTx["outputs"][1]["amount"], firstChange);
  json secondTx = daemon->result("gettransaction", {{"txid", second["txid"]}});
  EXPECT_EQ(secondTx["outputs"].size(), 1u);
  json thirdTx = daemon->result("gettransaction", {{"txid", third["txid"]}});
  // Input 0 is the coinbase; input 1 is vout 1 of the first payment, its change output.
  ASSERT_EQ(thirdTx["inputs"].size(), 2u);
  EXPECT_EQ(thirdTx["inputs"][1]["txid"], first["txid"]);
  EXPECT_EQ(thirdTx["inputs"][1]["vout"], 1);
  EXPECT_EQ(thirdTx["outputs"][1]["amount"], thirdChange);

  json addresses = daemon->result("listaddresses");
  // One receive address plus two change addresses, one each for the first and third payments; the
  // second payment had no change.
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0], json({{"address", address}, {"path", "m/0/0"}, {"change", false}}));
  EXPECT_EQ(addresses[1]["path"], "m/1/0");
  EXPECT_EQ(addresses[1]["change"], true);
  EXPECT_EQ(addresses[2]["path"], "m/1/1");

  // The pool, highest fee rate first.
  json pool = daemon->result("getmempool");
  ASSERT_EQ(pool.size(), 3u);
  // The expected pool order is third (10,000 per byte), then first (10 per byte), then second (at
  // most a few bits per byte).
  std::vector<json> sends = {third, first, second};
  uint64_t poolBytes = 0;
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(pool[i]["txid"], sends[i]["txid"]) << i;
    EXPECT_EQ(pool[i]["size"], sends[i]["size"]);
    EXPECT_EQ(pool[i]["fee"], sends[i]["fee"]);
    EXPECT_DOUBLE_EQ(pool[i]["feerate"].get<double>(),
                     sends[i]["fee"].get<double>() / sends[i]["size"].get<double>());
    EXPECT_TRUE(pool[i]["age"].is_number_integer());
    poolBytes += sends[i]["size"].get<uint64_t>();
  }
  EXPECT_EQ(daemon->result("estimatefee"), json({{"feerate", 10}, {"mempool_bytes", poolBytes}}));
  EXPECT_EQ(daemon->result("getstatus")["mempool"], json({{"count", 3}, {"bytes", poolBytes}}));
  // This totals 12,004,362,590, which equals the 150 coins spent as inputs minus the third
  // payment's change still owned; confirmed stays unchanged until mining.
  const int64_t spent = 10 * kCoin + (kSubsidy - 359) + 60 * kCoin + 2590 + 359 + 4360000;
  EXPECT_EQ(daemon->result("getbalance"), balance(3 * kSubsidy, -spent, 9 * kSubsidy));

  json history = daemon->result("history");
  // Twelve mined coinbases plus the three payments.
  ASSERT_EQ(history.size(), 15u);
  std::map<std::string, json> entries = byTxid(history);
  for (const json& send : sends) {
    const json& entry = entries[send["txid"].get<std::string>()];
    EXPECT_EQ(entry["category"], "sending (mempool)");
    EXPECT_EQ(entry["height"], -1);
    EXPECT_EQ(entry["confirmations"], 0);
  }
  EXPECT_EQ(entries[first["txid"].get<std::string>()]["delta"], -int64_t(10 * kCoin + 2590));
  json tip = daemon->result("getblock", {{"height", 12}});
  // The tip's coinbase has one confirmation; by the maturity rule traced above it is immature, yet
  // it is still listed as mined.
  const json& coinbaseEntry = entries[tip["tx"][0]["txid"].get<std::string>()];
  EXPECT_EQ(coinbaseEntry["category"], "mined");
  EXPECT_EQ(coinbaseEntry["delta"], kSubsidy);
  EXPECT_EQ(coinbaseEntry["confirmations"], 1);
  // History runs newest first, and equal times are allowed.
  for (size_t i = 1; i < history.size(); i++) {
    EXPECT_GE(history[i - 1]["time"].get<int64_t>(), history[i]["time"].get<int64_t>());
  }
  EXPECT_EQ(daemon->result("history", {{"limit", 1}}).size(), 1u);

  // Mined: the pool empties into block 13, whose coinbase also takes the fees.
  json thirteen = daemon->result("generate");
  ASSERT_EQ(thirteen["blocks"].size(), 1u);
  EXPECT_EQ(daemon->result("getmempool"), json::array());
  json block = daemon->result("getblock", {{"hash", thirteen["blocks"][0]}});
  // The block holds the coinbase plus the three pool transactions.
  EXPECT_EQ(block["txcount"], 4);
  // The fees total 2,590 + 359 + 4,360,000 = 4,362,949.
  EXPECT_EQ(block["tx"][0]["outputs"][0]["amount"], kSubsidy + 2590 + 359 + 4360000);
  firstTx = daemon->result("gettransaction", {{"txid", first["txid"]}});
  EXPECT_EQ(firstTx["height"], 13);
  EXPECT_EQ(firstTx["confirmations"], 1);
  entries = byTxid(daemon->result("history"));
  EXPECT_EQ(entries[first["txid"].get<std::string>()]["category"], "sent");
  EXPECT_EQ(entries[first["txid"].get<std::string>()]["height"], 13);
  EXPECT_EQ(entries[third["txid"].get<std::string>()]["category"], "sent");
  // At tip 13 the height-4 coinbase matures and joins the third payment's change. Immature now
  // holds heights 5 to 12 (8 subsidies) plus block 13's coinbase, which is the subsidy plus
  // 4,362,949 in fees.
  const json afterMining = balance(kSubsidy + thirdChange, 0, 8 * kSubsidy + kSubsidy + 4362949);
  EXPECT_EQ(daemon->result("getbalance"), afterMining);

  // Backups: export needs an absolute path; importing over a wallet needs force.
  const std::string backup = dir.file("backup.dat").string();
  EXPECT_EQ(daemon->result("walletexport", {{"path", backup}}), json({{"exported", backup}}));
  EXPECT_EQ(readAll(backup), readAll(data / "wallet.dat"));
  EXPECT_EQ(modeOf(backup), 0600u);
  // Without force, importing over the existing wallet is refused.
  EXPECT_NE(daemon->errorMessage("walletimport", {{"path", otherFile.string()}}), "");
  EXPECT_EQ(daemon->result("walletimport", {{"path", otherFile.string()}, {"force", true}}),
            json({{"imported", true}, {"note", "unlock with the backup's passphrase to use it"}}));
  EXPECT_EQ(daemon->result("getstatus")["wallet"]["unlocked"], false);
  daemon->result("walletunlock", {{"passphrase", kOtherPassphrase}});
  // The other wallet holds exactly the three payments it received, 10 + (50 − 359 bits) + 60
  // coins. All are confirmed in block 13, and it has no coinbases.
  EXPECT_EQ(daemon->result("getbalance"), balance(10 * kCoin + kSubsidy - 359 + 60 * kCoin, 0, 0));
  json received = daemon->result("history");
  ASSERT_EQ(received.size(), 3u);
  for (const json& entry : received) EXPECT_EQ(entry["category"], "received");

  // A force of 1 is accepted as well as true; importing the backup brings back the first wallet.
  EXPECT_EQ(daemon->result("walletimport", {{"path", backup}, {"force", 1}})["imported"], true);
  daemon->result("walletunlock", {{"passphrase", kPassphrase}});
  EXPECT_EQ(daemon->result("getbalance"), afterMining);
  // The file's text includes its trailing newline; it is compared that way after the restart.
  const std::string miningAddress = readAll(data / "mining_address");
  json before = daemon->result("getstatus");

  TNDaemonExit exit = daemon->stop();
  EXPECT_EQ(exit.status, 0) << exit.err;
  // With the default of 0 lines this does not wait, which suffices because the daemon has exited
  // and its log is complete.
  EXPECT_EQ(daemon->logEvents("tarneld stopped cleanly").size(), 1u);

  // Restart: every block comes back, the wallet is locked until unlocked, and a locked wallet's
  // node still mines to the remembered address.
  daemon = TNTestDaemon::start({.dataDir = data}, &failure);
  ASSERT_TRUE(daemon) << failure;
  // The log file keeps the first run's "chain loaded" line, so this start's line is the second.
  std::vector<json> loaded = daemon->logEvents("chain loaded", 2);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1]["blocks_loaded"], 13);
  EXPECT_EQ(loaded[1]["blocks_rejected"], 0);
  EXPECT_EQ(loaded[1]["tip"], before["besthash"]);
  json after = daemon->result("getstatus");
  EXPECT_EQ(after["height"], 13);
  EXPECT_EQ(after["besthash"], before["besthash"]);
  EXPECT_EQ(after["chainwork"], before["chainwork"]);
  EXPECT_EQ(after["wallet"]["unlocked"], false);
  daemon->result("walletunlock", {{"passphrase", kPassphrase}});
  EXPECT_EQ(daemon->result("getbalance"), afterMining);
  daemon->result("walletlock");
  json paid = daemon->result("generate");
  json coinbase = daemon->result("getblock", {{"hash", paid["blocks"][0]}})["tx"][0];
  // The wallet is locked, so the coinbase is paid to the address read from mining_address.
  EXPECT_EQ(coinbase["outputs"][0]["address"].get<std::string>() + "\n", miningAddress);
  // At tip 14 the coinbase of height 5 has matured and the new one is immature in its place.
  daemon->result("walletunlock", {{"passphrase", kPassphrase}});
  // Block 14's coinbase has no fees, so it adds exactly the subsidy that the matured height-5
  // coinbase leaves the immature total.
  EXPECT_EQ(daemon->result("getbalance"),
            balance(afterMining["confirmed"].get<uint64_t>() + kSubsidy, 0,
                    afterMining["immature"].get<uint64_t>()));
  EXPECT_EQ(daemon->stop().status, 0);
}
