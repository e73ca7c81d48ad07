/*
 * Exercises the option parser, tilde expansion, the default data directory, the tarnel.conf port
 * reader and the regular-file reader against fixed inputs. EnvScope sets HOME or TARNEL_DATADIR
 * per test and restores the old value, so results do not depend on the caller's environment. File
 * tests build their files in a TNTempDir.
 */
#include "cli/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit.h"

namespace {

// Sets (or with nullptr unsets) an environment variable for one scope.
class EnvScope {
 public:
  // Saves the previous value before changing it. Nested scopes undo their changes in reverse
  // order, so the outermost saved value is restored last.
  EnvScope(const char* name, const char* value) : _name(name) {
    const char* saved = getenv(name);
    if (saved) _saved = saved;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it had none when the scope began.
  ~EnvScope() {
    if (_saved) {
      setenv(_name.c_str(), _saved->c_str(), 1);
    } else {
      unsetenv(_name.c_str());
    }
  }

 private:
  std::string _name;
  std::optional<std::string> _saved;
};

}  // namespace

TEST(CLIOptions, OptionsAnywhere) {
  EnvScope home("HOME", "/home/tester");
  // The three unknown options stay positional in their places among the command words. --port=9001
  // replaces the earlier 9000, and ~/chain expands against the HOME set above.
  TNCLIOptions options =
      TNCLIParseArguments({"--port=9000", "send", "--no-color", "Bxyz", "--feerate",
                           "--datadir=~/chain", "1.5", "--port=9001", "--force", "--timeout"});
  EXPECT_EQ(options.dataDir, "/home/tester/chain");
  EXPECT_EQ(options.portOverride, 9001);
  EXPECT_TRUE(options.noColor);
  EXPECT_EQ(options.positional,
            (std::vector<std::string>{"send", "Bxyz", "--feerate", "1.5", "--force", "--timeout"}));

  TNCLIOptions none = TNCLIParseArguments({});
  EXPECT_FALSE(none.dataDir.has_value());
  EXPECT_FALSE(none.portOverride.has_value());
  EXPECT_FALSE(none.noColor);
  EXPECT_TRUE(none.positional.empty());

  // Malformed UTF-8 becomes the empty string; near-misses of the options stay positional.
  TNCLIOptions odd = TNCLIParseArguments(
      {"tx", "\xff\xfe", "--no-colour", "--datadir", "--port", "--port=abc", "--datadir="});
  EXPECT_EQ(odd.positional,
            (std::vector<std::string>{"tx", "", "--no-colour", "--datadir", "--port"}));
  // "--port=abc" still sets portOverride, to 0, and "--datadir=" sets dataDir to ""; the parser
  // keeps both and leaves checking to the caller.
  EXPECT_EQ(odd.portOverride, 0);
  EXPECT_EQ(odd.dataDir, "");
}

TEST(CLIOptions, TildeExpansion) {
  EnvScope home("HOME", "/home/tester");
  // The ~root cases rely on the machine's password database giving /root as that account's home.
  // "~/" keeps its trailing slash because only a home that itself ends in "/" loses one.
  struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester/"},
      {"~/chain/a", "/home/tester/chain/a"},
      {"~root/x", "/root/x"},
      {"~root", "/root"},
      {"~no-such-user-here/x", "~no-such-user-here/x"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel/x", "rel/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TNCLIExpandTilde(c.path), c.want) << c.path;

  // Nested inside the first HOME scope: a home of "/" drops its slash before "/x" is appended, and
  // the outer HOME returns when both scopes end.
  EnvScope rootHome("HOME", "/");
  EXPECT_EQ(TNCLIExpandTilde("~/x"), "/x");
}

TEST(CLIOptions, DefaultDataDir) {
  EnvScope home("HOME", "/home/tester");
  {
    EnvScope unset("TARNEL_DATADIR", nullptr);
    EXPECT_EQ(TNCLIDefaultDataDir(), "/home/tester/.tarnel");
  }
  {
    EnvScope empty("TARNEL_DATADIR", "");
    EXPECT_EQ(TNCLIDefaultDataDir(), "/home/tester/.tarnel");
  }
  {
    // Taken literally: a tilde here is not expanded.
    EnvScope tilde("TARNEL_DATADIR", "~/elsewhere");
    EXPECT_EQ(TNCLIDefaultDataDir(), "~/elsewhere");
  }
}

TEST(CLIOptions, PortFromConfig) {
  struct {
    const char* name;
    std::string text;
    uint16_t want;
  } cases[] = {
      {"empty", "", 8465},
      {"defaults file", "# tarnel\nrpcport=8465\nrpcbind=127.0.0.1\nloglevel=info\n", 8465},
      {"plain", "rpcport=9000\n", 9000},
      {"no final line feed", "rpcport=9000", 9000},
      {"blanks around the line", "  \trpcport=9000 \t\n", 9000},
      {"blank before the equals sign", "rpcport =9000\n", 8465},
      {"blank after the equals sign", "rpcport= 9000\n", 9000},
      {"trailing comment", "rpcport=9000 # mine\n", 9000},
      {"carriage return", "rpcport=9000\r\n", 9000},
      {"below 1024", "rpcport=1023\n", 8465},
      {"lowest", "rpcport=1024\n", 1024},
      {"highest", "rpcport=65535\n", 65535},
      {"too high", "rpcport=65536\n", 8465},
      {"not a number", "rpcport=abc\n", 8465},
      {"later valid line wins", "rpcport=9000\nrpcport=9001\n", 9001},
      {"later invalid line ignored", "rpcport=9000\nrpcport=80\n", 9000},
      {"commented out", "#rpcport=9000\n", 8465},
      {"other key", "port=9000\n", 8465},
  };
  // Every case starts from 8465 as the fallback, so an expected 8465 means no line applied.
  for (const auto& c : cases) EXPECT_EQ(TNCLIPortFromConfig(c.text, 8465), c.want) << c.name;
}

TEST(CLIOptions, PortFromConfigFile) {
  TNTempDir dir;
  EXPECT_EQ(TNCLIPortFromConfigFile(dir.path().string(), 8465), 8465);  // missing
  // Each ofstream is a temporary that truncates, writes and closes at the end of its statement, so
  // the content is on disk before the read below.
  std::ofstream(dir.file("tarnel.conf")) << "rpcport=9100\n";
  EXPECT_EQ(TNCLIPortFromConfigFile(dir.path().string(), 8465), 9100);
  // Not UTF-8: the whole file is skipped, as one that cannot be read.
  std::ofstream(dir.file("tarnel.conf")) << "rpcport=9100\n\xff\n";
  EXPECT_EQ(TNCLIPortFromConfigFile(dir.path().string(), 8465), 8465);
  // A directory in place of the file reads as nothing.
  std::filesystem::remove(dir.file("tarnel.conf"));
  std::filesystem::create_directory(dir.file("tarnel.conf"));
  EXPECT_EQ(TNCLIPortFromConfigFile(dir.path().string(), 8465), 8465);
}

TEST(CLIOptions, ReadFileOnlyRegularFiles) {
  TNTempDir dir;
  EXPECT_FALSE(TNCLIReadFile(dir.file("missing").string()).has_value());
  // The temporary directory itself is not a regular file and reads as nothing.
  EXPECT_FALSE(TNCLIReadFile(dir.path().string()).has_value());
  std::string fifo = dir.file("fifo").string();
  // Creates a named pipe with owner-only access; ASSERT stops the test if that fails, since the
  // next check would then test a missing file instead.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(TNCLIReadFile(fifo).has_value());  // and does not block
  std::ofstream(dir.file("token")) << "abc\n";
  EXPECT_EQ(TNCLIReadFile(dir.file("token").string()), "abc\n");
}
