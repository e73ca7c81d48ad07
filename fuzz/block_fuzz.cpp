// Blocks from arbitrary bytes: never crash; what parses re-encodes stably and can be judged by the
// context-free block checks without crashing.
#include "consensus/chain_state.h"
#include "core/block.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TNBlockRef block = TNBlock::blockFromData(TNFuzzBytes(data, size));
  if (!block) return 0;
  TNBytes encoded = block->serialize();
  TNBlockRef again = TNBlock::blockFromData(encoded);
  TN_FUZZ_REQUIRE(again && again->serialize() == encoded);
  TNError error;
  (void)TNCheckBlockIntrinsic(*block, 1767225600, &error);
  return 0;
}
