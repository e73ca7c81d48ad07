// Whole-file replacement that survives a crash at any moment: the old file or the complete new one,
// and the clean-up of temporary files a crash left behind. Used for utxo.dat, wallet.dat and its
// backups, token, mining_address and tarnel.conf. Appending (the block log) does not belong here;
// see block_log.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

// Which step of a replacement failed, for callers whose messages tell them apart.
enum class TNAtomicFileStep { none, write, rename, sync };

// How far a replacement goes before it returns. `durable` survives a power loss: the new file is
// flushed before the rename and the directory after it. `crashSafe` skips both flushes: a crash of
// the process still leaves the old file or the complete new one, but a power loss may leave either
// or a damaged one. Only for caches that read as nothing when damaged (mining_address), where two
// flushes would be most of a call's time.
enum class TNReplaceDurability { durable, crashSafe };

// Writes contents to a new temporary file beside `path`, ".<name>.tmp.<16 random hex digits>",
// flushes it, renames it over `path` and flushes the directory. The temporary file is created
// exclusively (O_EXCL, never through a link, so nothing planted in the directory is ever written
// to) and owner-only, 0600, from the first moment; its unpredictable name leaves nothing to plant.
// A link at `path` itself is replaced, never followed. On failure fills *error with the system's
// reason (domain "Tarnel.Storage", code errno, the temporary file's path in the message) and sets
// *failedStep. After a failed write or rename it removes the temporary file and leaves any
// previous file at `path` intact. A failed flush of the directory (step sync, "cannot flush
// directory <dir>: <reason>") comes after the rename: the new file is in place, but a power loss
// could still undo it, so it is not reported as a success. The file it displaces is closed (its
// blocks freed) a moment later on the process-wide queue.
[[nodiscard]] bool TNReplaceFileAtomically(
    const std::filesystem::path& path, TNByteView contents, TNError* error = nullptr,
    TNAtomicFileStep* failedStep = nullptr,
    TNReplaceDurability durability = TNReplaceDurability::durable);

// Removes from `directory` the temporary files of replacements that a crash interrupted: regular
// files of this user named as above (".<name>.tmp.<16 hex digits>"), and the "<name>.tmp" files of
// releases before those names, for the names given. Only for a directory no other process of this
// program writes into at the moment (the daemon calls it for its data directory when it starts).
// Returns how many it removed.
size_t TNRemoveStaleTemporaryFiles(const std::filesystem::path& directory,
                                   const std::vector<std::string>& legacyNames);

// Flushes a directory's entries (after a rename or a file creation in it). False on failure, with
// errno set.
bool TNSyncDirectory(const std::filesystem::path& directory);
