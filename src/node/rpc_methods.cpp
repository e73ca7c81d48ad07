// The daemon's 21 JSON-RPC methods: their parameter names, readers, defaults and clamps, the
// results they build and the messages they fail with. The envelope, the unexpected-parameter
// check and the mapping of errors to code -32000 belong to the server (rpc/). Every handler but
// generate runs on the state queue.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "consensus/target.h"
#include "core/base58.h"
#include "core/hash.h"
#include "core/secret.h"
#include "node/node.h"
#include "platform/log.h"

namespace {

using json = nlohmann::json;

// The largest integer a JSON number carries exactly; larger counts are refused, not rounded.
constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53
constexpr uint64_t kMaxExactIntegerU = 9007199254740992;
constexpr uint64_t kDefaultUnlockSeconds = 300;
constexpr uint64_t kMinUnlockSeconds = 10;
constexpr uint64_t kMaxUnlockSeconds = 86400;
constexpr uint64_t kDefaultRecentBlocks = 10;
constexpr uint64_t kMaxRecentBlocks = 500;
constexpr uint64_t kDefaultFeeRate = 10;
constexpr uint64_t kMaxFeeRate = 10000;
constexpr uint64_t kMaxGenerateBlocks = 10000;
constexpr uint64_t kModerateMempoolBytes = 524288;
constexpr uint64_t kFullMempoolBytes = 1048576;
constexpr char kWalletLocked[] = "wallet is locked \u2014 run: tarnel-cli unlock";

std::optional<json> fail(TNError* error, std::string message) {
  TNFail(error, TNNodeErrorDomain, std::move(message));
  return std::nullopt;
}

bool has(const json& params, const char* name) { return params.contains(name); }

// A string member; a missing one is refused like any other non-string.
std::optional<std::string> readString(const json& params, const char* name, TNError* error) {
  auto found = params.find(name);
  if (found == params.end() || !found->is_string()) {
    fail(error, std::string("parameter '") + name + "' must be a string");
    return std::nullopt;
  }
  return found->get<std::string>();
}

// A whole number from 0 to 2^53. A JSON boolean counts as 0 or 1, the way clients that send
// flags as numbers expect.
std::optional<uint64_t> readCount(const json& params, const char* name, TNError* error) {
  auto found = params.find(name);
  if (found == params.end() || !(found->is_number() || found->is_boolean())) {
    fail(error, std::string("parameter '") + name + "' must be a number");
    return std::nullopt;
  }
  const json& value = *found;
  std::optional<uint64_t> count;
  if (value.is_boolean()) {
    count = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number <= kMaxExactIntegerU) count = number;
  } else if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    if (number >= 0 && static_cast<uint64_t>(number) <= kMaxExactIntegerU) count = number;
  } else {
    double number = value.get<double>();
    // NaN fails the first comparison.
    if (number >= 0 && number <= kMaxExactInteger && std::floor(number) == number) {
      count = static_cast<uint64_t>(number);
    }
  }
  if (!count) fail(error, std::string("parameter '") + name + "' must be a non-negative integer");
  return count;
}

json balancesToJSON(const TNBalances& balances) {
  return {{"confirmed", balances.confirmed},
          {"pending", balances.pending},
          {"immature", balances.immature}};
}

// Wraps a handler so that it refers to the node weakly: the registry, owned by the node's
// dispatcher, must not keep the node alive. A handler that finds the node gone answers with no
// result, which the server reports as "internal error".
template <typename Body>
TNRPCHandler withNode(const std::weak_ptr<TNNode>& weakNode, Body body) {
  return [weakNode, body](const json& params, TNError* error) -> std::optional<json> {
    std::shared_ptr<TNNode> node = weakNode.lock();
    if (!node) return std::nullopt;
    return body(*node, params, error);
  };
}

}  // namespace

