#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

bool failWithErrno(TNError* error, TNAtomicFileStep* failedStep, TNAtomicFileStep step,
                   const std::string& what, const std::filesystem::path& path) {
  int code = errno;
  if (failedStep) *failedStep = step;
  return TNFail(error, "Tarnel.Storage", what + " " + path.string() + ": " + std::strerror(code),
                code);
}

bool writeAll(int fd, TNByteView contents) {
  size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool TNSyncDirectory(const std::filesystem::path& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool TNReplaceFileAtomically(const std::filesystem::path& path, TNByteView contents,
                             TNError* error, TNAtomicFileStep* failedStep) {
  using Step = TNAtomicFileStep;
  if (failedStep) *failedStep = Step::none;
  std::filesystem::path tmp = path;
  tmp += ".tmp";

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failWithErrno(error, failedStep, Step::write, "cannot create", tmp);
  // A stale tmp file from an older run may carry wider permissions; narrow them before writing.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    errno = savedErrno;
    return failWithErrno(error, failedStep, Step::write, "cannot write", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failWithErrno(error, failedStep, Step::rename, "cannot rename", tmp);
  }
  TNSyncDirectory(path.parent_path());
  return true;
}
