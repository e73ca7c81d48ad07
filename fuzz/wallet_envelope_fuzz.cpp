// The wallet envelope reader over arbitrary text: never crash; an accepted envelope is written back
// and read again to the same members.
#include "fuzz.h"
#include "wallet/wallet_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<TNWalletEnvelope> envelope = TNWalletEnvelopeFromText(TNFuzzText(data, size));
  if (!envelope) return 0;
  std::optional<std::string> text = TNWalletEnvelopeText(*envelope);
  TN_FUZZ_REQUIRE(text);
  std::optional<TNWalletEnvelope> again = TNWalletEnvelopeFromText(*text);
  TN_FUZZ_REQUIRE(again && again->salt == envelope->salt && again->iv == envelope->iv &&
                  again->tag == envelope->tag && again->ciphertext == envelope->ciphertext &&
                  again->rounds == envelope->rounds);
  return 0;
}
