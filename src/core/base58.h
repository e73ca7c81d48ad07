// Base58, Base58Check and Tarnel addresses (Base58Check of version 25 and a 20-byte public-key
// hash). Used by the wallet, the miner's address and the RPC layer; they word their own error
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

constexpr uint8_t TNAddressVersion = 25;
constexpr size_t TNPubKeyHashLength = 20;

std::string TNBase58Encode(TNByteView data);
// Nothing for text over 4096 characters or any character outside the alphabet; "" gives empty
// bytes.
std::optional<TNBytes> TNBase58Decode(std::string_view text);
// version ‖ data ‖ first 4 bytes of SHA-256d(version ‖ data), Base58-encoded.
std::string TNBase58CheckEncode(uint8_t version, TNByteView data);
// The data part, with the version byte in *outVersion; nothing when decoding or the checksum fails.
std::optional<TNBytes> TNBase58CheckDecode(std::string_view text, uint8_t* outVersion);

std::string TNAddressFromPubKeyHash(TNByteView pubKeyHash);
// The 20-byte pkh of an address; nothing unless 20..64 characters, a valid checksum and version 25.
std::optional<TNBytes> TNPubKeyHashFromAddress(std::string_view text);
