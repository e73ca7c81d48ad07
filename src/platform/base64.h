// Base64 of RFC 4648: the standard alphabet, "=" padding, no line breaks. The wallet envelope
// carries its salt, IV, tag and ciphertext this way; any other Base64 text of the system uses these
// two functions too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

// Four characters for every three bytes, the last group padded with "="; "" for no bytes.
std::string TNBase64Encode(TNByteView data);

// Strict decoding: the length must be a multiple of four, every character must come from the
// alphabet, and "=" may only fill the last one or two places of the last group. Any white space,
// line break or other character makes the whole text invalid (nothing). "" decodes to no bytes.
// The unused low bits of a padded last group are ignored, as most decoders do.
std::optional<TNBytes> TNBase64Decode(std::string_view text);
