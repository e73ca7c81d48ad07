/*
 * Tests the P-256 wrapper against OpenSSL's EVP layer used directly: signatures cross-verify in
 * both directions, a single-bit change or a malformed shape is refused, keys survive export and
 * import, and invalid stored keys are rejected. The helpers here build keys, sign, verify and
 * rewrite signatures without the code under test, so agreement shows both sides match OpenSSL. Two
 * tests verify on several threads at once, one with the per-thread verifier key and one with a
 * single shared decoded key.
 */
#include "core/ecdsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "core/secret.h"
#include "testkit.h"

namespace {

// The P-256 generator G as a public key (the key of the private scalar 1) and the group order n.
const std::string kGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// Used to build the boundary scalars n and n - 1 and to negate s.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TNBytes concat(const TNBytes& a, const TNBytes& b) {
  TNBytes joined(a);
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

// OpenSSL's EVP path, independent of the code under test: a public key built from its 65 bytes and
// verified with EVP_PKEY_verify.
bool referenceVerify(const TNBytes& publicKey, const TNBytes& signature, const TNBytes& digest) {
  // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const pointer; a size of
  // 0 makes OpenSSL take the string's own length.
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(publicKey.data()), publicKey.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* build = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // Only the public half is imported (EVP_PKEY_PUBLIC_KEY), so the key comes from the same 65
  // bytes the code under test is given.
  bool ok = EVP_PKEY_fromdata_init(build) == 1 &&
            EVP_PKEY_fromdata(build, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Each step runs only when the one before succeeded; the frees below accept null, so every path
  // releases the same way.
  EVP_PKEY_CTX* verify = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
  ok = ok && EVP_PKEY_verify_init(verify) == 1 &&
       EVP_PKEY_verify(verify, signature.data(), signature.size(), digest.data(), digest.size()) ==
           1;
  EVP_PKEY_CTX_free(verify);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(build);
  return ok;
}

// A key pair made and used by OpenSSL's EVP layer alone.
struct ReferenceKey {
  // Generated once per ReferenceKey and freed by its destructor.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ~ReferenceKey() { EVP_PKEY_free(key); }

  TNBytes publicKey() const {
    BIGNUM *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    // Filled with 0x04 so byte 0 is already the uncompressed prefix; the coordinates then
    // overwrite bytes 1 to 32 and 33 to 64, left-padded to 32 bytes so a short coordinate keeps
    // its place.
    TNBytes encoded(65, 0x04);
    BN_bn2binpad(x, encoded.data() + 1, 32);
    BN_bn2binpad(y, encoded.data() + 33, 32);
    BN_free(x);
    BN_free(y);
    return encoded;
  }

  TNBytes scalar() const {
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    TNBytes encoded(32);
    BN_bn2binpad(d, encoded.data(), 32);
    // BN_clear_free wipes the scalar before freeing it, unlike BN_free for the public coordinates.
    BN_clear_free(d);
    return encoded;
  }

  TNBytes sign(const TNBytes& digest) const {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // 80 bytes is more than the longest P-256 DER signature; EVP_PKEY_sign writes the real size
    // back into length and the buffer is cut to it.
    size_t length = 80;
    TNBytes signature(length);
    EXPECT_EQ(EVP_PKEY_sign_init(context), 1);
    EXPECT_EQ(EVP_PKEY_sign(context, signature.data(), &length, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(context);
    signature.resize(length);
    return signature;
  }
};

// The same signature with s replaced by n - s, DER-encoded again.
TNBytes negateS(const TNBytes& signature) {
  const uint8_t* cursor = signature.data();
  // d2i moves the pointer it is given past what it parsed, so a local cursor is passed in place of
  // the vector's own data pointer.
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size()));
  EXPECT_NE(parsed, nullptr);
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, kOrder.c_str());
  // r is duplicated and n - s computed before ECDSA_SIG_set0, which frees the old r and s and
  // takes ownership of the new pair.
  BIGNUM* r = BN_dup(ECDSA_SIG_get0_r(parsed));
  BIGNUM* s = BN_new();
  // For s in [1, n-1], n - s is in the same range and differs from s because n is odd.
  BN_sub(s, order, ECDSA_SIG_get0_s(parsed));
  ECDSA_SIG_set0(parsed, r, s);
  uint8_t* encoded = nullptr;
  // i2d allocates the output when encoded is null on entry; it is released with OPENSSL_free
  // below.
  int length = i2d_ECDSA_SIG(parsed, &encoded);
  TNBytes result(encoded, encoded + length);
  OPENSSL_free(encoded);
  ECDSA_SIG_free(parsed);
  BN_free(order);
  return result;
}

// SHA-256 of the text, so each string gives a fixed 32-byte digest.
TNBytes digestOf(const std::string& text) {
  return TNBytesFromHash(TNSHA256(TNBytesFromString(text)));
}

}  // namespace

