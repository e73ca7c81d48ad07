/*
 * Checks that TNStorage makes each missing data-directory component owner-only, and puts
 * blocks.dat and utxo.dat inside it. It also checks that an existing directory keeps its mode, and
 * that a plain file in the path is reported as ENOTDIR.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit.h"

namespace {

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

}  // namespace

TEST(Storage, CreatesMissingDirectoriesOwnerOnly) {
  TNTempDir dir;
  std::filesystem::path dataDir = dir.path() / "a" / "b" / "c";
  TNError error;
  auto storage = TNStorage::createWithDataDir(dataDir, &error);
  ASSERT_NE(storage, nullptr) << error.message;
  EXPECT_EQ(storage->dataDir(), dataDir);
  EXPECT_EQ(storage->blocksPath(), dataDir / "blocks.dat");
  EXPECT_EQ(storage->utxoPath(), dataDir / "utxo.dat");
  for (auto path : {dir.path() / "a", dir.path() / "a" / "b", dataDir}) {
    EXPECT_EQ(modeOf(path), 0700u) << path;
  }
  // An existing directory is fine and keeps its mode.
  ::chmod(dataDir.c_str(), 0750);
  // The second call succeeds on the existing directory and does not reset its mode to 0700.
  EXPECT_NE(TNStorage::createWithDataDir(dataDir), nullptr);
  EXPECT_EQ(modeOf(dataDir), 0750u);
}

TEST(Storage, DirectoryThatCannotBeCreated) {
  TNTempDir dir;
  { std::ofstream(dir.file("plain")) << "not a directory"; }
  TNError error;
  // Making plain/data fails with ENOTDIR directly, because plain is a file.
  EXPECT_EQ(TNStorage::createWithDataDir(dir.file("plain") / "data", &error), nullptr);
  EXPECT_EQ(error.domain, "Tarnel.Storage");
  EXPECT_EQ(error.code, ENOTDIR);
  EXPECT_EQ(error.message, "cannot create directory " + (dir.file("plain") / "data").string() +
                               ": Not a directory");
  // Here plain itself exists as a file, so mkdir's EEXIST is reported as ENOTDIR.
  EXPECT_EQ(TNStorage::createWithDataDir(dir.file("plain"), &error), nullptr);
  EXPECT_EQ(error.code, ENOTDIR);
}
