// End-to-end tests of tarneld's lifecycle and of the RPC methods that need no coins: the real
// daemon in a temp directory on a free loopback port, spoken to over HTTP. Damaged or refused
// token and configuration files are the business of corruption_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "daemon_testkit.h"
#include "testkit.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Masks with 07777 so the file-type bits drop out and one comparison against 0600 or 0700 works
// for files and directories alike; a failed stat records a test failure and the zeroed struct
// yields 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Reads in binary so the token's trailing line feed survives intact; a file that cannot be opened
// reads as an empty string, since both iterators compare equal at once.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The exact first-run text the daemon must print on standard output, with the data directory
// substituted twice and the port once; the test compares for equality, so any wording change in
// the daemon must be mirrored here.
std::string banner(const std::filesystem::path& dataDir, uint16_t port) {
  std::string dir = dataDir.string();
  return "\n"
         "  Welcome to Tarnel! First run \u2014 config created at " +
         dir +
         "/tarnel.conf\n"
         "\n"
         "  Quickstart:\n"
         "    tarnel-cli newwallet          create your wallet (pick a passphrase)\n"
         "    tarnel-cli mine 10            mine your first blocks (coinbase matures after 10)\n"
         "    tarnel-cli balance            watch the coins arrive\n"
         "    tarnel-cli send <addr> <amt>  pay someone (yourself, realistically)\n"
         "    tarnel-cli dashboard          live view of the chain\n"
         "\n"
         "  RPC: 127.0.0.1:" +
         std::to_string(port) + "  (auth token: " + dir + "/token)\n\n";
}

// The last line of a text, with its line feed: the one-line report of a failed start comes after
// the log lines the daemon echoed.
std::string lastLine(const std::string& text) {
  // Searches from the character before the last, so the text's own final line feed is skipped; for
  // "a\nb\n" (size 4) rfind starts at index 2, finds the feed at 1 and returns "b\n". Text of
  // fewer than two characters, or with only one line, comes back whole.
  size_t end = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
  return end == std::string::npos ? text : text.substr(end + 1);
}

// An ordered set makes the comparison ignore the order the daemon wrote its fields in, while still
// catching a field that is extra or absent.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// Serves as the expected tip of a fresh chain, and with its first character dropped as a hash that
// matches no block.
const std::string kGenesisHash = "0000a2f7b4991915713de25a4749732c99ce5f146f91739091a099a62a83661c";

}  // namespace

