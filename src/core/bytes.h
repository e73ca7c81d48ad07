// Byte-string types shared by every layer: owned byte strings, read-only views and fixed 32-byte
// hashes. Only aliases and tiny conversions live here; encoding rules live in codec.h and hash.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

using TNBytes = std::vector<uint8_t>;
using TNByteView = std::span<const uint8_t>;
using TNHash256 = std::array<uint8_t, 32>;

// The bytes of a text, as they are (no encoding step).
inline TNBytes TNBytesFromString(std::string_view text) {
  return TNBytes(text.begin(), text.end());
}

inline TNBytes TNBytesFromHash(const TNHash256& hash) { return TNBytes(hash.begin(), hash.end()); }
