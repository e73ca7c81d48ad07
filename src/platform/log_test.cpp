/*
 * Exercises the structured logger only through its public calls. Each fixture test points the
 * process-wide logger at a fresh tarneld.log in its own temporary directory, with the threshold at
 * debug and echo off. It then logs, flushes the log queue and reads the file back. The checks
 * cover level parsing, the exact compact sorted JSON text, how fields are replaced or described,
 * threshold filtering, lines from many threads staying whole and in per-thread order, appending,
 * keeping the current file when a new path fails, and the default set-up seen in a fresh process.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/json_writer.h"
#include "testkit.h"

namespace {

// Binary mode keeps a carriage return inside a line; getline strips each '\n', and a file ending
// in '\n' yields no extra empty line.
std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads the raw bytes, so a test can see the trailing newline that readLines drops.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Each test logs into its own file with echo off; the logger itself is process-wide.
class Log : public ::testing::Test {
 protected:
  // SetUp runs again for each test because the logger outlives tests; the earlier test's
  // descriptor is closed on the log queue, after its queued lines.
  void SetUp() override { TNLogSetup(dir.file("tarneld.log"), TNLogLevelDebug, false); }
  std::vector<std::string> lines() {
    // TNLog only queues the write, so without this flush the file may lack the latest lines.
    TNLogFlush();
    return readLines(dir.file("tarneld.log"));
  }
  TNTempDir dir;
};

}  // namespace

TEST(LogLevel, FromString) {
  // The "\r" cases show that no trimming is done: a trailing carriage return turns even a known
  // name into info (1).
  struct Case {
    std::string name;
    TNLogLevel want;
  } cases[] = {
      {"debug", 0}, {"DEBUG", 0},   {"info", 1}, {"Warn", 2},    {"warn", 2},   {"error", 3},
      {"ERROR", 3}, {"warning", 1}, {"", 1},     {"verbose", 1}, {"info\r", 1}, {"warn\r", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(TNLogLevelFromString(c.name), c.want) << c.name;
}

TEST_F(Log, LineIsCompactSortedJSONWithTimestamp) {
  double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  TNLog(TNLogLevelInfo, "wallet auto-locked", {{"after_seconds", 300}});
  TNLogFlush();
  std::string text = readAll(dir.file("tarneld.log"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // find returns the first newline; when that is also the last byte, the text holds exactly one
  // line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one line";
  // Keys are sorted, so the caller's after_seconds comes before level and msg, and ts comes last;
  // the prefix stops where the varying timestamp digits begin.
  std::string prefix = R"({"after_seconds":300,"level":"info","msg":"wallet auto-locked","ts":)";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  std::optional<nlohmann::json> line = TNJSONParse(text);
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE((*line)["ts"].is_number_float());
  double ts = (*line)["ts"].get<double>();
  EXPECT_GE(ts, before - 1);
  EXPECT_LE(ts, before + 60);
  // The timestamp is a duration<double> in seconds, so it keeps its sub-second part.
  EXPECT_NE(ts, std::floor(ts)) << "the timestamp keeps its fraction";
}

TEST_F(Log, FieldsAndEscaping) {
  TNLog(TNLogLevelWarn, "stored block rejected on reload",
        {{"hash", "00ab"}, {"reason", "bad/äö"}, {"path", "/tmp/x"}});
  // Fields are assigned after ts, level and msg are built, so these overwrite the built-in values.
  TNLog(TNLogLevelInfo, "x", {{"msg", "replaced"}, {"level", "custom"}});
  // describe turns the binary value into "<0aff>" and NaN into "nan"; the largest uint64 and 0.5
  // have JSON forms and are kept as numbers.
  TNLog(TNLogLevelInfo, "",
        {{"raw", nlohmann::json::binary({0x0a, 0xff})},
         {"nan", std::nan("")},
         {"height", uint64_t{18446744073709551615u}},
         {"fee", 0.5}});
  // A null fields value is not an object, so it adds nothing; the control byte and newline come
  // out escaped.
  TNLog(TNLogLevelError, "control\x01\n", nullptr);
  // Level 7 passes the threshold, and levelName's default case names it info.
  TNLog(7, "odd level");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 5u);
  // The expected text shows the writer escaping '/' as "\/" while leaving non-ASCII bytes raw.
  EXPECT_NE(got[0].find(R"("hash":"00ab","level":"warn","msg":"stored block rejected on reload",)"
                        R"("path":"\/tmp\/x","reason":"bad\/äö","ts":)"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(R"({"level":"custom","msg":"replaced","ts":)"), std::string::npos)
      << got[1];
  EXPECT_NE(got[2].find(R"({"fee":0.5,"height":18446744073709551615,"level":"info","msg":"",)"
                        R"("nan":"nan","raw":"<0aff>","ts":)"),
            std::string::npos)
      << got[2];
  EXPECT_NE(got[3].find(R"("level":"error","msg":"control\u0001\n",)"), std::string::npos)
      << got[3];
  EXPECT_NE(got[4].find(R"("level":"info","msg":"odd level")"), std::string::npos) << got[4];
}

TEST_F(Log, ThresholdFiltersBeforeWriting) {
  TNLogSetLevel(TNLogLevelWarn);
  EXPECT_FALSE(TNLogWouldWrite(TNLogLevelInfo));
  EXPECT_TRUE(TNLogWouldWrite(TNLogLevelWarn));
  TNLog(TNLogLevelDebug, "d");
  TNLog(TNLogLevelInfo, "i");
  TNLog(TNLogLevelWarn, "w");
  TNLog(TNLogLevelError, "e");
  // -1 sits below debug, and below the warn threshold, so it is filtered like debug and info.
  TNLog(-1, "below debug");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(R"("msg":"w")"), std::string::npos);
  EXPECT_NE(got[1].find(R"("msg":"e")"), std::string::npos);
}

TEST_F(Log, ConcurrentLinesNeverInterleave) {
  // 8 threads × 400 gives 3200 lines of several hundred bytes each, thanks to the 300-character
  // padding; a torn or interleaved write would show as a parse failure or a wrong count.
  const int threads = 8, perThread = 400;
  std::string padding(300, 'p');
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; t++) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        TNLog(TNLogLevelInfo, "line", {{"thread", t}, {"seq", i}, {"pad", padding}});
      }
    });
  }
  for (auto& l : loggers) l.join();
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), size_t(threads * perThread));
  // next[t] is the seq expected next from thread t; threads may interleave freely, but each
  // thread's 0..399 must appear in order.
  std::vector<int> next(threads, 0);
  for (const std::string& text : got) {
    std::optional<nlohmann::json> line = TNJSONParse(text);
    ASSERT_TRUE(line.has_value()) << text;
    int t = (*line)["thread"].get<int>();
    EXPECT_EQ((*line)["seq"].get<int>(), next[t]++) << "one thread's lines keep their order";
  }
}

TEST_F(Log, AppendsToAnExistingFileAndSurvivesAnUnwritablePath) {
  TNLog(TNLogLevelInfo, "first");
  TNLogFlush();
  // A second setup on the same file appends; a path that cannot be opened keeps the current file.
  TNLogSetup(dir.file("tarneld.log"), TNLogLevelDebug, false);
  TNLog(TNLogLevelInfo, "second");
  // The "missing" directory is never created, and O_CREAT makes only the file, not its parent, so
  // open fails and "third" still goes to tarneld.log.
  TNLogSetup(dir.file("missing") / "tarneld.log", TNLogLevelDebug, false);
  TNLog(TNLogLevelInfo, "third");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[2].find("third"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  // The file mode comes from open's 0600; a umask can only remove bits from it.
  EXPECT_EQ(
      std::filesystem::status(dir.file("tarneld.log")).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Runs in a fresh process, so no setup has happened there: lines go to standard error, info and up.
TEST(LogDeathTest, BeforeSetupLinesGoToStandardErrorAtInfo) {
  // With the threadsafe style, the child re-runs the test binary, so the logger starts unset; a
  // plain fork would copy the parent's set-up logger but not its queue thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The debug line is filtered out at the default info threshold. The pattern demands exactly one
  // line on standard error, with keys sorted, the slash escaped and a final newline.
  EXPECT_EXIT(
      {
        TNLog(TNLogLevelDebug, "hidden");
        TNLog(TNLogLevelInfo, "hello", {{"path", "/x"}});
        TNLogFlush();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      R"(^\{"level":"info","msg":"hello","path":"\\/x","ts":[0-9.e+]+\}
$)");
}
