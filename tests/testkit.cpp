#include "testkit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "core/hash.h"

TNTempDir::TNTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-test-XXXXXX").string();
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
