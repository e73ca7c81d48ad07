// The daemon's JSON-RPC methods: one small adapter per method that reads its parameters
// (rpc_params.h), applies the method's defaults and clamps, calls the node's public operations
// and shapes the result; and the table that registers them. The envelope, the parameter-name
// check and the mapping of errors to code -32000 belong to the dispatcher (rpc/dispatcher.h). Every
// adapter but generate's runs on the state queue.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "consensus/target.h"
#include "core/base58.h"
#include "core/hash.h"
#include "core/secret.h"
#include "core/signed_message.h"
#include "node/fee_estimate.h"
#include "node/node.h"
#include "node/rpc_params.h"
#include "platform/base64.h"
#include "platform/log.h"

namespace {

using json = nlohmann::json;
using Result = std::optional<json>;

// The unlock timeout defaults to 300 s and is clamped into 10–86400 s, so 5 becomes 10 and 100000
// becomes 86400.
constexpr uint64_t kDefaultUnlockSeconds = 300;
constexpr uint64_t kMinUnlockSeconds = 10;
constexpr uint64_t kMaxUnlockSeconds = 86400;
// A count above 500 is cut down to 500 instead of being rejected.
constexpr uint64_t kDefaultRecentBlocks = 10;
constexpr uint64_t kMaxRecentBlocks = 500;
// The fee rate defaults to 10 and is clamped into 1–10000, so 0 is sent as 1.
constexpr uint64_t kDefaultFeeRate = 10;
constexpr uint64_t kMaxFeeRate = 10000;
// Unlike the clamped limits, a blocks value outside 1–10000 is rejected with an error.
constexpr uint64_t kMaxGenerateBlocks = 10000;
// A waitfornewblock timeout outside 1–3600 s is rejected, not clamped.
constexpr uint64_t kDefaultWaitSeconds = 60;
constexpr uint64_t kMaxWaitSeconds = 3600;
constexpr char kWalletLocked[] = "wallet is locked \u2014 run: tarnel-cli unlock";
constexpr char kNotATransaction[] =
    "'hex' is not a transaction \u2014 check that you passed the whole hex string";

// Records the message in the node's error domain and returns an empty result, so an adapter can
// fail with one return statement.
Result fail(TNError* error, std::string message) {
  TNFail(error, TNNodeErrorDomain, std::move(message));
  return std::nullopt;
}

// For example, "(120 of 500 blocks)" while start-up reloads the chain.
std::string loadingMessage(const TNNode& node) {
  return "tarneld is loading the chain (" + std::to_string(node.blocksReloaded()) + " of " +
         std::to_string(node.blocksToReload()) + " blocks) \u2014 try again in a moment";
}

// What a send says about an address that does not decode; validateaddress and the message
// methods say the same.
std::string invalidAddressMessage(const std::string& address) {
  return "'" + address +
         "' is not a valid Tarnel address (check for typos \u2014 the checksum failed)";
}

// The 'address' parameter as a public-key hash.
std::optional<TNBytes> addressParam(const TNRPCParams& params, TNError* error) {
  std::optional<std::string> address = params.string("address", error);
  if (!address) return std::nullopt;
  std::optional<TNBytes> pkh = TNPubKeyHashFromAddress(*address);
  // On a bad address the returned optional is empty, and the error already carries the message.
  if (!pkh) fail(error, invalidAddressMessage(*address));
  return pkh;
}

// The 'txid' parameter as the txid's internal bytes.
std::optional<TNHash256> txidParam(const TNRPCParams& params, TNError* error) {
  std::optional<std::string> text = params.string("txid", error);
  if (!text) return std::nullopt;
  std::optional<TNBytes> data = TNHashDataFromHex(*text);
  // Both bad hex and hex of the wrong length (anything other than 32 bytes) get the same message.
  if (!data || data->size() != 32) {
    fail(error, "'txid' must be 64 hex characters");
    return std::nullopt;
  }
  TNHash256 txid;
  std::copy(data->begin(), data->end(), txid.begin());
  return txid;
}

// The 'hex' parameter as exactly one transaction in its wire form.
TNTransactionRef transactionParam(const TNRPCParams& params, TNError* error) {
  std::optional<std::string> text = params.string("hex", error);
  if (!text) return nullptr;
  // The plain hex decoder keeps the bytes in wire order. Bad hex and bytes that do not parse as a
  // transaction both end in kNotATransaction.
  std::optional<TNBytes> bytes = TNDataFromHex(*text);
  TNTransactionRef tx = bytes ? TNTransaction::transactionFromData(*bytes) : nullptr;
  if (!tx) fail(error, kNotATransaction);
  return tx;
}

json balancesToJSON(const TNBalances& balances) {
  return {{"confirmed", balances.confirmed},
          {"pending", balances.pending},
          {"immature", balances.immature}};
}

// --- Chain ---

Result getStatus(TNNode& node, const TNRPCParams&, TNError*) {
  TNNodeStatus status = node.status();
  // The dispatch wrapper refuses this method while the chain is still loading, so the tip is read
  // only after loading ends.
  const TNBlockIndexEntry& tip = *status.tip;
  return json{{"height", tip.height},
              {"besthash", TNHexFromHashData(tip.blockHash)},
              {"bits", TNCompactBitsHex(status.nextBits)},
              {"difficulty", status.difficulty},
              {"chainwork", TNHexFromHashData(TNUInt256ToHash(tip.chainWork))},
              {"tiptime", tip.timestamp},
              {"mempool", {{"count", status.mempoolCount}, {"bytes", status.mempoolBytes}}},
              {"miner", {{"running", status.minerRunning}, {"hashrate", status.hashrate}}},
              {"wallet",
               {{"exists", status.walletExists},
                {"unlocked", status.walletUnlocked},
                {"balance", balancesToJSON(status.balances)}}},
              {"uptime", status.uptimeSeconds},
              {"requests", status.requestsServed},
              {"port", status.rpcPort}};
}

Result getBlock(TNNode& node, const TNRPCParams& params, TNError* error) {
  TNBlockIndexEntryRef entry;
  // When both are given, 'hash' wins and 'height' is ignored.
  if (params.has("hash")) {
    std::optional<std::string> text = params.string("hash", error);
    if (!text) return std::nullopt;
    // Hex that does not decode leaves entry empty and is reported as "block not found", not as a
    // parameter error.
    if (std::optional<TNBytes> hash = TNHashDataFromHex(*text)) entry = node.blockForHash(*hash);
  } else if (params.has("height")) {
    std::optional<uint64_t> height = params.count("height", error);
    if (!height) return std::nullopt;
    entry = node.blockAtHeight(*height);
  } else {
    return fail(error, "pass either 'hash' or 'height'");
  }
  if (!entry) return fail(error, "block not found on the active chain");
  TNBlockRef block = node.blockForEntry(*entry, error);
  // Reading the block from storage failed; blockForEntry has already set the error.
  if (!block) return std::nullopt;
  return node.blockToJSON(*entry, *block, true);
}

Result getRecentBlocks(TNNode& node, const TNRPCParams& params, TNError* error) {
  std::optional<uint64_t> count = params.countOr("count", kDefaultRecentBlocks, error);
  if (!count) return std::nullopt;
  json blocks = json::array();
  // Every requested block is read from storage, and one failed read fails the whole request.
  for (const TNBlockIndexEntryRef& entry : node.recentBlocks(std::min(*count, kMaxRecentBlocks))) {
    TNBlockRef block = node.blockForEntry(*entry, error);
    if (!block) return std::nullopt;
    blocks.push_back(node.blockToJSON(*entry, *block, false));
  }
  return blocks;
}

// The transaction the 'txid' parameter names, from the pool (*height -1) or the active chain.
TNTransactionRef findTransaction(TNNode& node, const TNRPCParams& params, int64_t* height,
                                 TNError* error) {
  std::optional<TNHash256> txid = txidParam(params, error);
  if (!txid) return nullptr;
  // `height` is written by the lookup; per the comment above, -1 means the transaction is in the
  // pool.
  TNTransactionRef tx = node.transactionForTxid(*txid, height);
  if (!tx) fail(error, "transaction not found in the active chain or mempool");
  return tx;
}

Result getTransaction(TNNode& node, const TNRPCParams& params, TNError* error) {
  int64_t height = 0;
  TNTransactionRef tx = findTransaction(node, params, &height, error);
  if (!tx) return std::nullopt;
  return node.txToJSON(*tx, height);
}

Result getMempool(TNNode& node, const TNRPCParams&, TNError*) {
  auto now = std::chrono::system_clock::now();
  json entries = json::array();
  for (const TNMempoolEntry& entry : node.mempoolEntries()) {
    // An entry's age is the whole seconds since it was added, measured on the wall clock.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.added);
    entries.push_back({{"txid", entry.tx->txidHex()},
                       {"size", entry.size},
                       {"fee", entry.fee},
                       {"feerate", entry.feeRate()},
                       {"age", age.count()}});
  }
  return entries;
}

Result estimateFee(TNNode& node, const TNRPCParams&, TNError*) {
  uint64_t bytes = node.mempoolBytes();
  // The suggested rate depends only on the pool's total size in bytes.
  return json{{"feerate", TNFeeRateForMempoolBytes(bytes)}, {"mempool_bytes", bytes}};
}

Result getPeers(TNNode& node, const TNRPCParams&, TNError*) {
  // A fixed one-element list describing the RPC listener's local address.
  return json::array(
      {{{"addr", "127.0.0.1:" + std::to_string(node.config().rpcPort())},
        {"type", "rpc-listener"},
        {"note",
         "Tarnel is a single-node local chain; no peer-to-peer networking exists by design"}}});
}

// --- Wallet ---

Result walletCreate(TNNode& node, const TNRPCParams& params, TNError* error) {
  std::optional<TNSecretBytes> passphrase = params.secret("passphrase", error);
  if (!passphrase) return std::nullopt;
  std::optional<std::string> address = node.createWallet(passphrase->bytes(), error);
  if (!address) return std::nullopt;
  return json{{"address", *address}};
}

Result walletUnlock(TNNode& node, const TNRPCParams& params, TNError* error) {
  std::optional<TNSecretBytes> passphrase = params.secret("passphrase", error);
  if (!passphrase) return std::nullopt;
  std::optional<uint64_t> timeout = params.countOr("timeout", kDefaultUnlockSeconds, error);
  if (!timeout) return std::nullopt;
  // The clamped value is the one both passed to the node and reported back.
  uint64_t seconds = std::clamp(*timeout, kMinUnlockSeconds, kMaxUnlockSeconds);
  if (!node.unlockWallet(passphrase->bytes(), seconds, error)) return std::nullopt;
  return json{{"unlocked", true}, {"timeout", seconds}};
}

Result walletLock(TNNode& node, const TNRPCParams&, TNError*) {
  node.lockWallet();
  return json{{"locked", true}};
}

Result getNewAddress(TNNode& node, const TNRPCParams&, TNError* error) {
  TNWalletKeyRef key = node.newReceiveKey(error);
  if (!key) return std::nullopt;
  return json{{"address", key->address()}, {"path", key->path()}};
}

Result listAddresses(TNNode& node, const TNRPCParams&, TNError* error) {
  // Listing keys needs the wallet unlocked; the lock check comes before any key is read.
  if (!node.walletUnlocked()) return fail(error, kWalletLocked);
  json keys = json::array();
  for (const TNWalletKeyRef& key : node.walletKeys()) {
    keys.push_back(
        {{"address", key->address()}, {"path", key->path()}, {"change", key->isChange()}});
  }
  return keys;
}

Result getBalance(TNNode& node, const TNRPCParams&, TNError* error) {
  if (!node.walletUnlocked()) {
    return fail(error, std::string(kWalletLocked) + " (balances need the wallet's addresses)");
  }
  // A wallet index that cannot be read fails here, with the error set by the node.
  if (!node.walletIndexReadable(error)) return std::nullopt;
  return balancesToJSON(node.walletBalances());
}

Result sendToAddress(TNNode& node, const TNRPCParams& params, TNError* error) {
  std::optional<TNBytes> pkh = addressParam(params, error);
  if (!pkh) return std::nullopt;
  std::optional<uint64_t> amount = params.count("amount", error);
  if (!amount) return std::nullopt;
  std::optional<uint64_t> feeRate = params.countOr("feerate", kDefaultFeeRate, error);
  if (!feeRate) return std::nullopt;
  std::optional<TNSendResult> sent =
      node.sendToPKH(*pkh, *amount, std::clamp<uint64_t>(*feeRate, 1, kMaxFeeRate), error);
  if (!sent) return std::nullopt;
  return json{{"txid", sent->txid}, {"fee", sent->fee}, {"size", sent->size}};
}

Result history(TNNode& node, const TNRPCParams& params, TNError* error) {
  // The limit is parsed before the lock check, so a malformed limit is reported even while the
  // wallet is locked.
  std::optional<uint64_t> limit = params.countOr("limit", 0, error);  // 0: no limit
  if (!limit) return std::nullopt;
  if (!node.walletUnlocked()) return fail(error, kWalletLocked);
  if (!node.walletIndexReadable(error)) return std::nullopt;
  return node.walletHistoryLimit(*limit);
}

Result walletExport(TNNode& node, const TNRPCParams& params, TNError* error) {
  std::optional<std::string> path = params.string("path", error);
  if (!path) return std::nullopt;
  if (!path->starts_with("/")) {
    return fail(error, "'path' must be absolute (the daemon has its own working directory)");
  }
  if (!node.exportWallet(*path, error)) return std::nullopt;
  return json{{"exported", *path}};
}

Result walletImport(TNNode& node, const TNRPCParams& params, TNError* error) {
  std::optional<std::string> path = params.string("path", error);
  if (!path) return std::nullopt;
  // The optional is tested for presence only; a false flag is still a value and goes on.
  std::optional<bool> force = params.flagOr("force", false, error);
  if (!force) return std::nullopt;
  if (!node.importWallet(*path, *force, error)) return std::nullopt;
  return json{{"imported", true}, {"note", "unlock with the backup's passphrase to use it"}};
}

// --- Builders ---

Result getRawTransaction(TNNode& node, const TNRPCParams& params, TNError* error) {
  int64_t height = 0;
  TNTransactionRef tx = findTransaction(node, params, &height, error);
  if (!tx) return std::nullopt;
  // The transaction view owns the confirmations formula.
  return json{{"hex", TNHexFromData(tx->serialize())},
              {"height", height},
              {"confirmations", node.txToJSON(*tx, height)["confirmations"]}};
}

Result decodeRawTransaction(TNNode& node, const TNRPCParams& params, TNError* error) {
  TNTransactionRef tx = transactionParam(params, error);
  if (!tx) return std::nullopt;
  // A decoded transaction is not looked up on the chain, so it is shaped as if in the pool and its
  // location fields are dropped.
  json view = node.txToJSON(*tx, -1);
  view.erase("height");
  view.erase("confirmations");
  return view;
}

Result sendRawTransaction(TNNode& node, const TNRPCParams& params, TNError* error) {
  TNTransactionRef tx = transactionParam(params, error);
  if (!tx) return std::nullopt;
  std::optional<TNSendResult> sent = node.submitRawTransaction(tx, error);
  if (!sent) return std::nullopt;
  return json{{"txid", sent->txid}, {"fee", sent->fee}, {"size", sent->size}};
}

Result listUnspent(TNNode& node, const TNRPCParams& params, TNError* error) {
  std::set<TNBytes> pkhs;
  if (params.has("address")) {
    std::optional<TNBytes> pkh = addressParam(params, error);
    if (!pkh) return std::nullopt;
    pkhs.insert(std::move(*pkh));
  }
  // minconf 0 also counts coins with no confirmations.
  std::optional<uint64_t> minConfirmations = params.countOr("minconf", 0, error);
  if (!minConfirmations) return std::nullopt;
  // Without an address, the wallet's own keys are used, and only then is an unlock needed; an
  // explicit address works while locked.
  if (pkhs.empty()) {
    if (!node.walletUnlocked()) return fail(error, kWalletLocked);
    for (const TNWalletKeyRef& key : node.walletKeys()) pkhs.insert(key->pubKeyHash());
  }
  json coins = json::array();
  for (const TNUnspentCoin& coin : node.unspentCoins(pkhs, *minConfirmations)) {
    coins.push_back({{"txid", TNHexFromHashData(coin.outpoint.txid)},
                     {"vout", coin.outpoint.index},
                     {"address", TNAddressFromPubKeyHash(coin.pubKeyHash)},
                     {"amount", coin.amount},
                     {"height", coin.height},
                     {"confirmations", coin.confirmations},
                     {"coinbase", coin.coinbase},
                     {"spendable", coin.spendable}});
  }
  return coins;
}

Result validateAddress(TNNode& node, const TNRPCParams& params, TNError* error) {
  std::optional<std::string> address = params.string("address", error);
  if (!address) return std::nullopt;
  std::optional<TNBytes> pkh = TNPubKeyHashFromAddress(*address);
  if (!pkh) return json{{"valid", false}, {"reason", invalidAddressMessage(*address)}};
  std::optional<bool> mine = node.walletHasPKH(*pkh);
  // When the node cannot tell whether the key is the wallet's, 'mine' is JSON null instead of a
  // boolean.
  return json{{"valid", true}, {"pkh", TNHexFromData(*pkh)}, {"mine", mine ? json(*mine) : json()}};
}

Result signMessage(TNNode& node, const TNRPCParams& params, TNError* error) {
  std::optional<TNBytes> pkh = addressParam(params, error);
  if (!pkh) return std::nullopt;
  std::optional<std::string> message = params.string("message", error);
  if (!message) return std::nullopt;
  std::optional<TNBytes> signature = node.signMessage(*pkh, *message, error);
  if (!signature) return std::nullopt;
  return json{{"signature", TNBase64Encode(*signature)}};
}

Result verifyMessage(TNNode&, const TNRPCParams& params, TNError* error) {
  std::optional<TNBytes> pkh = addressParam(params, error);
  if (!pkh) return std::nullopt;
  std::optional<std::string> message = params.string("message", error);
  if (!message) return std::nullopt;
  std::optional<std::string> signature = params.string("signature", error);
  if (!signature) return std::nullopt;
  std::optional<TNBytes> bytes = TNBase64Decode(*signature);
  // A signature that is not valid base64 gives valid false and not an error.
  return json{{"valid", bytes && TNVerifyMessage(*pkh, *message, *bytes)}};
}

// waitfornewblock answers later: its parameters are read on the connection's thread, then the tip
// watch holds the reply, and no thread, until the tip moves or the time is up.
void waitForNewBlock(TNNode& node, const TNRPCParams& params, TNRPCReply reply) {
  // A local error is filled in, because this adapter answers through reply and not through a
  // return value.
  TNError error;
  std::optional<uint64_t> timeout = params.countOr("timeout", kDefaultWaitSeconds, &error);
  if (!timeout) return reply(std::nullopt, error);
  if (*timeout < 1 || *timeout > kMaxWaitSeconds) {
    fail(&error, "'timeout' must be 1\u2013" + std::to_string(kMaxWaitSeconds) + " seconds");
    return reply(std::nullopt, error);
  }
  // Hex of either case is turned into the one display form, so it compares equal to tip hashes
  // from the watch.
  std::string since;  // empty: the tip at the call
  if (params.has("since")) {
    std::optional<std::string> text = params.string("since", &error);
    if (!text) return reply(std::nullopt, error);
    std::optional<TNBytes> hash = TNHashDataFromHex(*text);
    if (!hash || hash->size() != 32) {
      fail(&error, "'since' must be 64 hex characters");
      return reply(std::nullopt, error);
    }
    since = TNHexFromHashData(*hash);  // the display form, whatever the case of the digits
  }
  // The reply is moved into the watch's callback, which answers once, either with the new tip or,
  // when the time is up, with timedout true.
  node.waitForNewTip(
      since, std::chrono::seconds(*timeout),
      [reply = std::move(reply)](const TNTip& tip, bool timedOut) {
        reply(json{{"hash", tip.hash}, {"height", tip.height}, {"timedout", timedOut}}, TNError{});
      });
}

// --- Mining and node ---

Result generate(TNNode& node, const TNRPCParams& params, TNError* error) {
  // The blocks value defaults to 1; the call runs off the state queue, per its table entry.
  std::optional<uint64_t> blocks = params.countOr("blocks", 1, error);
  if (!blocks) return std::nullopt;
  if (*blocks < 1 || *blocks > kMaxGenerateBlocks) {
    return fail(error, "'blocks' must be 1\u2013" + std::to_string(kMaxGenerateBlocks));
  }
  std::optional<std::vector<std::string>> hashes = node.generateBlocks(*blocks, error);
  if (!hashes) return std::nullopt;
  return json{{"blocks", std::move(*hashes)}};
}

Result minerStart(TNNode& node, const TNRPCParams&, TNError* error) {
  if (!node.startMiner(error)) return std::nullopt;
  return json{{"mining", true}};
}

Result minerStop(TNNode& node, const TNRPCParams&, TNError*) {
  node.stopMiner();
  return json{{"mining", false}};
}

Result stop(TNNode& node, const TNRPCParams&, TNError*) {
  // Never from the state queue itself: the stop task queues behind this very handler.
  TNGlobalQueue().async([weak = node.weak_from_this()] {
    if (std::shared_ptr<TNNode> live = weak.lock()) live->requestStop();
  });
  return json{{"stopping", true}};
}

using Adapter = Result (*)(TNNode& node, const TNRPCParams& params, TNError* error);
// offQueue methods are registered with the dispatcher's off-queue call; every other method goes
// through registerMethod.
enum class Runs { onStateQueue, offQueue };

// One synchronous method: its name, the parameter names it accepts, its adapter and where it runs.
struct MethodEntry {
  const char* name;
  std::vector<std::string> parameters;
  Adapter adapter;
  Runs runs = Runs::onStateQueue;
  // Whether it may run while start-up still reloads the chain (only stop: it touches no state).
  bool whileLoading = false;
};

// The table is built once, on the first call; a function-local static is initialised safely even
// when several threads call at once.
const std::vector<MethodEntry>& methodTable() {
  static const std::vector<MethodEntry> table = {
      {"getstatus", {}, getStatus},
      {"getblock", {"hash", "height"}, getBlock},
      {"getrecentblocks", {"count"}, getRecentBlocks},
      {"gettransaction", {"txid"}, getTransaction},
      {"getmempool", {}, getMempool},
      {"walletcreate", {"passphrase"}, walletCreate},
      {"walletunlock", {"passphrase", "timeout"}, walletUnlock},
      {"walletlock", {}, walletLock},
      {"getnewaddress", {}, getNewAddress},
      {"listaddresses", {}, listAddresses},
      {"getbalance", {}, getBalance},
      {"sendtoaddress", {"address", "amount", "feerate"}, sendToAddress},
      {"history", {"limit"}, history},
      {"estimatefee", {}, estimateFee},
      {"walletexport", {"path"}, walletExport},
      {"walletimport", {"path", "force"}, walletImport},
      {"generate", {"blocks"}, generate, Runs::offQueue},
      {"minerstart", {}, minerStart},
      {"minerstop", {}, minerStop},
      {"getpeers", {}, getPeers},
      {"stop", {}, stop, Runs::onStateQueue, true},
      {"getrawtransaction", {"txid"}, getRawTransaction},
      {"decoderawtransaction", {"hex"}, decodeRawTransaction},
      {"sendrawtransaction", {"hex"}, sendRawTransaction},
      {"listunspent", {"address", "minconf"}, listUnspent},
      {"validateaddress", {"address"}, validateAddress},
      {"signmessage", {"address", "message"}, signMessage},
      {"verifymessage", {"address", "message", "signature"}, verifyMessage},
  };
  return table;
}

using DeferredAdapter = void (*)(TNNode& node, const TNRPCParams& params, TNRPCReply reply);

// A method that answers through a reply callback instead of a return value.
struct DeferredEntry {
  const char* name;
  std::vector<std::string> parameters;
  DeferredAdapter adapter;
};

// Methods that answer later, registered after the others.
const std::vector<DeferredEntry>& deferredTable() {
  static const std::vector<DeferredEntry> table = {
      {"waitfornewblock", {"timeout", "since"}, waitForNewBlock},
  };
  return table;
}

}  // namespace

