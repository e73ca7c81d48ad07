// Shared helpers for the tests: temporary directories and small byte-string utilities.
// Chain builders and daemon launchers join this folder as the layers that need them arrive.
#pragma once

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

// Bytes from a hex text; aborts the test on malformed hex (test data is always well formed).
TNBytes TNTestHex(const std::string& hex);
