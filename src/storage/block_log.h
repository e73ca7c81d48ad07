// The block log blocks.dat: its record format ("TNB1", length, SHA-256, block encoding), appending
// one record with fsync, reading it back record by record (whole, or one record at a position),
// and cutting a damaged tail off (after keeping it aside). TNStorage (storage.h) is what the node
// calls; the UTXO snapshot lives in utxo_snapshot.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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
// storage; the record's position (the offset of its header). A failed write or flush is cut back
// off, so a later append never lands behind a torn record and a record reported as not stored is
// not loaded later. Errors carry code errno.
[[nodiscard]] std::optional<uint64_t> TNAppendToBlockLog(const std::filesystem::path& path,
                                                         const TNBlock& block,
                                                         TNError* error = nullptr);

// A block of the log and the position of its record.
struct TNStoredBlock {
  TNBlockRef block;
  uint64_t position = 0;
};

// Reads a log from its start, a few records at a time, so that a long log never has to be in
// memory whole. Holds the file open while it lives.
class TNBlockLogReader {
 public:
  // A reader of the log at `path`; a missing log reads as empty. Nothing, with "cannot read
  // <path>: <reason>" (domain "Tarnel.Storage", code errno), when it exists but cannot be opened
  // or is not a regular file.
  static std::unique_ptr<TNBlockLogReader> open(const std::filesystem::path& path,
                                                TNError* error = nullptr);
  ~TNBlockLogReader();
  TNBlockLogReader(const TNBlockLogReader&) = delete;
  TNBlockLogReader& operator=(const TNBlockLogReader&) = delete;

  // The records that look whole from their headers alone (magic, a length that fits), counted
  // from the start: what a full read offers unless a checksum or a block is bad. Reads only the
  // headers. Nothing with the read's error.
  std::optional<uint64_t> countRecords(TNError* error = nullptr);
  // Up to `count` further blocks of the sound run, with their positions; none once the run has
  // ended (at the end of the file or at the first record that is not sound). Nothing, with
  // "cannot read <path>: <reason>", when a read fails: where the run ends is then unknown.
  std::optional<std::vector<TNStoredBlock>> nextBlocks(size_t count, TNError* error = nullptr);
  // Where the sound run read so far ends, and the file's size when it was opened.
  uint64_t soundLength() const { return _offset; }
  uint64_t fileSize() const { return _size; }
  // Exactly `length` bytes at `offset`; false with "cannot read <path>: <reason>" otherwise.
  bool readAt(uint64_t offset, uint8_t* buffer, size_t length, TNError* error) const;

 private:
  TNBlockLogReader(std::filesystem::path path, int fd, uint64_t size);

  const std::filesystem::path _path;
  const int _fd;  // -1 for a missing log
  const uint64_t _size;
  uint64_t _offset = 0;
  bool _ended = false;
};

// The block of the record at `position` of the log at `path`; nothing, with "cannot read
// <path>: <reason>" or "block log record at <position> is damaged", when it cannot be read back
// whole and sound.
TNBlockRef TNReadBlockLogRecord(const std::filesystem::path& path, uint64_t position,
                                TNError* error = nullptr);

// Keeps the bytes of the log at `path` beyond `soundLength` in a side file
// `<path>.dropped-<unix seconds>` (0600, never over an existing file), then cuts the log there.
// The side file, or nothing with an error when the copy could not be made whole and flushed (the
// log is then left uncut) or the cut failed.
std::optional<std::filesystem::path> TNCutBlockLogTail(const std::filesystem::path& path,
                                                       uint64_t soundLength,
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