// One fresh data directory, started twice from the same Launch: the first run creates the files
// and prints the banner, the second must reuse them silently.
TEST(Daemon, FirstStartCreatesOwnerOnlyFilesAndAnswersStatus) {
  TNTempDir dir;
  TNTestDaemon::Launch launch{.dataDir = dir.path() / "data"};
  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon = TNTestDaemon::start(launch, &failure);
  ASSERT_TRUE(daemon) << failure;
  const std::filesystem::path& data = launch.dataDir;

  // Owner-only permissions: the directory 0700, and each file the first start writes 0600.
  EXPECT_EQ(modeOf(data), 0700u);
  for (const char* name : {"tarnel.conf", "token", "tarneld.log"}) {
    EXPECT_EQ(modeOf(data / name), 0600u) << name;
  }
  std::string token = readAll(data / "token");
  // 65 bytes is 64 hex digits plus one line feed; the regex then pins the digits to lower-case
  // hex.
  ASSERT_EQ(token.size(), 65u);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}\n")));

  json status = daemon->result("getstatus");
  // The key set is compared exactly, so a field added to getstatus fails this test until it is
  // listed here.
  EXPECT_EQ(keysOf(status), (std::set<std::string>{"height", "besthash", "bits", "difficulty",
                                                   "chainwork", "tiptime", "mempool", "miner",
                                                   "wallet", "uptime", "requests", "port"}));
  EXPECT_EQ(status["height"], 0);
  EXPECT_EQ(status["besthash"], kGenesisHash);
  EXPECT_EQ(status["bits"], "1f00ffff");
  EXPECT_TRUE(status["difficulty"].is_number_float());
  EXPECT_EQ(status["difficulty"].get<double>(), 1.0);
  EXPECT_EQ(status["chainwork"], std::string(59, '0') + "10001");
  EXPECT_EQ(status["tiptime"], 1767225600);
  EXPECT_EQ(status["mempool"], json({{"count", 0}, {"bytes", 0}}));
  EXPECT_EQ(status["miner"]["running"], false);
  EXPECT_EQ(status["miner"]["hashrate"], 0.0);
  EXPECT_EQ(status["wallet"],
            json({{"exists", false},
                  {"unlocked", false},
                  {"balance", {{"confirmed", 0}, {"pending", 0}, {"immature", 0}}}}));
  EXPECT_TRUE(status["uptime"].is_number_integer());
  // At least 2 rather than exactly, because waitUntilAnswering may probe getstatus several times
  // before the daemon answers.
  EXPECT_GE(status["requests"].get<int>(), 2);  // the readiness probe and this call
  EXPECT_EQ(status["port"], daemon->port());

  // logEvents polls the log for up to five seconds, since a line may land after the RPC that
  // depends on it has answered.
  std::vector<json> loaded = daemon->logEvents("chain loaded", 1);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["height"], 0);
  EXPECT_EQ(loaded[0]["blocks_loaded"], 0);
  EXPECT_EQ(loaded[0]["blocks_rejected"], 0);
  EXPECT_EQ(loaded[0]["tip"], kGenesisHash);
  EXPECT_EQ(daemon->logEvents("generated rpc auth token", 1).size(), 1u);
  std::vector<json> started = daemon->logEvents("tarneld started", 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["datadir"], data.string());
  EXPECT_EQ(started[0]["port"], daemon->port());

  TNDaemonExit exit = daemon->stop();
  EXPECT_EQ(exit.status, 0) << exit.err;
  // stop sends the stop RPC and then reaps the child; the banner is checked only now, once
  // standard output is complete.
  EXPECT_EQ(exit.out, banner(data, daemon->port()));
  EXPECT_EQ(daemon->logEvents("tarneld stopped cleanly").size(), 1u);
  // The mode of utxo.dat is checked only after the daemon has exited cleanly.
  EXPECT_EQ(modeOf(data / "utxo.dat"), 0600u);

  // Second start: no banner, the same token, and SIGTERM stops it cleanly too.
  std::unique_ptr<TNTestDaemon> again = TNTestDaemon::start(launch, &failure);
  ASSERT_TRUE(again) << failure;
  // The token file is byte for byte unchanged, and the testkit's copy is that file without its
  // line feed.
  EXPECT_EQ(readAll(data / "token"), token);
  EXPECT_EQ(again->token(), token.substr(0, 64));
  // Lines are written in order: once the second "chain loaded" is there, a snapshot warning would
  // be.
  EXPECT_EQ(again->logEvents("chain loaded", 2).size(), 2u);
  // The log is appended across starts, so this count staying at 1 proves the second start did not
  // make a new token.
  EXPECT_EQ(again->logEvents("generated rpc auth token").size(), 1u);
  // A second start must find its saved state in agreement with the blocks; this warning would mean
  // the first stop saved something different.
  EXPECT_EQ(again
                ->logEvents("utxo.dat disagrees with rebuilt state \u2014 using rebuilt (blocks "
                            "are authoritative)")
                .size(),
            0u);
  again->signal(SIGTERM);
  exit = again->waitForExit();
  EXPECT_EQ(exit.status, 0) << exit.err;
  // Nothing on standard output: the banner belongs to the first run only.
  EXPECT_EQ(exit.out, "");
  // Both runs' lines are in the same log, hence two clean stops.
  EXPECT_EQ(again->logEvents("tarneld stopped cleanly").size(), 2u);
}

