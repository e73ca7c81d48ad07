// End-to-end tests of build/bin/tarnel-cli's builders' commands and of --json: usage errors without
// a daemon, bash completion of the new words, and against the real tarneld the human view of every
// Tools command and the JSON output of every command, which must parse and equal the RPC result.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base58.h"
#include "core/hash.h"
#include "daemon_testkit.h"
#include "payment_testkit.h"
#include "run_program.h"
#include "testkit.h"

using json = nlohmann::json;

namespace {

constexpr uint64_t kCoin = 100000000;
// The wallet passphrase; commands that read it from standard input get it with a line end added.
const std::string kPassphrase = "correct horse battery";

// Runs the built client with HOME and the working directory both set to home, without
// TARNEL_DATADIR or NO_COLOR. A time-out is recorded as a failure, but the result is still
// returned.
TNProgramResult runCLI(std::vector<std::string> arguments, const std::filesystem::path& home,
                       const std::string& input = "") {
  TNProgramRun run;
  run.arguments = std::move(arguments);
  run.input = input;
  run.environment = {
      {"HOME", home.string()}, {"TARNEL_DATADIR", std::nullopt}, {"NO_COLOR", std::nullopt}};
  run.workingDirectory = home;
  TNProgramResult result = TNRunProgram(TNTestBinary("tarnel-cli"), run);
  EXPECT_FALSE(result.timedOut);
  return result;
}

// The output parsed as JSON; a test failure (and null) when it is not JSON.
json parsed(const TNProgramResult& result, const std::string& what) {
  // With exceptions off, bad input gives a discarded value instead of a throw.
  json value = json::parse(result.out, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << what << " printed: " << result.out;
  // Returns null in place of the discarded value, so the caller's comparisons fail instead of the
  // test aborting.
  return value.is_discarded() ? json() : value;
}

}  // namespace

// Malformed commands get status 2 and one exact message without calling the daemon. sign takes
// exactly an address and a message, and verify exactly three words, so an unquoted message with
// blanks is refused. rpc takes a method and at most one params argument, which must parse as a
// JSON object: "{height:1}" is not JSON, and "[1]" is JSON but not an object. --json changes none
// of this.
TEST(CLITools, UsageErrorsNeedNoDaemon) {
  TNTempDir dir;
  // Nothing listens on this port: a command that called anyway would fail with status 1.
  const std::string port = "--port=" + std::to_string(TNFreeLoopbackPort());
  const std::string signUsage =
      "✖ usage: tarnel-cli sign <address> <message>   (quote a message with blanks)\n";
  const std::string verifyUsage =
      "✖ usage: tarnel-cli verify <address> <message> <signature>   (quote a message with "
      "blanks)\n";
  const std::string rpcUsage = "✖ usage: tarnel-cli rpc <method> [<params as a JSON object>]\n";
  struct {
    std::vector<std::string> arguments;
    std::string want;
  } cases[] = {
      {{"rawtx"}, "✖ usage: tarnel-cli rawtx <txid>\n"},
      {{"decode"}, "✖ usage: tarnel-cli decode <hex>\n"},
      {{"broadcast"}, "✖ usage: tarnel-cli broadcast <hex>\n"},
      {{"validate"}, "✖ usage: tarnel-cli validate <address>\n"},
      {{"sign"}, signUsage},
      {{"sign", "Baddr"}, signUsage},
      {{"sign", "Baddr", "two", "words"}, signUsage},
      {{"verify", "Baddr", "message"}, verifyUsage},
      {{"verify", "Baddr", "a", "b", "c"}, verifyUsage},
      {{"rpc"}, rpcUsage},
      {{"rpc", "getstatus", "{}", "{}"}, rpcUsage},
      {{"--json", "rpc"}, rpcUsage},
      {{"rpc", "getblock", "{height:1}"},
       "✖ '{height:1}' is not a JSON object — write the params like '{\"txid\":\"…\"}'\n"},
      {{"rpc", "getblock", "[1]"},
       "✖ '[1]' is not a JSON object — write the params like '{\"txid\":\"…\"}'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(port);
    TNProgramResult result = runCLI(arguments, dir.path());
    EXPECT_EQ(result.status, 2) << c.arguments[0];
    EXPECT_EQ(result.out, "") << c.arguments[0];
    EXPECT_EQ(result.err, c.want) << c.arguments[0];
  }
}

// bash sources the script as $0, completes the last word of COMP_WORDS and prints COMPREPLY one
// per line. rpc completes daemon method names, and --json before the command leaves command
// completion unchanged.
TEST(CLITools, BashCompletesTheNewWords) {
  std::filesystem::path script =
      std::filesystem::path(TARNEL_BIN_DIR) / "../share/bash-completion/completions/tarnel-cli";
  auto complete = [&](const std::string& line) {
    TNProgramRun run;
    run.arguments = {"--norc", "--noprofile", "-c",
                     "source \"$0\"; COMP_WORDS=(" + line +
                         "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarnel_cli; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\"",
                     script.string()};
    TNProgramResult result = TNRunProgram("/bin/bash", run);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  EXPECT_EQ(complete("tarnel-cli --j"), "--json\n");
  EXPECT_EQ(complete("tarnel-cli --json v"), "version\nverify\nvalidate\n");
  EXPECT_EQ(complete("tarnel-cli wait --t"), "--timeout\n");
  EXPECT_EQ(complete("tarnel-cli rpc getr"), "getrecentblocks\ngetrawtransaction\n");
  EXPECT_EQ(complete("tarnel-cli --json rpc wa"),
            "walletcreate\nwalletunlock\nwalletlock\n"
            "walletexport\nwalletimport\nwaitfornewblock\n");
  // No suggestions after an rpc method: an empty COMPREPLY prints one line end.
  EXPECT_EQ(complete("tarnel-cli rpc getblock ''"), "\n");
  EXPECT_EQ(complete("tarnel-cli b"), "balance\nblock\nbroadcast\n");
}

// Each test starts its own tarneld with its data under the temporary directory; SetUp's ASSERT
// ends the test when the daemon does not come up.
class CLIToolsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    daemon = TNTestDaemon::start({.dataDir = dir.path() / "data"}, &failure);
    ASSERT_TRUE(daemon) << failure;
  }
  // Appends the daemon's data directory and port after the command's own arguments, so the client
  // finds the token and reaches this daemon.
  TNProgramResult cli(std::vector<std::string> arguments, const std::string& input = "") {
    arguments.push_back("--datadir=" + daemon->dataDir().string());
    arguments.push_back("--port=" + std::to_string(daemon->port()));
    return runCLI(std::move(arguments), dir.path(), input);
  }
  // Runs the command with --json; it must succeed, print only JSON and nothing on standard error.
  json cliJSON(std::vector<std::string> arguments, const std::string& input = "") {
    std::string what = arguments.empty() ? "" : arguments[0];
    // --json goes first, before the command word.
    arguments.insert(arguments.begin(), "--json");
    TNProgramResult result = cli(arguments, input);
    EXPECT_EQ(result.status, 0) << what << ": " << result.err;
    // Only runs without input are held to an empty standard error.
    if (input.empty()) {
      EXPECT_EQ(result.err, "") << what;  // prompts go to standard error
    }
    return parsed(result, what);
  }

  TNTempDir dir;
  std::unique_ptr<TNTestDaemon> daemon;
};

// Runs every command with --json against one daemon, in an order later steps depend on. The wallet
// must exist before mining pays it, the send must be confirmed before the outside key spends its
// coin, and stop comes last.
TEST_F(CLIToolsDaemon, EveryCommandPrintsItsResultAsJSON) {
  const std::string passphrase = kPassphrase + "\n";
  json created = cliJSON({"newwallet"}, passphrase + passphrase);
  ASSERT_TRUE(created.contains("address"));
  const std::string address = created["address"];

  // Indented by two blanks, keys sorted, a line end: exactly nlohmann's dump(2).
  TNProgramResult balance = cli({"balance", "--json"});
  // --json may also follow the command. The raw text is compared here, not the parsed value.
  EXPECT_EQ(balance.out, daemon->result("getbalance").dump(2) + "\n");

  // Eleven blocks on top of genesis bring the tip to height 11.
  json mined = cliJSON({"mine", "11"});
  ASSERT_EQ(mined["blocks"].size(), 11u);
  // Each command's JSON must equal the daemon's own result for the matching RPC call.
  EXPECT_EQ(cliJSON({"block", "1"}), daemon->result("getblock", {{"height", 1}}));

  TNTestOutsideKey outside;
  json sent = cliJSON({"send", outside.address, "10"});
  EXPECT_EQ(sent.size(), 3u);  // txid, fee, size
  EXPECT_EQ(cliJSON({"tx", sent["txid"]}),
            daemon->result("gettransaction", {{"txid", sent["txid"]}}));
  EXPECT_EQ(cliJSON({"rawtx", sent["txid"]}),
            daemon->result("getrawtransaction", {{"txid", sent["txid"]}}));
  // Only the send is waiting in the mempool at this point.
  EXPECT_EQ(cliJSON({"mempool"}).size(), 1u);
  EXPECT_EQ(cliJSON({"unspent"}), daemon->result("listunspent"));
  EXPECT_EQ(cliJSON({"unspent", outside.address}),
            daemon->result("listunspent", {{"address", outside.address}}));
  // Confirms the send in block 12, which the status check below reads as height 12.
  cliJSON({"mine"});

  // Output 0 of the send is the 10 TNL paid to the outside key. It is spent outside the wallet
  // back to the same key with a 500-unit fee, and broadcast's fee of 500 confirms that.
  TNTestCoin coin{sent["txid"], 0, 10 * kCoin};
  TNTransaction payment = TNTestBuildPayment(outside, coin, {{outside.pkh, 10 * kCoin - 500}});
  const std::string hex = TNTestTransactionHex(payment);
  // decode only parses the hex, so it matches decoderawtransaction.
  EXPECT_EQ(cliJSON({"decode", hex}), daemon->result("decoderawtransaction", {{"hex", hex}}));
  EXPECT_EQ(cliJSON({"broadcast", hex}),
            json({{"txid", payment.txidHex()}, {"fee", 500}, {"size", payment.serializedSize()}}));

  // Signs with the wallet's first address; verify must then find the signature valid for the same
  // message.
  json signature = cliJSON({"sign", address, "hello there"});
  EXPECT_EQ(cliJSON({"verify", address, "hello there", signature["signature"]}),
            json({{"valid", true}}));
  EXPECT_EQ(cliJSON({"validate", address})["mine"], true);
  // No block arrives during the one-second wait, so it reports a time-out.
  EXPECT_EQ(cliJSON({"wait", "--timeout", "1"})["timedout"], true);
  EXPECT_EQ(cliJSON({"rpc", "estimatefee"}), daemon->result("estimatefee"));

  EXPECT_EQ(cliJSON({"address", "new"}).size(), 2u);  // address, path
  EXPECT_EQ(cliJSON({"address"}), daemon->result("listaddresses"));
  // The CLI's history asks the daemon for 50 entries.
  EXPECT_EQ(cliJSON({"history"}), daemon->result("history", {{"limit", 50}}));
  EXPECT_EQ(cliJSON({"peers"}), daemon->result("getpeers"));
  EXPECT_EQ(cliJSON({"status"})["height"], 12);
  std::string backup = (dir.path() / "backup.dat").string();
  // Export writes the backup file, then lock and a forced import follow, and unlock reads the
  // passphrase from standard input.
  EXPECT_EQ(cliJSON({"export", backup}), json({{"exported", backup}}));
  EXPECT_EQ(cliJSON({"lock"}), json({{"locked", true}}));
  EXPECT_EQ(cliJSON({"import", backup, "--force"})["imported"], true);
  EXPECT_EQ(cliJSON({"unlock", "--timeout", "60"}, passphrase),
            json({{"unlocked", true}, {"timeout", 60}}));

  // Errors stay one line on standard error with the usual statuses; "no" answers give status 1
  // with their JSON.
  TNProgramResult missing = cli({"--json", "tx", std::string(64, 'a')});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "✖ transaction not found in the active chain or mempool\n");
  TNProgramResult usage = cli({"--json", "tx"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "✖ usage: tarnel-cli tx <txid>\n");
  // A valid signature over a different message. The answer is no, so status 1, yet the JSON still
  // reaches standard output.
  TNProgramResult invalid = cli({"--json", "verify", address, "hello", signature["signature"]});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(parsed(invalid, "verify"), json({{"valid", false}}));
  TNProgramResult bad = cli({"--json", "validate", "nope"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(parsed(bad, "validate")["valid"], false);

  // Last, since a stopped miner still finishes the block it is on.
  EXPECT_EQ(cliJSON({"mine", "start"}), json({{"mining", true}}));
  EXPECT_EQ(cliJSON({"mine", "stop"}), json({{"mining", false}}));
  EXPECT_EQ(cliJSON({"stop"}), json({{"stopping", true}}));
  // stop makes the daemon exit within the wait, which must not time out.
  EXPECT_FALSE(daemon->waitForExit().timedOut);
}

// Checks the human-readable output of the Tools commands, using a wallet created through RPC and
// 11 mined blocks.
TEST_F(CLIToolsDaemon, HumanViews) {
  const std::string passphrase = kPassphrase + "\n";
  json created = daemon->result("walletcreate", {{"passphrase", kPassphrase}});
  const std::string address = created["address"];
  // The address's public key hash in hex, which validate prints.
  const std::string pkh = TNHexFromData(*TNPubKeyHashFromAddress(address));
  json mined = daemon->result("generate", {{"blocks", 11}})["blocks"];

  // unspent: the wallet's coins with their addresses, then any address's without.
  TNProgramResult wallet = cli({"unspent"});
  EXPECT_EQ(wallet.status, 0) << wallet.err;
  json coins = daemon->result("listunspent");
  ASSERT_EQ(coins.size(), 11u);
  std::string first = coins[0]["txid"];
  // Txids are shortened to the first 8 hex characters, an ellipsis and the last 8, which start at
  // index 56 of the 64.
  std::string firstShort = first.substr(0, 8) + "…" + first.substr(56);
  EXPECT_NE(wallet.out.find("│ Txid              │ Out │ Address                            │  "),
            std::string::npos)
      << wallet.out;
  EXPECT_NE(wallet.out.find("│ " + firstShort + " │ #0  │ " + address +
                            " │ 50.0000 0000 TNL │   11 │ spendable │"),
            std::string::npos)
      << wallet.out;
  // The newest coinbase, with one confirmation, is listed as immature.
  EXPECT_NE(wallet.out.find(" │    1 │ immature  │"), std::string::npos) << wallet.out;
  EXPECT_TRUE(wallet.out.ends_with("  11 coins, 100.0000 0000 TNL spendable\n")) << wallet.out;
  TNTestOutsideKey outside;
  EXPECT_EQ(cli({"unspent", outside.address}).out, "no unspent coins\n");

  // validate: yours, not yours, unknown while locked, invalid.
  EXPECT_EQ(cli({"validate", address}).out,
            "✔ valid Tarnel address\n  pkh:  " + pkh + "\n  mine: yes, this wallet's\n");
  EXPECT_EQ(cli({"validate", outside.address}).out,
            "✔ valid Tarnel address\n  pkh:  " + TNHexFromData(outside.pkh) + "\n  mine: no\n");
  TNProgramResult invalid = cli({"validate", "Bnope"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err,
            "✖ 'Bnope' is not a valid Tarnel address (check for typos — the checksum failed)\n");

  // sign and verify.
  TNProgramResult signedMessage = cli({"sign", address, "pay 5 to Bob"});
  EXPECT_EQ(signedMessage.status, 0) << signedMessage.err;
  const std::string& out = signedMessage.out;
  // The signature is the text after the first line end and two blanks. The whole output is
  // compared afterwards, so nothing else may appear.
  std::string signature = out.substr(out.find("\n  ") + 3);
  signature.pop_back();  // the line end
  EXPECT_EQ(signedMessage.out, "✔ message signed by " + address + "\n  " + signature + "\n");
  EXPECT_EQ(cli({"verify", address, "pay 5 to Bob", signature}).out,
            "✔ the signature is valid: " + address + " signed this message\n");
  TNProgramResult tampered = cli({"verify", address, "pay 50 to Bob", signature});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.out, "");
  EXPECT_EQ(tampered.err,
            "✖ the signature does not match — check the address, the exact message and the "
            "signature\n");

  // broadcast, rawtx and decode of a payment signed outside the wallet.
  json sent = daemon->result("sendtoaddress", {{"address", outside.address}, {"amount", kCoin}});
  daemon->result("generate");
  TNTestCoin coin{sent["txid"], 0, kCoin};
  // Pays kCoin - 1234 back to the same key, leaving 1234 units as fee, which is shown as 0.0000
  // 1234 TNL.
  TNTransaction payment = TNTestBuildPayment(outside, coin, {{outside.pkh, kCoin - 1234}});
  const std::string hex = TNTestTransactionHex(payment);
  TNProgramResult decoded = cli({"decode", hex});
  EXPECT_TRUE(decoded.out.starts_with("\n   " + payment.txidHex() + "\n  " +
                                      std::to_string(payment.serializedSize()) +
                                      " bytes · decoded only, not looked up in the chain\n\n┌"))
      << decoded.out;
  EXPECT_NE(decoded.out.find("│ out │ " + outside.address + " │ 0.9999 8766 TNL │"),
            std::string::npos)
      << decoded.out;
  EXPECT_EQ(cli({"broadcast", hex}).out,
            "✔ transaction accepted into the mempool\n  txid: " + payment.txidHex() +
                "\n  fee:  0.0000 1234 TNL\n  it will confirm in the next mined block — "
                "tarnel-cli mine\n");
  // Before mining, rawtx marks the transaction as unconfirmed in the mempool.
  EXPECT_EQ(cli({"rawtx", payment.txidHex()}).out, hex + "\n  ◌ unconfirmed (mempool)\n");
  // The same transaction again: its input is already spent by the copy in the mempool, so status
  // 1.
  TNProgramResult again = cli({"broadcast", hex});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "✖ input " + coin.txid + ":0 already spent\n");

  // wait: a block mined meanwhile, then nothing within the time-out.
  std::string block;
  // Mines only after the wait request has reached the daemon, so the block is one the wait sees
  // rather than one mined before it started.
  std::thread miner([&] {
    // Mines once the wait request has reached the daemon (getstatus counts itself as well).
    uint64_t served = daemon->result("getstatus")["requests"];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each poll's own getstatus adds one request, so the count reaches served + polls + 1 only
    // once the wait request has been counted too. With no wait yet, poll 1 reads served + 1, below
    // served + 2. After ten seconds it mines anyway.
    for (uint64_t polls = 1; daemon->result("getstatus")["requests"] < served + polls + 1 &&
                             std::chrono::steady_clock::now() < deadline;
         polls++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    block = daemon->result("generate")["blocks"][0];
  });
  // Returns as soon as the miner thread's block arrives, well before the 30-second limit.
  TNProgramResult waited = cli({"wait", "--timeout", "30"});
  miner.join();
  // Block 13 comes from the 11 blocks mined at the start, one confirming the send, and this one.
  EXPECT_EQ(waited.out, "✔ new block 13\n  " + block + "\n");
  // The broadcast payment now has one confirmation, in block 13.
  EXPECT_EQ(cli({"rawtx", payment.txidHex()}).out, hex + "\n  ✔ 1 confirmation, block 13\n");
  EXPECT_EQ(cli({"wait", "--timeout", "1"}).out, "no new block yet — the tip is still block 13\n");
  // A time-out of 0 is outside 1–3600 and ends with status 1, not the usage status 2.
  TNProgramResult outOfRange = cli({"wait", "--timeout", "0"});
  EXPECT_EQ(outOfRange.status, 1);
  EXPECT_EQ(outOfRange.err, "✖ 'timeout' must be 1–3600 seconds\n");

  // rpc prints the result as JSON with or without --json, and passes the daemon's errors on.
  EXPECT_EQ(cli({"rpc", "getblock", R"({"height":0})"}).out,
            daemon->result("getblock", {{"height", 0}}).dump(2) + "\n");
  // A misspelled method: the daemon's error is passed through with status 1.
  TNProgramResult unknown = cli({"rpc", "getblok"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "✖ method 'getblok' not found — try 'help' via tarnel-cli help\n");
}
