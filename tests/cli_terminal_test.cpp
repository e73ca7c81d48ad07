// End-to-end tests of tarnel-cli on a pseudo-terminal, without a daemon: passphrase prompts read
// without echo and always give the terminal back, the dashboard takes over the screen, shows an
// unreachable daemon, redraws at once on a key and leaves cleanly on q, Ctrl-C and SIGTERM, and
// colour follows --no-color and NO_COLOR.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <fstream>
#include <optional>
#include <thread>

#include "terminal_session.h"
#include "testkit.h"

namespace {

const std::string kEnterScreen = "\x1b[?1049h\x1b[?25l";
const std::string kLeaveScreen = "\x1b[?25h\x1b[?1049l";

TNProgramRun cliRun(const TNTempDir& dir, std::vector<std::string> arguments) {
  TNProgramRun run;
  run.arguments = std::move(arguments);
  run.environment = {{"HOME", dir.path().string()},
                     {"TARNEL_DATADIR", dir.path().string()},
                     {"NO_COLOR", std::nullopt},
                     {"TERM", "xterm-256color"}};
  return run;
}

// Polls the terminal's modes until `ready` holds them (the program changes them a moment after
// it starts or prints a prompt).
bool waitForModes(const TNTerminalSession& session, bool (*ready)(const termios&)) {
  for (int i = 0; i < 500; i++) {
    if (ready(session.attributes())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool echoOff(const termios& modes) { return (modes.c_lflag & ECHO) == 0; }
bool rawInput(const termios& modes) { return (modes.c_lflag & (ECHO | ICANON | ISIG)) == 0; }
bool cooked(const termios& modes) {
  return (modes.c_lflag & (ECHO | ICANON | ISIG)) == (ECHO | ICANON | ISIG);
}

// The dashboard ends every frame with erase-to-end-of-screen.
const std::string kFrameEnd = "\x1b[J";
// How soon the frame a key asks for must follow it: well under the 0.7 s between timed frames.
const std::chrono::milliseconds kKeyAllowance(TNTestAddressSanitizer || TNTestThreadSanitizer
                                                  ? 400
                                                  : 200);

class CLITerminalTest : public ::testing::Test {
 protected:
  CLITerminalTest() { TNWritePrivateFile(_dir.file("token"), std::string(64, 'b') + "\n"); }
  TNTempDir _dir;
  uint16_t _port = TNFreeLoopbackPort();
  std::string portOption() const { return "--port=" + std::to_string(_port); }
};

}  // namespace

TEST_F(CLITerminalTest, NewWalletReadsPassphrasesWithoutEcho) {
  TNTerminalSession session(TNTestBinary("tarnel-cli"), cliRun(_dir, {"newwallet", portOption()}));
  ASSERT_TRUE(session.waitFor("Choose a passphrase (min 8 chars): ")) << session.output();
  ASSERT_TRUE(waitForModes(session, echoOff));
  session.type("correct horse battery\r");
  ASSERT_TRUE(session.waitFor("Confirm passphrase: ")) << session.output();
  ASSERT_TRUE(waitForModes(session, echoOff));
  session.type("correct horse battery\r");
  EXPECT_EQ(session.waitForExit(), 1);
  EXPECT_NE(session.output().find("cannot reach tarneld on 127.0.0.1:" + std::to_string(_port)),
            std::string::npos)
      << session.output();
  EXPECT_EQ(session.output().find("horse"), std::string::npos) << "the passphrase was echoed";
  EXPECT_TRUE(cooked(session.attributes()));
}

TEST_F(CLITerminalTest, InterruptAtThePromptRestoresEcho) {
  TNTerminalSession session(TNTestBinary("tarnel-cli"), cliRun(_dir, {"unlock", portOption()}));
  ASSERT_TRUE(session.waitFor("Passphrase: "));
  ASSERT_TRUE(waitForModes(session, echoOff));
  session.type("half typed\x03");
  EXPECT_EQ(session.waitForExit(), -1);
  EXPECT_EQ(session.terminatingSignal(), SIGINT);
  EXPECT_TRUE(cooked(session.attributes()));
  EXPECT_EQ(session.output().find("half typed"), std::string::npos);
}

TEST_F(CLITerminalTest, DashboardShowsUnreachableDaemonAndQuitsOnQ) {
  TNTerminalSession session(TNTestBinary("tarnel-cli"), cliRun(_dir, {"dashboard", portOption()}));
  ASSERT_TRUE(session.waitFor(kEnterScreen)) << session.output();
  ASSERT_TRUE(session.waitFor("⛓ Tarnel dashboard"));
  ASSERT_TRUE(session.waitFor("cannot reach tarneld on 127.0.0.1:" + std::to_string(_port) +
                              " — start it with:  tarneld"))
      << session.output();
  ASSERT_TRUE(waitForModes(session, rawInput));
  // Colour is on for a terminal: the message stands in the failure colour.
  EXPECT_NE(session.output().find("\x1b[38;2;240;90;90mcannot reach"), std::string::npos);

  // Any other key redraws at once. The key is typed just after a frame has ended, so the next
  // timed frame is 0.7 s away: a frame within the key's allowance can only be the key's.
  for (int key = 0; key < 3; key++) {
    const size_t frames = session.count(kFrameEnd);
    ASSERT_TRUE(session.waitForCount(kFrameEnd, frames + 1, std::chrono::seconds(5)))
        << session.output();
    session.type("x");
    EXPECT_TRUE(session.waitForCount(kFrameEnd, frames + 2, kKeyAllowance))
        << "no frame within " << kKeyAllowance.count() << " ms of key " << key;
  }

  session.type("q");
  EXPECT_EQ(session.waitForExit(), 0);
  EXPECT_TRUE(session.output().ends_with(kLeaveScreen)) << session.output();
  EXPECT_TRUE(cooked(session.attributes()));
}

TEST_F(CLITerminalTest, DashboardLeavesCleanlyOnCtrlCAndSignals) {
  for (int how = 0; how < 3; how++) {
    TNTerminalSession session(TNTestBinary("tarnel-cli"),
                              cliRun(_dir, {"dashboard", portOption()}));
    ASSERT_TRUE(session.waitFor("cannot reach tarneld")) << session.output();
    ASSERT_TRUE(waitForModes(session, rawInput));
    if (how == 0) session.type("\x03");  // Ctrl-C arrives as a key
    if (how == 1) session.type("Q");
    if (how == 2) session.signal(SIGTERM);
    EXPECT_EQ(session.waitForExit(), 0) << how;
    EXPECT_TRUE(session.output().ends_with(kLeaveScreen)) << how;
    EXPECT_TRUE(cooked(session.attributes())) << how;
  }
}

// Colour on a terminal as the whole client decides it: on by default, off with --no-color
// wherever it stands, and off with NO_COLOR set to a value. (Piped output is never coloured; the
// help screen tests in cli_test.cpp read it.)
TEST_F(CLITerminalTest, ColourOnATerminalFollowsNoColorAndTheOption) {
  const std::string brand = "\x1b[1m\x1b[38;2;247;147;26mTarnel\x1b[0m";
  struct {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> noColor;  // nothing: unset
    bool wantColour;
  } cases[] = {
      {"plain", {"help"}, std::nullopt, true},
      {"NO_COLOR empty", {"help"}, "", true},
      {"NO_COLOR=1", {"help"}, "1", false},
      {"--no-color after the command", {"help", "--no-color"}, std::nullopt, false},
      {"--no-color before the command", {"--no-color", "help"}, std::nullopt, false},
      {"--no-color with NO_COLOR empty", {"help", "--no-color"}, "", false},
  };
  for (const auto& c : cases) {
    TNProgramRun run = cliRun(_dir, c.arguments);
    run.environment["NO_COLOR"] = c.noColor;
    TNTerminalSession session(TNTestBinary("tarnel-cli"), run);
    EXPECT_EQ(session.waitForExit(), 0) << c.name;
    const std::string& shown = session.output();
    EXPECT_NE(shown.find("Tarnel"), std::string::npos) << c.name << ": " << shown;
    EXPECT_EQ(shown.find(brand) != std::string::npos, c.wantColour) << c.name << ": " << shown;
    if (!c.wantColour) {
      EXPECT_EQ(shown.find('\x1b'), std::string::npos) << c.name << ": " << shown;
    }
  }
}
