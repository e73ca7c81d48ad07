// End-to-end tests of build/bin/tarnel-cli that need no daemon: help and version screens, option
// handling, data directory and port resolution, the token rules, usage errors, local passphrase
// checks, and every daemon command against a port where nothing listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "run_program.h"
#include "testkit.h"

namespace {

// The help screen exactly as the client must print it. Tests compare the whole output against it
// byte for byte, so any change to wording or column layout in the client's help must also be made
// here.
const std::string kHelp =
    "\n"
    "  Tarnel single-node local proof-of-work chain\n"
    "\n"
    "  Node\n"
    "    status                       node, chain, miner and wallet overview\n"
    "    dashboard                    live full-screen view (q to quit)\n"
    "    peers                        loopback listener info (there is no P2P)\n"
    "    stop                         shut the daemon down cleanly\n"
    "\n"
    "  Wallet\n"
    "    newwallet                    create an encrypted wallet\n"
    "    unlock [--timeout s]         unlock for s seconds (default 300)\n"
    "    balance                      confirmed / pending / immature\n"
    "    address [new]                list addresses, or mint a fresh one\n"
    "    send <addr> <amt>            send TNL (e.g. send B… 1.25)\n"
    "    history                      wallet transaction history\n"
    "    export <file>                encrypted wallet backup\n"
    "    import <file> [--force]      restore a backup\n"
    "\n"
    "  Chain\n"
    "    mine [n|start|stop]          mine n blocks now, or run continuously\n"
    "    mempool                      pending transactions by feerate\n"
    "    block <hash|height>          inspect a block\n"
    "    tx <id>                      inspect a transaction\n"
    "\n"
    "  Tools\n"
    "    unspent [address]            coins of the wallet, or of any address\n"
    "    rawtx <txid>                 a transaction's raw hex\n"
    "    decode <hex>                 show what a raw transaction holds\n"
    "    broadcast <hex>              send a transaction signed elsewhere\n"
    "    sign <addr> <message>        sign a message with a wallet address\n"
    "    verify <addr> <msg> <sig>    check a signed message\n"
    "    validate <addr>              check an address, and whether it is yours\n"
    "    wait [--timeout s]           wait for the next block (default 60 s)\n"
    "    rpc <method> [json]          any RPC call, its result as JSON\n"
    "    --json                       with any command: its RPC result as JSON\n"
    "\n"
    "  Options\n"
    "    --datadir=PATH   data directory (default ~/.tarnel)\n"
    "    --no-color       plain output (also honors NO_COLOR, auto-off when piped)\n"
    "\n";

// A token of 64 characters, the only length the client takes (TokenFileRules refuses 63 and 65).
// The fixture writes it with a trailing line end and commands still get past the token check, so
// one line end after it is accepted.
const std::string kToken = std::string(64, 'a');

// The full standard-error text when nothing accepts on the port. Tests build it with the port they
// expect, so it shows which port the client actually resolved.
std::string cannotReach(uint16_t port) {
  return "✖ cannot reach tarneld on 127.0.0.1:" + std::to_string(port) +
         " — start it with:  tarneld\n";
}

// The refusal for a missing or unusable token. The path is the data directory joined with "token",
// so the message shows which data directory the client resolved, as DataDirectoryResolution
// checks.
std::string noToken(const std::filesystem::path& dataDir) {
  return "✖ no auth token at " + (dataDir / "token").string() +
         " — is tarneld running? Start it with:  tarneld\n";
}

// A loopback port that accepts connections into its backlog but never answers; it tells whether
// anybody connected, which is how the tests see that a command sent nothing.
class SilentListener {
 public:
  SilentListener() {
    // Non-blocking, so accept in contacted returns at once when no connection is queued instead of
    // hanging the test.
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Zero-initialised, so sin_port is 0 and bind lets the kernel choose a free port on 127.0.0.1.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(_fd, 16), 0);
    // Reads back the port the kernel picked, since bind was asked for port 0.
    getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
  }
  ~SilentListener() { close(_fd); }
  uint16_t port() const { return _port; }
  // Takes one queued connection, if any; on this non-blocking socket accept fails when none is
  // waiting, giving false. A client's connect completes against the backlog even though nothing
  // answers, so any attempt a command made shows up here. Each call consumes at most one
  // connection.
  bool contacted() {
    int connection = accept(_fd, nullptr, nullptr);
    if (connection < 0) return false;
    close(connection);
    return true;
  }

