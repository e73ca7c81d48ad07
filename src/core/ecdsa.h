// ECDSA over P-256: the consensus verifier and the key object the wallet generates, stores and signs with.
// Public keys are the 65-byte uncompressed point (04 ‖ X ‖ Y); private keys are stored as 97 bytes
// (public key ‖ 32-byte scalar). Digests are 32 bytes and are never hashed again. Signatures are DER.
#pragma once

#include <memory>
#include <optional>

#include "core/bytes.h"

constexpr size_t TNPublicKeyLength = 65;
constexpr size_t TNPrivateKeyDataLength = 97;
constexpr size_t TNDigestLength = 32;
constexpr size_t TNMaxSignatureLength = 144;

// True only for a 65-byte key on the curve, a 32-byte digest, a 1 to 144-byte DER signature that
// verifies. No low-S rule: (r, s) and (r, n - s) both verify. Thread-safe.
bool TNECVerifySignature(TNByteView publicKey, TNByteView signature, TNByteView digest);

// A P-256 public key decoded once, for checking many signatures made with it: block connection
// meets the same key in many inputs and checks them on several threads. Immutable; any number of
// threads may verify with one key at once.
class TNECPublicKey {
 public:
  // The 65-byte key 04 ‖ X ‖ Y decoded; nullptr for any other length or form, or a point that is
  // not on the curve (TNECVerifySignature is false for such a key with every signature).
  static std::shared_ptr<const TNECPublicKey> fromData(TNByteView publicKey);

  ~TNECPublicKey();
  TNECPublicKey(const TNECPublicKey&) = delete;
  TNECPublicKey& operator=(const TNECPublicKey&) = delete;

  // The answer TNECVerifySignature gives for this key, `signature` and `digest`.
  bool verifySignature(TNByteView signature, TNByteView digest) const;

 private:
  struct Impl;
  explicit TNECPublicKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};

// A P-256 private key. Immutable once made; safe to share between threads.
class TNECKey {
 public:
  // A fresh random key pair; nullptr when the generator fails.
  static std::shared_ptr<TNECKey> generate();
  // Rebuilds a key from its 97-byte stored form; nullptr for any other length or an invalid key.
  static std::shared_ptr<TNECKey> fromPrivateKeyData(TNByteView data);

  ~TNECKey();
  TNECKey(const TNECKey&) = delete;
  TNECKey& operator=(const TNECKey&) = delete;

  // The 65-byte public key, or nothing when the export fails.
  std::optional<TNBytes> publicKeyData() const;
  // The 97-byte stored form: a view of the key's own copy, a secret valid while the key lives
  // (callers that copy it wipe their copy).
  TNByteView privateKeyData() const;
  // A DER signature of the 32-byte digest with a fresh nonce; nothing for another digest length or failure.
  std::optional<TNBytes> signDigest(TNByteView digest) const;

 private:
  struct Impl;
  explicit TNECKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};
