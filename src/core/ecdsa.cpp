// ECDSA P-256 over OpenSSL: the consensus verifier on the low-level EC_KEY path, and TNECKey on
// EVP. Verification bounds how fast a chain reloads. Building an EVP key from 65 bytes costs about
// a third of a verification (a new group per key, provider dispatch); decoding the point into a
// per-thread EC_KEY that already holds the group costs about 1 µs, so only the verifier uses the
// deprecated API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>

#include "core/secret.h"

namespace {

constexpr size_t kCoordinateLength = 32;
constexpr uint8_t kUncompressedPrefix = 0x04;

struct ECKeyFree {
  void operator()(EC_KEY* key) const { EC_KEY_free(key); }
};
struct ECPointFree {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct BigNumberClearFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct BigNumberContextFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct ParamBuilderFree {
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

using BigNumber = std::unique_ptr<BIGNUM, BigNumberClearFree>;
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree>;

// The curve, built once and only read afterwards, which OpenSSL allows from any number of threads.
const EC_GROUP* p256() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// One EC_KEY per thread that already carries the group, so each verification only decodes the
// point. It holds nothing but the last public key verified on this thread.
EC_KEY* verifierKey() {
  thread_local std::unique_ptr<EC_KEY, ECKeyFree> key = []() -> std::unique_ptr<EC_KEY, ECKeyFree> {
    const EC_GROUP* group = p256();
    std::unique_ptr<EC_KEY, ECKeyFree> made(EC_KEY_new());
    if (!group || !made || EC_KEY_set_group(made.get(), group) != 1) return nullptr;
    return made;
  }();
  return key.get();
}

// Failed calls leave entries in OpenSSL's per-thread error queue; they mean nothing to our callers,
// who get their answer from the return value, so they are dropped rather than left for unrelated
// code.
bool refuse() {
  ERR_clear_error();
  return false;
}

// The 65-byte public key 04 ‖ X ‖ Y of d·G, or nothing.
std::optional<TNBytes> publicKeyForScalar(const BIGNUM* scalar) {
  const EC_GROUP* group = p256();
  if (!group) return std::nullopt;
  std::unique_ptr<BN_CTX, BigNumberContextFree> context(BN_CTX_secure_new());
  std::unique_ptr<EC_POINT, ECPointFree> point(EC_POINT_new(group));
  if (!context || !point ||
      EC_POINT_mul(group, point.get(), scalar, nullptr, nullptr, context.get()) != 1) {
    return std::nullopt;
  }
  TNBytes encoded(TNPublicKeyLength);
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                         encoded.size(), context.get()) != TNPublicKeyLength) {
    return std::nullopt;
  }
  return encoded;
}

// An EVP key pair from its parts; the caller has checked that publicKey belongs to scalar.
PKey keyFromParts(TNByteView publicKey, const BIGNUM* scalar) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuilderFree> builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                       publicKey.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1) {
    return nullptr;
  }
  // OSSL_PARAM_free does not wipe, and these params hold a copy of the scalar.
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
  PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  bool ok = params && context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
            EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEYPAIR, params.get()) == 1;
  if (params) {
    for (OSSL_PARAM* p = params.get(); p->key != nullptr; p++) {
      if (std::strcmp(p->key, OSSL_PKEY_PARAM_PRIV_KEY) == 0) TNSecureZero(p->data, p->data_size);
    }
  }
  if (!ok) {
    EVP_PKEY_free(made);
    return nullptr;
  }
  return PKey(made);
}

BigNumber privateScalar(const EVP_PKEY* key) {
  BIGNUM* scalar = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) return nullptr;
  return BigNumber(scalar);
}

bool acceptableKeyForm(TNByteView publicKey) {
  // oct2point would also take the hybrid forms 06 and 07; keys here are only ever 04 ‖ X ‖ Y.
  return publicKey.size() == TNPublicKeyLength && publicKey[0] == kUncompressedPrefix;
}

bool acceptableSignatureAndDigest(TNByteView signature, TNByteView digest) {
  return digest.size() == TNDigestLength && !signature.empty() &&
         signature.size() <= TNMaxSignatureLength;
}

// The verification both entry points share, with the key's point already decoded into `key`.
bool verifyWithDecodedKey(EC_KEY* key, TNByteView signature, TNByteView digest) {
  // ECDSA_verify takes the digest as the integer e unchanged, accepts any s in [1, n-1] (no low-S
  // rule), and refuses a signature that is not strict DER or that has trailing bytes. It only reads
  // the key, so one decoded key may serve several threads at once.
  if (ECDSA_verify(0, digest.data(), static_cast<int>(digest.size()), signature.data(),
                   static_cast<int>(signature.size()), key) != 1) {
    return refuse();
  }
  return true;
}

}  // namespace

bool TNECVerifySignature(TNByteView publicKey, TNByteView signature, TNByteView digest) {
  if (!acceptableKeyForm(publicKey) || !acceptableSignatureAndDigest(signature, digest)) {
    return false;
  }
  EC_KEY* key = verifierKey();
  if (!key) return refuse();
  // Decoding checks that the point is on the curve.
  if (EC_KEY_oct2key(key, publicKey.data(), publicKey.size(), nullptr) != 1) return refuse();
  return verifyWithDecodedKey(key, signature, digest);
}

struct TNECPublicKey::Impl {
  std::unique_ptr<EC_KEY, ECKeyFree> key;
};