 private:
  int _fd = -1;
  uint16_t _port = 0;
};

// Each test gets its own home directory and a data directory inside it with a valid token, and
// runs the client with no TARNEL_DATADIR or NO_COLOR from the outside.
class CLITest : public ::testing::Test {
 protected:
  // Creates the data directory at the default place below the test's HOME and gives it a valid
  // token. Commands then pass the token check and fail only on the port. Tests that want no token
  // remove or overwrite the file.
  CLITest() {
    TNMakePrivateDirectory(dataDir());
    TNWritePrivateFile(dataDir() / "token", kToken + "\n");
  }
  // HOME for the client, so both the default data directory and a leading ~ resolve inside the
  // temporary directory.
  std::filesystem::path home() const { return _dir.path() / "home"; }
  std::filesystem::path dataDir() const { return home() / ".tarnel"; }
  void writeConfig(const std::string& text) const {
    TNWritePrivateFile(dataDir() / "tarnel.conf", text);
  }

  // Runs the built client with the given arguments and standard input. Caller entries are applied
  // after the defaults and replace them name by name, so a test can set TARNEL_DATADIR or
  // NO_COLOR. A time-out is recorded as a failure, but the result is still returned for the
  // caller's own checks.
  TNProgramResult run(std::vector<std::string> arguments, std::string input = "",
                      std::map<std::string, std::optional<std::string>> environment = {}) const {
    TNProgramRun program;
    program.arguments = std::move(arguments);
    program.input = std::move(input);
    program.environment = {
        {"HOME", home().string()}, {"TARNEL_DATADIR", std::nullopt}, {"NO_COLOR", std::nullopt}};
    for (auto& [name, value] : environment) program.environment[name] = value;
    // Relative paths such as --datadir=rel/dir resolve from here, inside the temporary directory.
    program.workingDirectory = _dir.path();
    TNProgramResult result = TNRunProgram(TNTestBinary("tarnel-cli"), program);
    EXPECT_FALSE(result.timedOut);
    return result;
  }

  // Owns the per-test temporary directory that home and dataDir are built from.
  TNTempDir _dir;
};

}  // namespace

TEST_F(CLITest, HelpScreen) {
  // Every way of asking for help: no arguments at all, --no-color alone, and extra words after
  // help, which are ignored.
  std::vector<std::vector<std::string>> lines = {
      {}, {"--no-color"}, {"help"}, {"--help"}, {"help", "--no-color"}, {"--no-color", "help", "x"},
  };
  for (const auto& arguments : lines) {
    // Label for failure messages; the empty argument list has no first word.
    std::string shown = arguments.empty() ? "(none)" : arguments[0];
    TNProgramResult result = run(arguments);
    EXPECT_EQ(result.status, 0) << shown;
    // Piped output has no colour even without --no-color.
    EXPECT_EQ(result.out, kHelp) << shown;
    EXPECT_EQ(result.err, "") << shown;
  }
}

