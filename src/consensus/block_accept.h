// The result of block acceptance. The operations themselves (acceptBlock, reorganizeToTip) are
// members of TNChainState, declared in chain_state.h and defined in block_accept.cpp; the node's
// block submission and start-up reload act on these results.
#pragma once

#include <cstdint>
#include <ostream>

// acceptBlock's answer. Only `rejected` comes with an error.
enum class TNAcceptResult {
  rejected,   // nothing recorded
  newTip,     // the block is now the tip (extension or won reorganisation)
  sideChain,  // recorded on a side chain; the active chain is unchanged
  known,      // already in the index; nothing done
};

// For test failure messages.
inline std::ostream& operator<<(std::ostream& out, TNAcceptResult result) {
  constexpr const char* kNames[] = {"rejected", "newTip", "sideChain", "known"};
  return out << kNames[static_cast<int>(result)];
}
