// Small file chores shared by every layer: reading a small regular file whole without ever
// blocking on a FIFO or device, telling whether a file or directory is the user's alone, and
// writing all of a buffer to a descriptor. Storage, the wallet, the node and the client use these
// instead of their own loops. Atomic replacement of a file lives in storage/atomic_file.h; file
// formats live with their readers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

// How a read of a regular file ended. Callers differ in which outcomes they tell apart (some
// only want "the contents or nothing"); each outcome is kept separate so that none has to guess.
enum class TNFileReadStatus {
  ok,          // the whole file was read and is no longer than the limit
  absent,      // the open failed with ENOENT
  notRegular,  // a directory, FIFO, socket or device (or fstat failed): refused, never read
  tooLarge,    // longer than the limit
  failed,      // the open (other than ENOENT) or a read failed; savedErrno says why
  notPrivate,  // userOnly was asked and the file is another user's or open to group or others
};

// Whose files a read accepts. Files that steer the daemon or the client (token, tarnel.conf,
// wallet.dat, mining_address) are read userOnly: owned by the effective user, with no group or
// other permission bits, so that no other local user can have written (or read) them.
enum class TNFileOwnership { anyone, userOnly };

template <typename Contents>
struct TNFileRead {
  TNFileReadStatus status = TNFileReadStatus::failed;
  Contents contents;    // the whole file when ok, empty otherwise
  int savedErrno = 0;   // errno of the failing call when absent or failed, 0 otherwise
  std::string problem;  // when notPrivate: the refusal of TNPrivacyProblem for the file
  bool ok() const { return status == TNFileReadStatus::ok; }
};

// Reads the regular file at `path` whole, as long as it is at most `limit` bytes. The open uses
// O_NONBLOCK so that a FIFO without a writer cannot hold the caller, and anything but a regular
// file is refused before a byte is read. Interrupted reads are retried. A file found longer than
// the limit (by its size or while reading, should it grow) is tooLarge; no more than one buffer
// past the limit is read. Pass SIZE_MAX for "no limit". With userOnly, ownership and mode are
// judged on the opened file itself (after the regular-file check, before any byte is read), so a
// file swapped in between cannot slip past.
[[nodiscard]] TNFileRead<std::string> TNReadRegularFile(
    const std::filesystem::path& path, size_t limit,
    TNFileOwnership ownership = TNFileOwnership::anyone);
// The same, with the contents as bytes.
[[nodiscard]] TNFileRead<TNBytes> TNReadRegularFileBytes(
    const std::filesystem::path& path, size_t limit,
    TNFileOwnership ownership = TNFileOwnership::anyone);

// What a privacy check judges: a data directory (fixed with chmod 700) or a file (chmod 600).
enum class TNPrivateKind { dataDirectory, file };

// The refusal for a data directory or file that is not the user's alone, naming the path and the
// command that fixes it:
//   "<path> belongs to uid N, not to you (uid M) — run as root: chown M <path>"
//   "<path> is open to other users (mode 0644) — run: chmod 600 <path>"
// (a data directory's message begins "data directory <path>" and its fix is chmod 700). Nothing
// when the path is absent or cannot be examined (the caller's own read then reports it), or when
// it is owned by the effective user and has no group or other permission bits. Links are followed:
// what is judged is what would be read.
[[nodiscard]] std::optional<std::string> TNPrivacyProblem(const std::filesystem::path& path,
                                                          TNPrivateKind kind);

// Writes every byte to `fd`, retrying interrupted and partial writes. False with errno set when a
// write fails (EIO when a write makes no progress); some bytes may then have been written.
[[nodiscard]] bool TNWriteAll(int fd, TNByteView bytes);
[[nodiscard]] bool TNWriteAll(int fd, std::string_view text);