// A fresh daemon with no wallet, so the wallet and mining methods fail for want of one.
TEST(Daemon, MethodsCheckTheirParameters) {
  TNTempDir dir;
  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon =
      TNTestDaemon::start({.dataDir = dir.path() / "data"}, &failure);
  ASSERT_TRUE(daemon) << failure;

  const std::string noAddress =
      "no mining address known \u2014 create a wallet first (tarnel-cli newwallet) or unlock it "
      "once (tarnel-cli unlock)";
  const std::string locked = "wallet is locked \u2014 run: tarnel-cli unlock";
  struct Case {
    std::string method;
    json params;
    std::string want;
  } cases[] = {
      {"getblock", json::object(), "pass either 'hash' or 'height'"},
      {"getblock", {{"height", 1.5}}, "parameter 'height' must be a non-negative integer"},
      {"getblock", {{"height", -1}}, "parameter 'height' must be a non-negative integer"},
      {"getblock",
       {{"height", 9007199254740993ull}},
       "parameter 'height' must be a non-negative integer"},
      {"getblock", {{"height", "0"}}, "parameter 'height' must be a number"},
      {"getblock", {{"height", nullptr}}, "parameter 'height' must be a number"},
      {"getblock", {{"height", 1}}, "block not found on the active chain"},
      {"getblock", {{"height", true}}, "block not found on the active chain"},
      {"getblock", {{"height", 4294967296ull}}, "block not found on the active chain"},
      {"getblock", {{"hash", kGenesisHash.substr(1)}}, "block not found on the active chain"},
      {"getblock", {{"hash", 7}}, "parameter 'hash' must be a string"},
      {"getblock", {{"hash", "zz"}, {"height", 0}}, "block not found on the active chain"},
      {"getrecentblocks", {{"count", -3}}, "parameter 'count' must be a non-negative integer"},
      {"gettransaction", json::object(), "parameter 'txid' must be a string"},
      {"gettransaction", {{"txid", "abcd"}}, "'txid' must be 64 hex characters"},
      {"gettransaction", {{"txid", std::string(64, 'g')}}, "'txid' must be 64 hex characters"},
      {"gettransaction",
       {{"txid", std::string(64, '0')}},
       "transaction not found in the active chain or mempool"},
      {"walletcreate", {{"passphrase", 5}}, "parameter 'passphrase' must be a string"},
      {"walletunlock", json::object(), "parameter 'passphrase' must be a string"},
      {"walletunlock",
       {{"passphrase", "x"}, {"timeout", "60"}},
       "parameter 'timeout' must be a number"},
      {"listaddresses", json::object(), locked},
      {"getbalance", json::object(), locked + " (balances need the wallet's addresses)"},
      {"history", json::object(), locked},
      {"history", {{"limit", 0.5}}, "parameter 'limit' must be a non-negative integer"},
      {"getnewaddress", json::object(), ""},  // the wallet's own refusal; any message
      {"sendtoaddress",
       {{"address", "Bnotanaddress"}, {"amount", 1000}},
       "'Bnotanaddress' is not a valid Tarnel address (check for typos \u2014 the checksum "
       "failed)"},
      {"sendtoaddress", {{"amount", 1000}}, "parameter 'address' must be a string"},
      {"walletexport",
       {{"path", "backup.dat"}},
       "'path' must be absolute (the daemon has its own working directory)"},
      {"walletexport", json::object(), "parameter 'path' must be a string"},
      {"walletimport",
       {{"path", "/nonexistent"}, {"force", "yes"}},
       "parameter 'force' must be a boolean"},
      {"walletimport",
       {{"path", "/nonexistent"}, {"force", nullptr}},
       "parameter 'force' must be a boolean"},
      {"generate", {{"blocks", 0}}, "'blocks' must be 1\u201310000"},
      {"generate", {{"blocks", 10001}}, "'blocks' must be 1\u201310000"},
      {"generate", {{"blocks", 2.5}}, "parameter 'blocks' must be a non-negative integer"},
      {"generate", json::object(), noAddress},
      {"minerstart", json::object(), noAddress},
  };
  // errorMessage already records a failure when a call succeeds or its code is not -32000; an
  // empty want skips only the message text.
  for (const Case& c : cases) {
    std::string message = daemon->errorMessage(c.method, c.params);
    if (!c.want.empty()) {
      EXPECT_EQ(message, c.want) << c.method << " " << c.params.dump();
    }
  }

  struct Answer {
    std::string method;
    json params;
    json want;
  } answers[] = {
      {"estimatefee", json::object(), {{"feerate", 10}, {"mempool_bytes", 0}}},
      {"getmempool", json::object(), json::array()},
      {"getrecentblocks", {{"count", 0}}, json::array()},
      {"walletlock", json::object(), {{"locked", true}}},
      {"minerstop", json::object(), {{"mining", false}}},
      {"getpeers", json::object(),
       json::array({{{"addr", "127.0.0.1:" + std::to_string(daemon->port())},
                     {"type", "rpc-listener"},
                     {"note",
                      "Tarnel is a single-node local chain; no peer-to-peer networking exists by "
                      "design"}}})},
  };
  // Whole replies are compared, so a field added to any of these answers fails here.
  for (const Answer& a : answers) {
    EXPECT_EQ(daemon->result(a.method, a.params), a.want) << a.method;
  }

  // Heights: 0 (and false, read as 0) find genesis; a count above 500 is cut, and the chain has
  // only genesis.
  EXPECT_EQ(daemon->result("getblock", {{"height", 0}})["hash"], kGenesisHash);
  // false reads as height 0 and 0.0 as an integral value, unlike 1.5 and "0" in the cases above.
  EXPECT_EQ(daemon->result("getblock", {{"height", false}})["hash"], kGenesisHash);
  EXPECT_EQ(daemon->result("getblock", {{"height", 0.0}})["hash"], kGenesisHash);
  // A count of 100000 is accepted rather than refused, yet the reply holds the single genesis
  // block.
  json recent = daemon->result("getrecentblocks", {{"count", 100000}});
  ASSERT_EQ(recent.size(), 1u);
  // Each block in the list carries its transactions as id strings, not as full objects.
  EXPECT_EQ(recent[0]["tx"].size(), 1u);
  EXPECT_TRUE(recent[0]["tx"][0].is_string());
  // With no params the default count still returns the one block there is.
  EXPECT_EQ(daemon->result("getrecentblocks").size(), 1u);

  // The server's own checks still apply in front of the methods.
  json reply = daemon->call("getblock", {{"heigth", 0}});
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_EQ(reply["error"]["message"], "invalid params: unexpected parameter 'heigth'");

  EXPECT_EQ(daemon->stop().status, 0);
}

