// Costs of the signature and secret primitives. The verifier is measured beside OpenSSL's own
// verification with an already-parsed key, so the price of decoding the 65-byte key shows as a
// ratio; PBKDF2 at the wallet's round count sits beside the raw SHA-256 compressions it must do.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "core/ecdsa.h"
#include "core/hash.h"
#include "core/secret.h"
#include "verify_support.h"

static void BM_ECVerifySignature(benchmark::State& state) {
  const auto& items = TNBenchSignedDigests();
  size_t i = 0;
  for (auto _ : state) {
    const TNBenchSignedDigest& item = items[i++ % items.size()];
    if (!TNECVerifySignature(item.publicKey, item.signature, item.digest)) {
      state.SkipWithError("verification failed");
    }
  }
  state.counters["verify/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ECVerifySignature);

static void BM_ECVerifyOpenSSLParsedKey(benchmark::State& state) {
  const auto& items = TNBenchSignedDigests();
  std::vector<EVP_PKEY_CTX*> verifiers;
  for (const auto& item : items) verifiers.push_back(TNBenchParsedVerifier(item.publicKey));
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % items.size();
    const TNBenchSignedDigest& item = items[k];
    if (EVP_PKEY_verify(verifiers[k], item.signature.data(), item.signature.size(),
                        item.digest.data(), item.digest.size()) != 1) {
      state.SkipWithError("verification failed");
    }
  }
  for (EVP_PKEY_CTX* verifier : verifiers) EVP_PKEY_CTX_free(verifier);
  state.counters["verify/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ECVerifyOpenSSLParsedKey);

static void BM_ECSignDigest(benchmark::State& state) {
  const TNBenchSignedDigest& item = TNBenchSignedDigests()[0];
  for (auto _ : state) benchmark::DoNotOptimize(item.key->signDigest(item.digest));
  state.counters["sign/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ECSignDigest);

static void BM_AESGCMEncrypt1KiB(benchmark::State& state) {
  TNBytes key = *TNRandomBytes(32), iv = *TNRandomBytes(12), plaintext = *TNRandomBytes(1024);
  TNBytes aad = TNBytesFromString("Joiulj-smwhfs-w4"), tag;
  for (auto _ : state) benchmark::DoNotOptimize(TNAESGCMEncrypt(key, iv, plaintext, aad, &tag));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plaintext.size()));
}
BENCHMARK(BM_AESGCMEncrypt1KiB);

// One wallet unlock's key derivation.
static void BM_PBKDF2_600000Rounds(benchmark::State& state) {
  TNBytes passphrase = TNBytesFromString("correct horse battery staple"), salt(16, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(TNPBKDF2(passphrase, salt, 600000, 32));
}
BENCHMARK(BM_PBKDF2_600000Rounds)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor under that derivation: each PBKDF2 round is two HMAC compressions, so 600,000 rounds
// cannot cost less than 1,200,000 SHA-256 compressions over 64-byte blocks.
static void BM_SHA256_1200000Compressions(benchmark::State& state) {
  constexpr size_t kBlocks = 1200000, kChunkBlocks = 1024;
  std::vector<uint8_t> chunk(kChunkBlocks * 64, 0xA5);
  uint8_t digest[32];
  for (auto _ : state) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (size_t done = 0; done < kBlocks; done += kChunkBlocks) {
      size_t blocks = std::min(kChunkBlocks, kBlocks - done);
      EVP_DigestUpdate(context, chunk.data(), blocks * 64);
    }
    EVP_DigestFinal_ex(context, digest, nullptr);
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_SHA256_1200000Compressions)->Iterations(1)->Unit(benchmark::kMillisecond);
