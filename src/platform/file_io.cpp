#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

template <typename Contents>
TNFileRead<Contents> readRegularFile(const std::filesystem::path& path, size_t limit) {
  TNFileRead<Contents> result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result.savedErrno = errno;
    result.status = errno == ENOENT ? TNFileReadStatus::absent : TNFileReadStatus::failed;
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    result.status = TNFileReadStatus::notRegular;
    return result;
  }
  // Files of /proc and the like report size 0 and are still read to their end; the size is only
  // a shortcut for a file already known to be too long.
  if (static_cast<uintmax_t>(info.st_size) > limit) {
    ::close(fd);
    result.status = TNFileReadStatus::tooLarge;
    return result;
  }
  Contents contents;
  contents.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.savedErrno = errno;
      ::close(fd);
      return result;  // failed
    }
    if (n == 0) break;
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

TNFileRead<std::string> TNReadRegularFile(const std::filesystem::path& path, size_t limit) {
  return readRegularFile<std::string>(path, limit);
}

TNFileRead<TNBytes> TNReadRegularFileBytes(const std::filesystem::path& path, size_t limit) {
  return readRegularFile<TNBytes>(path, limit);
}

bool TNWriteAll(int fd, TNByteView bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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
