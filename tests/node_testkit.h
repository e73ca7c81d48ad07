// A node started in this process for the node's unit tests: a fresh data directory, the RPC server
// on a port the system picks, a clean stop on destruction. The helpers feed it blocks and
// transactions on its state queue, where the node requires them. Daemon launchers for end-to-end
// tests live in daemon_testkit.h.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/node.h"
#include "testkit.h"

class TNTestNode {
 public:
  // Starts the node; a failed start fails the current test and leaves node() null.
  TNTestNode();
  ~TNTestNode();
  TNTestNode(const TNTestNode&) = delete;
  TNTestNode& operator=(const TNTestNode&) = delete;

  TNNode& node() { return *_node; }
  const std::shared_ptr<TNNode>& shared() const { return _node; }
  const std::filesystem::path& dataDir() const { return _dir.path(); }

  // Runs `work` on the state queue and hands back its result.
  template <typename F>
  auto onState(F&& work) {
    return _node->stateQueue()->syncResult(std::forward<F>(work));
  }

  // Creates wallet.dat with a test passphrase and leaves the wallet unlocked.
  void createWallet();
  // The wallet's current receiving public-key hash (the wallet must be unlocked).
  TNBytes walletPKH();

  // Mines a child of the tip (30 s after it) whose coinbase pays the subsidy plus `fees` to `pkh`,
  // followed by `transactions`, and submits it; null when the node refuses it.
  TNBlockRef submitBlockTo(TNByteView pkh, std::vector<TNTransactionRef> transactions = {},
                           uint64_t fees = 0);
  void submitBlocksTo(TNByteView pkh, uint32_t count);

  // Validates against the chain and the pool, then pools the transaction; its fee, or nothing
  // with the validation's error or "refused by the pool".
  std::optional<uint64_t> addToMempool(const TNTransactionRef& tx, TNError* error = nullptr);

  // Calls an RPC method through the node's JSON-RPC layer (no socket); the whole response object.
  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object());

  // The lines of tarneld.log whose msg is `message`, once every line logged so far is written.
  std::vector<nlohmann::json> logEvents(const std::string& message);

 private:
  TNTempDir _dir;
  std::shared_ptr<TNNode> _node;
};

// The test wallet's passphrase.
inline constexpr char TNTestPassphrase[] = "correct horse battery staple";
