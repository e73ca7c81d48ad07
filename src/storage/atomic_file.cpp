#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file_io.h"
#include "platform/work_queue.h"

namespace {

bool failWithErrno(TNError* error, TNAtomicFileStep* failedStep, TNAtomicFileStep step,
                   const std::string& what, const std::filesystem::path& path) {
  int code = errno;
  if (failedStep) *failedStep = step;
  return TNFail(error, "Tarnel.Storage", what + " " + path.string() + ": " + std::strerror(code),
                code);
}

// The file a replacement is about to displace, held open so that the rename only unlinks it. The
// last close frees its blocks, and on disks that discard freed blocks at once that is a device
// round trip: it is left to a background thread instead of the caller, who is often answering a
// request (a payment persists its change key). -1 when there is no regular file there.
int holdDisplacedFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  struct stat status {};
  if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void releaseInBackground(int fd) {
  if (fd >= 0) TNGlobalQueue().async([fd] { ::close(fd); });
}

}  // namespace

bool TNSyncDirectory(const std::filesystem::path& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  int code = errno;
  ::close(fd);
  errno = code;
  return ok;
}

bool TNReplaceFileAtomically(const std::filesystem::path& path, TNByteView contents, TNError* error,
                             TNAtomicFileStep* failedStep) {
  using Step = TNAtomicFileStep;
  if (failedStep) *failedStep = Step::none;
  std::filesystem::path tmp = path;
  tmp += ".tmp";

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failWithErrno(error, failedStep, Step::write, "cannot create", tmp);
  // A stale tmp file from an older run may carry wider permissions; narrow them before writing.
  bool ok = ::fchmod(fd, 0600) == 0 && TNWriteAll(fd, contents) && ::fsync(fd) == 0;
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    errno = savedErrno;
    return failWithErrno(error, failedStep, Step::write, "cannot write", tmp);
  }
  int displaced = holdDisplacedFile(path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    bool result = failWithErrno(error, failedStep, Step::rename, "cannot rename", tmp);
    if (displaced >= 0) ::close(displaced);
    return result;
  }
  releaseInBackground(displaced);
  std::filesystem::path directory = path.parent_path();
  if (!TNSyncDirectory(directory)) {
    return failWithErrno(error, failedStep, Step::sync, "cannot flush directory",
                         directory.empty() ? std::filesystem::path(".") : directory);
  }
  return true;
}