// Registers every synchronous method and then the deferred ones. Each handler locks the node,
// refuses to run while the chain loads unless its entry allows it, and wraps the raw JSON in
// TNRPCParams before calling the adapter.
void TNRegisterRPCMethods(TNRPCDispatcher& dispatcher, const std::shared_ptr<TNNode>& node) {
  // Handlers refer to the node weakly: the registry, owned by the node's dispatcher, must not keep
  // the node alive. A handler that finds the node gone answers with no result, which the server
  // reports as "internal error".
  std::weak_ptr<TNNode> weak = node;
  for (const MethodEntry& method : methodTable()) {
    // The adapter and the loading flag are copied into the handler, so it keeps no reference into
    // the table entry.
    TNRPCHandler handler = [weak, adapter = method.adapter, whileLoading = method.whileLoading](
                               const json& params, TNError* error) -> Result {
      std::shared_ptr<TNNode> live = weak.lock();
      if (!live) return std::nullopt;
      // While loading, every method but stop answers with the progress message instead of running.
      if (!whileLoading && !live->chainLoaded()) return fail(error, loadingMessage(*live));
      return adapter(*live, TNRPCParams(params), error);
    };
    // Only generate is marked offQueue in the table.
    if (method.runs == Runs::offQueue) {
      dispatcher.registerOffQueueMethod(method.name, method.parameters, std::move(handler));
    } else {
      dispatcher.registerMethod(method.name, method.parameters, std::move(handler));
    }
  }
  for (const DeferredEntry& method : deferredTable()) {
    dispatcher.registerDeferredMethod(
        method.name, method.parameters,
        [weak, adapter = method.adapter](const json& params, TNRPCReply reply) {
          std::shared_ptr<TNNode> live = weak.lock();
          // A vanished node gets a reply with no result and an empty error.
          if (!live) return reply(std::nullopt, TNError{});
          if (!live->chainLoaded()) {
            TNError loading;
            fail(&loading, loadingMessage(*live));
            return reply(std::nullopt, loading);
          }
          // The reply is moved on, so the adapter owns the single answer for this request.
          adapter(*live, TNRPCParams(params), std::move(reply));
        });
  }
}
