/*
 * Tests the daemon's argument parsing, tilde expansion and data directory choice while HOME is
 * pinned to a known value, so expected paths such as "/home/tester/chain" do not depend on the
 * machine running them. ScopedHome swaps HOME for one test's scope and puts it back afterwards.
 * The argument test is a table: a case whose action is nothing expects a refusal and compares only
 * the error text. The tilde test also reads the password database, both for the "~root" case and
 * for the fallback when HOME is unset.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Sets HOME for the life of the object, then puts the old value back.
class ScopedHome {
 public:
  // The old value is read before HOME changes, so the destructor can restore it. A null value
  // unsets HOME, which the tilde test uses to force the password-database fallback.
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) _old = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // If HOME had no value at construction it is unset again, not set to an empty string.
  ~ScopedHome() {
    if (_old) {
      ::setenv("HOME", _old->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Nothing means HOME was unset, which is kept apart from HOME set to "".
  std::optional<std::string> _old;
};

// The current user's home from the password database, or "" when there is no entry or no
// directory: the value expansion must fall back to when HOME is unset.
std::string passwordHome() {
  passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

}  // namespace

TEST(DaemonOptions, Arguments) {
  // Makes every leading tilde in the table expand to "/home/tester".
  ScopedHome home("/home/tester");
  using Action = TNDaemonOptions::Action;
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::optional<Action> action;  // nothing: refused
    std::optional<std::string> dataDir;
    // The expected portOverride; ignored for refused cases, which stop before it is compared.
    int32_t port;
    std::string error;
  } cases[] = {
      {"nothing", {}, Action::run, std::nullopt, 0, ""},
      {"datadir", {"--datadir=/tmp/x"}, Action::run, "/tmp/x", 0, ""},
      {"tilde", {"--datadir=~/chain"}, Action::run, "/home/tester/chain", 0, ""},
      {"tilde alone", {"--datadir=~"}, Action::run, "/home/tester", 0, ""},
      {"tilde inside", {"--datadir=/a/~b"}, Action::run, "/a/~b", 0, ""},
      {"later wins", {"--datadir=/a", "--datadir=/b"}, Action::run, "/b", 0, ""},
      {"port", {"--port=9000"}, Action::run, std::nullopt, 9000, ""},
      {"port out of range is left to the config", {"--port=80"}, Action::run, std::nullopt, 80, ""},
      {"huge port saturates", {"--port=99999999999"}, Action::run, std::nullopt, INT32_MAX, ""},
      {"an error before --help",
       {"--port=x", "--help"},
       std::nullopt,
       std::nullopt,
       0,
       "--port must be 1024\u201365535"},
      {"help", {"--help", "--bogus"}, Action::help, std::nullopt, 0, ""},
      {"short help", {"-h"}, Action::help, std::nullopt, 0, ""},
      {"version", {"--version"}, Action::version, std::nullopt, 0, ""},
      {"zero port", {"--port=0"}, std::nullopt, std::nullopt, 0, "--port must be 1024\u201365535"},
      {"signed port",
       {"--port=+9000"},
       std::nullopt,
       std::nullopt,
       0,
       "--port must be 1024\u201365535"},
      {"empty port", {"--port="}, std::nullopt, std::nullopt, 0, "--port must be 1024\u201365535"},
      {"empty datadir", {"--datadir="}, std::nullopt, std::nullopt, 0, "--datadir needs a path"},
      {"unknown",
       {"--datadir=/x", "run"},
       std::nullopt,
       std::nullopt,
       0,
       "unknown option 'run' (see tarneld --help)"},
      {"no equals",
       {"--datadir", "/x"},
       std::nullopt,
       std::nullopt,
       0,
       "unknown option '--datadir' (see tarneld --help)"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case name, since every case shares the same assertions.
    SCOPED_TRACE(c.name);
    std::string error;
    std::optional<TNDaemonOptions> options = TNDaemonParseArguments(c.arguments, &error);
    // ASSERT ends the whole test on a mismatch, printing the parser's error so a wrong refusal can
    // be seen.
    ASSERT_EQ(options.has_value(), c.action.has_value()) << error;
    if (!options) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(options->action, *c.action);
    EXPECT_EQ(options->dataDir, c.dataDir);
    EXPECT_EQ(options->portOverride, c.port);
  }
}

TEST(DaemonOptions, TildeExpansion) {
  // With HOME "/", "~/x" must come out as "/x", not "//x".
  ScopedHome home("/");
  EXPECT_EQ(TNDaemonExpandTilde("~/x"), "/x");
  EXPECT_EQ(TNDaemonExpandTilde("~"), "/");
  // The test needs a root account; ASSERT stops it when none exists.
  passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(TNDaemonExpandTilde("~root/d"), std::string(root->pw_dir) + "/d");
  EXPECT_EQ(TNDaemonExpandTilde("~no-such-user-here/d"), "~no-such-user-here/d");

  // Nested inside the first guard and destroyed first, so HOME goes back to "/" and then to its
  // original value.
  ScopedHome unset(nullptr);
  EXPECT_EQ(TNDaemonExpandTilde("~/d"), passwordHome() + "/d");
}

TEST(DaemonOptions, DataDirectory) {
  ScopedHome home("/home/tester");
  std::string error;
  EXPECT_EQ(TNDaemonDataDir(std::string("/opt/a"), "/env", &error), "/opt/a");
  EXPECT_EQ(TNDaemonDataDir(std::nullopt, "/env", &error), "/env");
  // The environment value is taken literally, so the tilde is not expanded and the path is
  // resolved against the working directory.
  EXPECT_EQ(TNDaemonDataDir(std::nullopt, "~/literal", &error),
            std::filesystem::current_path() / "~/literal");
  // An empty value and a null one both fall through to <home>/.tarnel.
  EXPECT_EQ(TNDaemonDataDir(std::nullopt, "", &error), "/home/tester/.tarnel");
  EXPECT_EQ(TNDaemonDataDir(std::nullopt, nullptr, &error), "/home/tester/.tarnel");
  EXPECT_EQ(TNDaemonDataDir(std::string("rel"), nullptr, &error),
            std::filesystem::current_path() / "rel");
}
