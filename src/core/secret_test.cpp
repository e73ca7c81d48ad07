/*
 * Checks the secret.h primitives against published vectors and against OpenSSL's own AES-256-GCM
 * and PKCS5_PBKDF2_HMAC, which serve as independent references. Known-answer tables drive
 * encryption and decryption. referenceGCM lets a tag made by one side be opened by the other, in
 * both directions. Table-driven cases check each length limit, and check that a refusal returns
 * nothing and clears a stale output tag. Inputs come from the random helper below and from
 * TNTestHex, so the byte contents differ on every run while the shapes stay fixed.
 */
#include "core/secret.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "testkit.h"

namespace {

// Each field is hex text. The ciphertext and tag are compared as text against TNHexFromData of
// what was produced.
struct GCMVector {
  std::string name;
  std::string key;
  std::string iv;
  std::string plaintext;
  std::string aad;
  std::string ciphertext;
  std::string tag;
};

const std::string kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const std::string kPlain15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// Counter mode encrypts byte for byte, so the first 120 hex digits (60 bytes) of this ciphertext
// are the ciphertext of the first 60 plaintext bytes under the same key and IV. The
// SixtyBytesWithAAD vector relies on this through substr(0, 120).
const std::string kCipher15 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";

// AES-256 test cases 13 to 16 of the GCM paper (McGrew and Viega), plus the first NIST CAVP
// gcmEncryptExtIV256 vector with an empty plaintext and 128 bits of AAD.
const GCMVector kVectors[] = {
    {"EmptyNoAAD", std::string(64, '0'), std::string(24, '0'), "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"SixteenZeroBytes", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"SixtyFourBytes", kKey15, "cafebabefacedbaddecaf888", kPlain15, "", kCipher15,
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"SixtyBytesWithAAD", kKey15, "cafebabefacedbaddecaf888", kPlain15.substr(0, 120),
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", kCipher15.substr(0, 120),
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"EmptyWithAAD", "78dc4e0aaf52d935c3c01eea57428f00ca1fd475f5da86a49c8dd73d68c8e223",
     "d79cf22d504cc793c3fb6c8a", "", "b96baa8c1c75a671bfb2d08d06be5f36", "",
     "3e5d486aa2e30b22e040b85723a06e76"},
};

// OpenSSL's own AES-256-GCM, the independent reference our construction must agree with.
struct ReferenceResult {
  // Output of the same length as the input: the ciphertext when encrypting, the plaintext when
  // decrypting.
  TNBytes text;
  // Filled only when encrypting; when decrypting it stays 16 zero bytes and should be ignored.
  TNBytes tag;
};

// Encrypting returns the ciphertext and tag. Decrypting sets the given tag before
// EVP_CipherFinal_ex, which then fails on a mismatch, so a wrong tag yields nothing. The steps
// must run in this order: AAD, then data, then set the tag, then Final, then read the tag.
std::optional<ReferenceResult> referenceGCM(bool encrypt, const TNBytes& key, const TNBytes& iv,
                                            const TNBytes& input, const TNBytes& aad,
                                            const TNBytes& tag = {}) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ReferenceResult result{TNBytes(input.size()), TNBytes(16)};
  int length = 0;
  bool ok = EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), iv.data(),
                              encrypt ? 1 : 0) == 1;
  // A null output pointer makes OpenSSL take these bytes as AAD rather than as data.
  if (ok && !aad.empty()) {
    ok = EVP_CipherUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (ok && !input.empty()) {
    ok = EVP_CipherUpdate(context, result.text.data(), &length, input.data(),
                          static_cast<int>(input.size())) == 1;
  }
  if (ok && !encrypt) {
    // The tag default of {} is only for encrypting; decrypting needs a 16-byte tag here. The
    // const_cast is there because the control call takes a non-const pointer.
    ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag.data())) ==
         1;
  }
  // GCM's final step writes no output bytes; this buffer only gives the call somewhere to write.
  uint8_t tail[16];
  if (ok) ok = EVP_CipherFinal_ex(context, tail, &length) == 1;
  if (ok && encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, result.tag.data()) == 1;
  }
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::nullopt;
  return result;
}

