// The client's amount parser over arbitrary text: never crash; whatever it accepts has at most
// 21,000,000 whole coins (a fraction above that is the daemon's to refuse), and printing the
// amount with all eight decimals reads back to the same bits.
#include <string>

#include "cli/wallet_commands.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<uint64_t> bits = TNCLIParseAmount(TNFuzzText(data, size));
  if (!bits) return 0;
  TN_FUZZ_REQUIRE(size >= 1 && size <= 24);
  TN_FUZZ_REQUIRE(*bits / 100000000ull <= 21000000ull);
  std::string fraction = std::to_string(*bits % 100000000ull);
  std::string exact =
      std::to_string(*bits / 100000000ull) + "." + std::string(8 - fraction.size(), '0') + fraction;
  TN_FUZZ_REQUIRE(TNCLIParseAmount(exact) == bits);
  return 0;
}
