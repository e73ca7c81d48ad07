// The UTXO snapshot utxo.dat: a checksummed picture of the UTXO set at one tip ("TNU1", tip hash,
// height, count, 69-byte records, SHA-256). Encoding and strict decoding only; TNStorage
// (storage.h) writes and reads the file through the atomic replacement helper.
#pragma once

#include <cstdint>
#include <optional>

#include "consensus/utxo.h"
#include "core/bytes.h"

constexpr uint8_t TNUTXOSnapshotMagic[4] = {'T', 'N', 'U', '1'};
constexpr size_t TNUTXOSnapshotHeaderSize = 44;  // magic, tip hash, height, count
constexpr size_t TNUTXOSnapshotRecordSize = 69;
constexpr size_t TNUTXOSnapshotChecksumSize = 32;
constexpr size_t TNUTXOSnapshotMinSize = TNUTXOSnapshotHeaderSize + TNUTXOSnapshotChecksumSize;

// The file image of `utxo` at (tipHash, height). Nothing when the tip hash is not 32 bytes or an
// entry's public-key hash is not 20 bytes (the record could not hold it).
std::optional<TNBytes> TNEncodeUTXOSnapshot(const TNUTXOView& utxo, TNByteView tipHash,
                                            uint32_t height);
// The same in two steps: the records (which must be read where the set lives), then the checksum
// appended (which may be done anywhere, later).
std::optional<TNBytes> TNEncodeUTXOSnapshotBody(const TNUTXOView& utxo, TNByteView tipHash,
                                                uint32_t height);
void TNSealUTXOSnapshot(TNBytes& body);

// The set held by `image` when it is whole (checksum), well formed (magic, sizes, coinbase flag 0
// or 1, nothing left over) and made for exactly (tipHash, height); nothing otherwise.
std::optional<TNUTXOView> TNDecodeUTXOSnapshot(TNByteView image, TNByteView tipHash,
                                               uint32_t height);