void TNNode::registerRPCMethods() {
  std::weak_ptr<TNNode> weak = weak_from_this();
  TNRPCDispatcher& rpc = *_rpcDispatcher;

  rpc.registerMethod(
      "getstatus", {}, withNode(weak, [](TNNode& node, const json&, TNError*) {
        const TNBlockIndexEntryRef& tip = node._chain->tip();
        char bits[9];
        std::snprintf(bits, sizeof bits, "%08x", node._chain->nextWorkRequired());
        TNBalances balances = node.balancesForPKHs(node._wallet->allPubKeyHashes());
        auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - node._startInstant);
        return std::optional<json>(json{
            {"height", node._chain->height()},
            {"besthash", TNHexFromHashData(tip->blockHash)},
            {"bits", bits},
            {"difficulty", node._chain->difficulty()},
            {"chainwork", TNHexFromHashData(TNUInt256ToHash(tip->chainWork))},
            {"tiptime", tip->block->header().timestamp},
            {"mempool", {{"count", node._mempool.count()}, {"bytes", node._mempool.totalBytes()}}},
            {"miner",
             {{"running", node._minerRunning.load()}, {"hashrate", node._hashrate.load()}}},
            {"wallet",
             {{"exists", node._wallet->exists()},
              {"unlocked", node._wallet->unlocked()},
              {"balance", balancesToJSON(balances)}}},
            {"uptime", uptime.count()},
            {"requests", node._rpcDispatcher->requestsServed()},
            {"port", node._config.rpcPort()}});
      }));

  rpc.registerMethod(
      "getblock", {"hash", "height"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        TNBlockIndexEntryRef entry;
        if (has(params, "hash")) {
          std::optional<std::string> text = readString(params, "hash", error);
          if (!text) return std::nullopt;
          std::optional<TNBytes> hash = TNHashDataFromHex(*text);
          if (hash) entry = node._chain->indexForHash(*hash);
        } else if (has(params, "height")) {
          std::optional<uint64_t> height = readCount(params, "height", error);
          if (!height) return std::nullopt;
          if (*height <= std::numeric_limits<uint32_t>::max()) {
            entry = node._chain->indexAtHeight(static_cast<uint32_t>(*height));
          }
        } else {
          return fail(error, "pass either 'hash' or 'height'");
        }
        if (!entry) return fail(error, "block not found on the active chain");
        return node.blockToJSON(*entry, true);
      }));

  rpc.registerMethod(
      "getrecentblocks", {"count"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        uint64_t count = kDefaultRecentBlocks;
        if (has(params, "count")) {
          std::optional<uint64_t> given = readCount(params, "count", error);
          if (!given) return std::nullopt;
          count = std::min(*given, kMaxRecentBlocks);
        }
        json blocks = json::array();
        for (const TNBlockIndexEntryRef& entry : node._chain->recentBlocks(count)) {
          blocks.push_back(node.blockToJSON(*entry, false));
        }
        return blocks;
      }));

  rpc.registerMethod(
      "gettransaction", {"txid"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        std::optional<std::string> text = readString(params, "txid", error);
        if (!text) return std::nullopt;
        std::optional<TNBytes> data = TNHashDataFromHex(*text);
        if (!data || data->size() != 32) return fail(error, "'txid' must be 64 hex characters");
        TNHash256 txid;
        std::copy(data->begin(), data->end(), txid.begin());
        if (std::optional<TNMempoolEntry> pooled = node._mempool.entryForTxid(txid)) {
          return node.txToJSON(*pooled->tx, -1);
        }
        uint32_t height = 0;
        if (TNTransactionRef tx = node._chain->transactionForTxid(txid, &height)) {
          return node.txToJSON(*tx, height);
        }
        return fail(error, "transaction not found in the active chain or mempool");
      }));

  rpc.registerMethod(
      "getmempool", {}, withNode(weak, [](TNNode& node, const json&, TNError*) {
        auto now = std::chrono::system_clock::now();
        json entries = json::array();
        for (const TNMempoolEntry& entry : node._mempool.entriesByFeeRateDescending()) {
          auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.added);
          entries.push_back({{"txid", entry.tx->txidHex()},
                             {"size", entry.size},
                             {"fee", entry.fee},
                             {"feerate", entry.feeRate()},
                             {"age", age.count()}});
        }
        return std::optional<json>(std::move(entries));
      }));

  rpc.registerMethod(
      "walletcreate", {"passphrase"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        std::optional<std::string> passphrase = readString(params, "passphrase", error);
        if (!passphrase) return std::nullopt;
        bool created = node._wallet->createWithPassphrase(TNBytesFromString(*passphrase), error);
        TNSecureZero(passphrase->data(), passphrase->size());
        if (!created) return std::nullopt;
        node.scheduleAutoLockAfter(kDefaultUnlockSeconds);
        TNWalletKeyRef key = node._wallet->currentReceiveKeyWithError(error);
        if (!key) return std::nullopt;
        node.cacheMiningAddress(key->address());
        TNLog(TNLogLevelInfo, "wallet created");
        return json{{"address", key->address()}};
      }));

  rpc.registerMethod(
      "walletunlock", {"passphrase", "timeout"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        std::optional<std::string> passphrase = readString(params, "passphrase", error);
        if (!passphrase) return std::nullopt;
        uint64_t timeout = kDefaultUnlockSeconds;
        if (has(params, "timeout")) {
          std::optional<uint64_t> given = readCount(params, "timeout", error);
          if (!given) {
            TNSecureZero(passphrase->data(), passphrase->size());
            return std::nullopt;
          }
          timeout = *given;
        }
        timeout = std::clamp(timeout, kMinUnlockSeconds, kMaxUnlockSeconds);
        bool unlocked = node._wallet->unlockWithPassphrase(TNBytesFromString(*passphrase), error);
        TNSecureZero(passphrase->data(), passphrase->size());
        if (!unlocked) return std::nullopt;
        node.scheduleAutoLockAfter(static_cast<int64_t>(timeout));
        if (TNWalletKeyRef key = node._wallet->currentReceiveKeyWithError()) {
          node.cacheMiningAddress(key->address());
        }
        TNLog(TNLogLevelInfo, "wallet unlocked", {{"timeout", timeout}});
        return json{{"unlocked", true}, {"timeout", timeout}};
      }));

  rpc.registerMethod("walletlock", {}, withNode(weak, [](TNNode& node, const json&, TNError*) {
                       node._wallet->lock();
                       node._unlockGeneration.fetch_add(1);
                       return std::optional<json>(json{{"locked", true}});
                     }));

  rpc.registerMethod(
      "getnewaddress", {},
      withNode(weak, [](TNNode& node, const json&, TNError* error) -> std::optional<json> {
        TNWalletKeyRef key = node._wallet->newKeyChange(false, error);
        if (!key) return std::nullopt;
        node.cacheMiningAddress(key->address());
        return json{{"address", key->address()}, {"path", key->path()}};
      }));

  rpc.registerMethod(
      "listaddresses", {},
      withNode(weak, [](TNNode& node, const json&, TNError* error) -> std::optional<json> {
        if (!node._wallet->unlocked()) return fail(error, kWalletLocked);
        json keys = json::array();
        for (const TNWalletKeyRef& key : node._wallet->allKeys()) {
          keys.push_back(
              {{"address", key->address()}, {"path", key->path()}, {"change", key->isChange()}});
        }
        return keys;
      }));

  rpc.registerMethod(
      "getbalance", {},
      withNode(weak, [](TNNode& node, const json&, TNError* error) -> std::optional<json> {
        if (!node._wallet->unlocked()) {
          return fail(error,
                      std::string(kWalletLocked) + " (balances need the wallet's addresses)");
        }
        return balancesToJSON(node.balancesForPKHs(node._wallet->allPubKeyHashes()));
      }));

  rpc.registerMethod(
      "sendtoaddress", {"address", "amount", "feerate"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        std::optional<std::string> address = readString(params, "address", error);
        if (!address) return std::nullopt;
        std::optional<TNBytes> pkh = TNPubKeyHashFromAddress(*address);
        if (!pkh) {
          return fail(error, "'" + *address +
                                 "' is not a valid Tarnel address (check for typos \u2014 the "
                                 "checksum failed)");
        }
        std::optional<uint64_t> amount = readCount(params, "amount", error);
        if (!amount) return std::nullopt;
        uint64_t feeRate = kDefaultFeeRate;
        if (has(params, "feerate")) {
          std::optional<uint64_t> given = readCount(params, "feerate", error);
          if (!given) return std::nullopt;
          feeRate = std::clamp<uint64_t>(*given, 1, kMaxFeeRate);
        }
        std::optional<TNSendResult> sent = node.sendToPKH(*pkh, *amount, feeRate, error);
        if (!sent) return std::nullopt;
        return json{{"txid", sent->txid}, {"fee", sent->fee}, {"size", sent->size}};
      }));

  rpc.registerMethod(
      "history", {"limit"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        uint64_t limit = 0;  // no limit
        if (has(params, "limit")) {
          std::optional<uint64_t> given = readCount(params, "limit", error);
          if (!given) return std::nullopt;
          limit = *given;
        }
        if (!node._wallet->unlocked()) return fail(error, kWalletLocked);
        return node.walletHistoryLimit(limit);
      }));

  rpc.registerMethod(
      "estimatefee", {}, withNode(weak, [](TNNode& node, const json&, TNError*) {
        uint64_t bytes = node._mempool.totalBytes();
        uint64_t feeRate = bytes <= kModerateMempoolBytes ? 10
                           : bytes <= kFullMempoolBytes   ? 20
                                                          : 80;
        return std::optional<json>(json{{"feerate", feeRate}, {"mempool_bytes", bytes}});
      }));

  rpc.registerMethod(
      "walletexport", {"path"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        std::optional<std::string> path = readString(params, "path", error);
        if (!path) return std::nullopt;
        if (!path->starts_with("/")) {
          return fail(error, "'path' must be absolute (the daemon has its own working directory)");
        }
        if (!node._wallet->exportToPath(*path, error)) return std::nullopt;
        return json{{"exported", *path}};
      }));

  rpc.registerMethod(
      "walletimport", {"path", "force"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        std::optional<std::string> path = readString(params, "path", error);
        if (!path) return std::nullopt;
        bool force = false;
        if (has(params, "force")) {
          const json& value = *params.find("force");
          if (value.is_boolean()) {
            force = value.get<bool>();
          } else if (value.is_number()) {
            force = value.get<double>() != 0;
          } else {
            return fail(error, "parameter 'force' must be a boolean");
          }
        }
        if (!node._wallet->importFromPath(*path, force, error)) return std::nullopt;
        // Coins of the old wallet may be what the miner pays; make it build afresh.
        node._generation.fetch_add(1);
        return json{{"imported", true}, {"note", "unlock with the backup's passphrase to use it"}};
      }));

  rpc.registerOffQueueMethod(
      "generate", {"blocks"},
      withNode(weak, [](TNNode& node, const json& params, TNError* error) -> std::optional<json> {
        uint64_t blocks = 1;
        if (has(params, "blocks")) {
          std::optional<uint64_t> given = readCount(params, "blocks", error);
          if (!given) return std::nullopt;
          blocks = *given;
        }
        if (blocks < 1 || blocks > kMaxGenerateBlocks) {
          return fail(error, "'blocks' must be 1\u2013" + std::to_string(kMaxGenerateBlocks));
        }
        if (node._minerRunning.load()) {
          return fail(error,
                      "continuous miner is running \u2014 stop it first (tarnel-cli mine stop)");
        }
        json hashes = json::array();
        for (uint64_t i = 0; i < blocks; i++) {
          std::optional<std::string> hash = node.mineOneBlockWithError(error);
          if (!hash) return std::nullopt;
          hashes.push_back(*hash);
        }
        return json{{"blocks", std::move(hashes)}};
      }));

  rpc.registerMethod(
      "minerstart", {},
      withNode(weak, [](TNNode& node, const json&, TNError* error) -> std::optional<json> {
        if (!node.miningPKHWithError(error)) return std::nullopt;
        bool expected = false;
        if (node._minerRunning.compare_exchange_strong(expected, true)) {
          node._minerQueue->async([self = node.shared_from_this()] { self->minerLoop(); });
        }
        return json{{"mining", true}};
      }));

  rpc.registerMethod("minerstop", {}, withNode(weak, [](TNNode& node, const json&, TNError*) {
                       node._minerRunning.store(false);
                       node._generation.fetch_add(1);
                       return std::optional<json>(json{{"mining", false}});
                     }));

  rpc.registerMethod("getpeers", {}, withNode(weak, [](TNNode& node, const json&, TNError*) {
                       return std::optional<json>(json::array(
                           {{{"addr", "127.0.0.1:" + std::to_string(node._config.rpcPort())},
                             {"type", "rpc-listener"},
                             {"note",
                              "Tarnel is a single-node local chain; no peer-to-peer networking "
                              "exists by design"}}}));
                     }));

  rpc.registerMethod("stop", {}, [weak](const json&, TNError*) -> std::optional<json> {
    // Never from the state queue itself: the stop task queues behind this very handler.
    TNGlobalQueue().async([weak] {
      if (std::shared_ptr<TNNode> node = weak.lock()) node->requestStop();
    });
    return json{{"stopping", true}};
  });
}
