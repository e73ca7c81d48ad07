// TNStorage: the node's two chain files in its data directory, the block log blocks.dat and the
// UTXO snapshot utxo.dat. The node creates one at start and uses it only on its state queue. The
// file formats live in block_log.h and utxo_snapshot.h; the wallet's files are not kept here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "consensus/utxo.h"
#include "core/block.h"
#include "core/error.h"
#include "storage/block_log.h"

constexpr char TNBlockLogFileName[] = "blocks.dat";
constexpr char TNUTXOSnapshotFileName[] = "utxo.dat";

// Holds no open file between calls and has no lock of its own.
class TNStorage {
 public:
  // Creates the data directory and any missing parents (new directories 0700; an existing one is
  // fine). Null with the file system's reason (domain "Tarnel.Storage", code errno) on failure.
  static std::shared_ptr<TNStorage> createWithDataDir(const std::filesystem::path& dataDir,
                                                      TNError* error = nullptr);

  const std::filesystem::path& dataDir() const { return _dataDir; }
  const std::filesystem::path& blocksPath() const { return _blocksPath; }
  const std::filesystem::path& utxoPath() const { return _utxoPath; }

  // Appends the block as one record and flushes it to stable storage; the record's position. On
  // failure the log is cut back to its old length. Should even that cut fail, the next append
  // makes it first, and appends nothing until it succeeds: a block must never land behind a record
  // that the node refused (or one torn in half). Errors: "refusing to store invalid-size block",
  // "cannot open <path>: <reason>", "write failed: <reason>", "fsync failed: <reason>",
  // "cannot remove a failed record from <path>: <reason>" (all but the first with code errno).
  [[nodiscard]] std::optional<uint64_t> appendBlock(const TNBlock& block, TNError* error = nullptr);
  // The block stored at `position` (as appendBlock or a reader gave it); nothing with the read's
  // error.
  TNBlockRef blockAtPosition(uint64_t position, TNError* error = nullptr) const;

  // A reader of the block log from its start (block_log.h); nothing with the open's error.
  std::unique_ptr<TNBlockLogReader> openBlockLog(TNError* error = nullptr) const;
  // Keeps the log's bytes beyond `soundLength` in a side file and cuts the log there; the side
  // file, or nothing with the error when it could not be copied aside (the log is then whole).
  std::optional<std::filesystem::path> cutBlockLogTail(uint64_t soundLength,
                                                       TNError* error = nullptr);

  // Every block of the log in file order. A damaged tail is cut off; *outTruncated (when given)
  // receives its size (0 when the log is whole or missing), and *outDroppedCopy the side file that
  // keeps those bytes (nothing when none were dropped or the copy failed; the log is then not cut).
  std::vector<TNBlockRef> loadBlocksWithTruncatedBytes(
      uint64_t* outTruncated = nullptr,
      std::optional<std::filesystem::path>* outDroppedCopy = nullptr);

  // Replaces utxo.dat atomically with the snapshot of `utxo` at (tipHash, height). False when the
  // tip hash is not 32 bytes or the file could not be written; the old file then stays as it was.
  [[nodiscard]] bool saveUTXOSnapshot(const TNUTXOView& utxo, TNByteView tipHash, uint32_t height);
  // The same in two steps, so the records can be read where the UTXO set lives and the rest done
  // on another thread: writeUTXOSnapshotBody checksums the body and writes it, touches only
  // utxo.dat, and may run beside any other call.
  std::optional<TNBytes> utxoSnapshotBody(const TNUTXOView& utxo, TNByteView tipHash,
                                          uint32_t height) const;
  [[nodiscard]] bool writeUTXOSnapshotBody(TNBytes body) const;

  // The snapshot in utxo.dat when it is intact and made for exactly (tipHash, height); nothing
  // when it is missing, damaged or for another tip or height.
  std::optional<TNUTXOView> loadUTXOSnapshotForTip(TNByteView tipHash, uint32_t height) const;

 private:
  explicit TNStorage(std::filesystem::path dataDir);
  // Cuts blocks.dat back to _blockLogCut and flushes it; the error when that fails.
  bool finishBlockLogCut(TNError* error);

  std::filesystem::path _blocksPath;
  std::filesystem::path _utxoPath;
  std::filesystem::path _dataDir;
  // The length blocks.dat must be cut back to before anything is appended: set when a failed
  // append could not remove its own bytes.
  std::optional<uint64_t> _blockLogCut;
};