TEST(ECDSA, OurSignaturesVerifyWithOpenSSLsEVPPath) {
  auto key = TNECKey::generate();
  ASSERT_NE(key, nullptr);
  TNBytes publicKey = *key->publicKeyData();
  // Besides a real hash, the all-zero and all-ones digests try the extremes of the integer e that
  // ECDSA_verify takes unchanged.
  const TNBytes digests[] = {digestOf("one"), TNBytes(32, 0x00), TNBytes(32, 0xFF)};
  for (const auto& digest : digests) {
    auto signature = key->signDigest(digest);
    ASSERT_TRUE(signature.has_value());
    // A P-256 DER signature is at most 72 bytes: two INTEGERs of up to 33 bytes with 2-byte
    // headers, inside a 2-byte SEQUENCE header.
    EXPECT_LE(signature->size(), 72u);
    EXPECT_TRUE(referenceVerify(publicKey, *signature, digest)) << TNHexFromData(digest);
    EXPECT_TRUE(TNECVerifySignature(publicKey, *signature, digest)) << TNHexFromData(digest);
  }
}

TEST(ECDSA, OpenSSLSignaturesVerifyWithOurs) {
  ReferenceKey reference;
  TNBytes publicKey = reference.publicKey();
  for (std::string text : {"alpha", "beta", "gamma"}) {
    TNBytes digest = digestOf(text);
    TNBytes signature = reference.sign(digest);
    EXPECT_TRUE(TNECVerifySignature(publicKey, signature, digest)) << text;
    // One extra character changes the digest, so the same signature must fail.
    EXPECT_FALSE(TNECVerifySignature(publicKey, signature, digestOf(text + "!"))) << text;
  }
  // The same key imported from its 97-byte form signs for the same public key.
  auto imported = TNECKey::fromPrivateKeyData(concat(publicKey, reference.scalar()));
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(imported->publicKeyData(), publicKey);
  TNBytes digest = digestOf("imported");
  // Signing with the imported key and checking with EVP shows the scalar half was read back
  // intact, not only the public half.
  EXPECT_TRUE(referenceVerify(publicKey, *imported->signDigest(digest), digest));
}

TEST(ECDSA, HighSVerifiesToo) {
  auto key = TNECKey::generate();
  TNBytes publicKey = *key->publicKeyData(), digest = digestOf("malleable");
  TNBytes signature = *key->signDigest(digest);
  // negateS gives (r, n - s), the other valid signature for the same digest; both verifiers accept
  // it because neither applies a low-S rule.
  TNBytes negated = negateS(signature);
  // Keeps the test from passing trivially if negation returned its input.
  EXPECT_NE(negated, signature);
  EXPECT_TRUE(TNECVerifySignature(publicKey, negated, digest));
  EXPECT_TRUE(referenceVerify(publicKey, negated, digest));
}

TEST(ECDSA, ChangingAnyByteFails) {
  auto key = TNECKey::generate();
  const TNBytes publicKey = *key->publicKeyData(), digest = digestOf("exact");
  const TNBytes signature = *key->signDigest(digest);
  ASSERT_TRUE(TNECVerifySignature(publicKey, signature, digest));
  struct Field {
    std::string name;
    int index;
  } fields[] = {{"public key", 0}, {"signature", 1}, {"digest", 2}};
  for (const auto& field : fields) {
    // 0x01 and 0x80 flip the lowest and highest bit of each byte in turn, restoring it before the
    // next, so each attempt differs from the good triple in exactly one bit.
    for (uint8_t flip : {0x01, 0x80}) {
      // Fresh copies for each field and flip value, so no change made for one field carries into
      // another.
      TNBytes parts[] = {publicKey, signature, digest};
      for (size_t i = 0; i < parts[field.index].size(); i++) {
        parts[field.index][i] ^= flip;
        EXPECT_FALSE(TNECVerifySignature(parts[0], parts[1], parts[2]))
            << field.name << " byte " << i << " xor " << int(flip);
        parts[field.index][i] ^= flip;
      }
    }
  }
}

