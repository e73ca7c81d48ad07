// Blocks and transactions as the JSON objects that getblock, getrecentblocks and gettransaction
// return and the client prints. Pure formatting; what each method selects lives in
// rpc_methods.cpp.
#include <cstdio>

#include "consensus/target.h"
#include "core/base58.h"
#include "core/hash.h"
#include "node/node.h"

nlohmann::json TNNode::txToJSON(const TNTransaction& tx, int64_t height) const {
  const bool coinbase = tx.isCoinbase();
  nlohmann::json inputs = nlohmann::json::array();
  for (const TNTxInput& input : tx.inputs()) {
    if (coinbase) {
      // A coinbase input has no outpoint to show; its key field carries the payload.
      inputs.push_back({{"coinbase", TNHexFromData(input.publicKey)}});
      continue;
    }
    inputs.push_back({{"txid", TNHexFromHashData(input.outpoint.txid)},
                      {"vout", input.outpoint.index},
                      {"pubkey", TNHexFromData(input.publicKey)}});
  }
  nlohmann::json outputs = nlohmann::json::array();
  for (size_t n = 0; n < tx.outputs().size(); n++) {
    const TNTxOutput& output = tx.outputs()[n];
    outputs.push_back({{"n", n},
                       {"amount", output.amount},
                       {"address", TNAddressFromPubKeyHash(output.pubKeyHash)}});
  }
  int64_t confirmations = height >= 0 ? int64_t{_chain->height()} - height + 1 : 0;
  return {{"txid", tx.txidHex()},
          {"size", tx.serializedSize()},
          {"height", height},
          {"confirmations", confirmations},
          {"coinbase", coinbase},
          {"inputs", std::move(inputs)},
          {"outputs", std::move(outputs)}};
}

nlohmann::json TNNode::blockToJSON(const TNBlockIndexEntry& entry, const TNBlock& block,
                                   bool includeTxs) const {
  const TNBlockHeader& header = block.header();
  nlohmann::json txs = nlohmann::json::array();
  for (const TNTransactionRef& tx : block.transactions()) {
    if (includeTxs) {
      txs.push_back(txToJSON(*tx, entry.height));
    } else {
      txs.push_back(tx->txidHex());
    }
  }
  // Computed in 32-bit unsigned arithmetic, as this member always has been: a side-chain block
  // above the active height shows a wrapped count, never a negative one.
  uint32_t confirmations = _chain->height() - entry.height + 1;
  return {{"hash", TNHexFromHashData(entry.blockHash)},
          {"height", entry.height},
          {"version", header.version},
          {"prev", TNHexFromHashData(header.prevHash)},
          {"merkleroot", TNHexFromHashData(header.merkleRoot)},
          {"time", header.timestamp},
          {"bits", TNCompactBitsHex(header.bits)},
          {"nonce", header.nonce},
          {"txcount", block.transactions().size()},
          {"size", block.serializedSize()},
          {"confirmations", confirmations},
          {"tx", std::move(txs)}};
}
