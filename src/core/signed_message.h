// Signed messages: the digest a key signs to prove it owns an address, and the signature's byte
// form (the signer's 65-byte public key followed by its DER signature). signmessage and
// verifymessage (node/) build on these; the Base64 text form of the signature lives with them, and
// the key that signs stays inside the wallet.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"

// The 23 bytes every message digest starts with, so a signed message can never pass for a
// transaction's signature hash.
inline constexpr std::string_view TNSignedMessageMagic = "Tarnel Signed Message:\n";

// SHA-256(SHA-256(magic ‖ varint(message length) ‖ message)). The message is taken as its bytes
// (UTF-8 for text); the digest is signed as it is, like a transaction's signature hash.
TNHash256 TNSignedMessageDigest(std::string_view message);

// The parts of a message signature's bytes.
struct TNMessageSignature {
  TNBytes publicKey;  // 65 bytes, 04 ‖ X ‖ Y
  TNBytes signature;  // DER
};

// publicKey ‖ signature.
TNBytes TNEncodeMessageSignature(const TNMessageSignature& parts);
// Splits the bytes after the 65th; nothing when there are not more than 65 bytes, the first is not
// 04 or the DER part is longer than any P-256 signature can be.
std::optional<TNMessageSignature> TNDecodeMessageSignature(TNByteView bytes);

// True only when the signature's key hashes to `pubKeyHash` (20 bytes) and its DER signature
// verifies over the message's digest with that key. Malformed bytes give false.
bool TNVerifyMessage(TNByteView pubKeyHash, std::string_view message, TNByteView signatureBytes);
