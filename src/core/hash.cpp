#include "core/hash.h"

// The low-level SHA-256 calls are the fastest path OpenSSL offers for many small inputs (block
// headers, Merkle nodes); the EVP layer adds a per-call provider lookup.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace {

constexpr size_t kMaxHexLength = 0x400000;

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint32_t kSHA256InitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Whole-word stores: the compression function reads these bytes back in 16-byte loads, and byte
// stores in front of such loads stall the processor's store forwarding.
void storeBigEndian32(uint8_t* out, uint32_t word) {
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
  std::memcpy(out, &word, sizeof word);
}

void storeLittleEndian64(uint8_t* out, uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  std::memcpy(out, &value, sizeof value);
}

// The padding of a SHA-256 message whose last block holds `used` bytes: 0x80, zeros, and the
// message length in bits as a big-endian 64-bit number in the last 8 bytes.
void padFinalBlock(uint8_t block[64], size_t used, uint64_t messageBytes) {
  std::memset(block + used, 0, 64 - used);
  block[used] = 0x80;
  uint64_t bits = messageBytes * 8;
  for (int i = 0; i < 8; i++) block[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace

TNHash256 TNSHA256(TNByteView data) {
  TNHash256 digest;
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, data.data(), data.size());
  SHA256_Final(digest.data(), &context);
  return digest;
}

TNHash256 TNSHA256D(TNByteView data) {
  TNHash256 first = TNSHA256(data);
  return TNSHA256(first);
}

TNBytes TNHash160(TNByteView data) {
  TNHash256 digest = TNSHA256(data);
  return TNBytes(digest.begin(), digest.begin() + 20);
}

std::string TNHexFromData(TNByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); i++) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return text;
}

std::optional<TNBytes> TNDataFromHex(std::string_view text) {
  if (text.size() > kMaxHexLength || text.size() % 2 != 0) return std::nullopt;
  TNBytes data(text.size() / 2);
  for (size_t i = 0; i < data.size(); i++) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    data[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return data;
}

std::string TNHexFromHashData(TNByteView data) {
  TNBytes reversed(data.rbegin(), data.rend());
  return TNHexFromData(reversed);
}

std::optional<TNBytes> TNHashDataFromHex(std::string_view text) {
  std::optional<TNBytes> data = TNDataFromHex(text);
  if (data) std::reverse(data->begin(), data->end());
  return data;
}

TNHeaderHasher::TNHeaderHasher(TNByteView header) {
  assert(header.size() == TNHeaderHasherInputSize);
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Transform(&context, header.data());
  std::memcpy(_midstate, context.h, sizeof _midstate);
  std::memcpy(_tail, header.data() + 64, TNHeaderHasherInputSize - 64);
  padFinalBlock(_tail, TNHeaderHasherInputSize - 64, TNHeaderHasherInputSize);
  padFinalBlock(_second, 32, 32);
}

void TNHeaderHasher::hashWithNonce(uint64_t nonce, TNHash256& digest) {
  // The nonce sits at header offset 80, which is offset 16 of the final block.
  storeLittleEndian64(_tail + 16, nonce);
  SHA256_CTX context;
  std::memcpy(context.h, _midstate, sizeof _midstate);
  SHA256_Transform(&context, _tail);
  for (int i = 0; i < 8; i++) storeBigEndian32(_second + 4 * i, context.h[i]);
  std::memcpy(context.h, kSHA256InitialState, sizeof kSHA256InitialState);
  SHA256_Transform(&context, _second);
  for (int i = 0; i < 8; i++) storeBigEndian32(digest.data() + 4 * i, context.h[i]);
}
