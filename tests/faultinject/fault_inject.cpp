// An LD_PRELOAD library for tarneld's fault-injection and power-loss runs (scripts/faulttest,
// scripts/powerloss, tests/daemon_fault_test.cpp). It sits between the daemon and the C library's
// file calls and only looks at calls on paths under TARNEL_FAULT_ROOT (descriptors are resolved
// through /proc/self/fd); everything else passes straight through. No product code knows of it.
//
// Environment (all optional except the root; without the root the library does nothing):
//   TARNEL_FAULT_ROOT     absolute directory whose files are watched
//   TARNEL_FAULT_EXCLUDE  comma-separated file names never counted (e.g. tarneld.log)
//   TARNEL_FAULT_ONLY     comma-separated file names: only these are counted
//   TARNEL_FAULT_CALL     the kind of call to fail: open, read, write, fsync, rename, ftruncate,
//                         mkdir or unlink (open covers open/openat/creat/fopen, read covers
//                         read/pread/readv, write covers write/pwrite/writev, fsync covers
//                         fdatasync, ftruncate covers truncate, rename covers renameat(2))
//   TARNEL_FAULT_NTH      which call of that kind fails first, counting from 1
//   TARNEL_FAULT_OPEN_FOR_WRITING  when 1, only opens for writing count as open calls (an append
//                         among the reads of the same file)
//   TARNEL_FAULT_TIMES    how many calls of that kind fail from there on (default 1; 0: all)
//   TARNEL_FAULT_ERRNO    the error: ENOSPC, EIO, EACCES, EDQUOT, EROFS, EPERM or a number
//   TARNEL_FAULT_PARTIAL  when 1, the first failing write writes half of its bytes and returns
//                         that count instead (the disk filled up during it); set TARNEL_FAULT_TIMES
//                         to 2 or more for the next write to fail
//   TARNEL_FAULT_ALSO     comma-separated kinds that fail every time once that first failure
//                         happened (a disk that stays broken: e.g. the cut-back after a failed
//                         write)
//   TARNEL_FAULT_REPORT   file to which one line is appended per counted call
//                         ("call <kind> <n> <path>") and per injected failure
//                         ("fault <kind> <n> <errno> <path>"). The counts go on from the calls
//                         already in it, so a session that restarts the daemon numbers the calls
//                         of all its processes in one sequence.
//   TARNEL_FAULT_JOURNAL  file to which every change under the root is appended, in the order the
//                         calls completed, with the bytes written, plus one "answer" line per HTTP
//                         response the daemon sends: the record scripts/powerloss replays. Calls
//                         that change files are serialised while it is set.
// A failed call does nothing and returns -1 (or NULL) with errno set, as the system would.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum Kind { kOpen, kRead, kWrite, kFsync, kRename, kTruncate, kMkdir, kUnlink, kKinds };
constexpr const char* kKindNames[kKinds] = {"open",   "read",      "write", "fsync",
                                            "rename", "ftruncate", "mkdir", "unlink"};

int errnoFromName(const char* name) {
  struct {
    const char* name;
    int code;
  } const known[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES},
                     {"EDQUOT", EDQUOT}, {"EROFS", EROFS},   {"EPERM", EPERM},
                     {"EFBIG", EFBIG},   {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}};
  for (const auto& entry : known) {
    if (std::strcmp(entry.name, name) == 0) return entry.code;
  }
  int code = std::atoi(name);
  return code > 0 ? code : EIO;
}

// Raw system calls for the library's own work, so none of it is counted, failed or recorded.
void rawAppend(int fd, const std::string& text) {
  if (fd >= 0) syscall(SYS_write, fd, text.data(), text.size());
}

struct Settings {
  std::string root;  // empty: inactive
  std::string exclude;
  std::string only;
  int failKind = -1;
  long nth = 0;
  long times = 1;
  int code = EIO;
  bool partial = false;
  bool writeOpensOnly = false;
  unsigned alsoKinds = 0;  // bit per kind
  std::atomic<bool> fired{false};
  int reportFD = -1;
  int journalFD = -1;
  std::atomic<long> counts[kKinds] = {};
  pthread_mutex_t journalLock = PTHREAD_MUTEX_INITIALIZER;