// TNRandomBytes refuses a count of 0, so zero-length inputs are built here as an empty string
// instead.
TNBytes random(size_t count) {
  if (count == 0) return {};
  return *TNRandomBytes(count);
}

}  // namespace

// Decryption is fed the vector's own ciphertext and tag, not what encryption just produced, so a
// wrong encryption cannot hide a wrong decryption.
TEST(AESGCM, KnownVectorsEncryptAndDecrypt) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    TNBytes key = TNTestHex(v.key), iv = TNTestHex(v.iv), plaintext = TNTestHex(v.plaintext);
    TNBytes aad = TNTestHex(v.aad);
    TNBytes tag;
    std::optional<TNBytes> ciphertext = TNAESGCMEncrypt(key, iv, plaintext, aad, &tag);
    ASSERT_TRUE(ciphertext.has_value());
    EXPECT_EQ(TNHexFromData(*ciphertext), v.ciphertext);
    EXPECT_EQ(TNHexFromData(tag), v.tag);

    std::optional<TNBytes> decrypted =
        TNAESGCMDecrypt(key, iv, TNTestHex(v.ciphertext), aad, TNTestHex(v.tag));
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_EQ(*decrypted, plaintext);
  }
}

// A default view and an empty owned string must give the same ciphertext and tag, and a tag made
// with either form must open with the other.
TEST(AESGCM, AbsentAADIsEmptyAAD) {
  TNBytes key = random(32), iv = random(12), plaintext = random(40);
  TNBytes absentTag, emptyTag;
  auto absent = TNAESGCMEncrypt(key, iv, plaintext, TNByteView(), &absentTag);
  TNBytes empty;
  auto withEmpty = TNAESGCMEncrypt(key, iv, plaintext, empty, &emptyTag);
  ASSERT_TRUE(absent && withEmpty);
  EXPECT_EQ(*absent, *withEmpty);
  EXPECT_EQ(absentTag, emptyTag);
  EXPECT_EQ(TNAESGCMDecrypt(key, iv, *absent, empty, absentTag), plaintext);
  EXPECT_EQ(TNAESGCMDecrypt(key, iv, *absent, TNByteView(), emptyTag), plaintext);
}

