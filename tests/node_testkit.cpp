/*
 * Runs a real node in a temporary data directory for tests. The node is stored only after a
 * successful start, and the destructor stops it and waits only when one was stored. Wallet, chain
 * and mempool helpers run their work through onState on the node's state queue; call goes straight
 * to the RPC dispatcher, and logEvents reads the log file.
 */
#include "node_testkit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "chain_builder.h"
#include "consensus/rules.h"
#include "core/hash.h"
#include "node/block_template.h"
#include "platform/json_writer.h"
#include "platform/log.h"

TNTestNode::TNTestNode() {
  // The first call writes tarnel.conf; the second reads it, so no first-run banner is printed.
  (void)TNNodeConfig::configWithDataDir(_dir.path(), 0);
  TNError error;
  std::optional<TNNodeConfig> config = TNNodeConfig::configWithDataDir(_dir.path(), 0, &error);
  if (!config) {
    ADD_FAILURE() << "config: " << error.message;
    return;
  }
  // Port 0 lets the system pick a free port, so concurrent test nodes don't collide.
  config->setRpcPort(0);
  std::shared_ptr<TNNode> node = TNNode::initWithConfig(*config);
  if (!node->startWithError(&error)) {
    ADD_FAILURE() << "start: " << error.message;
    return;
  }
  _node = std::move(node);
}

TNTestNode::~TNTestNode() {
  if (!_node) return;
  _node->requestStop();
  _node->runUntilStopped();
}

void TNTestNode::createWallet() {
  TNError error;
  bool created = onState([&] {
    return _node->wallet().createWithPassphrase(TNBytesFromString(TNTestPassphrase), &error);
  });
  ASSERT_TRUE(created) << error.message;
}

TNBytes TNTestNode::walletPKH() {
  return onState([&] {
    TNWalletKeyRef key = _node->wallet().currentReceiveKeyWithError();
    // No current key yields empty bytes rather than a failure.
    return key ? key->pubKeyHash() : TNBytes();
  });
}

TNBlockRef TNTestNode::submitBlockTo(TNByteView pkh, std::vector<TNTransactionRef> transactions,
                                     uint64_t fees) {
  return onState([&]() -> TNBlockRef {
    const TNBlockIndexEntry& tip = *_node->chain().tip();
    // The reward is for the child's height: a tip at height 5 gives the subsidy of height 6 plus
    // fees.
    TNBlockRef block =
        TNMineBlock(tip, pkh, TNBlockReward(tip.height + 1, fees), std::move(transactions));
    TNError error;
    if (!_node->submitBlock(block, &error)) {
      ADD_FAILURE() << "submit: " << error.message;
      return nullptr;
    }
    return block;
  });
}

void TNTestNode::submitBlocksTo(TNByteView pkh, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) ASSERT_TRUE(submitBlockTo(pkh));
}

std::optional<uint64_t> TNTestNode::addToMempool(const TNTransactionRef& tx, TNError* error) {
  return onState([&]() -> std::optional<uint64_t> {
    TNMempool& pool = _node->mempool();
    uint64_t fee = 0;
    // Validation sees the pool's unspent and spent outputs and the next block's height, not just
    // the chain's.
    if (!_node->chain().validateTransaction(*tx, pool.virtualUTXOs(), pool.spentOutpoints(),
                                            _node->chain().height() + 1, &fee, error)) {
      return std::nullopt;
    }
    if (!pool.addTransaction(tx, fee)) {
      if (error) *error = TNError{"test", 1, "refused by the pool"};
      return std::nullopt;
    }
    return fee;
  });
}

nlohmann::json TNTestNode::call(const std::string& method, const nlohmann::json& params) {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  std::optional<nlohmann::json> response =
      TNJSONParse(_node->rpcDispatcher()->processRequestBody(request.dump()));
  // A reply that doesn't parse comes back as a null JSON value.
  return response ? *response : nlohmann::json();
}

std::vector<nlohmann::json> TNTestNode::logEvents(const std::string& message) {
  // Flushing first puts lines logged moments ago into the file before it is read.
  TNLogFlush();
  std::ifstream file(_dir.path() / "tarneld.log", std::ios::binary);
  std::vector<nlohmann::json> events;
  std::string line;
  while (std::getline(file, line)) {
    std::optional<nlohmann::json> event = TNJSONParse(line);
    // Lines that aren't JSON, or lack msg, are skipped.
    if (event && event->value("msg", "") == message) events.push_back(*event);
  }
  return events;
}
