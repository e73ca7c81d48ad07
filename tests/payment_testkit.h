// Payments built outside any wallet, for end-to-end tests of the raw-transaction interface: a
// P-256 key the test holds, and a one-input transaction spending a coin of it, signed the way the
// chain checks signatures. Daemon launchers live in daemon_testkit.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/ecdsa.h"
#include "core/transaction.h"

// A key held by the test, not by any wallet.
struct TNTestOutsideKey {
  TNTestOutsideKey();
  std::shared_ptr<TNECKey> key;
  TNBytes publicKey;
  TNBytes pkh;
  std::string address;
};

// A coin as listunspent and the send results show it.
struct TNTestCoin {
  std::string txid;  // display hex
  uint32_t vout = 0;
  uint64_t amount = 0;
};

// A transaction spending `coin` (a coin of `from`) to the outputs (pkh, amount), signed by `from`.
TNTransaction TNTestBuildPayment(const TNTestOutsideKey& from, const TNTestCoin& coin,
                                 const std::vector<std::pair<TNBytes, uint64_t>>& outputs);

// The transaction's wire form in lowercase hex.
std::string TNTestTransactionHex(const TNTransaction& tx);
