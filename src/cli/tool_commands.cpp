/*
 * Implements the client's tool subcommands. Each handler checks its arguments, builds a JSON
 * params object, sends one request through TNCLICall (or the spinner variant for wait) and returns
 * an exit status. If TNCLIPrintedAsJSON reports that it already printed the answer, the handler
 * returns at once; otherwise it renders the fields it needs as lines or tables. A failed call goes
 * through callFailed and a bad command line through usage, which gives statuses 1 and 2. verify
 * and validate read the reply's valid flag before the JSON check, so their exit status is the same
 * in both output modes.
 */
#include "cli/tool_commands.h"

#include "cli/call.h"
#include "cli/chain_commands.h"
#include "cli/command_support.h"
#include "cli/table.h"
#include "cli/term.h"
#include "platform/text.h"

namespace {

// Coinbase outputs are spendable after this many confirmations (the balance hint says so too).
constexpr int64_t kCoinbaseMaturity = 10;

// Prints the call's error and maps it to exit status 1, the status for a failed request.
int callFailed(const TNError& error) {
  TNCLIPrintError(error);
  return 1;
}

// Prints the usage text as a failure and returns 2. This status differs from the 1 of a failed
// call, so scripts can tell a bad command line from a daemon failure.
int usage(const char* text) {
  TNCLIPrintFailure(text);
  return 2;
}

// Adds "s" for every count except exactly 1: 0 gives "0 coins", 1 gives "1 coin" and 2 gives "2
// coins".
std::string plural(uint64_t count, const char* word) {
  return TNCLIFormat("%llu %s%s", static_cast<unsigned long long>(count), word,
                     count == 1 ? "" : "s");
}

// The spendable flag is checked first. A coinbase with fewer than kCoinbaseMaturity confirmations
// is immature, and any other unspendable coin reads as spent in mempool. For example, an
// unspendable coinbase with 4 confirmations is "immature", but with 12 confirmations it is "spent
// in mempool".
std::string coinState(const nlohmann::json& coin) {
  if (TNCLIFlag(TNCLIMember(coin, "spendable"))) return TNGood("spendable");
  if (TNCLIFlag(TNCLIMember(coin, "coinbase")) &&
      TNCLIInt(TNCLIMember(coin, "confirmations")) < kCoinbaseMaturity) {
    return TNMuted("immature");
  }
  return TNWarnText("spent in mempool");
}

}  // namespace