  Settings() {
    const char* rootText = std::getenv("TARNEL_FAULT_ROOT");
    if (!rootText || rootText[0] != '/') return;
    root = rootText;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (const char* text = std::getenv("TARNEL_FAULT_EXCLUDE"))
      exclude = std::string(",") + text + ",";
    if (const char* text = std::getenv("TARNEL_FAULT_ONLY")) only = std::string(",") + text + ",";
    if (const char* text = std::getenv("TARNEL_FAULT_CALL")) {
      for (int kind = 0; kind < kKinds; kind++) {
        if (std::strcmp(text, kKindNames[kind]) == 0) failKind = kind;
      }
    }
    if (const char* text = std::getenv("TARNEL_FAULT_ALSO")) {
      std::string list = std::string(",") + text + ",";
      for (int kind = 0; kind < kKinds; kind++) {
        if (list.find(std::string(",") + kKindNames[kind] + ",") != std::string::npos) {
          alsoKinds |= 1u << kind;
        }
      }
    }
    if (const char* text = std::getenv("TARNEL_FAULT_PARTIAL")) partial = text[0] == '1';
    if (const char* text = std::getenv("TARNEL_FAULT_OPEN_FOR_WRITING")) {
      writeOpensOnly = text[0] == '1';
    }
    if (const char* text = std::getenv("TARNEL_FAULT_NTH")) nth = std::atol(text);
    if (const char* text = std::getenv("TARNEL_FAULT_TIMES")) times = std::atol(text);
    if (const char* text = std::getenv("TARNEL_FAULT_ERRNO")) code = errnoFromName(text);
    auto openLog = [](const char* variable) {
      const char* path = std::getenv(variable);
      if (!path) return -1;
      return static_cast<int>(
          syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    };
    reportFD = openLog("TARNEL_FAULT_REPORT");
    journalFD = openLog("TARNEL_FAULT_JOURNAL");
    if (reportFD >= 0) countEarlierCalls(std::getenv("TARNEL_FAULT_REPORT"));
  }

  // Starts the counts where an earlier process of the same run left them, and remembers whether
  // the failure already happened there.
  void countEarlierCalls(const char* path) {
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return;
    std::string text;
    char chunk[65536];
    for (long n; (n = syscall(SYS_read, fd, chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<size_t>(n));
    }
    syscall(SYS_close, fd);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = text.substr(at, end - at);
      at = end + 1;
      for (int kind = 0; kind < kKinds; kind++) {
        if (line.rfind(std::string("call ") + kKindNames[kind] + " ", 0) == 0) counts[kind]++;
      }
      if (line.rfind("fault ", 0) == 0) fired.store(true);
    }
  }
};

Settings& settings() {
  static Settings* instance = new Settings();  // never destroyed: calls may come during exit
  return *instance;
}

// The next definition of `name` after this library: the C library's, or a sanitizer's.
template <typename F>
F* real(F*, const char* name) {
  return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}
#define REAL(name)                                                   \
  static const auto real_##name = real(&::name, #name); /* NOLINT */ \
  (void)0

std::string pathOfFD(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  long length = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  if (length <= 0) return "";
  return std::string(target, static_cast<size_t>(length));
}

std::string absolutePath(int dirFD, const char* path) {
  if (!path) return "";
  if (path[0] == '/') return path;
  std::string base;
  if (dirFD == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (syscall(SYS_getcwd, cwd, sizeof cwd) <= 0) return "";
    base = cwd;
  } else {
    base = pathOfFD(dirFD);
  }
  return base + "/" + path;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the library looks at a call on `path` at all.
bool watched(const std::string& path) {
  const Settings& s = settings();
  if (s.root.empty() || path.empty()) return false;
  if (path != s.root && path.compare(0, s.root.size() + 1, s.root + "/") != 0) return false;
  const std::string name = "," + baseName(path) + ",";
  if (!s.exclude.empty() && s.exclude.find(name) != std::string::npos) return false;
  if (!s.only.empty() && s.only.find(name) == std::string::npos) return false;
  return true;
}

enum class Verdict { pass, fail, partial };

// Counts a call of `kind` on a watched path and says what becomes of it: it passes, fails (errno
// is then set), or, for the first failing write with TARNEL_FAULT_PARTIAL, writes half its bytes.
Verdict judge(Kind kind, const std::string& path) {
  Settings& s = settings();
  long n = s.counts[kind].fetch_add(1) + 1;
  bool fail = kind == s.failKind && n >= s.nth && (s.times == 0 || n < s.nth + s.times);
  if (fail) {
    s.fired.store(true);
  } else if ((s.alsoKinds & (1u << kind)) && s.fired.load()) {
    fail = true;
  }
  bool partial = fail && kind == kWrite && s.partial && n == s.nth;
  if (s.reportFD >= 0) {
    rawAppend(s.reportFD, std::string("call ") + kKindNames[kind] + " " + std::to_string(n) + " " +
                              path + "\n");
    if (fail) {
      rawAppend(s.reportFD, std::string("fault ") + kKindNames[kind] + " " + std::to_string(n) +
                                " " + (partial ? "partial" : std::to_string(s.code)) + " " + path +
                                "\n");
    }
  }
  if (partial) return Verdict::partial;
  if (fail) errno = s.code;
  return fail ? Verdict::fail : Verdict::pass;
}

bool failsNow(Kind kind, const std::string& path) { return judge(kind, path) == Verdict::fail; }

// --- The journal of changes, for power-loss replays ---

bool journaling() { return settings().journalFD >= 0; }

struct JournalLock {
  bool held;
  JournalLock() : held(journaling()) {
    if (held) pthread_mutex_lock(&settings().journalLock);
  }
  ~JournalLock() {
    if (held) pthread_mutex_unlock(&settings().journalLock);
  }
};

void journal(const std::string& line) { rawAppend(settings().journalFD, line + "\n"); }

long inodeOfFD(int fd) {
  struct stat info {};
  if (syscall(SYS_fstat, fd, &info) != 0) return -1;
  return static_cast<long>(info.st_ino);
}

bool isRegularFD(int fd) {
  struct stat info {};
  return syscall(SYS_fstat, fd, &info) == 0 && S_ISREG(info.st_mode);
}

bool existsPath(const std::string& path) {
  struct stat info {};
  return syscall(SYS_newfstatat, AT_FDCWD, path.c_str(), &info, 0) == 0;
}

std::string hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; i++) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Where the next plain write on fd lands: the end for O_APPEND, else the file position.
long writeOffset(int fd) {
  long flags = syscall(SYS_fcntl, fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND)) {
    struct stat info {};
    return syscall(SYS_fstat, fd, &info) == 0 ? static_cast<long>(info.st_size) : -1;
  }
  return syscall(SYS_lseek, fd, 0, SEEK_CUR);
}

