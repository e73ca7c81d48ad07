/*
 * Computes SHA-256, its double form and the 20-byte truncation through OpenSSL's one-shot context
 * calls. It also converts bytes to and from lowercase hex; the hash display form is the same
 * conversion applied to the reversed bytes.
 */
#include "core/hash.h"

// The low-level SHA-256 calls are the fastest path OpenSSL offers for many small inputs (block
// headers, Merkle nodes); the EVP layer adds a per-call provider lookup.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>

namespace {

constexpr size_t kMaxHexLength = 0x400000;

// Returns -1 for anything else, spaces included, which makes the decode fail.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

// The second pass hashes the 32-byte first digest, not the input.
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
  // Checked before allocating, so at most 2,097,152 bytes are built. Empty text gives empty bytes,
  // not nothing.
  if (text.size() > kMaxHexLength || text.size() % 2 != 0) return std::nullopt;
  TNBytes data(text.size() / 2);
  for (size_t i = 0; i < data.size(); i++) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    // One bad digit anywhere discards the whole result.
    if (high < 0 || low < 0) return std::nullopt;
    data[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return data;
}

std::string TNHexFromHashData(TNByteView data) {
  // A single byte shows the same as plain hex, since reversing one byte changes nothing.
  TNBytes reversed(data.rbegin(), data.rend());
  return TNHexFromData(reversed);
}

std::optional<TNBytes> TNHashDataFromHex(std::string_view text) {
  std::optional<TNBytes> data = TNDataFromHex(text);
  // A failed decode passes through as nothing.
  if (data) std::reverse(data->begin(), data->end());
  return data;
}
