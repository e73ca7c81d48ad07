/*
 * Turns a command line into one command run. TNCLIMain detects colour support, sets the data
 * directory and applies the parsed options. It then reads the port from that directory's
 * tarnel.conf, looks the first positional word up in kCommands and passes the rest to its handler.
 * All settings are written into globals before any handler runs, so every command sees the same
 * colour, JSON mode, data directory and port. The help screen is built from TNCLIHelpGroups, which
 * is separate from the dispatch table, so a command can be dispatched without being listed.
 */
#include "cli/entry.h"

#include <cstdio>

#include "cli/call.h"
#include "cli/chain_commands.h"
#include "cli/command_support.h"
#include "cli/dashboard.h"
#include "cli/options.h"
#include "cli/term.h"
#include "cli/tool_commands.h"
#include "cli/wallet_commands.h"

namespace {

using TNCLIHandler = int (*)(const std::vector<std::string>& arguments);

// One row of the dispatch table: the exact word to match, whether the words after it are passed
// on, and the handler whose return value becomes the exit status.
struct TNCLICommand {
  std::string_view name;
  bool takesArguments;  // commands that take none are handed an empty list
  TNCLIHandler handler;
};

// Writes the exact byte count with fwrite, so a '%' in the text is never read as a format
// directive.
void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int printHelp(const std::vector<std::string>&) {
  writeOut(TNCLIHelpText());
  return 0;
}

int printVersion(const std::vector<std::string>&) {
  std::printf("tarnel-cli %s\n", TNCLIVersion);
  return 0;
}

// Matched exactly and in order; the first match runs.
const TNCLICommand kCommands[] = {
    {"help", false, printHelp},
    {"--help", false, printHelp},
    {"version", false, printVersion},
    {"--version", false, printVersion},
    {"status", false, TNCLIStatus},
    {"newwallet", false, TNCLINewWallet},
    {"unlock", true, TNCLIUnlock},
    {"lock", false, TNCLILock},
    {"balance", false, TNCLIBalance},
    {"address", true, TNCLIAddress},
    {"send", true, TNCLISend},
    {"mine", true, TNCLIMine},
    {"mempool", false, TNCLIMempool},
    {"block", true, TNCLIBlock},
    {"tx", true, TNCLITx},
    {"history", false, TNCLIHistory},
    {"peers", false, TNCLIPeers},
    {"export", true, TNCLIExport},
    {"import", true, TNCLIImport},
    {"dashboard", false, TNCLIDashboard},
    {"stop", false, TNCLIStop},
    {"unspent", true, TNCLIUnspent},
    {"rawtx", true, TNCLIRawTx},
    {"decode", true, TNCLIDecode},
    {"broadcast", true, TNCLIBroadcast},
    {"sign", true, TNCLISign},
    {"verify", true, TNCLIVerify},
    {"validate", true, TNCLIValidate},
    {"wait", true, TNCLIWait},
    {"rpc", true, TNCLIRPC},
};

std::string padRight(std::string_view text, size_t width) {
  std::string padded(text);
  if (padded.size() < width) padded.append(width - padded.size(), ' ');
  return padded;
}

}  // namespace

const std::vector<TNCLIHelpGroup>& TNCLIHelpGroups() {
  // Built once on the first call and kept for the life of the process, so callers may hold on to
  // the returned reference.
  static const std::vector<TNCLIHelpGroup> groups = {
      {"Node",
       {
           {"status", "node, chain, miner and wallet overview"},
           {"dashboard", "live full-screen view (q to quit)"},
           {"peers", "loopback listener info (there is no P2P)"},
           {"stop", "shut the daemon down cleanly"},
       }},
      {"Wallet",
       {
           {"newwallet", "create an encrypted wallet"},
           {"unlock [--timeout s]", "unlock for s seconds (default 300)"},
           {"balance", "confirmed / pending / immature"},
           {"address [new]", "list addresses, or mint a fresh one"},
           {"send <addr> <amt>", "send TNL (e.g. send B… 1.25)"},
           {"history", "wallet transaction history"},
           {"export <file>", "encrypted wallet backup"},
           {"import <file> [--force]", "restore a backup"},
       }},
      {"Chain",
       {
           {"mine [n|start|stop]", "mine n blocks now, or run continuously"},
           {"mempool", "pending transactions by feerate"},
           {"block <hash|height>", "inspect a block"},
           {"tx <id>", "inspect a transaction"},
       }},
      {"Tools",
       {
           {"unspent [address]", "coins of the wallet, or of any address"},
           {"rawtx <txid>", "a transaction's raw hex"},
           {"decode <hex>", "show what a raw transaction holds"},
           {"broadcast <hex>", "send a transaction signed elsewhere"},
           {"sign <addr> <message>", "sign a message with a wallet address"},
           {"verify <addr> <msg> <sig>", "check a signed message"},
           {"validate <addr>", "check an address, and whether it is yours"},
           {"wait [--timeout s]", "wait for the next block (default 60 s)"},
           {"rpc <method> [json]", "any RPC call, its result as JSON"},
           {"--json", "with any command: its RPC result as JSON"},
       }},
  };
  return groups;
}

