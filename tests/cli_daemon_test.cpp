// End-to-end tests of build/bin/tarnel-cli against the real tarneld in a temp data directory: one
// session walks every command a user types (status, wallet, mining, payments, pool, blocks,
// backups, lock, stop) and checks its plain output to the byte; the dashboard's full view is
// checked on a pseudo-terminal; a table of payments shows what --feerate values charge. The
// expected screens are written out here, boxes, labels, amounts and fees included: only hashes,
// addresses, sizes, block times, nonces and the difficulty are taken from the daemon's answers, and
// only ages, uptimes and request counts (which depend on the moment) are read back from the output,
// checked for their form. A column whose width follows such a value is padded to it.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/base58.h"
#include "daemon_testkit.h"
#include "run_program.h"
#include "terminal_session.h"
#include "testkit.h"

using json = nlohmann::json;

namespace {

const std::string kPassphrase = "correct horse battery";
const std::regex kAge("just now|[0-9]+[smhd] ago");
const std::string kGenesisHash = "0000a2f7b4991915713de25a4749732c99ce5f146f91739091a099a62a83661c";

std::string text(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Character cells of plain text: one per UTF-8 character (the screens hold no wide ones).
size_t cells(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string padRight(const std::string& text, size_t width) {
  return text + std::string(width - std::min(width, cells(text)), ' ');
}

// `width` box-drawing horizontals.
std::string rule(size_t width) {
  std::string line;
  for (size_t i = 0; i < width; i++) line += "─";
  return line;
}

// A 64-digit hash as the client shortens it: the first and last eight digits around an ellipsis.
std::string shortHash(const std::string& hash) {
  EXPECT_EQ(hash.size(), 64u) << hash;
  return hash.substr(0, 8) + "…" + hash.substr(hash.size() - 8);
}

// An address as the screens show it: always 34 characters, which the widths below count on.
std::string address(const json& value) {
  std::string shown = value.get<std::string>();
  EXPECT_EQ(shown.size(), 34u) << shown;
  return shown;
}

// The trimmed cells of the data rows of the `which`-th table in the output (0 = the first).
std::vector<std::vector<std::string>> tableCells(const std::string& output, size_t which = 0) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(output);
  std::string line;
  size_t table = 0;
  bool inRows = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("├")) inRows = table == which;
    if (line.starts_with("└")) {
      if (inRows) return rows;
      table++;
    }
    if (!inRows || !line.starts_with("│")) continue;
    std::vector<std::string> cells;
    const std::string bar = "│";
    for (size_t at = bar.size(); at < line.size();) {
      size_t end = line.find(bar, at);
      if (end == std::string::npos) break;
      std::string cell = line.substr(at, end - at);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      at = end + bar.size();
    }
    rows.push_back(cells);
  }
  return rows;
}

// One cell read back from the output; a test failure (and "") when there is none.
std::string cellAt(const std::vector<std::vector<std::string>>& cells, size_t row, size_t column) {
  if (row >= cells.size() || column >= cells[row].size()) {
    ADD_FAILURE() << "no cell " << row << "," << column;
    return "";
  }
  return cells[row][column];
}

// One age cell read back from the output, checked for its form.
std::string age(const std::vector<std::vector<std::string>>& cells, size_t row, size_t column) {
  std::string shown = cellAt(cells, row, column);
  EXPECT_TRUE(std::regex_match(shown, kAge)) << shown;
  return shown;
}

// The values of the status screen's rows, in order.
struct StatusValues {
  std::string height, tip, tipAge, difficulty, mempool, wallet, balance, uptime, rpc;
};

