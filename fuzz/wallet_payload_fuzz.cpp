// The decrypted wallet payload reader over arbitrary bytes: never crash; what reads back is
// rebuilt to exactly the same bytes.
#include "fuzz.h"
#include "wallet/wallet_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TNBytes input(data, data + size);
  std::optional<TNWalletContents> contents = TNReadWalletPayload(TNSecretBytes(input));
  if (!contents) return 0;
  std::optional<TNSecretBytes> rebuilt = TNBuildWalletPayload(
      contents->seed.bytes(), contents->nextReceive, contents->nextChange, contents->keys);
  TN_FUZZ_REQUIRE(rebuilt);
  // A non-minimal key-length prefix would be rewritten minimally; only compare canonical inputs.
  if (rebuilt->bytes().size() == size) TN_FUZZ_REQUIRE(rebuilt->bytes() == input);
  return 0;
}
