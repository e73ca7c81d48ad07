#include "storage/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "testkit.h"

namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

}  // namespace

TEST(AtomicFile, ReplacesWholeFileOwnerOnly) {
  TNTempDir dir;
  auto path = dir.file("data");
  ASSERT_TRUE(TNReplaceFileAtomically(path, TNBytesFromString("first")));
  ASSERT_TRUE(TNReplaceFileAtomically(path, TNBytesFromString("second")));
  EXPECT_EQ(readText(path), "second");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("data.tmp")));
}

TEST(AtomicFile, StaleWideTmpIsNarrowed) {
  TNTempDir dir;
  { std::ofstream(dir.file("data.tmp")) << "stale"; }
  ::chmod(dir.file("data.tmp").c_str(), 0644);
  ASSERT_TRUE(TNReplaceFileAtomically(dir.file("data"), TNBytesFromString("x")));
  EXPECT_EQ(modeOf(dir.file("data")), 0600u);
}

TEST(AtomicFile, FailureKeepsOldFileAndNamesStep) {
  TNTempDir dir;
  auto path = dir.file("data");
  ASSERT_TRUE(TNReplaceFileAtomically(path, TNBytesFromString("old")));
  // A directory in the tmp file's place makes the write fail, even for root.
  std::filesystem::create_directory(dir.file("data.tmp"));
  TNError error;
  TNAtomicFileStep step = TNAtomicFileStep::none;
  EXPECT_FALSE(TNReplaceFileAtomically(path, TNBytesFromString("new"), &error, &step));
  EXPECT_EQ(step, TNAtomicFileStep::write);
  EXPECT_EQ(error.domain, "Tarnel.Storage");
  EXPECT_EQ(error.code, EISDIR);
  EXPECT_EQ(readText(path), "old");
}

TEST(AtomicFile, RenameOntoDirectoryFailsAsRename) {
  TNTempDir dir;
  std::filesystem::create_directory(dir.file("taken"));
  { std::ofstream(dir.file("taken") / "inside") << "x"; }
  TNAtomicFileStep step = TNAtomicFileStep::none;
  EXPECT_FALSE(TNReplaceFileAtomically(dir.file("taken"), TNBytesFromString("x"), nullptr, &step));
  EXPECT_EQ(step, TNAtomicFileStep::rename);
}