// Every single-bit change of what the tag covers (ciphertext, AAD, IV) or of the tag itself is
// refused.
TEST(AESGCM, EveryOneBitFlipIsRefused) {
  // This vector has non-empty AAD, so all four fields have bits to flip. That gives 60×8 + 20×8 +
  // 12×8 + 16×8 = 864 decryptions, each of which must fail.
  const GCMVector& v = kVectors[3];
  const TNBytes key = TNTestHex(v.key), iv = TNTestHex(v.iv), aad = TNTestHex(v.aad);
  const TNBytes ciphertext = TNTestHex(v.ciphertext), tag = TNTestHex(v.tag);
  ASSERT_TRUE(TNAESGCMDecrypt(key, iv, ciphertext, aad, tag).has_value());

  struct Field {
    std::string name;
    int index;
  } fields[] = {{"ciphertext", 0}, {"aad", 1}, {"iv", 2}, {"tag", 3}};
  for (const auto& field : fields) {
    // Fresh copies for each field. Each bit is flipped, tried and flipped back, so at most one bit
    // differs from the authentic inputs at any time.
    TNBytes parts[] = {ciphertext, aad, iv, tag};
    TNBytes& target = parts[field.index];
    for (size_t bit = 0; bit < target.size() * 8; bit++) {
      target[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_FALSE(TNAESGCMDecrypt(key, parts[2], parts[0], parts[1], parts[3]).has_value())
          << field.name << " bit " << bit;
      target[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    }
  }
}

TEST(AESGCM, WrongLengthsAreRefused) {
  struct Case {
    std::string name;
    size_t keyLength, ivLength, tagLength;
  } cases[] = {
      {"key31", 31, 12, 16}, {"key33", 33, 12, 16}, {"key0", 0, 12, 16},
      {"iv11", 32, 11, 16},  {"iv16", 32, 16, 16},  {"iv0", 32, 0, 16},
      {"tag15", 32, 12, 15}, {"tag17", 32, 12, 17}, {"tag0", 32, 12, 0},
  };
  // Every case has exactly one wrong length. Decryption gets the plaintext as ciphertext plus a
  // random tag, so it must fail in every case. Encryption takes no tag, so it succeeds in the tag
  // cases.
  const TNBytes plaintext = random(20), aad = random(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNBytes key = random(c.keyLength), iv = random(c.ivLength);
    bool lengthsFitEncrypt = c.keyLength == 32 && c.ivLength == 12;
    TNBytes tag(7, 0xEE);  // stale content that a refusal must clear
    auto ciphertext = TNAESGCMEncrypt(key, iv, plaintext, aad, &tag);
    EXPECT_EQ(ciphertext.has_value(), lengthsFitEncrypt);
    if (!lengthsFitEncrypt) {
      EXPECT_TRUE(tag.empty());
    }
    EXPECT_FALSE(TNAESGCMDecrypt(key, iv, plaintext, aad, random(c.tagLength)).has_value());
  }
  TNBytes key = random(32), iv = random(12);
  // A null tag pointer is refused even when the key and IV lengths are right.
  EXPECT_FALSE(TNAESGCMEncrypt(key, iv, plaintext, aad, nullptr).has_value());
}

// Data over 2^30 bytes is refused before it is read: the mapping is reserved, never touched.
TEST(AESGCM, DataOverOneGiBIsRefused) {
  // 2^30 + 1 bytes, one over the limit. Key, IV and tag are valid here, so the size check is what
  // refuses. Both functions check those lengths before the size, and neither reads the data before
  // refusing.
  const size_t length = TNGCMMaxDataLength + 1;
  void* mapping =
      mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  TNByteView huge(static_cast<const uint8_t*>(mapping), length);
  TNBytes key = random(32), iv = random(12), tag(16);
  EXPECT_FALSE(TNAESGCMEncrypt(key, iv, huge, {}, &tag).has_value());
  EXPECT_TRUE(tag.empty());
  EXPECT_FALSE(TNAESGCMDecrypt(key, iv, huge, {}, TNBytes(16)).has_value());
  munmap(mapping, length);
}

// Six data lengths around the 16-byte block times four AAD lengths gives 24 cases. Our ciphertext
// and tag must open under OpenSSL, OpenSSL's must open under ours, and both outputs must be equal
// byte for byte.
TEST(AESGCM, AgreesWithOpenSSLInBothDirections) {
  const size_t lengths[] = {0, 1, 15, 16, 17, 1000};
  const size_t aadLengths[] = {0, 1, 16, 33};
  for (size_t length : lengths) {
    for (size_t aadLength : aadLengths) {
      SCOPED_TRACE("length " + std::to_string(length) + " aad " + std::to_string(aadLength));
      TNBytes key = random(32), iv = random(12), plaintext = random(length);
      TNBytes aad = random(aadLength);

      TNBytes tag;
      auto ours = TNAESGCMEncrypt(key, iv, plaintext, aad, &tag);
      ASSERT_TRUE(ours.has_value());
      auto opened = referenceGCM(false, key, iv, *ours, aad, tag);
      ASSERT_TRUE(opened.has_value()) << "OpenSSL refused our tag";
      EXPECT_EQ(opened->text, plaintext);

      auto theirs = referenceGCM(true, key, iv, plaintext, aad);
      ASSERT_TRUE(theirs.has_value());
      EXPECT_EQ(*ours, theirs->text);
      EXPECT_EQ(tag, theirs->tag);
      EXPECT_EQ(TNAESGCMDecrypt(key, iv, theirs->text, aad, theirs->tag), plaintext);
    }
  }
}

// The last case gives an empty key and empty data, the case where TNHMACSHA256 points OpenSSL at
// its static placeholder byte.
TEST(HMACSHA256, RFC4231Vectors) {
  struct Case {
    std::string name;
    TNBytes key;
    TNBytes data;
    std::string want;
  } cases[] = {
      {"case1", TNBytes(20, 0x0b), TNBytesFromString("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", TNBytesFromString("Jefe"), TNBytesFromString("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case6 key longer than a block", TNBytes(131, 0xaa),
       TNBytesFromString("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key and data",
       {},
       {},
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TNHexFromData(TNHMACSHA256(c.key, c.data)), c.want) << c.name;
}

// A 64-byte output needs two 32-byte PBKDF2 blocks, so the block-number loop runs for blocks 1 and
// 2.
TEST(PBKDF2, RFC7914Vectors) {
  struct Case {
    std::string passphrase, salt;
    uint32_t rounds;
    std::string want;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    auto derived =
        TNPBKDF2(TNBytesFromString(c.passphrase), TNBytesFromString(c.salt), c.rounds, 64);
    ASSERT_TRUE(derived.has_value()) << c.passphrase;
    EXPECT_EQ(TNHexFromData(*derived), c.want) << c.passphrase;
  }
}

// 1024 is the largest length accepted and 1025 the first refused; zero rounds and zero length are
// refused too.
TEST(PBKDF2, Limits) {
  struct Case {
    std::string name;
    uint32_t rounds;
    size_t length;
    bool wantResult;
  } cases[] = {
      {"rounds0", 0, 32, false},     {"length0", 1, 0, false}, {"length1025", 1, 1025, false},
      {"length1024", 1, 1024, true}, {"length1", 1, 1, true},
  };
  const TNBytes passphrase = TNBytesFromString("correct horse"), salt = random(16);
  for (const auto& c : cases) {
    auto derived = TNPBKDF2(passphrase, salt, c.rounds, c.length);
    ASSERT_EQ(derived.has_value(), c.wantResult) << c.name;
    if (derived) {
      EXPECT_EQ(derived->size(), c.length) << c.name;
    }
  }
  // An empty passphrase and salt are the caller's business, not a failure.
  EXPECT_TRUE(TNPBKDF2({}, {}, 1, 32).has_value());
  // A longer output starts with the shorter one (PBKDF2's first block is independent of the
  // length).
  auto longer = TNPBKDF2(passphrase, salt, 2, 64), shorter = TNPBKDF2(passphrase, salt, 2, 32);
  ASSERT_TRUE(longer && shorter);
  EXPECT_EQ(TNBytes(longer->begin(), longer->begin() + 32), *shorter);
}

// Our PBKDF2 must equal OpenSSL's on every shape of input: passphrases around the HMAC block
// length (hashed first when longer), salts whose message ends either side of the padding boundary,
// outputs of partial and many blocks, then random mixes of all of them.
TEST(PBKDF2, EqualsOpenSSL) {
  struct Case {
    size_t passphraseLength, saltLength;
    uint32_t rounds;
    size_t length;
  };
  // The message hashed after the key block is the salt plus a 4-byte block number, and the padding
  // needs 9 more bytes. A 51-byte salt gives 55 bytes, so padding and length fit in one final
  // block. A 52-byte salt gives 56, so hashAfterKeyBlock must compress an extra block. Salts of 60
  // and 120 fill whole blocks, and passphrases of 63, 64 and 65 sit around the block length.
  std::vector<Case> cases = {
      {0, 0, 1, 32},    {1, 16, 2, 32}, {63, 16, 3, 33},  {64, 16, 3, 64},  {65, 16, 3, 31},
      {200, 16, 2, 32}, {8, 51, 2, 32}, {8, 52, 2, 32},   {8, 55, 2, 32},   {8, 56, 2, 32},
      {8, 59, 2, 32},   {8, 60, 2, 32}, {8, 64, 2, 32},   {8, 119, 2, 32},  {8, 120, 2, 32},
      {8, 200, 2, 32},  {8, 16, 1, 1},  {8, 16, 5, 1024}, {8, 16, 4, 1023}, {8, 16, 3000, 97},
  };
  // The seed fixes only the shapes of the random cases: sizes up to 200, rounds up to 3000, and
  // output lengths up to 1024 on every fourth case.
  std::mt19937 generator(1914);
  for (int i = 0; i < 40; i++) {
    cases.push_back({generator() % 201, generator() % 201,
                     static_cast<uint32_t>(1 + generator() % 3000),
                     1 + generator() % (i % 4 == 0 ? 1024 : 96)});
  }
  for (const Case& c : cases) {
    TNBytes passphrase = random(c.passphraseLength), salt = random(c.saltLength);
    std::string label = std::to_string(c.passphraseLength) + "/" + std::to_string(c.saltLength) +
                        "/" + std::to_string(c.rounds) + "/" + std::to_string(c.length);
    TNBytes want(c.length);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(passphrase.data()),
                                static_cast<int>(passphrase.size()), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(c.rounds),
                                EVP_sha256(), static_cast<int>(want.size()), want.data()),
              1)
        << label;
    std::optional<TNBytes> got = TNPBKDF2(passphrase, salt, c.rounds, c.length);
    ASSERT_TRUE(got.has_value()) << label;
    EXPECT_EQ(TNHexFromData(*got), TNHexFromData(want)) << label;
  }
}

// The bounds 1 and 1,048,576 are inclusive; 0 and 1,048,577 are refused.
TEST(RandomBytes, CountLimits) {
  struct Case {
    size_t count;
    bool wantResult;
  } cases[] = {{0, false}, {1, true}, {1048576, true}, {1048577, false}};
  for (const auto& c : cases) {
    auto bytes = TNRandomBytes(c.count);
    ASSERT_EQ(bytes.has_value(), c.wantResult) << c.count;
    if (bytes) {
      EXPECT_EQ(bytes->size(), c.count);
    }
  }
  // Two 32-byte draws compared as optionals; equal draws would mean the generator repeated itself.
  EXPECT_NE(TNRandomBytes(32), TNRandomBytes(32));
}

// An absent side makes the result false even when both sides are absent, while two empty strings
// are equal.
TEST(ConstantTimeEqual, Cases) {
  using Maybe = std::optional<TNBytes>;
  struct Case {
    std::string name;
    Maybe a, b;
    bool want;
  } cases[] = {
      {"absent absent", std::nullopt, std::nullopt, false},
      {"absent empty", std::nullopt, TNBytes{}, false},
      {"empty absent", TNBytes{}, std::nullopt, false},
      {"empty empty", TNBytes{}, TNBytes{}, true},
      {"equal", TNBytes{1, 2, 3}, TNBytes{1, 2, 3}, true},
      {"first byte differs", TNBytes{9, 2, 3}, TNBytes{1, 2, 3}, false},
      {"last byte differs", TNBytes{1, 2, 3}, TNBytes{1, 2, 4}, false},
      {"prefix", TNBytes{1, 2}, TNBytes{1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    // When both sides are present, all three overloads must give the same answer.
    EXPECT_EQ(TNConstantTimeEqual(c.a, c.b), c.want) << c.name;
    if (c.a && c.b) {
      EXPECT_EQ(TNConstantTimeEqual(*c.a, *c.b), c.want) << c.name;
      EXPECT_EQ(TNConstantTimeEqual(TNByteView(*c.a), TNByteView(*c.b)), c.want) << c.name;
    }
  }
}

TEST(SecureZero, WipesInPlace) {
  TNBytes data = {1, 2, 3, 4};
  TNSecureZeroData(data);
  EXPECT_EQ(data, TNBytes(4, 0));
  uint8_t buffer[3] = {7, 8, 9};
  TNSecureZero(buffer + 1, 2);
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(buffer[1] | buffer[2], 0);
  // The guard in TNSecureZero skips a null pointer whatever the length.
  TNSecureZero(nullptr, 16);  // nothing to do, and no crash
  TNBytes empty;
  TNSecureZeroData(empty);
  EXPECT_TRUE(empty.empty());
}

// Move construction clears the source. Move assignment wipes the old contents of the target before
// taking the new ones.
TEST(SecretBytes, MoveLeavesSourceEmpty) {
  TNSecretBytes first(TNBytes{1, 2, 3});
  TNSecretBytes second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.bytes(), (TNBytes{1, 2, 3}));
  second = TNSecretBytes(TNBytes{4});
  EXPECT_EQ(second.bytes(), TNBytes{4});
  second.wipe();
  EXPECT_TRUE(second.empty());
}
