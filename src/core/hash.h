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
