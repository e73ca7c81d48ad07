/*
 * Tests TNNodeConfig::configWithDataDir against real temporary directories. The tests cover
 * first-run creation and its modes, the owner-only rule for the directory and for tarnel.conf, how
 * each line and the --port override are read, and the fallbacks when the directory or file cannot
 * be made or read. Every case works in its own TNTempDir, so nothing carries between cases.
 * Expected error texts are spelled out in full here, so a change of wording in config.cpp shows up
 * as a failure.
 */
#include "node/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testkit.h"

namespace {

// Reads in binary so CR bytes survive. This lets tests prove that a file was left byte for byte as
// written.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Owner-only, as the node writes its own files; a wider mode is refused before a line is read.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  TNWritePrivateFile(path, text);
}

// Masks to permission and special bits so the file-type bits do not spoil comparisons with 0700 or
// 0600. A failed stat is reported, and the zeroed struct then yields 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Prefix of the rpcport error; cases append the raw value and "')".
const std::string kRpcportRange = "tarnel.conf: rpcport must be 1024\u201365535 (got '";
const std::string kPortOverride = "--port must be 1024\u201365535";

std::string rpcbindMessage(const std::string& value) {
  return "tarnel.conf: rpcbind=" + value +
         " refused \u2014 Tarnel is local-only and will only ever bind 127.0.0.1. Remove or fix "
         "the rpcbind line.";
}

}  // namespace

// Two missing levels, a and b, are both made 0700 whatever the umask, and the file is made 0600.
// The expected text holds the em dash of TNDefaultConfigText as its UTF-8 bytes. No .tmp file may
// remain after the atomic write.
TEST(NodeConfig, FirstRunCreatesOwnerOnlyDirectoriesAndTheDefaultFile) {
  TNTempDir dir;
  std::filesystem::path dataDir = dir.path() / "a" / "b";
  TNError error;
  std::optional<TNNodeConfig> config = TNNodeConfig::configWithDataDir(dataDir, 0, &error);
  ASSERT_TRUE(config.has_value()) << error.message;
  EXPECT_TRUE(config->firstRun());
  EXPECT_EQ(config->rpcPort(), 8465);
  EXPECT_EQ(config->logLevel(), "info");
  EXPECT_EQ(config->dataDir(), dataDir);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dataDir), 0700u);
  EXPECT_EQ(modeOf(dataDir / "tarnel.conf"), 0600u);
  EXPECT_EQ(readAll(dataDir / "tarnel.conf"),
            "# Tarnel configuration \xE2\x80\x94 created automatically on first run.\n"
            "# The node is local-only: rpcbind values other than 127.0.0.1 are refused.\n"
            "rpcbind=127.0.0.1\n"
            "rpcport=8465\n"
            "# loglevel: debug | info | warn | error\n"
            "loglevel=info\n");
  EXPECT_FALSE(std::filesystem::exists(dataDir / "tarnel.conf.tmp"));

  // Second run: not first, and the file (edited meanwhile) is left exactly as it is.
  writeFile(dataDir / "tarnel.conf", "rpcport=9000\n");
  // No error pointer is passed, which the default nullptr allows.
  std::optional<TNNodeConfig> again = TNNodeConfig::configWithDataDir(dataDir, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->firstRun());
  EXPECT_EQ(again->rpcPort(), 9000);
  EXPECT_EQ(readAll(dataDir / "tarnel.conf"), "rpcport=9000\n");
}

// An existing directory is never re-moded: an owner-only one is used as it is, one that others
// can enter is refused with the fix, and nothing is written into it.
TEST(NodeConfig, ExistingDirectoryKeepsItsModeAndMustBeOwnerOnly) {
  TNTempDir dir;
  // The directory already exists and is never re-moded, so the 0700 seen here is TNTempDir's own
  // mode.
  ASSERT_TRUE(TNNodeConfig::configWithDataDir(dir.path(), 0).has_value());
  EXPECT_EQ(modeOf(dir.path()), 0700u);
  EXPECT_EQ(modeOf(dir.file("tarnel.conf")), 0600u);

  TNTempDir open;
  ::chmod(open.path().c_str(), 0755);
  TNError error;
  EXPECT_FALSE(TNNodeConfig::configWithDataDir(open.path(), 0, &error).has_value());
  EXPECT_EQ(error.domain, "Tarnel.Node");
  EXPECT_EQ(error.message, "data directory " + open.path().string() +
                               " is open to other users (mode 0755) \u2014 run: chmod 700 " +
                               open.path().string());
  EXPECT_EQ(modeOf(open.path()), 0755u);
  EXPECT_FALSE(std::filesystem::exists(open.file("tarnel.conf")));
}

