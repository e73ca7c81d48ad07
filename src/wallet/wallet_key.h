// One key of the wallet: a P-256 key pair with its public-key hash, address and bookkeeping path.
// Made by TNWallet (wallet.h), which alone reaches the private key to sign and to store it; the key
// book itself and the wallet file live in wallet.h and wallet_file.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/ecdsa.h"

class TNWallet;
struct TNWalletPayloadAccess;

// Immutable once built. Keys are random and independent; the path ("m/0/<index>" for a receiving
// key, "m/1/<index>" for a change key) is a label, not a derivation.
class TNWalletKey {
 public:
  // Nothing when the public key cannot be exported as exactly 65 bytes (or privateKey is null).
  // The key shares ownership of the private-key handle.
  static std::shared_ptr<const TNWalletKey> keyWithSecKey(std::shared_ptr<const TNECKey> privateKey,
                                                          bool change, uint32_t index);

  bool isChange() const { return _isChange; }
  uint32_t index() const { return _index; }
  const TNBytes& publicKey() const { return _publicKey; }
  const TNBytes& pubKeyHash() const { return _pubKeyHash; }
  const std::string& address() const { return _address; }
  const std::string& path() const { return _path; }

 private:
  TNWalletKey() = default;
  // The private key never leaves the wallet except inside its encrypted payload: only the wallet
  // (signing) and the payload writer see it.
  friend class TNWallet;
  friend struct TNWalletPayloadAccess;
  const TNECKey& privateKey() const { return *_privateKey; }

  std::shared_ptr<const TNECKey> _privateKey;
  bool _isChange = false;
  uint32_t _index = 0;
  TNBytes _publicKey;
  TNBytes _pubKeyHash;
  std::string _address;
  std::string _path;
};

using TNWalletKeyRef = std::shared_ptr<const TNWalletKey>;