// The status screen. Its Value column is as wide as its widest value.
std::string statusScreen(const StatusValues& v) {
  size_t w = cells("Value");
  for (const std::string* value : {&v.height, &v.tip, &v.tipAge, &v.difficulty, &v.mempool,
                                   &v.wallet, &v.balance, &v.uptime, &v.rpc}) {
    w = std::max(w, cells(*value));
  }
  auto cell = [&](const std::string& value) { return padRight(value, w); };
  std::string screen = "\n  Tarnel node\n\n";
  screen += "┌────────────┬─" + rule(w) + "─┐\n";
  screen += "│ Field      │ " + cell("Value") + " │\n";
  screen += "├────────────┼─" + rule(w) + "─┤\n";
  screen += "│ Height     │ " + cell(v.height) + " │\n";
  screen += "│ Tip        │ " + cell(v.tip) + " │\n";
  screen += "│ Tip age    │ " + cell(v.tipAge) + " │\n";
  screen += "│ Difficulty │ " + cell(v.difficulty) + " │\n";
  screen += "│ Mempool    │ " + cell(v.mempool) + " │\n";
  screen += "│ Miner      │ " + cell("idle") + " │\n";
  screen += "│ Wallet     │ " + cell(v.wallet) + " │\n";
  screen += "│ Balance    │ " + cell(v.balance) + " │\n";
  screen += "│ Uptime     │ " + cell(v.uptime) + " │\n";
  screen += "│ RPC        │ " + cell(v.rpc) + " │\n";
  screen += "└────────────┴─" + rule(w) + "─┘\n";
  return screen + "\n";
}

// What the client prints for the payment of the session: 1.5 TNL from the coinbase of block 1 to
// `to`, the rest less the fee of 2,590 bits (259 estimated bytes at 10 bits a byte) back to
// `change`.
std::string paymentScreen(const json& payment, const std::string& statusLine,
                          const std::string& spentTxid, const std::string& to,
                          const std::string& change) {
  std::string screen = "\n   " + payment["txid"].get<std::string>() + "\n";
  screen += "  " + statusLine + "  " + text(payment["size"]) + " bytes\n\n";
  screen += "┌─────┬────────────────────────────────────┬──────────────────┐\n";
  screen += "│     │ Detail                             │           Amount │\n";
  screen += "├─────┼────────────────────────────────────┼──────────────────┤\n";
  screen += "│ in  │ " + shortHash(spentTxid) + "                  │               #0 │\n";
  screen += "│ out │ " + to + " │  1.5000 0000 TNL │\n";
  screen += "│ out │ " + change + " │ 48.4999 7410 TNL │\n";
  screen += "└─────┴────────────────────────────────────┴──────────────────┘\n";
  return screen;
}

// What the client prints for the coinbase of block 11: the subsidy and the payment's fee.
std::string coinbaseScreen(const json& coinbase, const std::string& to) {
  std::string screen = "\n   " + coinbase["txid"].get<std::string>() + "\n";
  screen += "  ✔ 1 confirmation  " + text(coinbase["size"]) + " bytes · coinbase\n\n";
  screen += "┌─────┬────────────────────────────────────┬──────────────────┐\n";
  screen += "│     │ Detail                             │           Amount │\n";
  screen += "├─────┼────────────────────────────────────┼──────────────────┤\n";
  screen += "│ in  │ coinbase (new coins)               │                  │\n";
  screen += "│ out │ " + to + " │ 50.0000 2590 TNL │\n";
  screen += "└─────┴────────────────────────────────────┴──────────────────┘\n";
  return screen;
}

class CLIDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    _daemon = TNTestDaemon::start({.dataDir = dataDir()}, &failure);
    ASSERT_TRUE(_daemon) << failure;
  }

  std::filesystem::path dataDir() const { return _dir.path() / "data"; }
  std::string portOption() const { return "--port=" + std::to_string(_daemon->port()); }

  // Runs the client on the daemon's data directory and port, in the temp directory, uncoloured.
  TNProgramResult cli(std::vector<std::string> arguments, std::string input = "") const {
    TNProgramRun run;
    run.arguments = std::move(arguments);
    run.arguments.push_back("--no-color");
    if (std::ranges::none_of(run.arguments, [](auto& a) { return a.starts_with("--port="); })) {
      run.arguments.push_back(portOption());
    }
    run.input = std::move(input);
    run.environment = {{"HOME", _dir.path().string()},
                       {"TARNEL_DATADIR", dataDir().string()},
                       {"NO_COLOR", std::nullopt}};
    run.workingDirectory = _dir.path();
    TNProgramResult result = TNRunProgram(TNTestBinary("tarnel-cli"), run);
    EXPECT_FALSE(result.timedOut);
    return result;
  }

  // Runs the client and expects success with exactly `out` on standard output.
  void expectOut(std::vector<std::string> arguments, const std::string& out,
                 const std::string& input = "") const {
    std::string shown = arguments.empty() ? "" : arguments[0];
    TNProgramResult result = cli(std::move(arguments), input);
    EXPECT_EQ(result.status, 0) << shown << ": " << result.err;
    EXPECT_EQ(result.out, out) << shown;
  }

  // Runs status and checks the whole screen. The tip age, the uptime and the request count are
  // read back from the output and checked for their form; the mempool is empty whenever the
  // session looks.
  void expectStatus(const std::string& height, const std::string& tipHash,
                    const std::string& difficulty, const std::string& wallet,
                    const std::string& balance) const {
    TNProgramResult result = cli({"status"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto shown = tableCells(result.out);
    ASSERT_EQ(shown.size(), 10u) << result.out;
    const std::string uptime = cellAt(shown, 8, 1);
    EXPECT_TRUE(std::regex_match(uptime, std::regex("[0-9]+s"))) << uptime;
    const std::string rpc = cellAt(shown, 9, 1);
    EXPECT_TRUE(
        std::regex_match(rpc, std::regex("127\\.0\\.0\\.1:" + std::to_string(_daemon->port()) +
                                         " \\([0-9]+ requests\\)")))
        << rpc;
    EXPECT_EQ(result.out, statusScreen({.height = height,
                                        .tip = shortHash(tipHash),
                                        .tipAge = age(shown, 2, 1),
                                        .difficulty = difficulty,
                                        .mempool = "0 tx / 0 B",
                                        .wallet = wallet,
                                        .balance = balance,
                                        .uptime = uptime,
                                        .rpc = rpc}));
  }

  // The difficulty row as the daemon's current bits make it: three decimals, then the bits.
  std::string difficultyNow() const {
    json status = _daemon->result("getstatus");
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.3f (bits %s)", status["difficulty"].get<double>(),
                  status["bits"].get<std::string>().c_str());
    return shown;
  }

  TNTempDir _dir;
  std::unique_ptr<TNTestDaemon> _daemon;
};

}  // namespace