std::string TNCLIHelpText() {
  std::string text = "\n  " + TNPaintBold("Tarnel", 247, 147, 26) + " " +
                     TNMuted("single-node local proof-of-work chain") + "\n\n";
  for (const TNCLIHelpGroup& group : TNCLIHelpGroups()) {
    text += "  " + TNPaintBold(group.title, 200, 200, 210) + "\n";
    for (const TNCLIHelpRow& row : group.rows) {
      // The reset right after the padded usage keeps its colour off the separating space and the
      // description, which TNMuted styles on its own.
      text += "    " + TNFg(247, 147, 26) + padRight(row.usage, 28) + TNReset() + " " +
              TNMuted(row.description) + "\n";
    }
    text += "\n";
  }
  text += "  " + TNPaintBold("Options", 200, 200, 210) + "\n";
  // These option lines are fixed text, not derived from the parser, so a change to the recognised
  // options needs a matching change here.
  text += "    --datadir=PATH   data directory (default ~/.tarnel)\n";
  text += "    --no-color       plain output (also honors NO_COLOR, auto-off when piped)\n\n";
  return text;
}

int TNCLIMain(int argc, const char* const* argv) {
  // Auto-detection runs first, so the later --no-color can only turn colour off; nothing on the
  // command line turns it on.
  TNTermAutoDetect();
  // The default is set before parsing so that --datadir= replaces it, and both come before the
  // port lookup, which reads tarnel.conf from whichever directory won.
  TNCLIDataDir = TNCLIDefaultDataDir();

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; i++) arguments.emplace_back(argv[i]);
  TNCLIOptions options = TNCLIParseArguments(arguments);
  if (options.dataDir) TNCLIDataDir = *options.dataDir;
  if (options.noColor) TNTermSetColorEnabled(false);
  TNCLISetJSONOutput(options.json);

  // Port precedence: the port already set, then a valid rpcport line of the config, then --port=
  // when it lies in 1..65535. The config accepts only 1024..65535, so --port= alone can pick a
  // lower port. For example, rpcport=9000 with --port=0 keeps 9000, because 0 fails the check.
  TNCLIPort = TNCLIPortFromConfigFile(TNCLIDataDir, TNCLIPort);
  if (options.portOverride && *options.portOverride >= 1 && *options.portOverride <= 65535) {
    TNCLIPort = static_cast<uint16_t>(*options.portOverride);
  }

  // With no command word, help prints and the status is 0, not a usage error.
  if (options.positional.empty()) return printHelp({});
  const std::string& command = options.positional.front();
  std::vector<std::string> commandArguments(options.positional.begin() + 1,
                                            options.positional.end());
  for (const TNCLICommand& entry : kCommands) {
    if (entry.name != command) continue;
    // Handlers marked as taking no arguments get an empty list, so extra words are dropped without
    // complaint; "status now" runs status.
    return entry.handler(entry.takesArguments ? commandArguments : std::vector<std::string>{});
  }
  // Reached only when no table name equals the word exactly, so "Status" or "-h" end here with
  // status 2.
  TNCLIPrintFailure("unknown command '" + command + "' — see: tarnel-cli help");
  return 2;
}