TEST_F(CLITest, Version) {
  // Both spellings print the same version line and exit 0.
  for (std::string word : {"version", "--version"}) {
    TNProgramResult result = run({word, "--no-color"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "tarnel-cli 1.0.0\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(CLITest, UnknownCommand) {
  SilentListener listener;
  // Command words match case-sensitively, and neither the empty word nor -h counts as help; each
  // one is a usage error with status 2.
  for (std::string word : {"Status", "frobnicate", "", "-h", "STOP"}) {
    TNProgramResult result = run({"--port=" + std::to_string(listener.port()), word});
    EXPECT_EQ(result.status, 2) << word;
    EXPECT_EQ(result.out, "") << word;
    EXPECT_EQ(result.err, "✖ unknown command '" + word + "' — see: tarnel-cli help\n") << word;
  }
  // The port was valid and listening, so an uncontacted listener shows that unknown commands are
  // refused before any connection.
  EXPECT_FALSE(listener.contacted());
}

// Options may come before, after or around the command. TARNEL_DATADIR points at a missing
// directory, yet every run gets past the token refusal to the port check, so --datadir overrides
// the variable wherever it appears.
TEST_F(CLITest, OptionsBeforeAndAfterTheCommand) {
  // Nothing listens on this port, so each run must end with status 1 and the cannotReach message
  // naming it.
  uint16_t port = TNFreeLoopbackPort();
  std::string portOption = "--port=" + std::to_string(port);
  std::string dataOption = "--datadir=" + dataDir().string();
  std::vector<std::vector<std::string>> lines = {
      {"--no-color", portOption, dataOption, "status"},
      {"status", "--no-color", portOption, dataOption},
      {portOption, "status", dataOption, "--no-color"},
      {"--port=1", "status", dataOption, portOption},  // the last --port= counts
  };
  for (const auto& arguments : lines) {
    TNProgramResult result = run(arguments, "", {{"TARNEL_DATADIR", "/nonexistent"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, cannotReach(port));
  }
}

// Port precedence is a valid --port, then the last valid rpcport in tarnel.conf, then 8465. Only
// the last --port is considered: when it is invalid the file decides, not an earlier valid --port.
// The values 0, 70000, 1023 and non-numeric text are all ignored.
TEST_F(CLITest, PortResolution) {
  uint16_t configured = TNFreeLoopbackPort();
  uint16_t other = TNFreeLoopbackPort();
  const std::string rpcport = "rpcport=" + std::to_string(configured) + "\n";
  // Each case gives the tarnel.conf text, the command-line options and the port the error must
  // name. Blanks around a whole line are trimmed, but a blank before '=' makes the line not count,
  // so the default applies. A later valid line replaces an earlier one, while an invalid later
  // line leaves the earlier valid value.
  struct {
    const char* name;
    std::string config;  // "" : no tarnel.conf
    std::vector<std::string> options;
    uint16_t want;
  } cases[] = {
      {"default", "", {}, 8465},
      {"configured", rpcport, {}, configured},
      {"override beats the file", rpcport, {"--port=" + std::to_string(other)}, other},
      {"override 0 ignored", rpcport, {"--port=0"}, configured},
      {"override 70000 ignored", rpcport, {"--port=70000"}, configured},
      {"valid then invalid override",
       rpcport,
       {"--port=" + std::to_string(other), "--port=junk"},
       configured},
      {"blanks around the line",
       " \t" + rpcport.substr(0, rpcport.size() - 1) + " \n",
       {},
       configured},
      {"blank before equals", "rpcport =" + std::to_string(configured) + "\n", {}, 8465},
      {"below 1024 ignored", rpcport + "rpcport=1023\n", {}, configured},
      {"not a number ignored", rpcport + "rpcport=abc\n", {}, configured},
      {"later line wins", "rpcport=1024\n" + rpcport, {}, configured},
  };
  for (const auto& c : cases) {
    // Clears the file left by the previous case; removing a file that does not exist is not an
    // error.
    std::filesystem::remove(dataDir() / "tarnel.conf");
    if (!c.config.empty()) writeConfig(c.config);
    std::vector<std::string> arguments = c.options;
    // peers needs the daemon, so the run ends at the connection attempt and its message names the
    // port used.
    arguments.push_back("peers");
    TNProgramResult result = run(arguments);
    // Port 8465 may be a real daemon on this machine; only the message's port matters.
    if (c.want == 8465 && result.status != 1) continue;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, cannotReach(c.want)) << c.name;
  }
}

// Data directory precedence is --datadir, then a non-empty TARNEL_DATADIR, then ~/.tarnel under
// HOME. Only the option expands a leading ~ or ~user; the variable is used literally, and a
// relative option stays relative.
TEST_F(CLITest, DataDirectoryResolution) {
  // No token anywhere below: the refusal names the token path the client looked at.
  std::filesystem::remove(dataDir() / "token");
  // Each case sets TARNEL_DATADIR (nullopt leaves it unset) and options, and names the directory
  // whose token the refusal must mention.
  struct {
    const char* name;
    std::optional<std::string> environment;
    std::vector<std::string> options;
    std::filesystem::path want;
  } cases[] = {
      {"default", std::nullopt, {}, dataDir()},
      {"empty variable means unset", "", {}, dataDir()},
      {"variable", "/srv/chain", {}, "/srv/chain"},
      {"variable is literal", "~/chain", {}, "~/chain"},
      {"option expands the tilde", "/srv/chain", {"--datadir=~/other"}, home() / "other"},
      {"option with a user name", std::nullopt, {"--datadir=~root/x"}, "/root/x"},
      {"option taken as is", std::nullopt, {"--datadir=rel/dir"}, "rel/dir"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.options;
    // balance needs the token, so each run stops at the token check and its message shows the
    // resolved directory.
    arguments.push_back("balance");
    // Replaces the fixture's default for TARNEL_DATADIR with this case's value.
    TNProgramResult result = run(arguments, "", {{"TARNEL_DATADIR", c.environment}});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, noToken(c.want)) << c.name;
  }
}

// The token must be exactly 64 characters; these wrong tokens are written without a line end.
TEST_F(CLITest, TokenFileRules) {
  SilentListener listener;
  std::string portOption = "--port=" + std::to_string(listener.port());
  struct {
    const char* name;
    std::string token;
  } refused[] = {
      {"63 characters", std::string(63, 'a')},
      {"65 characters", std::string(65, 'a')},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    TNWritePrivateFile(dataDir() / "token", c.token);
    // The port is listening, so the token refusal is the only reason left for status 1.
    TNProgramResult result = run({portOption, "status"});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, noToken(dataDir())) << c.name;
    EXPECT_FALSE(listener.contacted()) << c.name << ": nothing may be sent without a token";
  }
}

// Every command that needs the daemon ends with status 1 and the unreachable-port message. Forms
// like "address x", "mine 5x" and "block abc" are not refused locally and still lead to a
// connection attempt. Standard error only has to end with the message, because commands that ask
// for a passphrase may print prompts there first.
TEST_F(CLITest, EveryDaemonCommandReportsAStoppedDaemon) {
  uint16_t port = TNFreeLoopbackPort();
  std::string portOption = "--port=" + std::to_string(port);
  std::vector<std::vector<std::string>> lines = {
      {"status"},
      {"lock"},
      {"balance"},
      {"address"},
      {"address", "new"},
      {"address", "x"},
      {"send", "Bxyz", "1.5"},
      {"mine"},
      {"mine", "5x"},
      {"mine", "start"},
      {"mine", "stop"},
      {"mempool"},
      {"block", "0"},
      {"block", "abc"},
      {"tx", "abc"},
      {"history"},
      {"peers"},
      {"export", "f"},
      {"import", "f"},
      {"stop"},
      {"unlock"},
      {"newwallet"},
  };
  for (auto arguments : lines) {
    std::string shown = arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : "");
    // The port option goes after the command's own arguments.
    arguments.push_back(portOption);
    // Two equal lines of at least eight characters, enough to get newwallet past both local
    // passphrase checks.
    TNProgramResult result = run(arguments, "long enough passphrase\nlong enough passphrase\n");
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(result.out, "") << shown;
    // ASSERT stops at the first failing command and shows its full standard error.
    ASSERT_TRUE(result.err.ends_with(cannotReach(port))) << shown << ": " << result.err;
  }
}

// Malformed arguments get status 2, exactly one usage or amount message, and never a connection.
// Amounts must use a point and must not be negative, and 21000001 is refused as too large; mine
// takes n from 1 to 10000.
TEST_F(CLITest, UsageErrorsSendNothing) {
  SilentListener listener;
  std::string portOption = "--port=" + std::to_string(listener.port());
  const std::string mineUsage = "✖ usage: tarnel-cli mine [n | start | stop]   (n = 1–10000)\n";
  const std::string sendUsage =
      "✖ usage: tarnel-cli send <address> <amount-in-TNL> [--feerate bits/byte]\n";
  auto badAmount = [](const std::string& text) {
    return "✖ '" + text +
           "' is not a valid amount — use TNL with up to 8 decimals, e.g. 1.5 or 0.00025\n";
  };
  struct {
    std::vector<std::string> arguments;
    std::string want;
  } cases[] = {
      {{"send"}, sendUsage},
      {{"send", "Bxyz"}, sendUsage},
      {{"send", "Bxyz", "1,5"}, badAmount("1,5")},
      {{"send", "Bxyz", "-1"}, badAmount("-1")},
      {{"send", "Bxyz", "21000001"}, badAmount("21000001")},
      {{"mine", "0"}, mineUsage},
      {{"mine", "10001"}, mineUsage},
      {{"mine", "-5"}, mineUsage},
      {{"mine", "abc"}, mineUsage},
      {{"block"}, "✖ usage: tarnel-cli block <hash | height>\n"},
      {{"tx"}, "✖ usage: tarnel-cli tx <txid>\n"},
      {{"export"}, "✖ usage: tarnel-cli export <file>\n"},
      {{"import"}, "✖ usage: tarnel-cli import <file> [--force]\n"},
  };
  for (auto& c : cases) {
    // Label: the last argument, taken before the port is appended.
    std::string shown = c.arguments.back();
    c.arguments.push_back(portOption);
    TNProgramResult result = run(c.arguments);
    EXPECT_EQ(result.status, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, c.want) << shown;
  }
  // Checked once after all cases; a connection by any of them would still be queued here.
  EXPECT_FALSE(listener.contacted());
}

// Passphrase checks run locally before any connection. Each prompt goes to standard error followed
// by a line end, then comes the error. A trailing CR LF is stripped before the length is counted,
// so "1234567\r\n" counts as 7 characters. End of input counts as too short, and a missing
// confirmation counts as a mismatch.
TEST_F(CLITest, NewWalletPassphraseChecks) {
  SilentListener listener;
  std::string portOption = "--port=" + std::to_string(listener.port());
  const std::string first = "Choose a passphrase (min 8 chars): \n";
  const std::string second = "Confirm passphrase: \n";
  struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"seven characters", "1234567\n", first + "✖ passphrase must be at least 8 characters\n"},
      {"end of input", "", first + "✖ passphrase must be at least 8 characters\n"},
      {"seven characters after CR LF removal", "1234567\r\n",
       first + "✖ passphrase must be at least 8 characters\n"},
      {"mismatch", "12345678\n12345679\n",
       first + second + "✖ passphrases do not match — nothing was created\n"},
      {"no confirmation", "12345678\n",
       first + second + "✖ passphrases do not match — nothing was created\n"},
  };
  for (const auto& c : cases) {
    TNProgramResult result = run({"newwallet", portOption}, c.input);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.want) << c.name;
  }
  EXPECT_FALSE(listener.contacted());
}

