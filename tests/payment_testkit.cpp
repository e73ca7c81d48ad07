/*
 * Builds payments signed by a key the test holds: the key struct derives its public key, hash and
 * address from one generated key, and the builder spends one coin to the given outputs before
 * signing input 0.
 */
#include "payment_testkit.h"

#include "core/base58.h"
#include "core/hash.h"

TNTestOutsideKey::TNTestOutsideKey()
    : key(TNECKey::generate()),
      publicKey(*key->publicKeyData()),
      pkh(TNHash160(publicKey)),
      address(TNAddressFromPubKeyHash(pkh)) {}

TNTransaction TNTestBuildPayment(const TNTestOutsideKey& from, const TNTestCoin& coin,
                                 const std::vector<std::pair<TNBytes, uint64_t>>& outputs) {
  TNTransaction tx;
  tx.inputs().push_back(TNTxInput::inputWithOutpoint(
      TNOutPoint::outPointWithTxid(*TNHashDataFromHex(coin.txid), coin.vout)));
  for (const auto& [pkh, amount] : outputs) {
    tx.outputs().push_back(TNTxOutput::outputWithAmount(amount, pkh));
  }
  TNHash256 sighash = *tx.sighashForInput(0, coin.amount, from.pkh);
  tx.inputs()[0].publicKey = from.publicKey;
  tx.inputs()[0].signature = *from.key->signDigest(sighash);
  // Inputs were changed after the sighash was computed, so values cached from the unsigned form
  // are dropped.
  tx.invalidateCache();
  return tx;
}

std::string TNTestTransactionHex(const TNTransaction& tx) { return TNHexFromData(tx.serialize()); }