TNECPublicKey::TNECPublicKey(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
TNECPublicKey::~TNECPublicKey() = default;

std::shared_ptr<const TNECPublicKey> TNECPublicKey::fromData(TNByteView publicKey) {
  if (!acceptableKeyForm(publicKey)) return nullptr;
  const EC_GROUP* group = p256();
  std::unique_ptr<EC_KEY, ECKeyFree> key(EC_KEY_new());
  // Decoding checks that the point is on the curve.
  if (!group || !key || EC_KEY_set_group(key.get(), group) != 1 ||
      EC_KEY_oct2key(key.get(), publicKey.data(), publicKey.size(), nullptr) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return std::shared_ptr<const TNECPublicKey>(new TNECPublicKey(std::move(impl)));
}

bool TNECPublicKey::verifySignature(TNByteView signature, TNByteView digest) const {
  if (!acceptableSignatureAndDigest(signature, digest)) return false;
  return verifyWithDecodedKey(_impl->key.get(), signature, digest);
}

// The key is held as bytes, and an OpenSSL key is made from them only to sign: one costs about
// 2.5 KiB, a wallet gains a key with every payment and signs with a few of them at a time.
struct TNECKey::Impl {
  TNBytes publicKey;  // 65 bytes
  // publicKey ‖ the 32-byte scalar, the stored form every wallet write exports.
  TNSecretBytes exported;
};

namespace {

// The public key followed by the scalar, big-endian in 32 bytes; nothing when the scalar does
// not fit. Reserved up front, so no copy of the scalar is left in a freed buffer.
std::optional<TNSecretBytes> exportedKey(const TNBytes& publicKey, const BIGNUM* scalar) {
  TNBytes data;
  data.reserve(TNPrivateKeyDataLength);
  data = publicKey;
  data.resize(TNPrivateKeyDataLength);
  TNSecretBytes secret(std::move(data));
  if (BN_bn2binpad(scalar, secret.mutableBytes().data() + TNPublicKeyLength,
                   static_cast<int>(kCoordinateLength)) != static_cast<int>(kCoordinateLength)) {
    return std::nullopt;
  }
  return secret;
}

}  // namespace

TNECKey::TNECKey(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
TNECKey::~TNECKey() = default;

std::shared_ptr<TNECKey> TNECKey::generate() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    ERR_clear_error();
    return nullptr;
  }
  // The public key is rebuilt from the scalar rather than read back from the EVP key, so its form
  // (uncompressed, 65 bytes) does not depend on the key's encoding settings.
  BigNumber scalar = privateScalar(key.get());
  std::optional<TNBytes> publicKey = scalar ? publicKeyForScalar(scalar.get()) : std::nullopt;
  if (!publicKey) {
    ERR_clear_error();
    return nullptr;
  }
  std::optional<TNSecretBytes> exported = exportedKey(*publicKey, scalar.get());
  if (!exported) {
    ERR_clear_error();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->publicKey = std::move(*publicKey);
  impl->exported = std::move(*exported);
  return std::shared_ptr<TNECKey>(new TNECKey(std::move(impl)));
}

std::shared_ptr<TNECKey> TNECKey::fromPrivateKeyData(TNByteView data) {
  if (data.size() != TNPrivateKeyDataLength || data[0] != kUncompressedPrefix) return nullptr;
  const EC_GROUP* group = p256();
  if (!group) return nullptr;
  TNByteView publicKey = data.first(TNPublicKeyLength);
  BigNumber scalar(BN_secure_new());
  if (!scalar || !BN_bin2bn(data.data() + TNPublicKeyLength, static_cast<int>(kCoordinateLength),
                            scalar.get())) {
    ERR_clear_error();
    return nullptr;
  }
  // The scalar must be a valid private key (1 <= d < n) and the stored public key must be exactly
  // d·G: a blob whose halves disagree would sign for one key while the wallet pays to another.
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0) {
    return nullptr;
  }
  std::optional<TNBytes> derived = publicKeyForScalar(scalar.get());
  if (!derived || !TNConstantTimeEqual(*derived, publicKey)) {
    ERR_clear_error();
    return nullptr;
  }
  std::optional<TNSecretBytes> exported = exportedKey(*derived, scalar.get());
  if (!exported) {
    ERR_clear_error();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->publicKey = std::move(*derived);
  impl->exported = std::move(*exported);
  return std::shared_ptr<TNECKey>(new TNECKey(std::move(impl)));
}

std::optional<TNBytes> TNECKey::publicKeyData() const {
  if (_impl->publicKey.size() != TNPublicKeyLength) return std::nullopt;
  return _impl->publicKey;
}

TNByteView TNECKey::privateKeyData() const { return _impl->exported.bytes(); }

std::optional<TNBytes> TNECKey::signDigest(TNByteView digest) const {
  if (digest.size() != TNDigestLength) return std::nullopt;
  // Made per call, like the context: nothing is shared between threads that sign with one key.
  BigNumber scalar(BN_secure_new());
  const TNBytes& exported = _impl->exported.bytes();
  if (!scalar || !BN_bin2bn(exported.data() + TNPublicKeyLength,
                            static_cast<int>(kCoordinateLength), scalar.get())) {
    ERR_clear_error();
    return std::nullopt;
  }
  PKey key = keyFromParts(_impl->publicKey, scalar.get());
  if (!key) {
    ERR_clear_error();
    return std::nullopt;
  }
  PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t length = 0;
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  TNBytes signature(length);
  if (EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}
