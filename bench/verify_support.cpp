/*
 * Builds the fixtures shared by the signature benchmarks: a fixed set of keys, each with one
 * signature over its own random 32-byte digest; a converter from raw public key bytes to a ready
 * EVP verify context; and a single timed measurement of verifications per second of thread CPU
 * time. TNBenchRawVerifyRate takes its items from TNBenchSignedDigests, parses them with
 * TNBenchParsedVerifier and times itself with TNBenchThreadSeconds. Both cached values are
 * function-local statics, so each is computed on its first call and reused after that.
 */
#include "verify_support.h"

#include <openssl/core_names.h>
#include <time.h>

#include <cstdlib>

#include "core/secret.h"

namespace {

// Each pass of the timing loop verifies every one of these keys once, so a pass makes 16
// verifications.
constexpr int kKeyCount = 16;

}  // namespace

const std::vector<TNBenchSignedDigest>& TNBenchSignedDigests() {
  // A function-local static, so the keys and signatures are generated on the first call only and
  // every later caller gets the same vector.
  static const std::vector<TNBenchSignedDigest> items = [] {
    std::vector<TNBenchSignedDigest> made;
    for (int i = 0; i < kKeyCount; i++) {
      auto key = TNECKey::generate();
      TNBytes digest = *TNRandomBytes(32);
      // The public key is stored as raw bytes so that a verifier can parse it on its own, apart
      // from the key object.
      made.push_back({key, *key->publicKeyData(), *key->signDigest(digest), digest});
    }
    return made;
  }();
  return items;
}

EVP_PKEY_CTX* TNBenchParsedVerifier(const TNBytes& publicKey) {
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(publicKey.data()), publicKey.size()),
      OSSL_PARAM_construct_end(),
  };
  // This context serves only to import the key; once the key exists it is freed.
  EVP_PKEY_CTX* build = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(build);
  EVP_PKEY_fromdata(build, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(build);
  EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_verify_init(verify);
  // The verify context holds its own reference to the key, so releasing this one does not
  // invalidate the returned context.
  EVP_PKEY_free(key);
  return verify;
}

double TNBenchRawVerifyRate() {
  static const double rate = [] {
    const auto& items = TNBenchSignedDigests();
    std::vector<EVP_PKEY_CTX*> verifiers;
    for (const auto& item : items) verifiers.push_back(TNBenchParsedVerifier(item.publicKey));
    // Thread CPU time, so that other processes sharing the machine do not lower the figure.
    const double start = TNBenchThreadSeconds();
    uint64_t done = 0;
    // The loop only checks the clock between whole passes, so done is always a multiple of the
    // item count and the run may last a little over half a second.
    while (TNBenchThreadSeconds() - start < 0.5) {
      for (size_t k = 0; k < items.size(); k++, done++) {
        const TNBenchSignedDigest& item = items[k];
        if (EVP_PKEY_verify(verifiers[k], item.signature.data(), item.signature.size(),
                            item.digest.data(), item.digest.size()) != 1) {
          // A failed check aborts rather than being counted, so the rate only ever counts
          // successful verifications.
          std::abort();
        }
      }
    }
    double seconds = TNBenchThreadSeconds() - start;
    for (EVP_PKEY_CTX* verifier : verifiers) EVP_PKEY_CTX_free(verifier);
    // For example, 40,000 verifications in 0.5 CPU seconds gives 80,000 per second.
    return static_cast<double>(done) / seconds;
  }();
  return rate;
}

double TNBenchThreadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