// A tarnel.conf that others could have written (it chooses the port the client sends its token
// to) is refused with the fix, before any line of it counts.
TEST(NodeConfig, ConfigFileMustBeOwnerOnly) {
  TNTempDir dir;
  writeFile(dir.file("tarnel.conf"), "rpcport=9000\n");
  ::chmod(dir.file("tarnel.conf").c_str(), 0664);
  TNError error;
  EXPECT_FALSE(TNNodeConfig::configWithDataDir(dir.path(), 0, &error).has_value());
  const std::string path = dir.file("tarnel.conf").string();
  EXPECT_EQ(error.message,
            path + " is open to other users (mode 0664) \u2014 run: chmod 600 " + path);
  ::chmod(dir.file("tarnel.conf").c_str(), 0600);
  // The same file, now 0600, is accepted and its port applies.
  std::optional<TNNodeConfig> config = TNNodeConfig::configWithDataDir(dir.path(), 0, &error);
  ASSERT_TRUE(config.has_value()) << error.message;
  EXPECT_EQ(config->rpcPort(), 9000);
}

// Among the cases, TNLenientInt32 reads leading digits, so "9000 # mine" and "9002\r" parse. A
// loglevel keeps its "\r", since only blanks are trimmed. A trailing blank of an rpcbind value is
// trimmed with the line, while one after "=" is kept and refused. The first bad line stops
// reading, and a bad file is reported before the override is checked. One byte of invalid UTF-8
// empties the whole file, leaving the defaults.
TEST(NodeConfig, FileLines) {
  struct Case {
    const char* name;
    std::string text;
    int32_t portOverride;
    uint16_t wantPort;
    std::string wantLevel;
    std::string wantError;  // empty: success
  } cases[] = {
      {"port 80", "rpcport=80\n", 0, 0, "", kRpcportRange + "80')"},
      {"port abc", "rpcport=abc\n", 0, 0, "", kRpcportRange + "abc')"},
      {"empty value", "rpcport=\n", 0, 0, "", kRpcportRange + "')"},
      {"port with blank and comment", "rpcport=9000 # mine\n", 0, 9000, "info", ""},
      {"highest port", "rpcport=65535\n", 0, 65535, "info", ""},
      {"port past the range", "rpcport=65536\n", 0, 0, "", kRpcportRange + "65536')"},
      {"port beyond 32 bits saturates", "rpcport=99999999999\n", 0, 0, "",
       kRpcportRange + "99999999999')"},
      {"lowest port", "rpcport=1024", 0, 1024, "info", ""},
      {"rpcbind everywhere", "rpcbind=0.0.0.0\n", 0, 0, "", rpcbindMessage("0.0.0.0")},
      {"rpcbind localhost", "rpcbind=localhost\n", 0, 8465, "info", ""},
      {"rpcbind loopback", "rpcbind=127.0.0.1\n", 0, 8465, "info", ""},
      {"rpcbind upper case", "rpcbind=LOCALHOST\n", 0, 0, "", rpcbindMessage("LOCALHOST")},
      {"rpcbind with trailing blank", "rpcbind=localhost \n", 0, 8465, "info", ""},
      {"rpcbind blank inside", "rpcbind= localhost\n", 0, 0, "", rpcbindMessage(" localhost")},
      {"unknown level kept", "loglevel=verbose\n", 0, 8465, "verbose", ""},
      {"leading blanks", " \t rpcport=9001\n", 0, 9001, "info", ""},
      {"blank before equals is another key", "rpcport =80\n", 0, 8465, "info", ""},
      {"commented out", "#rpcport=80\n", 0, 8465, "info", ""},
      {"no equals sign", "rpcport\n", 0, 8465, "info", ""},
      {"unknown keys ignored", "foo=bar\nrpcport2=1\n", 0, 8465, "info", ""},
      {"CRLF lines", "rpcport=9002\r\nloglevel=debug\r\n", 0, 9002, "debug\r", ""},
      {"last valid line wins", "rpcport=9000\nrpcport=9001\nloglevel=warn\n", 0, 9001, "warn", ""},
      {"first bad line ends it", "rpcport=9000\nrpcport=1\nrpcbind=x\n", 0, 0, "",
       kRpcportRange + "1')"},
      {"value keeps later equals signs", "loglevel=a=b\n", 0, 8465, "a=b", ""},
      {"override replaces file port", "rpcport=9000\n", 9100, 9100, "info", ""},
      {"override 0 keeps file port", "rpcport=9000\n", 0, 9000, "info", ""},
      {"negative override keeps file port", "rpcport=9000\n", -4, 9000, "info", ""},
      {"override 1023", "", 1023, 0, "", kPortOverride},
      {"override 65536", "", 65536, 0, "", kPortOverride},
      {"override 70000 despite good file", "rpcport=9000\n", 70000, 0, "", kPortOverride},
      {"bad file reported before override", "rpcport=80\n", 9000, 0, "", kRpcportRange + "80')"},
      {"invalid UTF-8 file reads as empty", "rpcport=9000\n\xff\n", 0, 8465, "info", ""},
  };
  for (const auto& c : cases) {
    TNTempDir dir;
    writeFile(dir.file("tarnel.conf"), c.text);
    TNError error;
    std::optional<TNNodeConfig> config =
        TNNodeConfig::configWithDataDir(dir.path(), c.portOverride, &error);
    if (!c.wantError.empty()) {
      EXPECT_FALSE(config.has_value()) << c.name;
      EXPECT_EQ(error.message, c.wantError) << c.name;
      EXPECT_EQ(error.domain, "Tarnel.Node") << c.name;
      // Every configuration error checked here carries code 1 in the "Tarnel.Node" domain.
      EXPECT_EQ(error.code, 1) << c.name;
      continue;
    }
    ASSERT_TRUE(config.has_value()) << c.name << ": " << error.message;
    // The file already exists, so no case is a first run.
    EXPECT_FALSE(config->firstRun()) << c.name;
    EXPECT_EQ(config->rpcPort(), c.wantPort) << c.name;
    EXPECT_EQ(config->logLevel(), c.wantLevel) << c.name;
    // Even files with odd lines are only read, never rewritten.
    EXPECT_EQ(readAll(dir.file("tarnel.conf")), c.text) << c.name << ": never rewritten";
  }
}

