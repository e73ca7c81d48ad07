// The chain and node commands of tarnel-cli: status, mine, mempool, block, tx, peers and stop,
// and the transaction printer that block and tx share. The node computes everything; this file
// sends the requests and lays out the answers. Dispatch is in entry.cpp.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/wallet_commands.h"

// One transaction as the node's transaction object describes it: a header with the txid, the
// confirmations and size, then a table of inputs and outputs. Missing members read as 0 or "".
void TNCLIPrintTransaction(const nlohmann::json& transaction);
// Its table alone: one row per input (the spent txid and output) and per output (the address and
// amount).
void TNCLIPrintTransactionTable(const nlohmann::json& transaction);

// Handlers: the arguments after the command word in, the exit status out.
int TNCLIStatus(const TNCLIArguments& arguments);
int TNCLIMine(const TNCLIArguments& arguments);
int TNCLIMempool(const TNCLIArguments& arguments);
int TNCLIBlock(const TNCLIArguments& arguments);
int TNCLITx(const TNCLIArguments& arguments);
int TNCLIPeers(const TNCLIArguments& arguments);
int TNCLIStop(const TNCLIArguments& arguments);
