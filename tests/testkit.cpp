/*
 * Test fixtures that abort the test process on any setup failure, and scoped objects that undo
 * what they change.
 */
#include "testkit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/hash.h"

TNTempDir::TNTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the buffer then holds the created path.
  if (!mkdtemp(pattern.data())) std::abort();
  _path = pattern;
}

TNTempDir::~TNTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(_path, ignored);
}

TNBytes TNTestHex(const std::string& hex) {
  std::optional<TNBytes> data = TNDataFromHex(hex);
  if (!data) std::abort();
  return *data;
}

void TNWritePrivateFile(const std::filesystem::path& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) std::abort();
  }
  // The stream is closed at the end of its scope before chmod narrows the mode.
  if (::chmod(path.c_str(), 0600) != 0) std::abort();
}

void TNMakePrivateDirectory(const std::filesystem::path& path) {
  std::error_code failure;
  std::filesystem::create_directories(path, failure);
  if (failure || ::chmod(path.c_str(), 0700) != 0) std::abort();
}

TNFileSizeLimit::TNFileSizeLimit(rlim_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &_saved) != 0) std::abort();
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the process;
  // only the soft limit changes.
  _savedHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = _saved;
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
}

TNFileSizeLimit::~TNFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &_saved);
  ::signal(SIGXFSZ, _savedHandler);
}
