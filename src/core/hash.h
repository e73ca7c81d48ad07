// SHA-256 based hashes and the hexadecimal text forms of byte strings and hashes.
// Used by every layer; the checksummed formats and proof of work build on these. No other hash
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

TNHash256 TNSHA256(TNByteView data);
TNHash256 TNSHA256D(TNByteView data);
// The first 20 bytes of one SHA-256: the public-key hash carried in outputs and addresses.
TNBytes TNHash160(TNByteView data);

// Two lowercase hex digits per byte, in byte order.
std::string TNHexFromData(TNByteView data);
// Nothing for odd length, more than 4,194,304 characters, or any non-hex character; both cases
// accepted.
std::optional<TNBytes> TNDataFromHex(std::string_view text);
// Display form of a hash: the bytes reversed, then hex.
std::string TNHexFromHashData(TNByteView data);
// Inverse of TNHexFromHashData; no length check (callers needing 32 bytes check it themselves).
std::optional<TNBytes> TNHashDataFromHex(std::string_view text);

constexpr size_t TNHeaderHasherInputSize = 88;

// SHA-256d of one 88-byte block header whose last 8 bytes (the nonce, little-endian) vary, for the
// miner's nonce search. The first 64 bytes never change during a search, so their compression is
// done once; each attempt patches the nonce into a pre-padded final block in place and runs the
// two remaining compressions. Nothing is allocated per attempt. Results equal TNSHA256D of the
// header with that nonce. One searcher per thread: an instance is not safe to share.
class TNHeaderHasher {
 public:
  // `header` must be exactly TNHeaderHasherInputSize bytes (the header encoding).
  explicit TNHeaderHasher(TNByteView header);
  void hashWithNonce(uint64_t nonce, TNHash256& digest);

 private:
  uint32_t _midstate[8];
  uint8_t _tail[64];    // header bytes 64..87, then the padding of an 88-byte message
  uint8_t _second[64];  // the first digest, then the padding of a 32-byte message
};
