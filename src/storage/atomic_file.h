// Whole-file replacement that survives a crash at any moment: the old file or the complete new one.
// Used for utxo.dat, wallet.dat and its backups, token, mining_address and tarnel.conf. Appending
// (the block log) does not belong here; see block_log.h.
#pragma once

#include <filesystem>

#include "core/bytes.h"
#include "core/error.h"

// Which step of a replacement failed, for callers whose messages tell them apart.
enum class TNAtomicFileStep { none, write, rename, sync };

// Writes contents to `path` + ".tmp" (created owner-only, 0600, from the first moment), flushes it,
// renames it over `path` and flushes the directory. On failure fills *error with the system's
// reason (domain "Tarnel.Storage", code errno) and sets *failedStep. After a failed write or rename
// any previous file at `path` is intact. A failed flush of the directory (step sync, "cannot flush
// directory <dir>: <reason>") comes after the rename: the new file is in place, but a power loss
// could still undo it, so it is not reported as a success.
// The file it displaces is closed (its blocks freed) a moment later on the process-wide queue.
[[nodiscard]] bool TNReplaceFileAtomically(const std::filesystem::path& path, TNByteView contents,
                                           TNError* error = nullptr,
                                           TNAtomicFileStep* failedStep = nullptr);

// Flushes a directory's entries (after a rename or a file creation in it). False on failure, with
// errno set.
bool TNSyncDirectory(const std::filesystem::path& directory);