// A user's whole session, command by command, on one daemon and one wallet.
TEST_F(CLIDaemonTest, EveryCommandAgainstTheDaemon) {
  // A fresh node: genesis only, no wallet.
  expectStatus("0", kGenesisHash, "1.000 (bits 1f00ffff)", "none — tarnel-cli newwallet",
               "(unlock to see)");
  EXPECT_EQ(cli({"balance"}).err,
            "✖ wallet is locked — run: tarnel-cli unlock (balances need the wallet's addresses)\n");

  // newwallet reads both passphrases from a pipe just as from a terminal.
  TNProgramResult created = cli({"newwallet"}, kPassphrase + "\n" + kPassphrase + "\n");
  ASSERT_EQ(created.status, 0) << created.err;
  json addresses = _daemon->result("listaddresses");
  ASSERT_EQ(addresses.size(), 1u);
  const std::string first = address(addresses[0]["address"]);
  EXPECT_EQ(created.out,
            "✔ wallet created and unlocked (auto-locks after 5 minutes)\n"
            "  first address: " +
                first +
                "\n"
                "  back it up: tarnel-cli export ~/tarnel-wallet.backup\n");
  EXPECT_EQ(created.err, "Choose a passphrase (min 8 chars): \nConfirm passphrase: \n");

  // Ten blocks: the first coinbase is spendable, nine are immature.
  json blocks = json::array();
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"mine"}, std::vector<std::string>{"mine", "9"}}) {
    TNProgramResult mined = cli(arguments);
    ASSERT_EQ(mined.status, 0) << mined.err;
    const size_t before = blocks.size();
    const size_t count = arguments.size() == 1 ? 1 : 9;
    std::string want = count == 1 ? "✔ mined 1 block\n" : "✔ mined 9 blocks\n";
    for (size_t height = before + 1; height <= before + count; height++) {
      json block = _daemon->result("getblock", {{"height", height}});
      blocks.push_back(block);
      want += "  " + shortHash(block["hash"]) + "\n";
    }
    EXPECT_EQ(mined.out, want);
    EXPECT_EQ(mined.err, "");  // no spinner frames when piped
  }
  ASSERT_EQ(blocks.size(), 10u);
  expectStatus("10", blocks[9]["hash"], difficultyNow(), "unlocked", "50.0000 0000 TNL");

  expectOut({"balance"},
            "┌───────────┬───────────────────┐\n"
            "│ Balance   │            Amount │\n"
            "├───────────┼───────────────────┤\n"
            "│ Confirmed │  50.0000 0000 TNL │\n"
            "│ Immature  │ 450.0000 0000 TNL │\n"
            "└───────────┴───────────────────┘\n"
            "  immature = freshly mined coinbase; spendable after 10 confirmations\n");

  expectOut({"address"},
            "┌────────────────────────────────────┬───────┬─────────┐\n"
            "│ Address                            │ Path  │ Type    │\n"
            "├────────────────────────────────────┼───────┼─────────┤\n"
            "│ " +
                first +
                " │ m/0/0 │ receive │\n"
                "└────────────────────────────────────┴───────┴─────────┘\n"
                "  tarnel-cli address new — generate a fresh one\n");
  TNProgramResult minted = cli({"address", "new"});
  ASSERT_EQ(minted.status, 0) << minted.err;
  addresses = _daemon->result("listaddresses");
  ASSERT_EQ(addresses.size(), 2u);
  const std::string second = address(addresses[1]["address"]);
  EXPECT_EQ(minted.out, "✔ new receive address\n  " + second + "  m/0/1\n");

  // Pay 1.5 TNL to the new address (with change back to the wallet).
  TNProgramResult sent = cli({"send", second, "1.5"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  json pool = _daemon->result("getmempool");
  ASSERT_EQ(pool.size(), 1u);
  const std::string txid = pool[0]["txid"];
  EXPECT_EQ(sent.out, "✔ sent 1.5000 0000 TNL to " + second + "\n  txid: " + txid +
                          "\n  fee:  0.0000 2590 TNL"
                          "\n  it will confirm in the next mined block — tarnel-cli mine\n");
  EXPECT_EQ(pool[0]["fee"], 2590);
  EXPECT_EQ(cli({"send", second, "1.5.0"}).err,
            "✖ '1.5.0' is not a valid amount — use TNL with up to 8 decimals, e.g. 1.5 or "
            "0.00025\n");

  // The pool's rate column: the fee over the signed size, to one decimal. The size follows the
  // length of the DER signature, which varies by a byte or two from one payment to the next.
  const std::map<int, std::string> rates = {{234, "11.1"}, {235, "11.0"}, {236, "11.0"},
                                            {237, "10.9"}, {238, "10.9"}, {239, "10.8"},
                                            {240, "10.8"}};
  const int size = pool[0]["size"];
  ASSERT_EQ(rates.count(size), 1u) << "a payment of " << size << " bytes";
  TNProgramResult pooled = cli({"mempool"});
  EXPECT_EQ(pooled.status, 0);
  const std::string added = age(tableCells(pooled.out), 0, 4);
  const size_t addedWidth = std::max(cells("Added"), cells(added));
  const std::string addedRule = rule(addedWidth);
  std::string wantPool =
      "┌───────────────────┬───────┬─────────────────┬──────┬─" + addedRule + "─┐\n";
  wantPool += "│ Txid              │  Size │             Fee │ Rate │ " +
              padRight("Added", addedWidth) + " │\n";
  wantPool += "├───────────────────┼───────┼─────────────────┼──────┼─" + addedRule + "─┤\n";
  wantPool += "│ " + shortHash(txid) + " │ " + std::to_string(size) + " B │ 0.0000 2590 TNL │ " +
              rates.at(size) + " │ " + padRight(added, addedWidth) + " │\n";
  wantPool += "└───────────────────┴───────┴─────────────────┴──────┴─" + addedRule + "─┘\n";
  EXPECT_EQ(pooled.out, wantPool);

  json payment = _daemon->result("gettransaction", {{"txid", txid}});
  ASSERT_EQ(payment["outputs"].size(), 2u);
  const std::string change = address(payment["outputs"][1]["address"]);
  const std::string spent = blocks[0]["tx"][0]["txid"];  // the one mature coinbase
  expectOut({"tx", txid}, paymentScreen(payment, "◌ unconfirmed (mempool)", spent, second, change));

  // The dashboard's full view while a payment waits in the pool.
  {
    TNProgramRun run;
    run.arguments = {"dashboard", portOption()};
    run.environment = {{"HOME", _dir.path().string()},
                       {"TARNEL_DATADIR", dataDir().string()},
                       {"NO_COLOR", "1"},
                       {"TERM", "xterm-256color"}};
    TNTerminalSession session(TNTestBinary("tarnel-cli"), run);
    ASSERT_TRUE(session.waitFor("\x1b[?1049h\x1b[?25l")) << session.output();
    ASSERT_TRUE(session.waitFor("\x1b[J")) << session.output();
    const std::string& frame = session.output();
    // Every line ends in erase-to-end and CR LF; the terminal adds its own CR before the LF.
    const std::string line = "\x1b[K\r\r\n";
    const std::string height = "  height 10    difficulty ";
    EXPECT_NE(frame.find("\x1b[H" + line + "  ⛓ Tarnel dashboard  press q to quit" + line + line +
                         height),
              std::string::npos)
        << frame;
    EXPECT_NE(frame.find("    mempool 1 tx" + line + "  miner idle    balance "), std::string::npos)
        << frame;
    EXPECT_NE(frame.find(line + line + "  Recent blocks" + line + "  ┌────────┬"),
              std::string::npos)
        << frame;
    EXPECT_NE(frame.find("  │ Height │ Hash              │  Txs │  Size │ Age"), std::string::npos)
        << frame;
    EXPECT_NE(frame.find("  │     10 │ " + shortHash(blocks[9]["hash"]) + " │ 1 tx │"),
              std::string::npos)
        << frame;
    EXPECT_NE(frame.find("  Mempool (top by feerate)" + line + "  ┌"), std::string::npos);
    EXPECT_NE(frame.find("  │ " + shortHash(txid) + " │"), std::string::npos);
    session.type("q");
    EXPECT_EQ(session.waitForExit(), 0);
    EXPECT_TRUE(session.output().ends_with("\x1b[?25h\x1b[?1049l"));
    EXPECT_EQ(session.attributes().c_lflag & (ECHO | ICANON | ISIG),
              tcflag_t(ECHO | ICANON | ISIG));
  }

  // One more block confirms the payment.
  TNProgramResult confirmed = cli({"mine"});
  ASSERT_EQ(confirmed.status, 0) << confirmed.err;
  json block = _daemon->result("getblock", {{"height", 11}});
  ASSERT_EQ(block["txcount"], 2);
  EXPECT_EQ(cli({"mempool"}).out, "mempool is empty\n");
  payment = _daemon->result("gettransaction", {{"txid", txid}});
  EXPECT_EQ(payment["confirmations"], 1);
  expectOut({"tx", txid}, paymentScreen(payment, "✔ 1 confirmation", spent, second, change));

  TNProgramResult shown = cli({"block", "11"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  const std::string timeText = text(block["time"]);
  const std::string timeCell = cellAt(tableCells(shown.out), 2, 1);
  ASSERT_TRUE(timeCell.starts_with(timeText + " (") && timeCell.ends_with(")")) << timeCell;
  EXPECT_TRUE(std::regex_match(
      timeCell.substr(timeText.size() + 2, timeCell.size() - timeText.size() - 3), kAge))
      << timeCell;
  const std::string bitsAndNonce = text(block["bits"]) + " / " + text(block["nonce"]);
  const std::string sizeText = text(block["size"]) + " bytes, 2 tx";
  size_t w = cells("Value");
  for (const std::string& value : {shortHash(block["prev"]), timeCell, bitsAndNonce, sizeText}) {
    w = std::max(w, cells(value));
  }
  auto cell = [&](const std::string& value) { return padRight(value, w); };
  ASSERT_EQ(block["tx"].size(), 2u);
  const std::string mining = address(block["tx"][0]["outputs"][0]["address"]);
  std::string wantBlock = "\n  Block 11  " + block["hash"].get<std::string>() + "\n\n";
  wantBlock += "┌───────────────┬─" + rule(w) + "─┐\n";
  wantBlock += "│ Field         │ " + cell("Value") + " │\n";
  wantBlock += "├───────────────┼─" + rule(w) + "─┤\n";
  wantBlock += "│ Previous      │ " + cell(shortHash(block["prev"])) + " │\n";
  wantBlock += "│ Merkle root   │ " + cell(shortHash(block["merkleroot"])) + " │\n";
  wantBlock += "│ Time          │ " + cell(timeCell) + " │\n";
  wantBlock += "│ Bits / nonce  │ " + cell(bitsAndNonce) + " │\n";
  wantBlock += "│ Size          │ " + cell(sizeText) + " │\n";
  wantBlock += "│ Confirmations │ " + cell("1") + " │\n";
  wantBlock += "└───────────────┴─" + rule(w) + "─┘\n";
  wantBlock += coinbaseScreen(block["tx"][0], mining);
  wantBlock += paymentScreen(block["tx"][1], "✔ 1 confirmation", spent, second, change);
  EXPECT_EQ(shown.out, wantBlock);
  EXPECT_EQ(block["tx"][1]["txid"], txid);
  // By hash, the same text.
  EXPECT_EQ(cli({"block", block["hash"].get<std::string>()}).out, wantBlock);
  EXPECT_EQ(cli({"block", "99"}).err, "✖ block not found on the active chain\n");

  // History, newest first: the payment (which only cost the fee), then eleven coinbases, the
  // last with the fee in it.
  TNProgramResult listedHistory = cli({"history"});
  EXPECT_EQ(listedHistory.status, 0) << listedHistory.err;
  auto historyCells = tableCells(listedHistory.out);
  ASSERT_EQ(historyCells.size(), 12u) << listedHistory.out;
  std::vector<std::string> when;
  size_t whenWidth = cells("When");
  for (size_t i = 0; i < 12; i++) {
    when.push_back(age(historyCells, i, 0));
    whenWidth = std::max(whenWidth, cells(when.back()));
  }
  const std::string whenRule = rule(whenWidth);
  std::string wantHistory =
      "┌─" + whenRule + "─┬───────┬───────────────────┬───────────────────┬──────┐\n";
  wantHistory += "│ " + padRight("When", whenWidth) +
                 " │ Type  │            Amount │ Txid              │ Conf │\n";
  wantHistory += "├─" + whenRule + "─┼───────┼───────────────────┼───────────────────┼──────┤\n";
  wantHistory += "│ " + padRight(when[0], whenWidth) + " │ sent  │  -0.0000 2590 TNL │ " +
                 shortHash(txid) + " │    1 │\n";
  for (int height = 11; height >= 1; height--) {
    const json& coinbase = height == 11 ? block["tx"][0] : blocks[height - 1]["tx"][0];
    const std::string confirmations = std::to_string(12 - height);
    wantHistory += "│ " + padRight(when[12 - height], whenWidth) + " │ mined │ " +
                   (height == 11 ? "+50.0000 2590 TNL" : "+50.0000 0000 TNL") + " │ " +
                   shortHash(coinbase["txid"]) + " │ " +
                   std::string(4 - confirmations.size(), ' ') + confirmations + " │\n";
  }
  wantHistory += "└─" + whenRule + "─┴───────┴───────────────────┴───────────────────┴──────┘\n";
  EXPECT_EQ(listedHistory.out, wantHistory);

  const std::string port = std::to_string(_daemon->port());
  expectOut({"peers"},
            "┌─────────────────┬──────────────┐\n"
            "│ Address         │ Type         │\n"
            "├─────────────────┼──────────────┤\n"
            "│ 127.0.0.1:" +
                port +
                " │ rpc-listener │\n"
                "└─────────────────┴──────────────┘\n"
                "  Tarnel is local-only: one node, no P2P, loopback forever\n");

  // Backups: a relative path lands in the client's working directory.
  const std::string backup = (_dir.path() / "backup.dat").string();
  expectOut({"export", "backup.dat"},
            "✔ encrypted wallet backup written to " + backup +
                "\n  the backup is AES-256-GCM encrypted with your passphrase\n");
  EXPECT_TRUE(std::filesystem::exists(backup));

  expectOut({"lock"}, "✔ wallet locked\n");
  expectStatus("11", block["hash"], difficultyNow(), "locked", "(unlock to see)");
  TNProgramResult locked = cli({"history"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "✖ wallet is locked — run: tarnel-cli unlock\n");

  TNProgramResult refused = cli({"import", "backup.dat"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("✖ ")) << refused.err;
  EXPECT_EQ(refused.out, "");
  expectOut({"import", "backup.dat", "--force"},
            "✔ wallet imported\n  unlock it with the backup's passphrase: tarnel-cli unlock\n");

  TNProgramResult wrong = cli({"unlock"}, "not the passphrase\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("Passphrase: \n✖ ")) << wrong.err;
  TNProgramResult unlocked = cli({"unlock", "--timeout", "60"}, kPassphrase + "\n");
  EXPECT_EQ(unlocked.status, 0) << unlocked.err;
  EXPECT_EQ(unlocked.out, "✔ wallet unlocked for 60 seconds\n");
  EXPECT_EQ(unlocked.err, "Passphrase: \n");
  // The imported backup holds both receive addresses, the payment's change key and the coins:
  // the coinbase of block 2 (the only other mature one) and both outputs of the payment.
  EXPECT_EQ(_daemon->result("listaddresses").size(), 3u);
  expectStatus("11", block["hash"], difficultyNow(), "unlocked", "99.9999 7410 TNL");

  // Stop: the daemon goes, and the next call cannot reach it.
  expectOut({"stop"}, "✔ tarneld is shutting down\n");
  TNDaemonExit exit = _daemon->waitForExit();
  EXPECT_EQ(exit.status, 0);
  TNProgramResult gone = cli({"status"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err,
            "✖ cannot reach tarneld on 127.0.0.1:" + port + " — start it with:  tarneld\n");
}

// send --feerate N: the client passes N (read as a signed decimal integer, the last --feerate with
// a value counting) and the node charges N bits for each of the 259 bytes it estimates for a
// payment from one coin, N clamped to 1..10,000. A negative N is refused by the node, and the
// client prints the refusal with status 1.
TEST_F(CLIDaemonTest, SendWithAFeeRate) {
  _daemon->result("walletcreate", {{"passphrase", kPassphrase}});
  _daemon->result("generate", {{"blocks", 10}});
  // Paid outside the wallet, so that the wallet's only spendable coin is always the last change
  // and every payment has one input.
  const std::string payee = TNAddressFromPubKeyHash(TNBytes(20, 0x5a));
  const std::string refusedRate = "✖ parameter 'feerate' must be a non-negative integer\n";
  struct {
    const char* name;
    std::vector<std::string> options;  // after "send <payee> 1"
    const char* fee;                   // as shown; nullptr: refused
    uint64_t feeBits;
    std::string err;
  } cases[] = {
      {"no option: 10 bits a byte", {}, "0.0000 2590 TNL", 2590, ""},
      {"20 bits a byte", {"--feerate", "20"}, "0.0000 5180 TNL", 5180, ""},
      {"1 bit a byte", {"--feerate", "1"}, "0.0000 0259 TNL", 259, ""},
      {"0 becomes 1", {"--feerate", "0"}, "0.0000 0259 TNL", 259, ""},
      {"above 10,000 becomes 10,000", {"--feerate", "50000"}, "0.0259 0000 TNL", 2590000, ""},
      {"the last one counts", {"--feerate", "5", "--feerate", "30"}, "0.0000 7770 TNL", 7770, ""},
      {"a trailing option without a value is ignored",
       {"--feerate", "7", "--feerate"},
       "0.0000 1813 TNL",
       1813,
       ""},
      {"digits up to the first non-digit", {"--feerate", "12abc"}, "0.0000 3108 TNL", 3108, ""},
      // Read leniently, a word is 0, which the node raises to 1.
      {"a word reads as 0", {"--feerate", "abc"}, "0.0000 0259 TNL", 259, ""},
      {"negative", {"--feerate", "-5"}, nullptr, 0, refusedRate},
      // Past 2^63 the reading saturates, and the node takes no integer past 2^53.
      {"past 64 bits", {"--feerate", "99999999999999999999"}, nullptr, 0, refusedRate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"send", payee, "1"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const json poolBefore = _daemon->result("getmempool");
    TNProgramResult sent = cli(arguments);
    json pool = _daemon->result("getmempool");
    if (!c.fee) {
      EXPECT_EQ(sent.status, 1);
      EXPECT_EQ(sent.out, "");
      EXPECT_EQ(sent.err, c.err);
      // The same transactions; their ages may have ticked on meanwhile.
      auto txids = [](const json& entries) {
        std::vector<std::string> ids;
        for (const json& entry : entries) ids.push_back(entry["txid"]);
        return ids;
      };
      EXPECT_EQ(txids(pool), txids(poolBefore)) << "nothing was sent";
      continue;
    }
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_EQ(pool.size(), poolBefore.size() + 1);
    json added;
    for (const json& entry : pool) {
      if (sent.out.find(entry["txid"].get<std::string>()) != std::string::npos) added = entry;
    }
    ASSERT_TRUE(added.is_object()) << sent.out;
    EXPECT_EQ(added["fee"], c.feeBits);
    EXPECT_EQ(sent.out, "✔ sent 1.0000 0000 TNL to " + payee +
                            "\n  txid: " + added["txid"].get<std::string>() + "\n  fee:  " + c.fee +
                            "\n  it will confirm in the next mined block — tarnel-cli mine\n");
    EXPECT_EQ(sent.err, "");
  }
}

// The port comes from tarnel.conf unless --port= (anywhere on the line, last one wins) overrides
// it with a value in 1..65535.
TEST_F(CLIDaemonTest, PortOptionOverridesTheConfiguredPort) {
  const std::string port = std::to_string(_daemon->port());
  const std::string elsewhere = std::to_string(TNFreeLoopbackPort());
  auto configure = [&](const std::string& configured) {
    std::ofstream(dataDir() / "tarnel.conf") << "  rpcport=" << configured << "  \n";
  };
  struct {
    std::string name;
    std::string configured;
    std::vector<std::string> arguments;
    std::string reached;  // the port the client used: the daemon's answers, any other fails
  } cases[] = {
      {"configured port alone", port, {"peers"}, port},
      {"option before the command", elsewhere, {"--port=" + port, "peers"}, port},
      {"option after the command", elsewhere, {"peers", "--port=" + port}, port},
      {"option beats the file", port, {"peers", "--port=" + elsewhere}, elsewhere},
      {"last option wins", elsewhere, {"--port=" + elsewhere, "peers", "--port=" + port}, port},
      {"out-of-range option ignored", port, {"--port=" + elsewhere, "peers", "--port=70000"}, port},
      {"zero ignored", elsewhere, {"peers", "--port=0"}, elsewhere},
  };
  for (const auto& c : cases) {
    configure(c.configured);
    TNProgramRun run;
    run.arguments = c.arguments;
    run.arguments.push_back("--no-color");
    run.environment = {{"HOME", _dir.path().string()},
                       {"TARNEL_DATADIR", dataDir().string()},
                       {"NO_COLOR", std::nullopt}};
    TNProgramResult result = TNRunProgram(TNTestBinary("tarnel-cli"), run);
    if (c.reached == port) {
      EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
      EXPECT_NE(result.out.find("│ 127.0.0.1:" + port + " │ rpc-listener │"), std::string::npos)
          << c.name;
    } else {
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_EQ(result.err,
                "✖ cannot reach tarneld on 127.0.0.1:" + c.reached + " — start it with:  tarneld\n")
          << c.name;
    }
  }
}
