// Shared helpers for the tests: temporary directories, files written the way the node writes its
// own (owner-only), a real write failure on demand, and small byte-string utilities. Chain
// builders and daemon launchers join this folder as the layers that need them arrive.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/bytes.h"

// A fresh directory under the system temp folder, removed with everything in it on destruction.
class TNTempDir {
 public:
  TNTempDir();
  ~TNTempDir();
  TNTempDir(const TNTempDir&) = delete;
  TNTempDir& operator=(const TNTempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path file(const std::string& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

// Writes `text` to `path` (created or truncated) and gives it mode 0600, as the daemon and the
// client expect of token, tarnel.conf, wallet.dat and mining_address. Aborts the test on failure.
void TNWritePrivateFile(const std::filesystem::path& path, const std::string& text);

// Creates the directory (and missing parents) and gives it mode 0700, as the daemon makes its data
// directory. Aborts the test on failure.
void TNMakePrivateDirectory(const std::filesystem::path& path);

// While it lives, this process may not make any file longer than `bytes`: a write past that fails
// with EFBIG (SIGXFSZ is ignored meanwhile), for root too, so tests can see what a failed write
// leaves behind. Restores the limit and the signal's handling on destruction.
class TNFileSizeLimit {
 public:
  explicit TNFileSizeLimit(rlim_t bytes);
  ~TNFileSizeLimit();
  TNFileSizeLimit(const TNFileSizeLimit&) = delete;
  TNFileSizeLimit& operator=(const TNFileSizeLimit&) = delete;

 private:
  rlimit _saved{};
  void (*_savedHandler)(int) = nullptr;
};

// Bytes from a hex text; aborts the test on malformed hex (test data is always well formed).
TNBytes TNTestHex(const std::string& hex);

// Sanitizer builds run everything several times slower; time limits in assertions widen with
// them. gcc announces a sanitizer with __SANITIZE_*__, clang through __has_feature.
#if defined(__has_feature)
#define TN_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define TN_TEST_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || TN_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool TNTestThreadSanitizer = true;
#else
inline constexpr bool TNTestThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || TN_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool TNTestAddressSanitizer = true;
#else
inline constexpr bool TNTestAddressSanitizer = false;
#endif