TEST(NodeConfig, UncreatableDirectoryStillGivesDefaults) {
  // A regular file where the parent directory should be: no directory can be made below it, for
  // root too, so the default file cannot be written and the defaults stand.
  TNTempDir dir;
  writeFile(dir.file("parent"), "not a directory\n");
  const std::filesystem::path dataDir = dir.path() / "parent" / "sub";
  TNError error;
  // The override still applies although no file could be written or read.
  std::optional<TNNodeConfig> config = TNNodeConfig::configWithDataDir(dataDir, 9000, &error);
  ASSERT_TRUE(config.has_value()) << error.message;
  // First run, because tarnel.conf did not exist. Reading through a regular file fails with
  // ENOTDIR, which readConfigText treats as empty text, so the defaults stand.
  EXPECT_TRUE(config->firstRun());
  EXPECT_EQ(config->rpcPort(), 9000);
  EXPECT_EQ(config->logLevel(), "info");
  EXPECT_EQ(config->dataDir(), dataDir);
  EXPECT_EQ(readAll(dir.file("parent")), "not a directory\n") << "the file is left alone";
  std::error_code ignored;
  // The error_code form keeps the ENOTDIR from stat from becoming an exception.
  EXPECT_FALSE(std::filesystem::exists(dataDir, ignored));
}

TEST(NodeConfig, UnreadableFileGivesDefaults) {
  TNTempDir dir;
  // A directory where the file should be: it exists, so nothing is written, and it cannot be read.
  std::filesystem::create_directory(dir.file("tarnel.conf"));
  // The existing directory means nothing is written and this is no first run. Because it is not a
  // regular file, it reads as empty text and the defaults apply.
  std::optional<TNNodeConfig> config = TNNodeConfig::configWithDataDir(dir.path(), 0);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->firstRun());
  EXPECT_EQ(config->rpcPort(), 8465);
}
