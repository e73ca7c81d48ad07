// AES-256-GCM built here from OpenSSL's AES block and counter-mode ciphers, PBKDF2 on our own
// SHA-256 compression (sha256_compress.h), plus thin wrappers over OpenSSL's HMAC, random
// generator and cleanse. GHASH is ghash.h's, whose timing does not depend on the key or the data;
// PBKDF2's time depends only on the lengths and the round count.
#include "core/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "core/ghash.h"
#include "core/hash.h"
#include "core/sha256_compress.h"

namespace {

constexpr size_t kBlockLength = 16;
constexpr uint32_t kMaxPBKDF2Length = 1024;
constexpr size_t kMaxRandomCount = size_t{1} << 20;

// Algorithm handles are fetched once: an explicit fetch skips the provider lookup that every
// EVP_EncryptInit_ex with a legacy handle would repeat. They are immutable and live for the
// process.
const EVP_CIPHER* aes256ECB() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cipher;
}

const EVP_CIPHER* aes256CTR() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return cipher;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The per-message secrets of GCM: H = AES(0) and AES(J0), J0 = IV ‖ 00000001. Wiped on destruction.
struct GCMSecrets {
  uint8_t hashKey[kBlockLength];
  uint8_t encryptedJ0[kBlockLength];
  ~GCMSecrets() {
    TNSecureZero(hashKey, sizeof hashKey);
    TNSecureZero(encryptedJ0, sizeof encryptedJ0);
  }
};

// Checks the key and IV lengths and fills H and AES(J0) with one two-block ECB call.
bool setUp(TNByteView key, TNByteView iv, GCMSecrets& secrets) {
  if (key.size() != TNGCMKeyLength || iv.size() != TNGCMIVLength) return false;
  const EVP_CIPHER* cipher = aes256ECB();
  if (cipher == nullptr) return false;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    return false;
  }
  uint8_t input[2 * kBlockLength] = {};
  std::memcpy(input + kBlockLength, iv.data(), TNGCMIVLength);
  input[2 * kBlockLength - 1] = 1;
  uint8_t output[2 * kBlockLength];
  int written = 0;
  bool ok = EVP_EncryptUpdate(context.get(), output, &written, input, sizeof input) == 1 &&
            written == static_cast<int>(sizeof output);
  if (ok) {
    std::memcpy(secrets.hashKey, output, kBlockLength);
    std::memcpy(secrets.encryptedJ0, output + kBlockLength, kBlockLength);
  }
  TNSecureZero(output, sizeof output);
  return ok;
}

// Tag = AES(J0) XOR GHASH(AAD, ciphertext).
void computeTag(const GCMSecrets& secrets, TNByteView aad, TNByteView ciphertext, uint8_t* tag) {
  TNGHash ghash(secrets.hashKey);
  ghash.absorb(aad);
  ghash.absorb(ciphertext);
  uint8_t y[kBlockLength];
  ghash.finish(aad.size(), ciphertext.size(), y);
  for (size_t i = 0; i < kBlockLength; i++) tag[i] = y[i] ^ secrets.encryptedJ0[i];
  TNSecureZero(y, sizeof y);
}

// AES-256-CTR from IV ‖ 00000002. OpenSSL increments all 128 counter bits; with at most 2^26 blocks
// the low 32 bits never wrap, so this equals GCM's 32-bit increment.
std::optional<TNBytes> counterMode(TNByteView key, TNByteView iv, TNByteView input) {
  TNBytes output(input.size());
  if (input.empty()) return output;
  const EVP_CIPHER* cipher = aes256CTR();
  if (cipher == nullptr) return std::nullopt;
  uint8_t counter[kBlockLength] = {};
  std::memcpy(counter, iv.data(), TNGCMIVLength);
  counter[kBlockLength - 1] = 2;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), counter) != 1) {
    return std::nullopt;
  }
  int written = 0;
  if (EVP_EncryptUpdate(context.get(), output.data(), &written, input.data(),
                        static_cast<int>(input.size())) != 1 ||
      written != static_cast<int>(input.size())) {
    TNSecureZeroData(output);
    return std::nullopt;
  }
  return output;
}

