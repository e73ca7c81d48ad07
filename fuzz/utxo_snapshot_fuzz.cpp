// The UTXO snapshot decoder over arbitrary images, once as given and once with a valid checksum
// appended and the tip and height taken from the image itself, so the record parser is reached.
#include "core/hash.h"
#include "fuzz.h"
#include "storage/utxo_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TNByteView input = TNFuzzBytes(data, size);
  TNBytes tip(32, 0);
  uint32_t height = 0;
  if (size >= 40) {
    tip.assign(data + 4, data + 36);
    height = uint32_t{data[36]} | uint32_t{data[37]} << 8 | uint32_t{data[38]} << 16 |
             uint32_t{data[39]} << 24;
  }
  (void)TNDecodeUTXOSnapshot(input, tip, height);

  TNBytes image(input.begin(), input.end());
  TNHash256 checksum = TNSHA256(input);
  image.insert(image.end(), checksum.begin(), checksum.end());
  std::optional<TNUTXOView> view = TNDecodeUTXOSnapshot(image, tip, height);
  if (view) {
    // A decoded set encodes back to an image that decodes to the same set.
    std::optional<TNBytes> encoded = TNEncodeUTXOSnapshot(*view, tip, height);
    TN_FUZZ_REQUIRE(encoded);
    std::optional<TNUTXOView> again = TNDecodeUTXOSnapshot(*encoded, tip, height);
    TN_FUZZ_REQUIRE(again && *again == *view);
  }
  return 0;
}
