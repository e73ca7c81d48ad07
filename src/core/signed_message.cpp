/*
 * Builds the digest a signed message commits to, and packs or splits the signature bytes that a
 * verifier receives. TNVerifyMessage chains the other three functions. It splits the bytes into
 * key and DER, checks that the key hashes to the expected 20-byte hash, and only then rebuilds the
 * digest and checks the DER signature over it.
 */
#include "core/signed_message.h"

#include <algorithm>

#include "core/codec.h"
#include "core/ecdsa.h"
#include "core/hash.h"

TNHash256 TNSignedMessageDigest(std::string_view message) {
  TNByteWriter writer;
  writer.reserve(TNSignedMessageMagic.size() + 9 + message.size());
  writer.appendData(TNBytesFromString(TNSignedMessageMagic));
  writer.appendVarData(TNBytesFromString(message));
  return TNSHA256D(writer.data());
}

TNBytes TNEncodeMessageSignature(const TNMessageSignature& parts) {
  TNBytes bytes = parts.publicKey;
  bytes.insert(bytes.end(), parts.signature.begin(), parts.signature.end());
  return bytes;
}

std::optional<TNMessageSignature> TNDecodeMessageSignature(TNByteView bytes) {
  // Exactly 65 bytes, a key with no signature, fails the first test. A first byte other than 04
  // refuses every other key form before anything is copied.
  if (bytes.size() <= TNPublicKeyLength || bytes[0] != 0x04) return std::nullopt;
  if (bytes.size() - TNPublicKeyLength > TNMaxSignatureLength) return std::nullopt;
  TNMessageSignature parts;
  parts.publicKey.assign(bytes.begin(), bytes.begin() + TNPublicKeyLength);
  parts.signature.assign(bytes.begin() + TNPublicKeyLength, bytes.end());
  return parts;
}

bool TNVerifyMessage(TNByteView pubKeyHash, std::string_view message, TNByteView signatureBytes) {
  std::optional<TNMessageSignature> parts = TNDecodeMessageSignature(signatureBytes);
  if (!parts) return false;
  TNBytes keyHash = TNHash160(parts->publicKey);
  // The four-iterator std::equal returns false when the lengths differ, so a 19-byte expected hash
  // fails here.
  if (!std::equal(keyHash.begin(), keyHash.end(), pubKeyHash.begin(), pubKeyHash.end())) {
    return false;
  }
  TNHash256 digest = TNSignedMessageDigest(message);
  return TNECVerifySignature(parts->publicKey, parts->signature, digest);
}
