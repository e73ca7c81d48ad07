// The wallet file: the binary payload (seed, counters, key records) and the JSON envelope that
// carries it encrypted (AES-256-GCM under a PBKDF2-stretched passphrase), with every reading limit.
// The same bytes are the backup format. Writing the file, unlocking and the key book live in
// wallet.h; nothing here words an error message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/secret.h"
#include "wallet/wallet_key.h"

// Payload layout: "TNW1", seed, nextReceive, nextChange, count, then count key records of
// isChange (1 byte), index (4), varint length 97 and the 97-byte private key. Little-endian.
inline constexpr std::string_view TNWalletPayloadMagic = "TNW1";
constexpr size_t TNWalletSeedLength = 32;
constexpr size_t TNWalletPayloadHeaderLength = 48;
constexpr size_t TNWalletKeyRecordLength = 103;
constexpr uint32_t TNWalletMaxKeyCount = 100000;
// The bound handed to the key's length prefix before it must equal 97.
constexpr uint64_t TNWalletMaxKeyDataPrefix = 256;

// Envelope and key stretching.
constexpr int TNWalletFileVersion = 1;
inline constexpr std::string_view TNWalletKDFName = "pbkdf2-hmac-sha256";
inline constexpr std::string_view TNWalletAAD = "Joiulj-smwhfs-w4";
constexpr size_t TNWalletSaltLength = 16;
constexpr size_t TNWalletSessionKeyLength = 32;
constexpr uint32_t TNWalletNewRounds = 600000;
constexpr uint32_t TNWalletMinRounds = 10000;
constexpr uint32_t TNWalletMaxRounds = 10000000;

// Reading limits.
constexpr size_t TNWalletMaxFileSize = size_t{16} << 20;
constexpr size_t TNWalletMaxCiphertextLength = size_t{4} << 20;

// The decoded members of a valid envelope.
struct TNWalletEnvelope {
  TNBytes salt;  // 16 bytes
  uint32_t rounds = 0;
  TNBytes iv;          // 12 bytes
  TNBytes tag;         // 16 bytes
  TNBytes ciphertext;  // 1 to 4,194,304 bytes
};

// The envelope as written: one compact JSON object, members sorted, every solidus escaped, no final
// line feed. Nothing only if the JSON writer refuses.
std::optional<std::string> TNWalletEnvelopeText(const TNWalletEnvelope& envelope);

// Checks, in this order: a JSON object; `version` a number whose integer value is 1; `rounds` a
// number whose integer value lies in 10,000..10,000,000; `salt`, `iv`, `tag`, `ciphertext` strings
// of strict Base64 (anything else counts as absent) of 16, 12 and 16 bytes and 1 to 4,194,304
// bytes. `kdf` and other members are not examined. Nothing on any failure; on success *outObject
// (when given) receives the parsed object.
std::optional<TNWalletEnvelope> TNWalletEnvelopeFromText(std::string_view text,
                                                         nlohmann::json* outObject = nullptr);

// The bytes of a regular file of at most maxSize bytes; nothing if it cannot be read, is larger, or
// is no regular file (a directory, FIFO or device).
std::optional<TNBytes> TNReadWalletFileBytes(const std::filesystem::path& path,
                                             size_t maxSize = TNWalletMaxFileSize);

// The decrypted payload, read back.
struct TNWalletContents {
  TNSecretBytes seed;
  uint32_t nextReceive = 0;
  uint32_t nextChange = 0;
  std::vector<TNWalletKeyRef> keys;
};

// The payload for these values (a secret), or nothing when a private key cannot be exported or
// there are more than 100,000 keys. The seed must be 32 bytes.
std::optional<TNSecretBytes> TNBuildWalletPayload(TNByteView seed, uint32_t nextReceive,
                                                  uint32_t nextChange,
                                                  const std::vector<TNWalletKeyRef>& keys);

// Reads a decrypted payload, taking ownership so that every copy of it is wiped before returning,
// whatever the outcome. Nothing when it is corrupt: wrong magic, short header, more than 100,000
// keys, isChange above 1, a key length other than 97 (prefix bounded by 256), key bytes that are no
// valid P-256 private key, or bytes left after the last record.
std::optional<TNWalletContents> TNReadWalletPayload(TNSecretBytes payload);
