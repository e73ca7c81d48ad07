/*
 * Checks the message digest byte for byte against SHA-256 computed independently through OpenSSL,
 * then exercises verification. A freshly generated key signs a message, and each altered message,
 * address, key, signature or truncated byte string must be refused. The decode test uses hand-made
 * bytes to pin where the split falls and the length bound on the signature part.
 */
#include "core/signed_message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/ecdsa.h"
#include "core/hash.h"

namespace {

// SHA-256 twice through OpenSSL's EVP interface, over bytes laid out by hand.
TNHash256 referenceDigest(const TNBytes& bytes) {
  TNHash256 once{};
  TNHash256 twice{};
  unsigned length = 0;
  // The first call hashes the laid-out bytes and the second hashes the 32-byte result; length is
  // written by each call but never checked.
  EVP_Digest(bytes.data(), bytes.size(), once.data(), &length, EVP_sha256(), nullptr);
  EVP_Digest(once.data(), once.size(), twice.data(), &length, EVP_sha256(), nullptr);
  return twice;
}

TNBytes bytesOf(std::string_view text) { return TNBytes(text.begin(), text.end()); }

struct Signed {
  TNBytes publicKey;
  TNBytes pkh;
  TNBytes signature;  // public key ‖ DER
};

Signed signWithFreshKey(std::string_view message) {
  std::shared_ptr<TNECKey> key = TNECKey::generate();
  Signed result;
  result.publicKey = *key->publicKeyData();
  result.pkh = TNHash160(result.publicKey);
  TNHash256 digest = TNSignedMessageDigest(message);
  // The DER from signDigest goes after the 65-byte key, in the order TNDecodeMessageSignature
  // splits them.
  result.signature = TNEncodeMessageSignature({result.publicKey, *key->signDigest(digest)});
  return result;
}

}  // namespace

TEST(SignedMessage, DigestCoversMagicLengthAndBytes) {
  struct {
    const char* name;
    std::string message;
    TNBytes lengthPrefix;
  } cases[] = {
      {"empty", "", {0x00}},
      {"short", "hello", {0x05}},
      {"UTF-8 counts bytes", "\u00e9t\u00e9", {0x05}},
      {"252 bytes, one-byte length", std::string(252, 'a'), {0xfc}},
      {"253 bytes, three-byte length", std::string(253, 'a'), {0xfd, 0xfd, 0x00}},
      {"300 bytes", std::string(300, 'z'), {0xfd, 0x2c, 0x01}},
  };
  // Each case lays out magic ‖ prefix ‖ body by hand. "été" is 5 bytes because each é takes two
  // bytes in UTF-8. 253 is the first length that needs the three-byte form, with the count
  // little-endian after fd, so 300 = 0x012c gives fd 2c 01.
  for (const auto& c : cases) {
    TNBytes laidOut = bytesOf("Tarnel Signed Message:\n");
    ASSERT_EQ(laidOut.size(), 23u);
    laidOut.insert(laidOut.end(), c.lengthPrefix.begin(), c.lengthPrefix.end());
    TNBytes body = bytesOf(c.message);
    laidOut.insert(laidOut.end(), body.begin(), body.end());
    EXPECT_EQ(TNSignedMessageDigest(c.message), referenceDigest(laidOut)) << c.name;
  }
}

TEST(SignedMessage, VerifiesOnlyTheSignedMessageUnderItsOwnAddress) {
  const std::string message = "I own this address";
  Signed good = signWithFreshKey(message);
  Signed other = signWithFreshKey(message);
  EXPECT_TRUE(TNVerifyMessage(good.pkh, message, good.signature));

  TNBytes flippedDER = good.signature;
  flippedDER[65 + 6] ^= 0x01;  // inside r: still DER, no longer the signature
  TNBytes flippedKey = good.signature;
  // Byte 10 lies inside the key after its 04, so the key no longer hashes to good.pkh and
  // verification stops at the address check.
  flippedKey[10] ^= 0x01;
  TNBytes swappedKey = other.publicKey;
  // This is other's key with good's DER. The address check passes under other.pkh, but the
  // signature was made with a different key.
  swappedKey.insert(swappedKey.end(), good.signature.begin() + 65, good.signature.end());
  struct {
    const char* name;
    TNBytes pkh;
    std::string message;
    TNBytes signature;
  } refused[] = {
      {"other message", good.pkh, message + ".", good.signature},
      {"other address", other.pkh, message, good.signature},
      {"other key's signature under its own address", good.pkh, message, other.signature},
      {"DER byte flipped", good.pkh, message, flippedDER},
      {"key byte flipped", good.pkh, message, flippedKey},
      {"key swapped for another", other.pkh, message, swappedKey},
      {"empty", good.pkh, message, {}},
      {"key only", good.pkh, message, good.publicKey},
      {"pkh of 19 bytes", TNBytes(good.pkh.begin(), good.pkh.end() - 1), message, good.signature},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(TNVerifyMessage(c.pkh, c.message, c.signature)) << c.name;
  }
}

TEST(SignedMessage, EveryTruncationIsRefused) {
  Signed good = signWithFreshKey("m");
  // Lengths up to 65 are refused by TNDecodeMessageSignature itself; longer cuts reach the
  // signature check with a shortened DER part.
  for (size_t length = 0; length < good.signature.size(); length++) {
    TNBytes cut(good.signature.begin(), good.signature.begin() + length);
    EXPECT_FALSE(TNVerifyMessage(good.pkh, "m", cut)) << length;
  }
}

TEST(SignedMessage, DecodeSplitsAfterTheKey) {
  // The key is not a real curve point. Decoding only looks at the leading 04 and the lengths,
  // never at the key or DER contents.
  TNBytes key(65, 0x11);
  key[0] = 0x04;
  TNBytes der = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
  std::optional<TNMessageSignature> parts =
      TNDecodeMessageSignature(TNEncodeMessageSignature({key, der}));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->publicKey, key);
  EXPECT_EQ(parts->signature, der);

  TNBytes notUncompressed = TNEncodeMessageSignature({key, der});
  notUncompressed[0] = 0x02;
  EXPECT_FALSE(TNDecodeMessageSignature(notUncompressed));
  // The bound applies to the part after the key: 144 bytes of DER decode, 145 do not.
  EXPECT_FALSE(TNDecodeMessageSignature(TNEncodeMessageSignature({key, TNBytes(145, 0x30)})));
  EXPECT_TRUE(TNDecodeMessageSignature(TNEncodeMessageSignature({key, TNBytes(144, 0x30)})));
}