constexpr size_t kSHA256BlockLength = 64;

// Everything PBKDF2 derives from the passphrase, wiped when it goes out of scope.
struct PBKDF2State {
  uint8_t key[kSHA256BlockLength] = {};
  uint8_t pad[kSHA256BlockLength] = {};
  uint32_t inner[8] = {};
  uint32_t outer[8] = {};
  uint32_t u[8] = {};
  uint32_t acc[8] = {};
  PBKDF2State() = default;
  PBKDF2State(const PBKDF2State&) = delete;
  PBKDF2State& operator=(const PBKDF2State&) = delete;
  ~PBKDF2State() { TNSecureZero(this, sizeof *this); }
};

// SHA-256 of (one 64-byte block already compressed into `keyed`) || first || second, as 8 words.
// The message bytes are not secret (salt and block number), the state is: the copy is wiped.
void hashAfterKeyBlock(TNSHA256Engine engine, const uint32_t keyed[8], TNByteView first,
                       TNByteView second, uint32_t out[8]) {
  uint8_t buffer[kSHA256BlockLength];
  size_t used = 0;
  std::memcpy(out, keyed, 8 * sizeof(uint32_t));
  for (TNByteView piece : {first, second}) {
    for (uint8_t byte : piece) {
      buffer[used++] = byte;
      if (used == kSHA256BlockLength) {
        TNSHA256CompressBlock(engine, out, buffer);
        used = 0;
      }
    }
  }
  uint64_t bits = (kSHA256BlockLength + first.size() + second.size()) * 8;
  buffer[used++] = 0x80;
  if (used > kSHA256BlockLength - 8) {
    std::memset(buffer + used, 0, kSHA256BlockLength - used);
    TNSHA256CompressBlock(engine, out, buffer);
    used = 0;
  }
  std::memset(buffer + used, 0, kSHA256BlockLength - 8 - used);
  for (int i = 0; i < 8; i++)
    buffer[kSHA256BlockLength - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  TNSHA256CompressBlock(engine, out, buffer);
}

// The outer hash of an HMAC: digest (8 words, in and out) becomes SHA-256 of the outer key block
// (already compressed into `outer`) followed by the digest.
void finishHMAC(TNSHA256Engine engine, const uint32_t outer[8], uint32_t digest[8]) {
  uint32_t block[16] = {};
  std::memcpy(block, digest, 8 * sizeof(uint32_t));
  block[8] = 0x80000000;
  block[15] = (kSHA256BlockLength + 32) * 8;
  std::memcpy(digest, outer, 8 * sizeof(uint32_t));
  TNSHA256CompressWords(engine, digest, block);
  TNSecureZero(block, sizeof block);
}

}  // namespace

std::optional<TNBytes> TNAESGCMEncrypt(TNByteView key, TNByteView iv, TNByteView plaintext,
                                       TNByteView aad, TNBytes* outTag) {
  if (outTag == nullptr) return std::nullopt;
  outTag->clear();
  GCMSecrets secrets;
  if (!setUp(key, iv, secrets)) return std::nullopt;
  if (plaintext.size() > TNGCMMaxDataLength) return std::nullopt;
  std::optional<TNBytes> ciphertext = counterMode(key, iv, plaintext);
  if (!ciphertext) return std::nullopt;
  TNBytes tag(TNGCMTagLength);
  computeTag(secrets, aad, *ciphertext, tag.data());
  *outTag = std::move(tag);
  return ciphertext;
}

std::optional<TNBytes> TNAESGCMDecrypt(TNByteView key, TNByteView iv, TNByteView ciphertext,
                                       TNByteView aad, TNByteView tag) {
  if (tag.size() != TNGCMTagLength) return std::nullopt;
  GCMSecrets secrets;
  if (!setUp(key, iv, secrets)) return std::nullopt;
  if (ciphertext.size() > TNGCMMaxDataLength) return std::nullopt;
  uint8_t expected[TNGCMTagLength];
  computeTag(secrets, aad, ciphertext, expected);
  bool authentic = TNConstantTimeEqual(TNByteView(expected, sizeof expected), tag);
  TNSecureZero(expected, sizeof expected);
  if (!authentic) return std::nullopt;
  return counterMode(key, iv, ciphertext);
}

