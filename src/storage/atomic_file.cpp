#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/hash.h"
#include "core/secret.h"
#include "platform/file_io.h"
#include "platform/work_queue.h"

namespace {

constexpr char kTemporaryMarker[] = ".tmp.";
constexpr size_t kTemporarySuffixDigits = 16;
// Creating under a fresh name only fails with EEXIST when a file of that very name exists, which
// an unpredictable name makes all but impossible; a few attempts end any doubt.
constexpr int kCreateAttempts = 8;

// 16 hex digits no one can guess in advance. Should the secure source fail, the process id, the
// clock and a counter still give a fresh name, and O_EXCL keeps even a guessed one harmless.
std::string unpredictableSuffix() {
  if (std::optional<TNBytes> random = TNRandomBytes(kTemporarySuffixDigits / 2)) {
    return TNHexFromData(*random);
  }
  static std::atomic<uint64_t> counter{0};
  uint64_t mixed =
      static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (counter.fetch_add(1) << 48);
  char digits[kTemporarySuffixDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(mixed));
  return digits;
}

std::filesystem::path temporaryPathFor(const std::filesystem::path& path) {
  return path.parent_path() /
         ("." + path.filename().string() + kTemporaryMarker + unpredictableSuffix());
}

bool isTemporaryName(const std::string& name) {
  if (name.size() < 2 + sizeof kTemporaryMarker - 1 + kTemporarySuffixDigits || name[0] != '.') {
    return false;
  }
  const size_t marker = name.size() - kTemporarySuffixDigits - (sizeof kTemporaryMarker - 1);
  if (name.compare(marker, sizeof kTemporaryMarker - 1, kTemporaryMarker) != 0) return false;
  for (size_t i = name.size() - kTemporarySuffixDigits; i < name.size(); i++) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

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
                             TNAtomicFileStep* failedStep, TNReplaceDurability durability) {
  const bool durable = durability == TNReplaceDurability::durable;
  using Step = TNAtomicFileStep;
  if (failedStep) *failedStep = Step::none;

  // Exclusive creation under a name nobody could prepare: a link or file planted in the directory
  // is never opened, let alone truncated or written through.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; attempt++) {
    tmp = temporaryPathFor(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return failWithErrno(error, failedStep, Step::write, "cannot create", tmp);
  // The umask can only narrow 0600, but a mode set explicitly does not depend on it.
  bool ok = ::fchmod(fd, 0600) == 0 && TNWriteAll(fd, contents) && (!durable || ::fsync(fd) == 0);
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = savedErrno;
    return failWithErrno(error, failedStep, Step::write, "cannot write", tmp);
  }
  int displaced = holdDisplacedFile(path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    bool result = failWithErrno(error, failedStep, Step::rename, "cannot rename", tmp);
    ::unlink(tmp.c_str());
    if (displaced >= 0) ::close(displaced);
    return result;
  }
  releaseInBackground(displaced);
  std::filesystem::path directory = path.parent_path();
  if (durable && !TNSyncDirectory(directory)) {
    return failWithErrno(error, failedStep, Step::sync, "cannot flush directory",
                         directory.empty() ? std::filesystem::path(".") : directory);
  }
  return true;
}

size_t TNRemoveStaleTemporaryFiles(const std::filesystem::path& directory,
                                   const std::vector<std::string>& legacyNames) {
  size_t removed = 0;
  auto removeIfOurs = [&](const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (info.st_uid != ::geteuid()) return;
    if (::unlink(path.c_str()) == 0) removed++;
  };
  std::error_code failure;
  for (std::filesystem::directory_iterator entry(directory, failure), end; !failure && entry != end;
       entry.increment(failure)) {
    if (isTemporaryName(entry->path().filename().string())) removeIfOurs(entry->path());
  }
  for (const std::string& name : legacyNames) removeIfOurs(directory / (name + ".tmp"));
  if (removed > 0) TNSyncDirectory(directory);
  return removed;
}