TEST_F(CLITest, DashboardNeedsATerminal) {
  // Standard output is a pipe here, so the client refuses with status 1 and writes nothing to
  // standard output.
  TNProgramResult result = run({"dashboard"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "✖ dashboard needs a terminal (stdout is not a TTY)\n");
}

// Drives the installed bash completion function directly, in a bash started without rc or profile
// files.
TEST(CLICompletion, BashCompletesCommandsWordsAndOptions) {
  std::filesystem::path script =
      std::filesystem::path(TARNEL_BIN_DIR) / "../share/bash-completion/completions/tarnel-cli";
  // The script is looked up relative to the binary directory, under
  // ../share/bash-completion/completions.
  ASSERT_TRUE(std::filesystem::exists(script));
  auto complete = [&](const std::string& line) {
    // The words of `line` as bash would split them for completion, the last one being completed.
    TNProgramRun run;
    // The script path follows the -c string, so bash gives it to the command as $0 and source "$0"
    // loads it; COMPREPLY is then printed one entry per line.
    run.arguments = {"--norc", "--noprofile", "-c",
                     "source \"$0\"; COMP_WORDS=(" + line +
                         "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarnel_cli; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\"",
                     script.string()};
    TNProgramResult result = TNRunProgram("/bin/bash", run);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  // An empty word offers every command, in the script's own order.
  EXPECT_EQ(complete("tarnel-cli ''"),
            "help\nversion\nstatus\nnewwallet\nunlock\nlock\nbalance\naddress\nsend\nmine\n"
            "mempool\nblock\ntx\nhistory\npeers\nexport\nimport\ndashboard\nstop\n"
            "unspent\nrawtx\ndecode\nbroadcast\nsign\nverify\nvalidate\nwait\nrpc\n");
  EXPECT_EQ(complete("tarnel-cli mi"), "mine\n");
  // "--port = 9000" is three words, as bash splits completion words at '='. The option and its
  // value are skipped, and mine is still found as the command.
  EXPECT_EQ(complete("tarnel-cli --no-color --port = 9000 mine s"), "start\nstop\n");
  EXPECT_EQ(complete("tarnel-cli address ''"), "new\n");
  // No suggestions: printf with an empty array still prints its format once, giving a single line
  // end.
  EXPECT_EQ(complete("tarnel-cli address new ''"), "\n");
  EXPECT_EQ(complete("tarnel-cli --n"), "--no-color\n");
  EXPECT_EQ(complete("tarnel-cli unlock --t"), "--timeout\n");
  EXPECT_EQ(complete("tarnel-cli send Bxyz 1.5 --f"), "--feerate\n");
  EXPECT_EQ(complete("tarnel-cli import backup --fo"), "--force\n");
  // --datadir= is offered together with its '='.
  EXPECT_EQ(complete("tarnel-cli status --d"), "--datadir=\n");
}
