/*
 * Reads small regular files whole, judges whether a file or directory belongs to the effective
 * user alone, and writes whole buffers to descriptors. One template serves string and byte reads:
 * it opens without blocking, refuses non-regular files via fstat on the opened descriptor,
 * optionally applies the same ownership test TNPrivacyProblem uses, then reads in 64 KiB chunks
 * while enforcing the limit. Every return after a successful open closes the descriptor.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

// The refusal for what `info` describes, or nothing when it is the effective user's alone.
std::optional<std::string> problemOf(const std::filesystem::path& path, const struct stat& info,
                                     TNPrivateKind kind) {
  const bool directory = kind == TNPrivateKind::dataDirectory;
  const std::string named = (directory ? "data directory " : "") + path.string();
  const uid_t me = ::geteuid();
  // Ownership is judged before mode, so another user's file with mode 0644 is reported only for
  // its owner.
  if (info.st_uid != me) {
    return named + " belongs to uid " + std::to_string(info.st_uid) + ", not to you (uid " +
           std::to_string(me) + ") \u2014 run as root: chown " + std::to_string(me) + " " +
           path.string();
  }
  // 077 selects the group and other bits: 0600 passes, 0640 fails; the message prints all twelve
  // mode bits.
  if ((info.st_mode & 077) != 0) {
    // At most 07777 is formatted, so four octal digits plus the NUL fit.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return named + " is open to other users (mode " + mode + ") \u2014 run: chmod " +
           (directory ? "700 " : "600 ") + path.string();
  }
  return std::nullopt;
}

template <typename Contents>
TNFileRead<Contents> readRegularFile(const std::filesystem::path& path, size_t limit,
                                     TNFileOwnership ownership) {
  TNFileRead<Contents> result;
  // O_NONBLOCK keeps a FIFO without a writer from holding the open; O_CLOEXEC keeps the descriptor
  // out of programs started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result.savedErrno = errno;
    result.status = errno == ENOENT ? TNFileReadStatus::absent : TNFileReadStatus::failed;
    return result;
  }
  struct stat info {};
  // fstat judges the opened file itself, not whatever the path names later; a failing fstat is
  // reported as notRegular with no errno saved.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    result.status = TNFileReadStatus::notRegular;
    return result;
  }
  if (ownership == TNFileOwnership::userOnly) {
    if (std::optional<std::string> problem = problemOf(path, info, TNPrivateKind::file)) {
      ::close(fd);
      result.status = TNFileReadStatus::notPrivate;
      result.problem = std::move(*problem);
      return result;
    }
  }
  // Files of /proc and the like report size 0 and are still read to their end; the size is only
  // a shortcut for a file already known to be too long.
  if (static_cast<uintmax_t>(info.st_size) > limit) {
    ::close(fd);
    result.status = TNFileReadStatus::tooLarge;
    return result;
  }
  Contents contents;
  // st_size is only a hint here; a file reporting 0 still grows the buffer as it is read.
  contents.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.savedErrno = errno;
      ::close(fd);
      // status keeps its default of failed.
      return result;  // failed
    }
    if (n == 0) break;
    // Compared by subtraction so nothing overflows when limit is SIZE_MAX; contents never exceed
    // limit, so it cannot wrap. With limit 100 and 90 bytes read, an 11-byte chunk is tooLarge.
    if (static_cast<size_t>(n) > limit - contents.size()) {
      ::close(fd);
      result.status = TNFileReadStatus::tooLarge;
      return result;
    }
    contents.insert(contents.end(), buffer, buffer + n);
  }
  ::close(fd);
  result.status = TNFileReadStatus::ok;
  result.contents = std::move(contents);
  return result;
}

}  // namespace

TNFileRead<std::string> TNReadRegularFile(const std::filesystem::path& path, size_t limit,
                                          TNFileOwnership ownership) {
  return readRegularFile<std::string>(path, limit, ownership);
}

TNFileRead<TNBytes> TNReadRegularFileBytes(const std::filesystem::path& path, size_t limit,
                                           TNFileOwnership ownership) {
  return readRegularFile<TNBytes>(path, limit, ownership);
}

std::optional<std::string> TNPrivacyProblem(const std::filesystem::path& path, TNPrivateKind kind) {
  struct stat info {};
  // stat follows links; a failure yields nothing so the caller's own read reports it.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return problemOf(path, info, kind);
}

bool TNWriteAll(int fd, TNByteView bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress is turned into a failure with EIO instead of looping
      // forever.
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

bool TNWriteAll(int fd, std::string_view text) {
  return TNWriteAll(fd, TNByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
