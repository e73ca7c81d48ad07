/*
 * Implements the chain and node subcommands as thin RPC clients. Each handler sends one named
 * request through TNCLICall (or TNCLICallWithSpinner when mining a batch) and hands any failure to
 * callFailed. Otherwise it either lets TNCLIPrintedAsJSON echo the raw result under --json or
 * builds a human view from it. Results are read only through the lenient
 * TNCLIMember/TNCLIList/TNCLIText family, so absent members show as empty or zero instead of
 * failing. Exit status is 0 on success, 1 when the call fails and 2 on bad usage; TNCLIBlock and
 * TNCLITx both end in TNCLIPrintTransaction, which prints a header and then
 * TNCLIPrintTransactionTable.
 */
#include "cli/chain_commands.h"

#include <ctime>

#include "cli/call.h"
#include "cli/command_support.h"
#include "cli/options.h"
#include "cli/table.h"
#include "cli/term.h"
#include "platform/text.h"

namespace {

// Upper bound on n for "mine n"; the usage text in TNCLIMine quotes the same 10000, so change both
// together.
constexpr int64_t kMaxBlocksPerMine = 10'000;

// Prints the failure of a call and gives its exit status.
int callFailed(const TNError& error) {
  TNCLIPrintError(error);
  return 1;
}

// True for a string made only of 0-9, and also for an empty string, since the loop then never
// runs.
bool isASCIIDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int TNCLIStatus(const TNCLIArguments&) {
  TNError error;
  auto result = TNCLICall("getstatus", std::nullopt, &error);
  if (!result) return callFailed(error);
  // With --json the whole result has already been written, so the human table below is skipped;
  // every handler follows this same early return.
  if (TNCLIPrintedAsJSON(*result)) return 0;
  const nlohmann::json& status = *result;
  const nlohmann::json& mempool = TNCLIMember(status, "mempool");
  const nlohmann::json& miner = TNCLIMember(status, "miner");
  const nlohmann::json& wallet = TNCLIMember(status, "wallet");
  // Read once because both the Wallet and the Balance rows depend on it.
  const bool unlocked = TNCLIFlag(TNCLIMember(wallet, "unlocked"));

  std::string minerText =
      TNCLIFlag(TNCLIMember(miner, "running"))
          ? TNGood(TNCLIFormat("running (%.0f H/s)", TNCLIDouble(TNCLIMember(miner, "hashrate"))))
          : TNMuted("idle");
  // Three states: no wallet (with the command that creates one), unlocked, or locked. Existence is
  // tested first, so a missing wallet never shows as locked.
  std::string walletText = !TNCLIFlag(TNCLIMember(wallet, "exists"))
                               ? TNWarnText("none — tarnel-cli newwallet")
                           : unlocked ? TNGood("unlocked")
                                      : TNMuted("locked");
  // The confirmed balance is shown only while unlocked; otherwise the hint replaces it even if the
  // node sent a balance.
  std::string balanceText = unlocked ? TNAccent(TNFormatAmount(TNCLIUInt(TNCLIMember(
                                           TNCLIMember(wallet, "balance"), "confirmed"))))
                                     : TNMuted("(unlock to see)");
  // Rows in display order; the RPC address is always printed as loopback with whatever port the
  // node reports.
  std::vector<TNTableRow> rows = {
      {"Height", TNCLIText(TNCLIMember(status, "height"))},
      {"Tip", TNShortHash(TNCLIText(TNCLIMember(status, "besthash")))},
      {"Tip age", TNRelativeTime(TNCLIInt(TNCLIMember(status, "tiptime")))},
      {"Difficulty", TNCLIFormat("%.3f (bits %s)", TNCLIDouble(TNCLIMember(status, "difficulty")),
                                 TNCLIText(TNCLIMember(status, "bits")).c_str())},
      {"Mempool", TNCLIText(TNCLIMember(mempool, "count")) + " tx / " +
                      TNCLIText(TNCLIMember(mempool, "bytes")) + " B"},
      {"Miner", minerText},
      {"Wallet", walletText},
      {"Balance", balanceText},
      {"Uptime",
       TNCLIFormat("%llds", static_cast<long long>(TNCLIInt(TNCLIMember(status, "uptime"))))},
      {"RPC", "127.0.0.1:" + TNCLIText(TNCLIMember(status, "port")) + " (" +
                  TNCLIText(TNCLIMember(status, "requests")) + " requests)"},
  };
  TNCLIWriteOut("\n  " + TNPaintBold("Tarnel node", 247, 147, 26) + "\n\n");
  TNCLIWriteOut(TNRenderTable({"Field", "Value"}, rows) + "\n");
  return 0;
}

int TNCLIMine(const TNCLIArguments& arguments) {
  TNError error;
  // start and stop are matched before any number parsing, so they never reach the count range
  // check.
  if (!arguments.empty() && arguments[0] == "start") {
    auto result = TNCLICall("minerstart", std::nullopt, &error);
    if (!result) return callFailed(error);
    if (TNCLIPrintedAsJSON(*result)) return 0;
    TNCLIPrintSuccess("continuous miner started — watch it: tarnel-cli dashboard");
    return 0;
  }
  if (!arguments.empty() && arguments[0] == "stop") {
    auto result = TNCLICall("minerstop", std::nullopt, &error);
    if (!result) return callFailed(error);
    if (TNCLIPrintedAsJSON(*result)) return 0;
    TNCLIPrintSuccess("miner stopped");
    return 0;
  }
  // No argument means one block. For example "mine 0" or "mine 10001" fails the range check and
  // exits with 2 before any call is made.
  int64_t count = arguments.empty() ? 1 : TNLenientInt64(arguments[0]);
  if (count < 1 || count > kMaxBlocksPerMine) {
    TNCLIPrintFailure("usage: tarnel-cli mine [n | start | stop]   (n = 1–10000)");
    return 2;
  }
  std::string label = count == 1
                          ? std::string("mining 1 block…")
                          : TNCLIFormat("mining %lld blocks…", static_cast<long long>(count));
  auto result = TNCLICallWithSpinner(
      "generate", nlohmann::json{{"blocks", static_cast<uint64_t>(count)}}, label, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  // The count printed is the number of hashes the node returned, not the number requested; a
  // missing or non-array blocks member prints "mined 0 blocks" and no hash lines.
  const nlohmann::json& hashes = TNCLIList(TNCLIMember(*result, "blocks"));
  TNCLIPrintSuccess(TNCLIFormat("mined %zu block%s", hashes.size(), hashes.size() == 1 ? "" : "s"));
  for (const nlohmann::json& hash : hashes) {
    TNCLIWriteOut("  " + TNMuted(TNShortHash(TNCLIText(hash))) + "\n");
  }
  return 0;
}

int TNCLIMempool(const TNCLIArguments&) {
  TNError error;
  auto result = TNCLICall("getmempool", std::nullopt, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  // A non-array result reads as an empty list, so it also prints the empty message.
  const nlohmann::json& entries = TNCLIList(*result);
  if (entries.empty()) {
    TNCLIWriteOut(TNMuted("mempool is empty") + "\n");
    return 0;
  }
  // Each entry's age is subtracted from this to get a point in time for TNRelativeTime, on the
  // same scale as time(nullptr). For example, age 30 at now 1000 gives 970.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<TNTableRow> rows;
  for (const nlohmann::json& entry : entries) {
    rows.push_back({TNShortHash(TNCLIText(TNCLIMember(entry, "txid"))),
                    TNCLIText(TNCLIMember(entry, "size")) + " B",
                    TNFormatAmount(TNCLIUInt(TNCLIMember(entry, "fee"))),
                    TNCLIFormat("%.1f", TNCLIDouble(TNCLIMember(entry, "feerate"))),
                    TNRelativeTime(now - TNCLIInt(TNCLIMember(entry, "age")))});
  }
  TNCLIWriteOut(TNRenderTable({"Txid", "Size", "Fee", "Rate", "Added"}, rows, {1, 2, 3}));
  return 0;
}

int TNCLIBlock(const TNCLIArguments& arguments) {
  if (arguments.empty()) {
    TNCLIPrintFailure("usage: tarnel-cli block <hash | height>");
    return 2;
  }
  const std::string& which = arguments[0];
  // Digits only selects a height lookup and anything else a hash lookup, so an all-digit hash, and
  // even an empty argument, is sent as a height.
  nlohmann::json params = isASCIIDigits(which) ? nlohmann::json{{"height", TNLenientInt64(which)}}
                                               : nlohmann::json{{"hash", which}};
  TNError error;
  auto result = TNCLICall("getblock", params, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  const nlohmann::json& block = *result;
  // Read as a number for the relative age; the Time row also shows the node's own text of the same
  // member.
  const int64_t time = TNCLIInt(TNCLIMember(block, "time"));
  TNCLIWriteOut(
      "\n  " + TNBold() +
      TNCLIFormat("Block %lld", static_cast<long long>(TNCLIInt(TNCLIMember(block, "height")))) +
      TNReset() + "  " + TNMuted(TNCLIText(TNCLIMember(block, "hash"))) + "\n\n");
  std::vector<TNTableRow> rows = {
      {"Previous", TNShortHash(TNCLIText(TNCLIMember(block, "prev")))},
      {"Merkle root", TNShortHash(TNCLIText(TNCLIMember(block, "merkleroot")))},
      {"Time", TNCLIText(TNCLIMember(block, "time")) + " (" + TNRelativeTime(time) + ")"},
      {"Bits / nonce",
       TNCLIText(TNCLIMember(block, "bits")) + " / " + TNCLIText(TNCLIMember(block, "nonce"))},
      {"Size", TNCLIText(TNCLIMember(block, "size")) + " bytes, " +
                   TNCLIText(TNCLIMember(block, "txcount")) + " tx"},
      {"Confirmations", TNCLIText(TNCLIMember(block, "confirmations"))},
  };
  TNCLIWriteOut(TNRenderTable({"Field", "Value"}, rows));
  // Every transaction of the block is printed in full after the header table, in the order the
  // node lists them.
  for (const nlohmann::json& transaction : TNCLIList(TNCLIMember(block, "tx"))) {
    TNCLIPrintTransaction(transaction);
  }
  return 0;
}

int TNCLITx(const TNCLIArguments& arguments) {
  if (arguments.empty()) {
    TNCLIPrintFailure("usage: tarnel-cli tx <txid>");
    return 2;
  }
  TNError error;
  // The txid is passed exactly as typed, without any local check.
  auto result = TNCLICall("gettransaction", nlohmann::json{{"txid", arguments[0]}}, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  TNCLIPrintTransaction(*result);
  return 0;
}

void TNCLIPrintTransaction(const nlohmann::json& transaction) {
  // The bold sequence opens before the txid, and its reset is written as a separate piece after
  // the line end.
  TNCLIWriteOut("\n  " + TNBold() + " " + TNCLIText(TNCLIMember(transaction, "txid")) + "\n");
  TNCLIWriteOut(TNReset());
  // Zero, negative or missing confirmations all take the unconfirmed branch below.
  const int64_t confirmations = TNCLIInt(TNCLIMember(transaction, "confirmations"));
  // No line end is written here, so the size text that follows continues on the same line.
  TNCLIWriteOut("  " + (confirmations > 0
                            ? TNGood(TNCLIFormat("✔ %lld confirmation%s",
                                                 static_cast<long long>(confirmations),
                                                 confirmations == 1 ? "" : "s"))
                            : TNWarnText("◌ unconfirmed (mempool)")));
  TNCLIWriteOut("  " +
                TNMuted(TNCLIText(TNCLIMember(transaction, "size")) + " bytes" +
                        (TNCLIFlag(TNCLIMember(transaction, "coinbase")) ? " · coinbase" : "")) +
                "\n\n");
  TNCLIPrintTransactionTable(transaction);
}

void TNCLIPrintTransactionTable(const nlohmann::json& transaction) {
  std::vector<TNTableRow> rows;
  for (const nlohmann::json& input : TNCLIList(TNCLIMember(transaction, "inputs"))) {
    // An input counts as coinbase when it has a coinbase member at all, whatever its value; it
    // leaves the third column empty, while other inputs put "#vout" there.
    if (input.is_object() && input.contains("coinbase")) {
      rows.push_back({"in", TNMuted("coinbase (new coins)"), ""});
    } else {
      rows.push_back({"in", TNShortHash(TNCLIText(TNCLIMember(input, "txid"))),
                      "#" + TNCLIText(TNCLIMember(input, "vout"))});
    }
  }
  // Outputs are appended after all inputs, so the table lists every input first.
  for (const nlohmann::json& output : TNCLIList(TNCLIMember(transaction, "outputs"))) {
    rows.push_back({"out", TNAccent(TNCLIText(TNCLIMember(output, "address"))),
                    TNFormatAmount(TNCLIUInt(TNCLIMember(output, "amount")))});
  }
  TNCLIWriteOut(TNRenderTable({"", "Detail", "Amount"}, rows, {2}));
}

int TNCLIPeers(const TNCLIArguments&) {
  TNError error;
  auto result = TNCLICall("getpeers", std::nullopt, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  std::vector<TNTableRow> rows;
  // A non-array result gives no rows; the loopback note below is printed in every case.
  for (const nlohmann::json& peer : TNCLIList(*result)) {
    rows.push_back({TNCLIText(TNCLIMember(peer, "addr")), TNCLIText(TNCLIMember(peer, "type"))});
  }
  TNCLIWriteOut(TNRenderTable({"Address", "Type"}, rows));
  TNCLIWriteOut(TNMuted("  Tarnel is local-only: one node, no P2P, loopback forever") + "\n");
  return 0;
}

int TNCLIStop(const TNCLIArguments&) {
  TNError error;
  auto result = TNCLICall("stop", std::nullopt, &error);
  if (!result) return callFailed(error);
  if (TNCLIPrintedAsJSON(*result)) return 0;
  // Printed as soon as the stop request is answered; whether the daemon has actually exited is not
  // checked.
  TNCLIPrintSuccess("tarneld is shutting down");
  return 0;
}
