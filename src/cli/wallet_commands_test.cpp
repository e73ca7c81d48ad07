/*
 * Tests the CLI's amount parser, path builder and passphrase reader. PromptIO swaps standard input
 * for a pipe that already holds the whole text, and standard error for a file in a temporary
 * directory. Both are put back when it goes out of scope, so several TNCLIReadPassphrase calls
 * read one input stream in order and the prompts they write can be read back. The path test
 * changes HOME and the working directory, and restores both at its end.
 */
#include "cli/wallet_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testkit.h"

namespace {

// Standard input fed from `text` and standard error captured, for one scope.
class PromptIO {
 public:
  explicit PromptIO(const std::string& text) {
    int input[2];
    EXPECT_EQ(pipe(input), 0);
    // The whole text goes into the pipe before any read. Closing the write end is what lets the
    // reader see end of input once the text has been read.
    EXPECT_EQ(write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(input[1]);
    _savedIn = dup(STDIN_FILENO);
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    // Anything still buffered goes to the real standard error before the swap, and the destructor
    // flushes again so captured bytes stay in the file.
    std::fflush(stderr);
    _savedErr = dup(STDERR_FILENO);
    int errorFile = open(_dir.file("err").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(errorFile, STDERR_FILENO);
    close(errorFile);
  }
  ~PromptIO() {
    dup2(_savedIn, STDIN_FILENO);
    close(_savedIn);
    std::fflush(stderr);
    dup2(_savedErr, STDERR_FILENO);
    close(_savedErr);
  }
  // Flushes first so every prompt written so far is in the capture file, then reads the file
  // whole, in binary.
  std::string errors() {
    std::fflush(stderr);
    std::ifstream file(_dir.file("err"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  TNTempDir _dir;
  int _savedIn = -1, _savedErr = -1;
};

}  // namespace

// A bit is 1/100,000,000 TNL, so "1.5" is 100,000,000 + 50,000,000 and "0.00000001" is 1.
TEST(CLIAmount, Parse) {
  struct {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"1.5", 150'000'000},
      {"0.00025", 25'000},
      {"1.", 100'000'000},
      {"0", 0},
      {"00.10000000", 10'000'000},
      {"0.00000001", 1},
      {"21000000", 2'100'000'000'000'000},
      {"21000000.99999999", 2'100'000'099'999'999},
      {"21000001", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // beyond 64 bits, still too many coins
      {".5", std::nullopt},
      {"1.123456789", std::nullopt},
      {"1,5", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE: only ASCII digits are amounts
      {std::string(24, '0'), 0},
      {std::string(25, '0'), std::nullopt},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(TNCLIParseAmount(c.text), c.want) << c.text;
}

TEST(CLIPaths, AbsolutePathForTheDaemon) {
  const char* savedHome = getenv("HOME");
  std::string home = savedHome ? savedHome : "";
  setenv("HOME", "/home/u", 1);
  TNTempDir dir;
  auto savedDirectory = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The expected prefix is the working directory as reported after the change.
  std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(TNCLIAbsolutePath("backup.dat"), here + "/backup.dat");
  // An argument that looks like an option is still treated as a relative path.
  EXPECT_EQ(TNCLIAbsolutePath("--force"), here + "/--force");
  // ".." is kept as written, not resolved.
  EXPECT_EQ(TNCLIAbsolutePath("sub/../b"), here + "/sub/../b");
  EXPECT_EQ(TNCLIAbsolutePath("/abs/b"), "/abs/b");
  EXPECT_EQ(TNCLIAbsolutePath("~/b"), "/home/u/b");
  std::filesystem::current_path(savedDirectory);
  // HOME is set back, or removed if it was absent, so later tests see the original environment.
  if (savedHome) {
    setenv("HOME", home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST(CLIPassphrase, ReadsOneLineAtATime) {
  // Five reads: the CR/LF pair is stripped, the 0xff 0xfe line is malformed and reads as "", a
  // last line without a line end is still returned, and then comes end of input.
  PromptIO io("first secret\r\nsecond\n\xff\xfe\nlast without line end");
  EXPECT_EQ(TNCLIReadPassphrase("P: "), "first secret");
  EXPECT_EQ(TNCLIReadPassphrase("Q: "), "second");
  EXPECT_EQ(TNCLIReadPassphrase("R: "), "");  // malformed UTF-8
  EXPECT_EQ(TNCLIReadPassphrase("S: "), "last without line end");
  EXPECT_EQ(TNCLIReadPassphrase("T: "), std::nullopt);  // end of input
  // Each prompt, then the line end the user's Enter did not echo.
  EXPECT_EQ(io.errors(), "P: \nQ: \nR: \nS: \nT: \n");
}

TEST(CLIPassphrase, LongLinesAreReadInPieces) {
  std::string longLine(1500, 'x');
  PromptIO io(longLine + "\n");
  // The 1,500-byte line comes back as 1,023 bytes, then the remaining 477 (1,500 - 1,023) with its
  // line end. The next read finds no byte and gives end of input.
  EXPECT_EQ(TNCLIReadPassphrase(""), std::string(1023, 'x'));
  EXPECT_EQ(TNCLIReadPassphrase(""), std::string(477, 'x'));
  EXPECT_EQ(TNCLIReadPassphrase(""), std::nullopt);
}

TEST(CLIPassphrase, EmptyLineIsNotEndOfInput) {
  // An empty line gives "". Only a read that finds no byte gives nullopt.
  PromptIO io("\n");
  EXPECT_EQ(TNCLIReadPassphrase(""), "");
  EXPECT_EQ(TNCLIReadPassphrase(""), std::nullopt);
}
