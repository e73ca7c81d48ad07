// What a wallet costs: an unlock (PBKDF2 at the real 600,000 rounds, the GCM decryption and the
// import of every key) and the file write every new key makes. Read the unlock beside
// BM_SHA256_1200000Compressions (crypto_bench.cpp) from the same run: 600,000 rounds are 1,200,000
// SHA-256 compressions, the floor any implementation pays.
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/ecdsa.h"
#include "core/secret.h"
#include "testkit.h"
#include "wallet/wallet.h"

namespace {

const TNBytes kPassphrase = TNBytesFromString("correct horse battery staple");

// A wallet file of keyCount keys at the real round count, written directly (making the keys one by
// one would write the file once per key).
void writeWallet(const std::filesystem::path& path, int keyCount) {
  std::vector<TNWalletKeyRef> keys;
  for (int i = 0; i < keyCount; i++) {
    keys.push_back(TNWalletKey::keyWithSecKey(TNECKey::generate(), false, i));
  }
  TNSecretBytes payload = *TNBuildWalletPayload(*TNRandomBytes(32), keyCount, 0, keys);
  TNBytes salt = *TNRandomBytes(16), iv = *TNRandomBytes(12), tag;
  TNSecretBytes key(*TNPBKDF2(kPassphrase, salt, TNWalletNewRounds, 32));
  TNBytes ciphertext =
      *TNAESGCMEncrypt(key.bytes(), iv, payload.bytes(), TNBytesFromString(TNWalletAAD), &tag);
  std::string text = *TNWalletEnvelopeText({salt, TNWalletNewRounds, iv, tag, ciphertext});
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

static void BM_WalletUnlock600000Rounds(benchmark::State& state) {
  TNTempDir dir;
  writeWallet(dir.file("wallet.dat"), static_cast<int>(state.range(0)));
  TNWallet wallet(dir.file("wallet.dat"));
  for (auto _ : state) {
    if (!wallet.unlockWithPassphrase(kPassphrase)) state.SkipWithError("unlock failed");
    wallet.lock();
  }
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WalletUnlock600000Rounds)
    ->Arg(1)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// What every new key costs the wallet file: the payload, its encryption, the envelope text and
// the atomic replacement with its flushes, for wallets of a few and of thousands of keys (a send
// makes a change key, so a busy wallet grows by one key a payment).
static void BM_WalletWriteForANewKey(benchmark::State& state) {
  TNTempDir dir;
  writeWallet(dir.file("wallet.dat"), static_cast<int>(state.range(0)));
  TNWallet wallet(dir.file("wallet.dat"));
  if (!wallet.unlockWithPassphrase(kPassphrase)) state.SkipWithError("unlock failed");
  for (auto _ : state) {
    if (!wallet.newChangeKey()) state.SkipWithError("new key failed");
  }
  state.counters["keys"] = static_cast<double>(state.range(0));
}
// A fixed number of rounds: each one adds a key, so the wallet's size stays comparable run to run.
BENCHMARK(BM_WalletWriteForANewKey)
    ->Arg(20)
    ->Arg(2000)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
