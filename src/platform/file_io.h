// Small file chores shared by every layer: reading a small regular file whole without ever
// blocking on a FIFO or device, and writing all of a buffer to a descriptor. Storage, the wallet,
// the node and the client use these instead of their own loops. Atomic replacement of a file
// lives in storage/atomic_file.h; file formats live with their readers.
#pragma once

#include <cstddef>
#include <filesystem>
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
};

template <typename Contents>
struct TNFileRead {
  TNFileReadStatus status = TNFileReadStatus::failed;
  Contents contents;   // the whole file when ok, empty otherwise
  int savedErrno = 0;  // errno of the failing call when absent or failed, 0 otherwise
  bool ok() const { return status == TNFileReadStatus::ok; }
};

// Reads the regular file at `path` whole, as long as it is at most `limit` bytes. The open uses
// O_NONBLOCK so that a FIFO without a writer cannot hold the caller, and anything but a regular
// file is refused before a byte is read. Interrupted reads are retried. A file found longer than
// the limit (by its size or while reading, should it grow) is tooLarge; no more than one buffer
// past the limit is read. Pass SIZE_MAX for "no limit".
[[nodiscard]] TNFileRead<std::string> TNReadRegularFile(const std::filesystem::path& path,
                                                        size_t limit);
// The same, with the contents as bytes.
[[nodiscard]] TNFileRead<TNBytes> TNReadRegularFileBytes(const std::filesystem::path& path,
                                                         size_t limit);

// Writes every byte to `fd`, retrying interrupted and partial writes. False with errno set when a
// write fails (EIO when a write makes no progress); some bytes may then have been written.
[[nodiscard]] bool TNWriteAll(int fd, TNByteView bytes);
[[nodiscard]] bool TNWriteAll(int fd, std::string_view text);