TEST(ECDSA, MalformedInputsAreFalse) {
  auto key = TNECKey::generate();
  const TNBytes publicKey = *key->publicKeyData(), digest = digestOf("shape");
  const TNBytes signature = *key->signDigest(digest);
  // The key of scalar 1 is G, whose Y is odd: OpenSSL's point decoder would take 07 ‖ X ‖ Y (the
  // hybrid form) as that same point, so a signature by scalar 1 isolates the prefix check.
  TNBytes one(32);
  // Big-endian 32 bytes with only the last byte set: the scalar 1.
  one[31] = 1;
  auto generatorKey = TNECKey::fromPrivateKeyData(concat(TNTestHex(kGenerator), one));
  ASSERT_NE(generatorKey, nullptr);
  const TNBytes generatorSignature = *generatorKey->signDigest(digest);
  // The plain generator key must verify first, so the hybrid case below fails only because of its
  // prefix.
  ASSERT_TRUE(TNECVerifySignature(TNTestHex(kGenerator), generatorSignature, digest));
  TNBytes hybrid = TNTestHex(kGenerator);
  hybrid[0] = 0x07;
  TNBytes offCurve = publicKey;
  // The key keeps its length and 04 prefix, so only the on-curve check can refuse it.
  offCurve[64] ^= 0x01;
  struct Case {
    std::string name;
    TNBytes publicKey, signature, digest;
  } cases[] = {
      {"64-byte key", TNBytes(publicKey.begin(), publicKey.end() - 1), signature, digest},
      {"66-byte key", concat(publicKey, {0x00}), signature, digest},
      {"31-byte digest", publicKey, signature, TNBytes(digest.begin(), digest.end() - 1)},
      {"33-byte digest", publicKey, signature, concat(digest, {0x00})},
      {"empty signature", publicKey, {}, digest},
      {"145-byte signature", publicKey, concat(signature, TNBytes(145 - signature.size())), digest},
      {"trailing byte after DER", publicKey, concat(signature, {0x00}), digest},
      {"truncated DER", publicKey, TNBytes(signature.begin(), signature.end() - 1), digest},
      {"compressed prefix 02", concat({0x02}, TNBytes(publicKey.begin() + 1, publicKey.end())),
       signature, digest},
      {"hybrid prefix 07", hybrid, generatorSignature, digest},
      {"point off the curve", offCurve, signature, digest},
      {"all-zero point", concat({0x04}, TNBytes(64)), signature, digest},
      {"no key at all", TNBytes(65), signature, digest},
  };
  // Each case changes one input away from the valid triple while the other two stay as they were.
  for (const auto& c : cases) {
    EXPECT_FALSE(TNECVerifySignature(c.publicKey, c.signature, c.digest)) << c.name;
  }
  // After all those refusals the same thread still verifies a good signature.
  EXPECT_TRUE(TNECVerifySignature(publicKey, signature, digest));
}

TEST(ECDSA, ExportImportRoundTrip) {
  auto key = TNECKey::generate();
  ASSERT_NE(key, nullptr);
  auto publicKey = key->publicKeyData();
  TNByteView view = key->privateKeyData();
  // Copied at once because the view points into the key's own storage.
  const TNBytes stored(view.begin(), view.end());
  ASSERT_TRUE(publicKey);
  ASSERT_EQ(publicKey->size(), 65u);
  ASSERT_EQ(stored.size(), 97u);
  EXPECT_EQ((*publicKey)[0], 0x04);
  // The stored form begins with the public key itself.
  EXPECT_EQ(TNBytes(stored.begin(), stored.begin() + 65), *publicKey);

  auto imported = TNECKey::fromPrivateKeyData(stored);
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(imported->publicKeyData(), publicKey);
  TNByteView importedView = imported->privateKeyData();
  // Exporting the imported key reproduces the same 97 bytes.
  EXPECT_EQ(TNBytes(importedView.begin(), importedView.end()), stored);
  TNBytes digest = digestOf("round trip");
  EXPECT_TRUE(TNECVerifySignature(*publicKey, *imported->signDigest(digest), digest));
  // A second generated key differs, so generation does not return a fixed key.
  EXPECT_NE(TNECKey::generate()->publicKeyData(), publicKey);
}

