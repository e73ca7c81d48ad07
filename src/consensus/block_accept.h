// The result codes of block acceptance. The operations themselves (acceptBlock, reorganizeToTip)
// are members of TNChainState, declared in chain_state.h and defined in block_accept.cpp; the
// node's block submission and start-up reload act on these codes.
#pragma once

#include <cstdint>

// acceptBlock's answer. Only TNAcceptRejected comes with an error.
enum TNAcceptResult : int64_t {
  TNAcceptRejected = 0,   // nothing recorded
  TNAcceptNewTip = 1,     // the block is now the tip (extension or won reorganisation)
  TNAcceptSideChain = 2,  // recorded on a side chain; the active chain is unchanged
  TNAcceptKnown = 3,      // already in the index; nothing done
};
