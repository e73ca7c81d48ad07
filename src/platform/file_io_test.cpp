/*
 * Tests the file helpers on real paths made in a temporary directory. A table of cases drives
 * TNReadRegularFile and TNReadRegularFileBytes through each status they can report. Further tests
 * cover an unreadable file, TNPrivacyProblem's owner and mode checks, the userOnly read mode and
 * links, and TNWriteAll on long, empty and bad-descriptor writes. Each case builds its own path
 * right before it is read, so cases share only the directory and the file named plain.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "testkit.h"

namespace {

// Binary mode keeps the bytes unchanged; the stream is a temporary, so it is flushed and closed at
// the end of the statement, before any read that follows.
void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace

TEST(FileIO, ReadRegularFileOutcomes) {
  TNTempDir dir;
  // Made before the table because the "parent is a file" case needs a regular file as its parent,
  // which gives ENOTDIR rather than ENOENT.
  writeFile(dir.file("plain"), "p");
  // Each case makes what its path names (or nothing) and expects one outcome.
  using Make = std::function<void(const std::filesystem::path&)>;
  // Returns a maker that writes the given text; the text is captured by value because the maker
  // runs after this call has returned.
  auto contents = [](std::string text) -> Make {
    return [text](const std::filesystem::path& p) { writeFile(p, text); };
  };
  Make nothing = [](const std::filesystem::path&) {};
  struct Case {
    const char* name;
    std::filesystem::path path;
    Make make;
    size_t limit;
    TNFileReadStatus want;
    std::string wantContents;
    // The errno the result keeps: 0 for every outcome but absent and failed, tooLarge and
    // notRegular included.
    int wantErrno;
  } cases[] = {
      {"absent", dir.file("absent"), nothing, 16, TNFileReadStatus::absent, "", ENOENT},
      {"missing parent", dir.file("nowhere") / "f", nothing, 16, TNFileReadStatus::absent, "",
       ENOENT},
      {"parent is a file", dir.file("plain") / "f", nothing, 16, TNFileReadStatus::failed, "",
       ENOTDIR},
      {"empty file", dir.file("empty"), contents(""), 16, TNFileReadStatus::ok, "", 0},
      {"under the limit", dir.file("small"), contents("abc\n"), 16, TNFileReadStatus::ok, "abc\n",
       0},
      {"exactly the limit", dir.file("exact"), contents(std::string(16, 'x')), 16,
       TNFileReadStatus::ok, std::string(16, 'x'), 0},
      {"one byte over", dir.file("over"), contents(std::string(17, 'x')), 16,
       TNFileReadStatus::tooLarge, "", 0},
      {"far over", dir.file("far"), contents(std::string(200000, 'x')), 16,
       TNFileReadStatus::tooLarge, "", 0},
      {"several buffers, no limit", dir.file("big"), contents(std::string(200000, 'y')), SIZE_MAX,
       TNFileReadStatus::ok, std::string(200000, 'y'), 0},
      {"NUL and high bytes kept", dir.file("binary"), contents(std::string("\0\xff\n", 3)), 16,
       TNFileReadStatus::ok, std::string("\0\xff\n", 3), 0},
      {"directory", dir.file("dir"),
       [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, 16,
       TNFileReadStatus::notRegular, "", 0},
      // A FIFO without a writer would hold a plain open for ever; it must be refused at once.
      {"FIFO", dir.file("fifo"),
       [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 16,
       TNFileReadStatus::notRegular, "", 0},
      {"character device", "/dev/zero", nothing, SIZE_MAX, TNFileReadStatus::notRegular, "", 0},
  };
  // Each case goes through both readers, which must agree on status, contents and saved errno; a
  // refused read leaves contents empty.
  for (const Case& c : cases) {
    c.make(c.path);
    TNFileRead<std::string> text = TNReadRegularFile(c.path, c.limit);
    EXPECT_EQ(text.status, c.want) << c.name;
    EXPECT_EQ(text.contents, c.wantContents) << c.name;
    EXPECT_EQ(text.savedErrno, c.wantErrno) << c.name;
    EXPECT_EQ(text.ok(), c.want == TNFileReadStatus::ok) << c.name;
    TNFileRead<TNBytes> bytes = TNReadRegularFileBytes(c.path, c.limit);
    EXPECT_EQ(bytes.status, c.want) << c.name;
    // The expected bytes are made from the same string, so the binary case checks that a NUL or
    // high byte is neither dropped nor changed.
    EXPECT_EQ(bytes.contents, TNBytesFromString(c.wantContents)) << c.name;
    EXPECT_EQ(bytes.savedErrno, c.wantErrno) << c.name;
  }
}

TEST(FileIO, ReadRefusesUnreadableFile) {
  // Root is not stopped by permission bits, so a mode of 0 would not make the read fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TNTempDir dir;
  writeFile(dir.file("secret"), "s");
  // With mode 0 the owner has no read permission, so the file exists but the open fails: status
  // failed with EACCES, not absent.
  ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0), 0);
  TNFileRead<std::string> read = TNReadRegularFile(dir.file("secret"), 16);
  EXPECT_EQ(read.status, TNFileReadStatus::failed);
  EXPECT_EQ(read.savedErrno, EACCES);
}

// Files that steer the node are read only when they are the user's alone; directories are judged
// the same way. Each case sets a mode (and, where the test may, another owner) and expects either
// no problem or the exact refusal.
TEST(FileIO, PrivacyJudgesOwnerAndModeOfFilesAndDirectories) {
  TNTempDir dir;
  const std::string me = std::to_string(::geteuid());
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    TNPrivateKind kind;
    mode_t mode;
    uid_t owner;       // the test's own uid unless it is root and can give the path away
    std::string want;  // "" for no problem; "@" stands for the path
  } cases[] = {
      {"file 0600", TNPrivateKind::file, 0600, ::geteuid(), ""},
      {"file 0400", TNPrivateKind::file, 0400, ::geteuid(), ""},
      {"file 0644", TNPrivateKind::file, 0644, ::geteuid(),
       "@ is open to other users (mode 0644) \u2014 run: chmod 600 @"},
      {"file 0660", TNPrivateKind::file, 0660, ::geteuid(),
       "@ is open to other users (mode 0660) \u2014 run: chmod 600 @"},
      {"file 0602", TNPrivateKind::file, 0602, ::geteuid(),
       "@ is open to other users (mode 0602) \u2014 run: chmod 600 @"},
      {"directory 0700", TNPrivateKind::dataDirectory, 0700, ::geteuid(), ""},
      {"directory 0777", TNPrivateKind::dataDirectory, 0777, ::geteuid(),
       "data directory @ is open to other users (mode 0777) \u2014 run: chmod 700 @"},
      {"directory 0750", TNPrivateKind::dataDirectory, 0750, ::geteuid(),
       "data directory @ is open to other users (mode 0750) \u2014 run: chmod 700 @"},
      {"file of another user", TNPrivateKind::file, 0600, 65534,
       "@ belongs to uid 65534, not to you (uid " + me + ") \u2014 run as root: chown " + me +
           " @"},
      {"directory of another user", TNPrivateKind::dataDirectory, 0700, 65534,
       "data directory @ belongs to uid 65534, not to you (uid " + me +
           ") \u2014 run as root: chown " + me + " @"},
  };
  // Counts only the cases actually built, so each gets a fresh name case0, case1, ... even where
  // skipped rows leave gaps.
  int made = 0;
  for (const Case& c : cases) {
    // Without root, the rows owned by another uid cannot be set up and are skipped.
    if (c.owner != ::geteuid() && !root) continue;  // only root can give a path away
    std::filesystem::path path = dir.file("case" + std::to_string(made++));
    if (c.kind == TNPrivateKind::file) {
      writeFile(path, "x");
    } else {
      ASSERT_TRUE(std::filesystem::create_directory(path));
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;
    // A gid of -1 leaves the group as it is; the owner may chown to its own uid, so the call is
    // made for every case.
    ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << c.name;
    std::string want = c.want;
    // Puts the real path in place of each @, so "chmod 600 @" becomes "chmod 600 <dir>/case2".
    for (size_t at = want.find('@'); at != std::string::npos; at = want.find('@')) {
      want.replace(at, 1, path.string());
    }
    std::optional<std::string> problem = TNPrivacyProblem(path, c.kind);
    EXPECT_EQ(problem.value_or(""), want) << c.name;
    // Directories are judged only by TNPrivacyProblem; the read checks below apply to files.
    if (c.kind != TNPrivateKind::file) continue;
    // A userOnly read refuses the same files, before reading a byte, and names the same fix.
    TNFileRead<std::string> read = TNReadRegularFile(path, 16, TNFileOwnership::userOnly);
    EXPECT_EQ(read.status, want.empty() ? TNFileReadStatus::ok : TNFileReadStatus::notPrivate)
        << c.name;
    EXPECT_EQ(read.problem, want) << c.name;
    EXPECT_EQ(read.contents, want.empty() ? "x" : "") << c.name;
    // Without userOnly the same file reads whatever its mode or owner, so the refusal above comes
    // from the ownership mode alone.
    EXPECT_EQ(TNReadRegularFile(path, 16).status, TNFileReadStatus::ok) << c.name;
  }
  // A path that does not exist has no privacy problem of either kind.
  EXPECT_EQ(TNPrivacyProblem(dir.file("absent"), TNPrivateKind::file), std::nullopt);
  EXPECT_EQ(TNPrivacyProblem(dir.file("absent"), TNPrivateKind::dataDirectory), std::nullopt);
}

// A link is judged by what it leads to, since that is what a read would take in.
TEST(FileIO, PrivacyFollowsLinksToTheirTarget) {
  TNTempDir dir;
  writeFile(dir.file("open"), "x");
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0666), 0);
  std::filesystem::create_symlink(dir.file("open"), dir.file("link"));
  const std::string link = dir.file("link").string();
  // The message names the link's path, in the description and in the chmod advice, while the mode
  // shown is the target's 0666.
  EXPECT_EQ(TNPrivacyProblem(dir.file("link"), TNPrivateKind::file),
            link + " is open to other users (mode 0666) \u2014 run: chmod 600 " + link);
  EXPECT_EQ(TNReadRegularFile(dir.file("link"), 16, TNFileOwnership::userOnly).status,
            TNFileReadStatus::notPrivate);
  // Only the target is tightened, yet the same link now passes: the link's own mode is not what is
  // judged.
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0600), 0);
  EXPECT_TRUE(TNReadRegularFile(dir.file("link"), 16, TNFileOwnership::userOnly).ok());
}

TEST(FileIO, WriteAllWritesEveryByte) {
  TNTempDir dir;
  std::string big(300000, 'z');
  // A NUL in the middle shows the byte view is written by length and does not stop at a zero byte.
  big[12345] = '\0';
  int fd = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(TNWriteAll(fd, std::string_view("head:")));
  // 300000 bytes after a prefix: the read below must find every byte in order, across however many
  // write calls TNWriteAll makes.
  EXPECT_TRUE(TNWriteAll(fd, TNByteView(TNBytesFromString(big))));
  // An empty write counts as success.
  EXPECT_TRUE(TNWriteAll(fd, std::string_view()));
  ::close(fd);
  TNFileRead<std::string> read = TNReadRegularFile(dir.file("out"), SIZE_MAX);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.contents, "head:" + big);
}

TEST(FileIO, WriteAllReportsErrno) {
  // Cleared first so that EBADF afterwards can only come from this call.
  errno = 0;
  EXPECT_FALSE(TNWriteAll(-1, std::string_view("x")));
  EXPECT_EQ(errno, EBADF);
}