void journalOpen(int fd, const std::string& path, int flags, bool existed) {
  if (fd < 0 || !journaling() || !isRegularFD(fd)) return;
  long inode = inodeOfFD(fd);
  if (!existed && (flags & O_CREAT)) journal("create " + std::to_string(inode) + " " + path);
  if (flags & O_TRUNC) journal("ftruncate " + std::to_string(inode) + " 0");
}

void journalWrite(int fd, long offset, const void* data, ssize_t written) {
  if (written <= 0 || offset < 0) return;
  journal("write " + std::to_string(inodeOfFD(fd)) + " " + std::to_string(offset) + " " +
          hex(data, static_cast<size_t>(written)));
}

// --- Shared bodies of the wrapped calls ---

int openCall(int dirFD, const char* path, int flags, mode_t mode, bool viaOpenat) {
  REAL(open);
  REAL(openat);
  std::string full = absolutePath(dirFD, path);
  bool reading = (flags & O_ACCMODE) == O_RDONLY;
  if (!watched(full) || (reading && settings().writeOpensOnly)) {
    return viaOpenat ? real_openat(dirFD, path, flags, mode) : real_open(path, flags, mode);
  }
  if (failsNow(kOpen, full)) return -1;
  JournalLock lock;
  bool existed = journaling() && existsPath(full);
  int fd = viaOpenat ? real_openat(dirFD, path, flags, mode) : real_open(path, flags, mode);
  journalOpen(fd, full, flags, existed);
  return fd;
}

