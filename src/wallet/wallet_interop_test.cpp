// A wallet file written by this code must open with any standard AES-256-GCM and PBKDF2: here
// OpenSSL's own EVP cipher and PKCS5_PBKDF2_HMAC decrypt it (not our GCM), and the payload is read
// byte by byte without the wallet's reader.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/hash.h"
#include "testkit.h"
#include "wallet/wallet.h"

namespace {

// Decodes with OpenSSL rather than the project's Base64. The buffer has 3 bytes of slack beyond
// the whole groups in the text.
TNBytes openSSLBase64Decode(const std::string& text) {
  TNBytes out(text.size() / 4 * 3 + 3);
  int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  EXPECT_GE(length, 0);
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = text.size() >= 2 ? (text.end()[-1] == '=') + (text.end()[-2] == '=') : 0;
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

// AES-256-GCM decryption through OpenSSL's EVP interface, so the file is checked against an
// independent implementation. The tag is taken by value because EVP_CTRL_GCM_SET_TAG takes a
// non-const pointer.
std::optional<TNBytes> openSSLDecrypt(const TNBytes& key, const TNBytes& iv, const TNBytes& aad,
                                      const TNBytes& ciphertext, TNBytes tag) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  TNBytes plaintext(ciphertext.size());
  int length = 0, finalLength = 0;
  // The order matters: the IV length is set before key and IV, the associated data goes in with a
  // null output buffer, and the tag is set before EVP_DecryptFinal_ex, which returns 0 when the
  // tag does not match.
  bool ok =
      EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) ==
          1 &&
      EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), iv.data()) == 1 &&
      EVP_DecryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(context, plaintext.data(), &length, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context, plaintext.data() + length, &finalLength) == 1;
  // The context is freed on every path, whether or not decryption succeeded.
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::nullopt;
  return plaintext;
}

// The uncompressed public point d·G, computed by OpenSSL from the stored scalar.
TNBytes openSSLPublicKeyForScalar(const uint8_t* scalarBytes) {
  // P-256, with the scalar read as 32 big-endian bytes.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* scalar = BN_bin2bn(scalarBytes, 32, nullptr);
  EC_POINT* point = EC_POINT_new(group);
  TNBytes encoded(65);
  // Only the generator term is given, so the point is scalar × G.
  EXPECT_EQ(EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                               encoded.size(), nullptr),
            65u);
  EC_POINT_free(point);
  // BN_clear_free wipes the scalar before freeing it.
  BN_clear_free(scalar);
  EC_GROUP_free(group);
  return encoded;
}

uint32_t littleEndian32(const TNBytes& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

// The wallet writes the file; everything after that reads it only with OpenSSL and direct byte
// offsets.
TEST(WalletInterop, OpenSSLDecryptsOurFileAndThePayloadReadsByteForByte) {
  TNTempDir dir;
  const std::string passphrase = "pässphrase with ünïcode";
  // The minimum round count keeps key stretching fast.
  TNWallet wallet(dir.file("wallet.dat"), TNWalletMinRounds);
  TNError error;
  ASSERT_TRUE(wallet.createWithPassphrase(TNBytesFromString(passphrase), &error)) << error.message;
  // After creation's m/0/0 come a change key m/1/0 and a receiving key m/0/1: three records, with
  // nextReceive 2 and nextChange 1.
  ASSERT_TRUE(wallet.newKeyChange(true, &error)) << error.message;
  ASSERT_TRUE(wallet.newKeyChange(false, &error)) << error.message;
  auto keys = wallet.allKeys();

  std::ifstream in(dir.file("wallet.dat"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  nlohmann::json object = nlohmann::json::parse(text);
  EXPECT_EQ(object["kdf"], "pbkdf2-hmac-sha256");
  EXPECT_EQ(object["version"], 1);
  int rounds = object["rounds"];
  EXPECT_EQ(rounds, static_cast<int>(TNWalletMinRounds));
  TNBytes salt = openSSLBase64Decode(object["salt"]);
  TNBytes iv = openSSLBase64Decode(object["iv"]);
  TNBytes tag = openSSLBase64Decode(object["tag"]);
  TNBytes ciphertext = openSSLBase64Decode(object["ciphertext"]);
  ASSERT_EQ(salt.size(), 16u);
  ASSERT_EQ(iv.size(), 12u);
  ASSERT_EQ(tag.size(), 16u);
  // Three keys give 48 + 3 × 103 = 357 bytes.
  ASSERT_EQ(ciphertext.size(), 48u + 3 * 103);

  TNBytes key(32);
  // PBKDF2 runs over the passphrase's raw UTF-8 bytes, so non-ASCII characters are covered.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                              static_cast<int>(salt.size()), rounds, EVP_sha256(),
                              static_cast<int>(key.size()), key.data()),
            1);
  // The associated data is the same label that TNWalletAAD holds.
  auto payload = openSSLDecrypt(key, iv, TNBytesFromString("Joiulj-smwhfs-w4"), ciphertext, tag);
  ASSERT_TRUE(payload.has_value());
  // Without the associated-data label the tag does not match.
  EXPECT_FALSE(openSSLDecrypt(key, iv, {}, ciphertext, tag).has_value());

  const TNBytes& p = *payload;
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "TNW1");
  EXPECT_EQ(littleEndian32(p, 36), 2u);  // nextReceive
  EXPECT_EQ(littleEndian32(p, 40), 1u);  // nextChange
  EXPECT_EQ(littleEndian32(p, 44), 3u);  // count
  const struct {
    uint8_t isChange;
    uint32_t index;
  } kRecords[] = {{0, 0}, {1, 0}, {0, 1}};
  for (size_t r = 0; r < 3; r++) {
    SCOPED_TRACE(r);
    // Records follow the 48-byte header, 103 bytes each.
    size_t at = 48 + 103 * r;
    EXPECT_EQ(p[at], kRecords[r].isChange);
    EXPECT_EQ(littleEndian32(p, at + 1), kRecords[r].index);
    // 0x61 is the varint for the 97-byte key length.
    EXPECT_EQ(p[at + 5], 0x61);
    TNBytes publicKey(p.begin() + at + 6, p.begin() + at + 6 + 65);
    EXPECT_EQ(publicKey[0], 0x04);
    // Records are stored in the order that allKeys returns.
    EXPECT_EQ(publicKey, keys[r]->publicKey());
    EXPECT_EQ(TNHash160(publicKey), keys[r]->pubKeyHash());
    // The scalar at offset 71 of the record must reproduce the stored public key on its own.
    EXPECT_EQ(openSSLPublicKeyForScalar(p.data() + at + 6 + 65), publicKey);
  }
}

}  // namespace