int TNCLIUnspent(const TNCLIArguments& arguments) {
  nlohmann::json params = nlohmann::json::object();
  // With an address given, the request is filtered to it and the Address column is left out, since
  // every row would repeat it.
  const bool oneAddress = !arguments.empty();
  if (oneAddress) params["address"] = arguments[0];
  TNError error;
  auto result = TNCLICall("listunspent", params, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  const nlohmann::json& coins = TNCLIList(*result);
  if (coins.empty()) {
    TNCLIWriteOut(TNMuted("no unspent coins") + "\n");
    return 0;
  }
  std::vector<TNTableRow> rows;
  // Only coins flagged spendable are summed, so the footer total can be below the sum of the
  // Amount column when immature or mempool-spent coins are listed.
  uint64_t spendable = 0;
  for (const nlohmann::json& coin : coins) {
    const int64_t confirmations = TNCLIInt(TNCLIMember(coin, "confirmations"));
    TNTableRow row = {TNShortHash(TNCLIText(TNCLIMember(coin, "txid"))),
                      "#" + TNCLIText(TNCLIMember(coin, "vout"))};
    if (!oneAddress) row.push_back(TNAccent(TNCLIText(TNCLIMember(coin, "address"))));
    row.push_back(TNFormatAmount(TNCLIUInt(TNCLIMember(coin, "amount"))));
    // A coin with zero or negative confirmations shows as a warning-colored 0.
    row.push_back(confirmations >= 1 ? std::to_string(confirmations) : TNWarnText("0"));
    row.push_back(coinState(coin));
    rows.push_back(std::move(row));
    if (TNCLIFlag(TNCLIMember(coin, "spendable"))) {
      spendable += TNCLIUInt(TNCLIMember(coin, "amount"));
    }
  }
  // The third argument gives the indexes of the Amount and Conf columns. Both indexes move up by
  // one when the Address column is present.
  if (oneAddress) {
    TNCLIWriteOut(TNRenderTable({"Txid", "Out", "Amount", "Conf", "State"}, rows, {2, 3}));
  } else {
    TNCLIWriteOut(
        TNRenderTable({"Txid", "Out", "Address", "Amount", "Conf", "State"}, rows, {3, 4}));
  }
  TNCLIWriteOut(TNMuted("  " + plural(coins.size(), "coin") + ", " + TNFormatAmount(spendable) +
                        " spendable") +
                "\n");
  return 0;
}

int TNCLIRawTx(const TNCLIArguments& arguments) {
  if (arguments.empty()) return usage("usage: tarnel-cli rawtx <txid>");
  TNError error;
  auto result = TNCLICall("getrawtransaction", nlohmann::json{{"txid", arguments[0]}}, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  // The hex goes on a line of its own, ahead of the status line.
  TNCLIWriteOut(TNCLIText(TNCLIMember(*result, "hex")) + "\n");
  const int64_t confirmations = TNCLIInt(TNCLIMember(*result, "confirmations"));
  // Height is read only when confirmations are positive; zero or below takes the mempool branch.
  if (confirmations > 0) {
    TNCLIWriteOut(
        "  " +
        TNGood(TNCLIFormat("✔ %s, block %lld",
                           plural(static_cast<uint64_t>(confirmations), "confirmation").c_str(),
                           static_cast<long long>(TNCLIInt(TNCLIMember(*result, "height"))))) +
        "\n");
  } else {
    TNCLIWriteOut("  " + TNWarnText("◌ unconfirmed (mempool)") + "\n");
  }
  return 0;
}

int TNCLIDecode(const TNCLIArguments& arguments) {
  if (arguments.empty()) return usage("usage: tarnel-cli decode <hex>");
  TNError error;
  auto result = TNCLICall("decoderawtransaction", nlohmann::json{{"hex", arguments[0]}}, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  const nlohmann::json& transaction = *result;
  // The bold style covers the txid line and is ended by the separate TNReset write, before the
  // muted size line.
  TNCLIWriteOut("\n  " + TNBold() + " " + TNCLIText(TNCLIMember(transaction, "txid")) + "\n");
  TNCLIWriteOut(TNReset());
  TNCLIWriteOut("  " +
                TNMuted(TNCLIText(TNCLIMember(transaction, "size")) + " bytes" +
                        (TNCLIFlag(TNCLIMember(transaction, "coinbase")) ? " · coinbase" : "") +
                        " · decoded only, not looked up in the chain") +
                "\n\n");
  // The input and output listing uses the table printer shared with the chain commands.
  TNCLIPrintTransactionTable(transaction);
  return 0;
}

int TNCLIBroadcast(const TNCLIArguments& arguments) {
  if (arguments.empty()) return usage("usage: tarnel-cli broadcast <hex>");
  TNError error;
  auto result = TNCLICall("sendrawtransaction", nlohmann::json{{"hex", arguments[0]}}, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  TNCLIPrintSuccess("transaction accepted into the mempool");
  TNCLIWriteOut("  txid: " + TNAccent(TNCLIText(TNCLIMember(*result, "txid"))) +
                "\n  fee:  " + TNFormatAmount(TNCLIUInt(TNCLIMember(*result, "fee"))) + "\n");
  TNCLIWriteOut("  " + TNMuted("it will confirm in the next mined block — tarnel-cli mine") + "\n");
  return 0;
}

int TNCLISign(const TNCLIArguments& arguments) {
  // Exactly two arguments are required, so a message with blanks must arrive as one quoted
  // argument; otherwise the count check fails with status 2.
  if (arguments.size() != 2) {
    return usage("usage: tarnel-cli sign <address> <message>   (quote a message with blanks)");
  }
  TNError error;
  auto result = TNCLICall(
      "signmessage", nlohmann::json{{"address", arguments[0]}, {"message", arguments[1]}}, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  TNCLIPrintSuccess("message signed by " + arguments[0]);
  TNCLIWriteOut("  " + TNAccent(TNCLIText(TNCLIMember(*result, "signature"))) + "\n");
  return 0;
}

int TNCLIVerify(const TNCLIArguments& arguments) {
  if (arguments.size() != 3) {
    return usage(
        "usage: tarnel-cli verify <address> <message> <signature>   (quote a message with "
        "blanks)");
  }
  TNError error;
  auto result = TNCLICall(
      "verifymessage",
      nlohmann::json{
          {"address", arguments[0]}, {"message", arguments[1]}, {"signature", arguments[2]}},
      &error);
  if (!result) return callFailed(error);
  // The flag is read before the JSON check so that, with --json, the exit status still reports the
  // verification: 0 when the flag is true, 1 otherwise.
  const bool valid = TNCLIFlag(TNCLIMember(*result, "valid"));
  if (TNCLIPrintedAsJSON(*result)) return valid ? 0 : 1;
  if (!valid) {
    TNCLIPrintFailure(
        "the signature does not match — check the address, the exact message and "
        "the signature");
    return 1;
  }
  TNCLIPrintSuccess("the signature is valid: " + arguments[0] + " signed this message");
  return 0;
}

int TNCLIValidate(const TNCLIArguments& arguments) {
  if (arguments.empty()) return usage("usage: tarnel-cli validate <address>");
  TNError error;
  auto result = TNCLICall("validateaddress", nlohmann::json{{"address", arguments[0]}}, &error);
  if (!result) return callFailed(error);
  const bool valid = TNCLIFlag(TNCLIMember(*result, "valid"));
  if (TNCLIPrintedAsJSON(*result)) return valid ? 0 : 1;
  if (!valid) {
    TNCLIPrintFailure(TNCLIText(TNCLIMember(*result, "reason")));
    return 1;
  }
  const nlohmann::json& mine = TNCLIMember(*result, "mine");
  // mine has three states. Null means the daemon could not tell, and the hint suggests unlocking.
  // True means this wallet owns the address, and false means it does not.
  std::string owner = mine.is_null()    ? TNMuted("unknown — unlock to tell: tarnel-cli unlock")
                      : TNCLIFlag(mine) ? TNGood("yes, this wallet's")
                                        : "no";
  TNCLIPrintSuccess("valid Tarnel address");
  TNCLIWriteOut("  pkh:  " + TNMuted(TNCLIText(TNCLIMember(*result, "pkh"))) +
                "\n  mine: " + owner + "\n");
  return 0;
}

int TNCLIWait(const TNCLIArguments& arguments) {
  nlohmann::json params = nlohmann::json::object();
  // The loop looks for --timeout followed by a value. The i + 1 < size bound skips a trailing
  // --timeout that has no value, and ++i steps past the value just used. Other arguments are
  // ignored, and if --timeout repeats, the last one wins.
  for (size_t i = 0; i + 1 < arguments.size(); i++) {
    if (arguments[i] == "--timeout") params["timeout"] = TNLenientInt64(arguments[++i]);
  }
  TNError error;
  auto result = TNCLICallWithSpinner("waitfornewblock", params, "waiting for a new block…", &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  const long long height = static_cast<long long>(TNCLIInt(TNCLIMember(*result, "height")));
  const std::string hash = TNCLIText(TNCLIMember(*result, "hash"));
  // A timed-out wait still exits with 0 and reports the height of the current tip.
  if (TNCLIFlag(TNCLIMember(*result, "timedout"))) {
    TNCLIWriteOut(TNMuted(TNCLIFormat("no new block yet — the tip is still block %lld", height)) +
                  "\n");
    return 0;
  }
  TNCLIPrintSuccess(TNCLIFormat("new block %lld", height));
  TNCLIWriteOut("  " + TNMuted(hash) + "\n");
  return 0;
}

int TNCLIRPC(const TNCLIArguments& arguments) {
  if (arguments.empty() || arguments.size() > 2) {
    return usage("usage: tarnel-cli rpc <method> [<params as a JSON object>]");
  }
  nlohmann::json params = nlohmann::json::object();
  if (arguments.size() == 2) {
    // Parsing with exceptions off yields a discarded value on malformed text instead of throwing.
    // Both that and well-formed non-object JSON, such as [1,2], then fail the is_object check and
    // exit with 2.
    params = nlohmann::json::parse(arguments[1], nullptr, false);
    if (!params.is_object()) {
      TNCLIPrintFailure("'" + arguments[1] +
                        "' is not a JSON object — write the params like '{\"txid\":\"…\"}'");
      return 2;
    }
  }
  TNError error;
  auto result = TNCLICall(arguments[0], params, &error);
  if (!result) return callFailed(error);
  // The result is always printed as pretty JSON here, with no TNCLIPrintedAsJSON check.
  TNCLIWriteOut(TNCLIPrettyJSON(*result));
  return 0;
}