TEST(ECDSA, ImportRefusesInvalidKeys) {
  const TNBytes generator = TNTestHex(kGenerator);
  TNBytes one(32), order = TNTestHex(kOrder);
  one[31] = 1;
  // Scalar 1 with G is the smallest valid key.
  auto smallest = TNECKey::fromPrivateKeyData(concat(generator, one));
  ASSERT_NE(smallest, nullptr);
  EXPECT_EQ(smallest->publicKeyData(), generator);

  auto validKey = TNECKey::generate();
  const TNBytes valid(validKey->privateKeyData().begin(), validKey->privateKeyData().end());
  const TNBytes otherPublic = *TNECKey::generate()->publicKeyData();
  TNBytes orderMinusOne = order;
  // n ends in 0x51, so subtracting 1 from the last byte gives n - 1 with no borrow.
  orderMinusOne[31] -= 1;
  struct Case {
    std::string name;
    TNBytes data;
  } cases[] = {
      {"96 bytes", TNBytes(valid.begin(), valid.end() - 1)},
      {"98 bytes", concat(valid, {0x00})},
      {"empty", {}},
      {"public key of another key", concat(otherPublic, TNBytes(valid.begin() + 65, valid.end()))},
      {"prefix not 04", concat({0x07}, TNBytes(valid.begin() + 1, valid.end()))},
      {"scalar 0", concat(generator, TNBytes(32))},
      {"scalar n", concat(generator, order)},
      {"scalar all ones", concat(generator, TNBytes(32, 0xFF))},
      {"scalar n-1 with G", concat(generator, orderMinusOne)},
  };
  // Scalars 0, n and all ones fail the range check; n - 1 and the other key's public key pass it
  // but fail the match against d·G, since G belongs to scalar 1.
  for (const auto& c : cases) EXPECT_EQ(TNECKey::fromPrivateKeyData(c.data), nullptr) << c.name;
}

TEST(ECDSA, PublicKeyHashCoversAll65Bytes) {
  const TNBytes generator = TNTestHex(kGenerator);
  // A fixed expected value for G pins TNHash160 to one exact output.
  EXPECT_EQ(TNHexFromData(TNHash160(generator)), "698bea63dc44a344663ff1429aea10842df27b6b");
  auto key = TNECKey::generate();
  TNBytes publicKey = *key->publicKeyData();
  TNHash256 full = TNSHA256(publicKey);
  // TNHash160 equals the first 20 bytes of SHA-256 over all 65 bytes, and dropping the 04 prefix
  // changes it.
  EXPECT_EQ(TNHash160(publicKey), TNBytes(full.begin(), full.begin() + 20));
  EXPECT_NE(TNHash160(publicKey), TNHash160(TNByteView(publicKey).subspan(1)));
}

TEST(ECDSA, SignRefusesOtherDigestLengths) {
  auto key = TNECKey::generate();
  // Only exactly 32 bytes is accepted; 31, 33 and empty are refused before any key is built.
  EXPECT_FALSE(key->signDigest(TNBytes(31)).has_value());
  EXPECT_FALSE(key->signDigest(TNBytes(33)).has_value());
  EXPECT_FALSE(key->signDigest({}).has_value());
}

