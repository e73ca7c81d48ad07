// Transactions from arbitrary bytes: never crash, and whatever parses re-encodes to a form that
// parses to the same encoding again.
#include "core/transaction.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TNTransactionRef tx = TNTransaction::transactionFromData(TNFuzzBytes(data, size));
  if (!tx) return 0;
  TNBytes wire = tx->serialize();
  TNTransactionRef again = TNTransaction::transactionFromData(wire);
  TN_FUZZ_REQUIRE(again && again->serialize() == wire);
  TN_FUZZ_REQUIRE(again->txid() == tx->txid());
  for (size_t i = 0; i < tx->inputs().size() && i < 4; i++) {
    (void)tx->sighashForInput(i, 1, tx->outputs()[0].pubKeyHash);
  }
  return 0;
}
