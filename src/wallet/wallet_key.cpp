/*
 * Builds a wallet key from a private-key handle: it exports the 65-byte public key and derives the
 * hash, the address and the label path from it. It returns null for a null handle or for an export
 * that is missing or not 65 bytes long.
 */
#include "wallet/wallet_key.h"

#include "core/base58.h"
#include "core/hash.h"

std::shared_ptr<const TNWalletKey> TNWalletKey::keyWithSecKey(
    std::shared_ptr<const TNECKey> privateKey, bool change, uint32_t index) {
  if (!privateKey) return nullptr;
  std::optional<TNBytes> publicKey = privateKey->publicKeyData();
  if (!publicKey || publicKey->size() != TNPublicKeyLength) return nullptr;

  // make_shared cannot reach the private constructor.
  std::shared_ptr<TNWalletKey> key(new TNWalletKey());
  key->_privateKey = std::move(privateKey);
  key->_publicKey = std::move(*publicKey);
  key->_pubKeyHash = TNHash160(key->_publicKey);
  key->_address = TNAddressFromPubKeyHash(key->_pubKeyHash);
  key->_isChange = change;
  key->_index = index;
  // For example, change with index 7 gives "m/1/7", and a receiving key with index 7 gives
  // "m/0/7".
  key->_path = "m/" + std::to_string(change ? 1 : 0) + "/" + std::to_string(index);
  return key;
}
