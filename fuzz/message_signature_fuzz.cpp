// Message signatures from arbitrary bytes: never crash; whatever splits re-joins to the same bytes,
// and verification under the key's own address runs the DER check on whatever follows the key.
#include "core/hash.h"
#include "core/signed_message.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TNByteView bytes = TNFuzzBytes(data, size);
  std::optional<TNMessageSignature> parts = TNDecodeMessageSignature(bytes);
  if (!parts) {
    TN_FUZZ_REQUIRE(!TNVerifyMessage(TNBytes(20, 0), "m", bytes));
    return 0;
  }
  TN_FUZZ_REQUIRE(TNEncodeMessageSignature(*parts) == TNBytes(bytes.begin(), bytes.end()));
  (void)TNVerifyMessage(TNHash160(parts->publicKey), "message", bytes);
  return 0;
}