mode_t modeArgument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

template <typename Call>
ssize_t readCall(int fd, Call call) {
  std::string path = pathOfFD(fd);
  if (watched(path) && failsNow(kRead, path)) return -1;
  return call();
}

// `offset` < 0: a plain write at the descriptor's position. call(count) writes the first `count`
// of the `size` bytes.
template <typename Call>
ssize_t writeCall(int fd, long offset, const void* data, size_t size, Call call) {
  std::string path = pathOfFD(fd);
  if (!watched(path)) return call(size);
  Verdict verdict = judge(kWrite, path);
  if (verdict == Verdict::fail) return -1;
  size_t count = verdict == Verdict::partial ? size / 2 : size;
  JournalLock lock;
  bool record = journaling() && isRegularFD(fd);
  long at = record ? (offset >= 0 ? offset : writeOffset(fd)) : -1;
  ssize_t written = call(count);
  if (record && data) journalWrite(fd, at, data, written);
  return written;
}

int syncCall(int fd, int (*call)(int)) {
  std::string path = pathOfFD(fd);
  if (!watched(path)) return call(fd);
  if (failsNow(kFsync, path)) return -1;
  JournalLock lock;
  int result = call(fd);
  if (result == 0 && journaling()) journal("fsync " + std::to_string(inodeOfFD(fd)) + " " + path);
  return result;
}

template <typename Call>
int renameCall(const std::string& from, const std::string& to, Call call) {
  if (!watched(from) && !watched(to)) return call();
  if (failsNow(kRename, watched(to) ? to : from)) return -1;
  JournalLock lock;
  int result = call();
  if (result == 0 && journaling()) journal("rename " + from + " " + to);
  return result;
}

template <typename Call>
int unlinkCall(const std::string& path, bool directory, Call call) {
  if (!watched(path)) return call();
  if (failsNow(kUnlink, path)) return -1;
  JournalLock lock;
  int result = call();
  if (result == 0 && journaling()) journal((directory ? "rmdir " : "unlink ") + path);
  return result;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openCall(AT_FDCWD, path, flags, mode, false);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openCall(AT_FDCWD, path, flags, mode, false);
}

int openat(int dirFD, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openCall(dirFD, path, flags, mode, true);
}

int openat64(int dirFD, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openCall(dirFD, path, flags, mode, true);
}

int creat(const char* path, mode_t mode) {
  return openCall(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, false);
}

FILE* fopen(const char* path, const char* mode) {
  REAL(fopen);
  std::string full = absolutePath(AT_FDCWD, path);
  if (settings().writeOpensOnly && mode[0] == 'r' && !std::strchr(mode, '+')) {
    return real_fopen(path, mode);
  }
  // Writing through stdio is not recorded; nothing of the daemon's does.
  if (watched(full) && failsNow(kOpen, full)) return nullptr;
  return real_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64);
  std::string full = absolutePath(AT_FDCWD, path);
  if (settings().writeOpensOnly && mode[0] == 'r' && !std::strchr(mode, '+')) {
    return real_fopen64(path, mode);
  }
  if (watched(full) && failsNow(kOpen, full)) return nullptr;
  return real_fopen64(path, mode);
}

ssize_t read(int fd, void* buffer, size_t size) {
  REAL(read);
  return readCall(fd, [&] { return real_read(fd, buffer, size); });
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  REAL(pread);
  return readCall(fd, [&] { return real_pread(fd, buffer, size, offset); });
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  REAL(pread64);
  return readCall(fd, [&] { return real_pread64(fd, buffer, size, offset); });
}