// The verifier keeps a decoded key per thread; threads verifying different keys at once must not
// see one another's.
TEST(ECDSA, VerifiesConcurrently) {
  struct Signed {
    TNBytes publicKey, signature, digest;
  };
  std::vector<Signed> items;
  // Four keys, each signing its own digest.
  for (int i = 0; i < 4; i++) {
    auto key = TNECKey::generate();
    TNBytes digest = digestOf("thread " + std::to_string(i));
    items.push_back({*key->publicKeyData(), *key->signDigest(digest), digest});
  }
  // Atomic because every thread adds to it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < items.size(); t++) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 40; round++) {
        // The index shifts with each round, so the threads verify different keys at the same
        // moment and each key passes from thread to thread.
        const Signed& own = items[(t + round) % items.size()];
        const Signed& other = items[(t + round + 1) % items.size()];
        if (!TNECVerifySignature(own.publicKey, own.signature, own.digest)) wrong++;
        // The own signature under the next item's public key must fail; a true here would mean a
        // decoded key from another verification was used.
        if (TNECVerifySignature(other.publicKey, own.signature, own.digest)) wrong++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A key decoded once answers exactly as the verifier that decodes it every time.
TEST(ECDSA, DecodedKeyAnswersAsTheVerifier) {
  auto key = TNECKey::generate();
  const TNBytes publicKey = *key->publicKeyData(), digest = digestOf("decoded once");
  const TNBytes signature = *key->signDigest(digest);
  auto decoded = TNECPublicKey::fromData(publicKey);
  ASSERT_NE(decoded, nullptr);
  // Each attempt is compared with the verifier's answer rather than a fixed one, so the two must
  // agree on valid, high-S, wrong-digest, wrong-key and malformed inputs alike.
  std::vector<std::pair<TNBytes, TNBytes>> attempts = {
      {signature, digest},
      {negateS(signature), digest},
      {signature, digestOf("another digest")},
      {*TNECKey::generate()->signDigest(digest), digest},
      {{}, digest},
      {concat(signature, {0x00}), digest},
      {TNBytes(signature.begin(), signature.end() - 1), digest},
      {concat(signature, TNBytes(145 - signature.size())), digest},
      {signature, TNBytes(digest.begin(), digest.end() - 1)},
      {signature, concat(digest, {0x00})},
  };
  // A low-bit flip of every signature byte is added as well.
  for (size_t i = 0; i < signature.size(); i++) {
    TNBytes flipped = signature;
    flipped[i] ^= 0x01;
    attempts.push_back({flipped, digest});
  }
  for (size_t i = 0; i < attempts.size(); i++) {
    const auto& [sig, dig] = attempts[i];
    EXPECT_EQ(decoded->verifySignature(sig, dig), TNECVerifySignature(publicKey, sig, dig)) << i;
  }
  EXPECT_TRUE(decoded->verifySignature(signature, digest));

  // Keys the verifier can never accept are not decoded at all.
  TNBytes hybrid = TNTestHex(kGenerator);
  hybrid[0] = 0x07;
  TNBytes offCurve = publicKey;
  offCurve[64] ^= 0x01;
  struct Case {
    std::string name;
    TNBytes publicKey;
  } refused[] = {
      {"64 bytes", TNBytes(publicKey.begin(), publicKey.end() - 1)},
      {"66 bytes", concat(publicKey, {0x00})},
      {"compressed prefix 02", concat({0x02}, TNBytes(publicKey.begin() + 1, publicKey.end()))},
      {"hybrid prefix 07", hybrid},
      {"point off the curve", offCurve},
      {"all-zero point", concat({0x04}, TNBytes(64))},
      {"no key at all", TNBytes(65)},
  };
  for (const auto& c : refused) EXPECT_EQ(TNECPublicKey::fromData(c.publicKey), nullptr) << c.name;
  // The generator is a valid point and is accepted, so the refusals above come from their inputs.
  EXPECT_NE(TNECPublicKey::fromData(TNTestHex(kGenerator)), nullptr);
}

// Block connection checks many signatures of one decoded key on several threads at once.
TEST(ECDSA, DecodedKeyVerifiesOnSeveralThreadsAtOnce) {
  auto key = TNECKey::generate();
  auto decoded = TNECPublicKey::fromData(*key->publicKeyData());
  ASSERT_NE(decoded, nullptr);
  std::vector<std::pair<TNBytes, TNBytes>> signedDigests;
  for (int i = 0; i < 4; i++) {
    TNBytes digest = digestOf("shared key " + std::to_string(i));
    signedDigests.push_back({*key->signDigest(digest), digest});
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < signedDigests.size(); t++) {
    threads.emplace_back([&, t] {
      // All threads share one decoded key; each own signature must verify and the same signature
      // on another digest must not.
      for (size_t round = 0; round < 20; round++) {
        const auto& own = signedDigests[(t + round) % signedDigests.size()];
        const auto& other = signedDigests[(t + round + 1) % signedDigests.size()];
        if (!decoded->verifySignature(own.first, own.second)) wrong++;
        if (decoded->verifySignature(own.first, other.second)) wrong++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}
