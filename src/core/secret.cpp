// AES-256-GCM built here from OpenSSL's AES block and counter-mode ciphers, plus thin wrappers over
// OpenSSL's HMAC, PBKDF2, random generator and cleanse. The GF(2^128) multiply is bitwise with
// masks instead of branches or tables, so its timing does not depend on the key or the data.
#include "core/secret.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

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

EVP_KDF* pbkdf2Algorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  return kdf;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct KDFContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// One 128-bit GCM field element: hi holds bytes 0-7 and lo bytes 8-15, both big-endian, so bit 0 of
// the field (the most significant bit of byte 0) is the top bit of hi.
struct FieldElement {
  uint64_t hi = 0;
  uint64_t lo = 0;
};

uint64_t loadBigEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; i++) value = value << 8 | bytes[i];
  return value;
}

void storeBigEndian64(uint64_t value, uint8_t* bytes) {
  for (int i = 7; i >= 0; i--) {
    bytes[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

FieldElement loadElement(const uint8_t* bytes) {
  return FieldElement{loadBigEndian64(bytes), loadBigEndian64(bytes + 8)};
}

void storeElement(const FieldElement& element, uint8_t* bytes) {
  storeBigEndian64(element.hi, bytes);
  storeBigEndian64(element.lo, bytes + 8);
}

// X · H in GF(2^128) with the bit order and reduction polynomial of GCM. Every branch is replaced
// by an all-ones or all-zeros mask, and there are no look-ups, so neither time nor memory access
// depends on the secret H or the data.
FieldElement multiply(const FieldElement& x, const FieldElement& h) {
  FieldElement z;
  FieldElement v = h;
  for (int i = 0; i < 128; i++) {
    uint64_t word = i < 64 ? x.hi : x.lo;
    uint64_t bit = (word >> (63 - (i & 63))) & 1;
    uint64_t take = 0 - bit;
    z.hi ^= v.hi & take;
    z.lo ^= v.lo & take;
    uint64_t reduce = 0 - (v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (UINT64_C(0xE100000000000000) & reduce);
  }
  TNSecureZero(&v, sizeof v);
  return z;
}

// The running GHASH value Y over a hash key H. Both are secret and wiped on destruction.
class GHash {
 public:
  explicit GHash(const uint8_t* hashKey) : _h(loadElement(hashKey)) {}
  ~GHash() {
    TNSecureZero(&_h, sizeof _h);
    TNSecureZero(&_y, sizeof _y);
  }
  GHash(const GHash&) = delete;
  GHash& operator=(const GHash&) = delete;

  // Absorbs data in 16-byte blocks, the last one filled up with zeros; nothing for empty data.
  void absorb(TNByteView data) {
    size_t whole = data.size() - data.size() % kBlockLength;
    for (size_t offset = 0; offset < whole; offset += kBlockLength) {
      absorbBlock(data.data() + offset);
    }
    if (whole < data.size()) {
      uint8_t last[kBlockLength] = {};
      std::memcpy(last, data.data() + whole, data.size() - whole);
      absorbBlock(last);
      TNSecureZero(last, sizeof last);
    }
  }

  // Absorbs the length block (bit lengths of the AAD and the ciphertext) and writes Y.
  void finish(size_t aadLength, size_t textLength, uint8_t* out) {
    uint8_t lengths[kBlockLength];
    storeBigEndian64(static_cast<uint64_t>(aadLength) * 8, lengths);
    storeBigEndian64(static_cast<uint64_t>(textLength) * 8, lengths + 8);
    absorbBlock(lengths);
    storeElement(_y, out);
  }

 private:
  void absorbBlock(const uint8_t* block) {
    FieldElement x = loadElement(block);
    x.hi ^= _y.hi;
    x.lo ^= _y.lo;
    _y = multiply(x, _h);
    TNSecureZero(&x, sizeof x);
  }

  FieldElement _h;
  FieldElement _y;
};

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
  GHash ghash(secrets.hashKey);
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
  EVP_KDF* algorithm = pbkdf2Algorithm();
  if (algorithm == nullptr) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KDFContextFree> context(EVP_KDF_CTX_new(algorithm));
  if (!context) return std::nullopt;
  static const uint8_t kEmpty = 0;
  uint64_t iterations = rounds;
  // pkcs5 = 1 turns off the SP 800-132 minimums (iterations, salt and key length) that a provider
  // may enforce: the rounds, salt and length are the caller's choice within the limits above.
  int pkcs5 = 1;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD,
          const_cast<uint8_t*>(passphrase.empty() ? &kEmpty : passphrase.data()),
          passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<uint8_t*>(salt.empty() ? &kEmpty : salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  TNBytes derived(length);
  if (EVP_KDF_derive(context.get(), derived.data(), derived.size(), params) != 1) {
    TNSecureZeroData(derived);
    return std::nullopt;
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
