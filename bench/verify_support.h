// Shared by the benchmarks that weigh signature checking: signed digests over a few real keys, an
// OpenSSL verifier holding an already-parsed key, and the raw verify rate measured with it (the
// ceiling any chain reload can approach on one core). The benchmarks themselves live in
// crypto_bench.cpp and chain_bench.cpp.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/bytes.h"
#include "core/ecdsa.h"

struct TNBenchSignedDigest {
  std::shared_ptr<TNECKey> key;
  TNBytes publicKey, signature, digest;
};

// A few keys with one signature each, so no benchmark runs on a single cached key. Made once.
const std::vector<TNBenchSignedDigest>& TNBenchSignedDigests();

// An EVP context ready for EVP_PKEY_verify with the key already parsed; the caller frees it.
EVP_PKEY_CTX* TNBenchParsedVerifier(const TNBytes& publicKey);

// OpenSSL P-256 verifications per second of this thread's CPU time with parsed keys, measured once
// per process (about half a second) and remembered.
double TNBenchRawVerifyRate();

// CPU time consumed by the calling thread, in seconds: rates measured with it are not lowered by
// other processes sharing the machine.
double TNBenchThreadSeconds();
