#include "storage/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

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

// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The same whether or not the replacement is flushed to the disk.
TEST(AtomicFile, ReplacesWholeFileOwnerOnly) {
  for (TNReplaceDurability durability :
       {TNReplaceDurability::durable, TNReplaceDurability::crashSafe}) {
    SCOPED_TRACE(durability == TNReplaceDurability::durable ? "durable" : "crash-safe");
    TNTempDir dir;
    auto path = dir.file("data");
    ASSERT_TRUE(TNReplaceFileAtomically(path, TNBytesFromString("first"), nullptr, nullptr,
                                        durability));
    ASSERT_TRUE(TNReplaceFileAtomically(path, TNBytesFromString("second"), nullptr, nullptr,
                                        durability));
    EXPECT_EQ(readText(path), "second");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data"})
        << "no temporary file is left";
  }
}

// Whatever waits under the names an older release used for its temporary file ("data.tmp") is
// never opened: a link to another file of the user's, a link to a path that does not exist yet,
// or a wide-open file. Each is left exactly as it was, and so is what the links lead to.
TEST(AtomicFile, PlantedTemporaryNamesAreNeverWrittenOrFollowed) {
  struct Case {
    const char* name;
    bool linkToExisting;
    bool linkToMissing;
  } cases[] = {
      {"link to an existing file", true, false},
      {"link to a missing path", false, true},
      {"wide-open stale file", false, false},
  };
  for (const Case& c : cases) {
    TNTempDir dir;
    auto path = dir.file("data");
    std::ofstream(dir.file("victim")) << "the user's other file";
    if (c.linkToExisting) std::filesystem::create_symlink(dir.file("victim"), dir.file("data.tmp"));
    if (c.linkToMissing) std::filesystem::create_symlink(dir.file("created"), dir.file("data.tmp"));
    if (!c.linkToExisting && !c.linkToMissing) {
      std::ofstream(dir.file("data.tmp")) << "stale";
      ::chmod(dir.file("data.tmp").c_str(), 0666);
    }
    ASSERT_TRUE(TNReplaceFileAtomically(path, TNBytesFromString("new contents"))) << c.name;
    EXPECT_EQ(readText(path), "new contents") << c.name;
    EXPECT_EQ(modeOf(path), 0600u) << c.name;
    EXPECT_EQ(readText(dir.file("victim")), "the user's other file") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("created"))) << c.name;
    if (!c.linkToExisting && !c.linkToMissing) {
      EXPECT_EQ(readText(dir.file("data.tmp")), "stale") << c.name;
    } else {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.file("data.tmp"))) << c.name;
    }
  }
}

// A link at the destination itself is replaced by the new file, not written through.
TEST(AtomicFile, LinkAtTheDestinationIsReplacedNotFollowed) {
  TNTempDir dir;
  std::ofstream(dir.file("victim")) << "untouched";
  std::filesystem::create_symlink(dir.file("victim"), dir.file("data"));
  ASSERT_TRUE(TNReplaceFileAtomically(dir.file("data"), TNBytesFromString("x")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("data")));
  EXPECT_EQ(readText(dir.file("data")), "x");
  EXPECT_EQ(readText(dir.file("victim")), "untouched");
}

// Two replacements never share a temporary name, so neither can guess the other's.
TEST(AtomicFile, TemporaryNamesAreFreshAndUnpredictable) {
  TNTempDir dir;
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    // A failed write leaves its temporary name in the error, and removes the file itself.
    TNError error;
    {
      TNFileSizeLimit limit(0);
      EXPECT_FALSE(TNReplaceFileAtomically(dir.file("data"), TNBytesFromString("x"), &error));
    }
    std::string prefix = "cannot write " + dir.path().string() + "/.data.tmp.";
    ASSERT_EQ(error.message.substr(0, prefix.size()), prefix) << error.message;
    std::string suffix = error.message.substr(prefix.size(), 16);
    EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
    seen.insert(suffix);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(AtomicFile, FailureKeepsOldFileAndNamesStep) {
  TNTempDir dir;
  auto path = dir.file("data");
  ASSERT_TRUE(TNReplaceFileAtomically(path, TNBytesFromString("old")));
  TNError error;
  TNAtomicFileStep step = TNAtomicFileStep::none;
  {
    // A disk that refuses the bytes: the write fails, even for root.
    TNFileSizeLimit limit(0);
    EXPECT_FALSE(TNReplaceFileAtomically(path, TNBytesFromString("new"), &error, &step));
  }
  EXPECT_EQ(step, TNAtomicFileStep::write);
  EXPECT_EQ(error.domain, "Tarnel.Storage");
  EXPECT_EQ(error.code, EFBIG);
  EXPECT_EQ(readText(path), "old");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data"});

  // A directory where nothing can be created: the create step fails with the system's reason.
  std::ofstream(dir.file("plain")) << "a file, not a directory";
  EXPECT_FALSE(
      TNReplaceFileAtomically(dir.file("plain") / "data", TNBytesFromString("x"), &error, &step));
  EXPECT_EQ(step, TNAtomicFileStep::write);
  EXPECT_EQ(error.code, ENOTDIR);
}

TEST(AtomicFile, RenameOntoDirectoryFailsAsRename) {
  TNTempDir dir;
  std::filesystem::create_directory(dir.file("taken"));
  { std::ofstream(dir.file("taken") / "inside") << "x"; }
  TNAtomicFileStep step = TNAtomicFileStep::none;
  EXPECT_FALSE(TNReplaceFileAtomically(dir.file("taken"), TNBytesFromString("x"), nullptr, &step));
  EXPECT_EQ(step, TNAtomicFileStep::rename);
}

// What a crash can leave behind is recognised by its exact shape; nothing else in the directory is
// touched.
TEST(AtomicFile, StaleTemporaryFilesAreRemovedByNameAndOwner) {
  TNTempDir dir;
  struct Entry {
    const char* name;
    bool directory;
    bool removed;
  } entries[] = {
      {".utxo.dat.tmp.0123456789abcdef", false, true},
      {".wallet.dat.tmp.fedcba9876543210", false, true},
      {"wallet.dat.tmp", false, true},  // an older release's name, when asked for
      {"notes.tmp", false, false},      // a name not asked for
      {".wallet.dat.tmp.0123", false, false},
      {".wallet.dat.tmp.0123456789ABCDEF", false, false},
      {"wallet.dat.tmp.0123456789abcdef", false, false},
      {".x.tmp.0123456789abcdef", true, false},  // a directory is never removed
      {"wallet.dat", false, false},
      {"blocks.dat", false, false},
  };
  for (const Entry& e : entries) {
    if (e.directory) {
      std::filesystem::create_directory(dir.file(e.name));
    } else {
      std::ofstream(dir.file(e.name)) << "x";
    }
  }
  EXPECT_EQ(TNRemoveStaleTemporaryFiles(dir.path(), {"wallet.dat", "utxo.dat"}), 3u);
  for (const Entry& e : entries) {
    EXPECT_EQ(std::filesystem::exists(dir.file(e.name)), !e.removed) << e.name;
  }
  // A link of that shape is removed as a link only; where it leads is left alone.
  std::ofstream(dir.file("kept")) << "x";
  std::filesystem::create_symlink(dir.file("kept"), dir.file(".kept.tmp.0123456789abcdef"));
  EXPECT_EQ(TNRemoveStaleTemporaryFiles(dir.path(), {}), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.file("kept")));
}