TEST(Daemon, ASecondDaemonOnTheSamePortFailsWithTheBindMessage) {
  TNTempDir dir;
  std::string failure;
  std::unique_ptr<TNTestDaemon> first =
      TNTestDaemon::start({.dataDir = dir.path() / "one"}, &failure);
  ASSERT_TRUE(first) << failure;

  // The port is given explicitly, so DataDirState keeps nothing and runToExit makes no retry: the
  // bind failure comes back as it is.
  TNDaemonExit second =
      TNTestDaemon::runToExit({.dataDir = dir.path() / "two", .port = first->port()});
  EXPECT_EQ(second.status, 1);
  std::string bind = "tarneld: cannot bind 127.0.0.1:" + std::to_string(first->port()) +
                     " (is another tarneld running?): Address already in use\n";
  // The error output holds echoed log lines before the one-line report, so only the last line is
  // compared.
  EXPECT_EQ(lastLine(second.err), bind);
  // The door opens before the chain is reloaded, so a second daemon fails at once.
  EXPECT_EQ(readAll(dir.path() / "two" / "tarneld.log").find("\"chain loaded\""),
            std::string::npos);

  // The failed second start leaves the first daemon answering and its chain untouched.
  EXPECT_EQ(first->result("getstatus")["height"], 0);
  EXPECT_EQ(first->stop().status, 0);
}

TEST(Daemon, CommandLine) {
  TNTempDir dir;
  // passDataDir false keeps --datadir off the command line; --help and --version need no
  // directory.
  TNDaemonExit help = TNTestDaemon::runToExit({.extraArguments = {"--help"}, .passDataDir = false});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--datadir=PATH"), std::string::npos);
  EXPECT_NE(help.out.find("--port=N"), std::string::npos);

  TNDaemonExit version =
      TNTestDaemon::runToExit({.extraArguments = {"--version"}, .passDataDir = false});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarneld 1.0.0\n");

  struct Case {
    std::vector<std::string> arguments;
    std::string want;
  } cases[] = {
      {{"--bogus"}, "tarneld: unknown option '--bogus' (see tarneld --help)\n"},
      {{"--port=80"}, "tarneld: --port must be 1024\u201365535\n"},
      {{"--port=70000"}, "tarneld: --port must be 1024\u201365535\n"},
      {{"--port=0"}, "tarneld: --port must be 1024\u201365535\n"},
      {{"--port=9000x"}, "tarneld: --port must be 1024\u201365535\n"},
      {{"--datadir="}, "tarneld: --datadir needs a path\n"},
  };
  for (const Case& c : cases) {
    // With port 0 the testkit picks a free port and passes --port=N ahead of the case's own
    // arguments, so a bad --port comes later on the same command line. The whole error output is
    // compared, so each refusal must come before anything else is written there.
    TNDaemonExit exit = TNTestDaemon::runToExit(
        {.dataDir = dir.path() / "data", .port = 0, .extraArguments = c.arguments});
    EXPECT_EQ(exit.status, 1) << c.arguments[0];
    EXPECT_EQ(exit.err, c.want) << c.arguments[0];
  }

  // Without --datadir, TARNEL_DATADIR names the directory.
  std::filesystem::path fromEnvironment = dir.path() / "env";
  std::string failure;
  // dataDir is still set so the testkit finds the token there, while only the environment variable
  // tells the daemon where it is.
  std::unique_ptr<TNTestDaemon> daemon =
      TNTestDaemon::start({.dataDir = fromEnvironment,
                           .passDataDir = false,
                           .environment = {{"TARNEL_DATADIR", fromEnvironment.string()}}},
                          &failure);
  ASSERT_TRUE(daemon) << failure;
  EXPECT_TRUE(std::filesystem::exists(fromEnvironment / "token"));
  EXPECT_EQ(daemon->stop().status, 0);
}
