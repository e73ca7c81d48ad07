// The block log blocks.dat: its record format ("TNB1", length, SHA-256, block encoding), appending
// one record with fsync, and loading with the damaged tail cut off (and kept aside). TNStorage
// (storage.h) is what the node calls; the UTXO snapshot lives in utxo_snapshot.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/block.h"
#include "core/error.h"

constexpr uint8_t TNBlockLogMagic[4] = {'T', 'N', 'B', '1'};
constexpr size_t TNBlockLogRecordHeaderSize = 40;  // magic, length, SHA-256 of the payload
constexpr uint32_t TNBlockLogMaxPayload = 1048576;

// The record for one block encoding (which must be 1 to 1,048,576 bytes).
TNBytes TNBlockLogRecord(TNByteView payload);

// The blocks of the leading run of sound records, and where that run ends.
struct TNBlockLogScan {
  std::vector<TNBlockRef> blocks;
  uint64_t soundLength = 0;  // equals the input length when every record is sound
};
// A record is sound when it has the magic, a length of 1 to 1,048,576 that fits, a matching
// checksum and a payload that parses as exactly one block. Scanning stops at the first one that is
// not, or at fewer than 40 remaining bytes.
TNBlockLogScan TNScanBlockLog(TNByteView contents);

// Appends the record of `block` to the file at `path` (created 0600) and flushes it to stable
// storage. A failed write or flush is cut back off, so a later append never lands behind a torn
// record and a record reported as not stored is not loaded later. Errors carry code errno.
[[nodiscard]] bool TNAppendToBlockLog(const std::filesystem::path& path, const TNBlock& block,
                                      TNError* error = nullptr);

struct TNBlockLogLoad {
  std::vector<TNBlockRef> blocks;
  uint64_t bytesDropped = 0;  // bytes from the first bad record to the end of the file
  // Where those bytes were copied before the log was cut; nothing when none were dropped, or
  // when the copy failed (the log is then left uncut, so nothing is lost).
  std::optional<std::filesystem::path> droppedCopy;
};
// Reads the log at `path`: a missing or unreadable file gives no blocks. A damaged tail is copied
// to `<path>.dropped-<unix seconds>` (0600, never over an existing file) and then cut off.
TNBlockLogLoad TNLoadBlockLog(const std::filesystem::path& path);
