// Both compression engines against OpenSSL's SHA-256 and HMAC, and the processor feature choice.
#include "core/sha256_compress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/hash.h"
#include "core/secret.h"

namespace {

// Portable is always listed. SHANI is listed only when it is both built and offered by the
// processor, so elsewhere the tests cover only the portable code.
std::vector<TNSHA256Engine> supportedEngines() {
  std::vector<TNSHA256Engine> engines;
  for (TNSHA256Engine engine : {TNSHA256Engine::Portable, TNSHA256Engine::SHANI}) {
    if (TNSHA256EngineSupported(engine)) engines.push_back(engine);
  }
  return engines;
}

const char* engineName(TNSHA256Engine engine) {
  return engine == TNSHA256Engine::SHANI ? "sha-ni" : "portable";
}

// SHA-256 of a whole message through the engine's compression, padding done here.
TNHash256 hashWithEngine(TNSHA256Engine engine, const TNBytes& message) {
  TNBytes padded = message;
  // Standard SHA-256 padding: 0x80, then zeros until the length is 56 mod 64, then the 64-bit bit
  // count. A 55-byte message fits in one block. A 56-byte message grows to 57 bytes, is padded to
  // 120 and gets its length to reach 128, which makes two blocks.
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  uint64_t bits = uint64_t{message.size()} * 8;
  // Writes the bit count with the most significant byte first, matching the big-endian word loads.
  for (int i = 7; i >= 0; i--) padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  uint32_t state[8];
  std::memcpy(state, TNSHA256InitialState, sizeof state);
  for (size_t offset = 0; offset < padded.size(); offset += 64) {
    TNSHA256CompressBlock(engine, state, padded.data() + offset);
  }
  TNHash256 digest;
  for (int i = 0; i < 8; i++) TNStoreBigEndian32(digest.data() + 4 * i, state[i]);
  return digest;
}

TNBytes wordsToBytes(const uint32_t words[8]) {
  TNBytes bytes(32);
  for (int i = 0; i < 8; i++) TNStoreBigEndian32(bytes.data() + 4 * i, words[i]);
  return bytes;
}

}  // namespace

TEST(SHA256Compress, BestEngineFollowsTheProcessor) {
  EXPECT_TRUE(TNSHA256EngineSupported(TNSHA256Engine::Portable));
  EXPECT_TRUE(TNSHA256EngineSupported(TNSHA256BestEngine()));
  if (TNSHA256EngineSupported(TNSHA256Engine::SHANI)) {
    EXPECT_TRUE(TNDetectedCPUFeatures().sha);
    EXPECT_EQ(TNSHA256BestEngine(), TNSHA256Engine::SHANI);
  }
}

TEST(SHA256Compress, EveryEngineEqualsOpenSSL) {
  // A fixed seed makes the random messages the same on every run.
  std::mt19937 generator(64);
  // The lengths sit on the padding boundaries. 55 is the longest message that fits one block, 56
  // forces a second block, 64 and 65 cross a block, and 119 and 120 repeat that split in two
  // blocks.
  for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
    TNBytes message(length);
    for (uint8_t& byte : message) byte = static_cast<uint8_t>(generator());
    for (TNSHA256Engine engine : supportedEngines()) {
      EXPECT_EQ(hashWithEngine(engine, message), TNSHA256(message))
          << engineName(engine) << " length " << length;
    }
  }
}

// The PBKDF2 inner loop equals that many HMAC-SHA256 calls chained by hand, XORed together.
TEST(SHA256Compress, HMACIterateEqualsChainedHMAC) {
  std::mt19937 generator(7914);
  // The key lengths cover an empty key (an all-zero block), a short key, and a key that fills the
  // block exactly. Longer keys do not fit in this block.
  for (size_t keyLength : {0, 20, 64}) {
    TNBytes key(keyLength);
    for (uint8_t& byte : key) byte = static_cast<uint8_t>(generator());
    uint8_t block[64] = {};
    if (!key.empty()) std::memcpy(block, key.data(), key.size());  // an empty key has no pointer
    uint32_t inner[8], outer[8];
    uint8_t pad[64];
    // 0x36 and 0x5C are the HMAC inner and outer pad bytes.
    for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x36;
    std::memcpy(inner, TNSHA256InitialState, sizeof inner);
    // The key states come from the portable engine for every engine, so the SHA-NI loop is checked
    // against the same midstates.
    TNSHA256CompressBlock(TNSHA256Engine::Portable, inner, pad);
    for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x5C;
    std::memcpy(outer, TNSHA256InitialState, sizeof outer);
    TNSHA256CompressBlock(TNSHA256Engine::Portable, outer, pad);

    TNBytes start = TNHMACSHA256(key, TNBytesFromString("start"));
    // accWant starts at start, just as acc holds the first value before the loop and then XORs in
    // the 37 chained results.
    TNBytes want = start, accWant = start;
    for (int i = 0; i < 37; i++) {
      want = TNHMACSHA256(key, want);
      for (int j = 0; j < 32; j++) accWant[j] ^= want[j];
    }
    for (TNSHA256Engine engine : supportedEngines()) {
      uint32_t u[8], acc[8];
      // Loads the digest bytes as big-endian words, the form that TNSHA256HMACIterate expects.
      for (int i = 0; i < 8; i++) u[i] = acc[i] = TNLoadBigEndian32(start.data() + 4 * i);
      TNSHA256HMACIterate(engine, inner, outer, u, acc, 37);
      EXPECT_EQ(wordsToBytes(u), want) << engineName(engine) << " key " << keyLength;
      EXPECT_EQ(wordsToBytes(acc), accWant) << engineName(engine) << " key " << keyLength;
      // Zero iterations leave both untouched.
      TNSHA256HMACIterate(engine, inner, outer, u, acc, 0);
      EXPECT_EQ(wordsToBytes(u), want) << engineName(engine);
    }
  }
}