TNBytes TNHMACSHA256(TNByteView key, TNByteView data) {
  if (key.size() > INT_MAX) return {};
  // OpenSSL wants a real pointer even for an empty key; an empty span may carry none.
  static const uint8_t kEmpty = 0;
  const uint8_t* keyBytes = key.empty() ? &kEmpty : key.data();
  const uint8_t* dataBytes = data.empty() ? &kEmpty : data.data();
  TNBytes mac(EVP_MAX_MD_SIZE);
  unsigned int macLength = 0;
  if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), dataBytes, data.size(), mac.data(),
           &macLength) == nullptr ||
      macLength != 32) {
    return {};
  }
  mac.resize(macLength);
  return mac;
}

std::optional<TNBytes> TNPBKDF2(TNByteView passphrase, TNByteView salt, uint32_t rounds,
                                size_t length) {
  if (rounds < 1 || length < 1 || length > kMaxPBKDF2Length) return std::nullopt;
  const TNSHA256Engine engine = TNSHA256BestEngine();
  PBKDF2State state;
  // The HMAC key block: the passphrase, or its SHA-256 when longer than a block, zero-filled.
  if (passphrase.size() > kSHA256BlockLength) {
    TNHash256 digest = TNSHA256(passphrase);
    std::memcpy(state.key, digest.data(), digest.size());
    TNSecureZero(digest.data(), digest.size());
  } else if (!passphrase.empty()) {
    std::memcpy(state.key, passphrase.data(), passphrase.size());
  }
  // The inner and outer pad states are compressed once; every round then costs two compressions.
  for (size_t i = 0; i < kSHA256BlockLength; i++) state.pad[i] = state.key[i] ^ 0x36;
  std::memcpy(state.inner, TNSHA256InitialState, sizeof state.inner);
  TNSHA256CompressBlock(engine, state.inner, state.pad);
  for (size_t i = 0; i < kSHA256BlockLength; i++) state.pad[i] = state.key[i] ^ 0x5C;
  std::memcpy(state.outer, TNSHA256InitialState, sizeof state.outer);
  TNSHA256CompressBlock(engine, state.outer, state.pad);

  TNBytes derived(length);
  for (uint32_t block = 1; (block - 1) * size_t{32} < length; block++) {
    // U1 = HMAC(salt || block number, big-endian), then rounds - 1 more, XORed together.
    uint8_t number[4];
    TNStoreBigEndian32(number, block);
    hashAfterKeyBlock(engine, state.inner, salt, TNByteView(number, sizeof number), state.u);
    finishHMAC(engine, state.outer, state.u);
    std::memcpy(state.acc, state.u, sizeof state.acc);
    TNSHA256HMACIterate(engine, state.inner, state.outer, state.u, state.acc, rounds - 1);
    size_t offset = (block - 1) * size_t{32}, take = std::min<size_t>(32, length - offset);
    for (size_t i = 0; i < take; i++) {
      derived[offset + i] = static_cast<uint8_t>(state.acc[i / 4] >> (24 - 8 * (i % 4)));
    }
  }
  return derived;
}

std::optional<TNBytes> TNRandomBytes(size_t count) {
  if (count < 1 || count > kMaxRandomCount) return std::nullopt;
  TNBytes bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return std::nullopt;
  return bytes;
}

bool TNConstantTimeEqual(TNByteView a, TNByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp ORs the XOR of every byte pair over the whole length, in code the compiler cannot
  // turn into an early exit.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool TNConstantTimeEqual(const TNBytes& a, const TNBytes& b) {
  return TNConstantTimeEqual(TNByteView(a), TNByteView(b));
}

bool TNConstantTimeEqual(const std::optional<TNBytes>& a, const std::optional<TNBytes>& b) {
  if (!a || !b) return false;
  return TNConstantTimeEqual(TNByteView(*a), TNByteView(*b));
}

void TNSecureZero(void* memory, size_t length) {
  if (memory != nullptr && length != 0) OPENSSL_cleanse(memory, length);
}

void TNSecureZeroData(TNBytes& data) { TNSecureZero(data.data(), data.size()); }
