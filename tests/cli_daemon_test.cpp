// End-to-end tests of build/bin/tarnel-cli against the real tarneld in a temp data directory: one
// session walks every command a user types (status, wallet, mining, payments, pool, blocks,
// backups, lock, stop) and checks its plain output to the byte; the dashboard's full view is
// checked on a pseudo-terminal. Only ages, uptimes and request counts are read back from the
// output (they depend on the moment); everything else is rebuilt from what the daemon reports.
#include <gtest/gtest.h>
#include <termios.h>

#include <fstream>
#include <regex>
#include <thread>

#include "cli/table.h"
#include "cli/term.h"
#include "daemon_testkit.h"
#include "run_program.h"
#include "terminal_session.h"
#include "testkit.h"

using json = nlohmann::json;

namespace {

const std::string kPassphrase = "correct horse battery";
const std::regex kAge("just now|[0-9]+[smhd] ago");

std::string text(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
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

// One age cell read back from the output, checked for its form.
std::string age(const std::vector<std::vector<std::string>>& cells, size_t row, size_t column) {
  if (row >= cells.size() || column >= cells[row].size()) {
    ADD_FAILURE() << "no cell " << row << "," << column;
    return "";
  }
  EXPECT_TRUE(std::regex_match(cells[row][column], kAge)) << cells[row][column];
  return cells[row][column];
}

// What the client prints for one transaction object of the daemon.
std::string transactionText(const json& transaction) {
  const int64_t confirmations = transaction["confirmations"];
  std::string text = "\n   " + transaction["txid"].get<std::string>() + "\n  ";
  if (confirmations > 0) {
    text +=
        "✔ " + std::to_string(confirmations) + " confirmation" + (confirmations == 1 ? "" : "s");
  } else {
    text += "◌ unconfirmed (mempool)";
  }
  text += "  " + std::to_string(transaction["size"].get<int64_t>()) + " bytes" +
          (transaction["coinbase"] == true ? " · coinbase" : "") + "\n\n";
  std::vector<TNTableRow> rows;
  for (const json& input : transaction["inputs"]) {
    if (input.contains("coinbase")) {
      rows.push_back({"in", "coinbase (new coins)", ""});
    } else {
      rows.push_back({"in", TNShortHash(input["txid"].get<std::string>()),
                      "#" + std::to_string(input["vout"].get<int64_t>())});
    }
  }
  for (const json& output : transaction["outputs"]) {
    rows.push_back({"out", output["address"], TNFormatAmount(output["amount"])});
  }
  return text + TNRenderTable({"", "Detail", "Amount"}, rows, {2});
}

class CLIDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TNTermSetColorEnabled(false);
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

  // Runs status and checks it against what getstatus says; the moment-dependent cells (tip age,
  // uptime, request count) are read back from the output and checked for their form.
  void expectStatus(const std::string& walletText, const std::string& balanceText) const {
    json status = _daemon->result("getstatus");
    TNProgramResult result = cli({"status"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto cells = tableCells(result.out);
    ASSERT_EQ(cells.size(), 10u) << result.out;
    EXPECT_TRUE(std::regex_match(cells[8][1], std::regex("[0-9]+s"))) << cells[8][1];
    const std::string rpc = "127.0.0.1:" + std::to_string(_daemon->port());
    EXPECT_TRUE(std::regex_match(cells[9][1], std::regex(rpc + " \\([0-9]+ requests\\)")))
        << cells[9][1];
    std::vector<TNTableRow> rows = {
        {"Height", text(status["height"])},
        {"Tip", TNShortHash(status["besthash"].get<std::string>())},
        {"Tip age", age(cells, 2, 1)},
        {"Difficulty", format("%.3f", status["difficulty"].get<double>()) + " (bits " +
                           status["bits"].get<std::string>() + ")"},
        {"Mempool",
         text(status["mempool"]["count"]) + " tx / " + text(status["mempool"]["bytes"]) + " B"},
        {"Miner", "idle"},
        {"Wallet", walletText},
        {"Balance", balanceText},
        {"Uptime", cells[8][1]},
        {"RPC", cells[9][1]},
    };
    EXPECT_EQ(result.out, "\n  Tarnel node\n\n" + TNRenderTable({"Field", "Value"}, rows) + "\n");
  }

  TNTempDir _dir;
  std::unique_ptr<TNTestDaemon> _daemon;
};

}  // namespace

// A user's whole session, command by command, on one daemon and one wallet.
TEST_F(CLIDaemonTest, EveryCommandAgainstTheDaemon) {
  // A fresh node: genesis only, no wallet.
  expectStatus("none — tarnel-cli newwallet", "(unlock to see)");
  EXPECT_EQ(cli({"balance"}).err,
            "✖ wallet is locked — run: tarnel-cli unlock (balances need the wallet's addresses)\n");

  // newwallet reads both passphrases from a pipe just as from a terminal.
  TNProgramResult created = cli({"newwallet"}, kPassphrase + "\n" + kPassphrase + "\n");
  ASSERT_EQ(created.status, 0) << created.err;
  json addresses = _daemon->result("listaddresses");
  ASSERT_EQ(addresses.size(), 1u);
  const std::string first = addresses[0]["address"];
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
      want += "  " + TNShortHash(block["hash"].get<std::string>()) + "\n";
    }
    EXPECT_EQ(mined.out, want);
    EXPECT_EQ(mined.err, "");  // no spinner frames when piped
  }
  ASSERT_EQ(blocks.size(), 10u);
  expectStatus("unlocked", TNFormatAmount(50'00000000));

  expectOut(
      {"balance"},
      TNRenderTable({"Balance", "Amount"},
                    {{"Confirmed", "50.0000 0000 TNL"}, {"Immature", "450.0000 0000 TNL"}}, {1}) +
          "  immature = freshly mined coinbase; spendable after 10 "
          "confirmations\n");

  const std::string firstPath = addresses[0]["path"];
  expectOut({"address"},
            TNRenderTable({"Address", "Path", "Type"}, {{first, firstPath, "receive"}}) +
                "  tarnel-cli address new — generate a fresh one\n");
  TNProgramResult minted = cli({"address", "new"});
  ASSERT_EQ(minted.status, 0) << minted.err;
  addresses = _daemon->result("listaddresses");
  ASSERT_EQ(addresses.size(), 2u);
  const std::string second = addresses[1]["address"];
  EXPECT_EQ(minted.out, "✔ new receive address\n  " + second + "  " +
                            addresses[1]["path"].get<std::string>() + "\n");

  // Pay 1.5 TNL to the new address (with change back to the wallet).
  TNProgramResult sent = cli({"send", second, "1.5"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  json pool = _daemon->result("getmempool");
  ASSERT_EQ(pool.size(), 1u);
  const std::string txid = pool[0]["txid"];
  EXPECT_EQ(sent.out, "✔ sent 1.5000 0000 TNL to " + second + "\n  txid: " + txid +
                          "\n  fee:  " + TNFormatAmount(pool[0]["fee"]) +
                          "\n  it will confirm in the next mined block — tarnel-cli mine\n");
  EXPECT_EQ(cli({"send", second, "1.5.0"}).err,
            "✖ '1.5.0' is not a valid amount — use TNL with up to 8 decimals, e.g. 1.5 or "
            "0.00025\n");

  TNProgramResult pooled = cli({"mempool"});
  EXPECT_EQ(pooled.status, 0);
  auto poolCells = tableCells(pooled.out);
  EXPECT_EQ(pooled.out,
            TNRenderTable(
                {"Txid", "Size", "Fee", "Rate", "Added"},
                {{TNShortHash(txid), text(pool[0]["size"]) + " B", TNFormatAmount(pool[0]["fee"]),
                  format("%.1f", pool[0]["feerate"].get<double>()), age(poolCells, 0, 4)}},
                {1, 2, 3}));
  expectOut({"tx", txid}, transactionText(_daemon->result("gettransaction", {{"txid", txid}})));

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
    EXPECT_NE(frame.find("  │     10 │ " + TNShortHash(blocks[9]["hash"].get<std::string>()) +
                         " │ 1 tx │"),
              std::string::npos)
        << frame;
    EXPECT_NE(frame.find("  Mempool (top by feerate)" + line + "  ┌"), std::string::npos);
    EXPECT_NE(frame.find("  │ " + TNShortHash(txid) + " │"), std::string::npos);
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
  json paid = _daemon->result("gettransaction", {{"txid", txid}});
  EXPECT_EQ(paid["confirmations"], 1);
  expectOut({"tx", txid}, transactionText(paid));

  TNProgramResult shown = cli({"block", "11"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  auto blockCells = tableCells(shown.out);
  ASSERT_GE(blockCells.size(), 3u) << shown.out;
  const std::string timeText = text(block["time"]);
  ASSERT_TRUE(blockCells[2][1].starts_with(timeText + " (")) << blockCells[2][1];
  const std::string blockAge =
      blockCells[2][1].substr(timeText.size() + 2, blockCells[2][1].size() - timeText.size() - 3);
  EXPECT_TRUE(std::regex_match(blockAge, kAge)) << blockAge;
  std::string wantBlock =
      "\n  Block 11  " + block["hash"].get<std::string>() + "\n\n" +
      TNRenderTable({"Field", "Value"},
                    {{"Previous", TNShortHash(block["prev"].get<std::string>())},
                     {"Merkle root", TNShortHash(block["merkleroot"].get<std::string>())},
                     {"Time", timeText + " (" + blockAge + ")"},
                     {"Bits / nonce", text(block["bits"]) + " / " + text(block["nonce"])},
                     {"Size", text(block["size"]) + " bytes, 2 tx"},
                     {"Confirmations", "1"}});
  for (const json& transaction : block["tx"]) wantBlock += transactionText(transaction);
  EXPECT_EQ(shown.out, wantBlock);
  // By hash, the same text.
  EXPECT_EQ(cli({"block", block["hash"].get<std::string>()}).out, wantBlock);
  EXPECT_EQ(cli({"block", "99"}).err, "✖ block not found on the active chain\n");

  // History, newest first: the payment (which only cost the fee), then eleven coinbases.
  json history = _daemon->result("history", {{"limit", 50}});
  ASSERT_EQ(history.size(), 12u);
  TNProgramResult listedHistory = cli({"history"});
  EXPECT_EQ(listedHistory.status, 0) << listedHistory.err;
  auto historyCells = tableCells(listedHistory.out);
  ASSERT_EQ(historyCells.size(), 12u) << listedHistory.out;
  std::vector<TNTableRow> historyRows;
  for (size_t i = 0; i < history.size(); i++) {
    const json& entry = history[i];
    historyRows.push_back(
        {age(historyCells, i, 0), entry["category"], TNFormatSignedAmount(entry["delta"]),
         TNShortHash(entry["txid"].get<std::string>()), text(entry["confirmations"])});
  }
  EXPECT_EQ(historyRows[0][1], "sent");
  EXPECT_EQ(historyRows[0][2], "-" + TNFormatAmount(pool[0]["fee"]));
  EXPECT_EQ(historyRows[1][1], "mined");
  EXPECT_EQ(listedHistory.out,
            TNRenderTable({"When", "Type", "Amount", "Txid", "Conf"}, historyRows, {2, 4}));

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
  expectStatus("locked", "(unlock to see)");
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
  // The imported backup holds both receive addresses, the payment's change key and the coins.
  EXPECT_EQ(_daemon->result("listaddresses").size(), 3u);
  expectStatus("unlocked", TNFormatAmount(_daemon->result("getbalance")["confirmed"]));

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