ssize_t readv(int fd, const struct iovec* vectors, int count) {
  REAL(readv);
  return readCall(fd, [&] { return real_readv(fd, vectors, count); });
}

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write);
  return writeCall(fd, -1, data, size, [&](size_t count) { return real_write(fd, data, count); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  REAL(pwrite);
  return writeCall(fd, offset, data, size,
                   [&](size_t count) { return real_pwrite(fd, data, count, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  REAL(pwrite64);
  return writeCall(fd, offset, data, size,
                   [&](size_t count) { return real_pwrite64(fd, data, count, offset); });
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
  REAL(writev);
  // Gathered into one buffer for the journal and for a partial write; the daemon does not use it.
  std::string gathered;
  for (int i = 0; i < count; i++) {
    gathered.append(static_cast<const char*>(vectors[i].iov_base), vectors[i].iov_len);
  }
  return writeCall(fd, -1, gathered.data(), gathered.size(), [&](size_t bytes) {
    if (bytes == gathered.size()) return real_writev(fd, vectors, count);
    REAL(write);
    return real_write(fd, gathered.data(), bytes);
  });
}

int fsync(int fd) {
  REAL(fsync);
  return syncCall(fd, real_fsync);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  return syncCall(fd, real_fdatasync);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  return renameCall(absolutePath(AT_FDCWD, from), absolutePath(AT_FDCWD, to),
                    [&] { return real_rename(from, to); });
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  REAL(renameat);
  return renameCall(absolutePath(fromDir, from), absolutePath(toDir, to),
                    [&] { return real_renameat(fromDir, from, toDir, to); });
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  REAL(renameat2);
  return renameCall(absolutePath(fromDir, from), absolutePath(toDir, to),
                    [&] { return real_renameat2(fromDir, from, toDir, to, flags); });
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  std::string path = pathOfFD(fd);
  if (!watched(path)) return real_ftruncate(fd, length);
  if (failsNow(kTruncate, path)) return -1;
  JournalLock lock;
  int result = real_ftruncate(fd, length);
  if (result == 0 && journaling()) {
    journal("ftruncate " + std::to_string(inodeOfFD(fd)) + " " + std::to_string(length));
  }
  return result;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int truncate(const char* path, off_t length) {
  REAL(truncate);
  std::string full = absolutePath(AT_FDCWD, path);
  if (!watched(full)) return real_truncate(path, length);
  if (failsNow(kTruncate, full)) return -1;
  JournalLock lock;
  struct stat info {};
  int result = real_truncate(path, length);
  if (result == 0 && journaling() &&
      syscall(SYS_newfstatat, AT_FDCWD, full.c_str(), &info, 0) == 0) {
    journal("ftruncate " + std::to_string(info.st_ino) + " " + std::to_string(length));
  }
  return result;
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  std::string full = absolutePath(AT_FDCWD, path);
  if (!watched(full)) return real_mkdir(path, mode);
  if (failsNow(kMkdir, full)) return -1;
  JournalLock lock;
  int result = real_mkdir(path, mode);
  if (result == 0 && journaling()) journal("mkdir " + full);
  return result;
}

int mkdirat(int dirFD, const char* path, mode_t mode) {
  REAL(mkdirat);
  std::string full = absolutePath(dirFD, path);
  if (!watched(full)) return real_mkdirat(dirFD, path, mode);
  if (failsNow(kMkdir, full)) return -1;
  JournalLock lock;
  int result = real_mkdirat(dirFD, path, mode);
  if (result == 0 && journaling()) journal("mkdir " + full);
  return result;
}

int unlink(const char* path) {
  REAL(unlink);
  return unlinkCall(absolutePath(AT_FDCWD, path), false, [&] { return real_unlink(path); });
}

int unlinkat(int dirFD, const char* path, int flags) {
  REAL(unlinkat);
  return unlinkCall(absolutePath(dirFD, path), (flags & AT_REMOVEDIR) != 0,
                    [&] { return real_unlinkat(dirFD, path, flags); });
}

int rmdir(const char* path) {
  REAL(rmdir);
  return unlinkCall(absolutePath(AT_FDCWD, path), true, [&] { return real_rmdir(path); });
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  REAL(send);
  // An HTTP response leaving the daemon: whatever the journal holds before this line had been done
  // when the client was answered.
  if (journaling() && size >= 9 && std::memcmp(data, "HTTP/1.1 ", 9) == 0) {
    JournalLock lock;
    ssize_t sent = real_send(fd, data, size, flags);
    if (sent > 0) journal("answer");
    return sent;
  }
  return real_send(fd, data, size, flags);
}

}  // extern "C"
