// The block log scanner over arbitrary file contents, and over contents whose first record carries
// a valid checksum (so the fuzzer reaches the block parser behind it). The sound prefix never
// exceeds the input.
#include "core/hash.h"
#include "fuzz.h"
#include "storage/block_log.h"

namespace {

void scan(TNByteView contents) {
  TNBlockLogScan result = TNScanBlockLog(contents);
  TN_FUZZ_REQUIRE(result.soundLength <= contents.size());
  TN_FUZZ_REQUIRE(result.blocks.empty() == (result.soundLength == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TNByteView input = TNFuzzBytes(data, size);
  scan(input);
  // The first byte chooses how much of the rest becomes one checksummed record; the remainder
  // follows it as raw bytes.
  if (size < 2) return 0;
  size_t payloadLength = 1 + (size_t{data[0]} * (size - 1)) / 256;
  TNBytes contents = TNBlockLogRecord(input.subspan(1, payloadLength));
  contents.insert(contents.end(), input.begin() + 1 + payloadLength, input.end());
  scan(contents);
  return 0;
}
