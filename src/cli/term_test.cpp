/*
 * Tests the styling and formatting functions of term.h: escape sequences with colour off and on,
 * the terminal and NO_COLOR decision against a real pseudo-terminal and a real file, and
 * table-driven boundaries for amounts, ages, visible widths, shortened hashes and printable text.
 * Tests that depend on colour set the process-wide flag through ColorScope, which restores it when
 * the test ends, so the tests do not depend on their order; the auto-detect test also restores
 * NO_COLOR to its earlier value or absence.
 */
#include "cli/term.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "terminal_session.h"
#include "testkit.h"

namespace {

// Sets the colour flag for one test and puts the previous value back.
class ColorScope {
 public:
  explicit ColorScope(bool enabled) : _saved(TNTermColorEnabled()) {
    TNTermSetColorEnabled(enabled);
  }
  ~ColorScope() { TNTermSetColorEnabled(_saved); }

 private:
  bool _saved;
};

}  // namespace

TEST(TermStyle, ColourOffLeavesTextAlone) {
  ColorScope off(false);
  EXPECT_EQ(TNFg(1, 2, 3), "");
  EXPECT_EQ(TNBold(), "");
  EXPECT_EQ(TNDim(), "");
  EXPECT_EQ(TNReset(), "");
  EXPECT_EQ(TNPaint("x", 1, 2, 3), "x");
  EXPECT_EQ(TNPaintBold("x", 1, 2, 3), "x");
  // The loop runs over the role functions themselves; with colour off each must return its text
  // untouched.
  for (auto role : {TNGood, TNBad, TNWarnText, TNAccent, TNMuted}) EXPECT_EQ(role("ok"), "ok");
}

TEST(TermStyle, ColourOnSequences) {
  ColorScope on(true);
  EXPECT_EQ(TNFg(1, 2, 3), "\x1b[38;2;1;2;3m");
  EXPECT_EQ(TNBold(), "\x1b[1m");
  EXPECT_EQ(TNDim(), "\x1b[2m");
  EXPECT_EQ(TNReset(), "\x1b[0m");
  // Bold comes first, then the colour, and one reset closes both.
  EXPECT_EQ(TNPaintBold("x", 1, 2, 3), "\x1b[1m\x1b[38;2;1;2;3mx\x1b[0m");
  struct {
    const char* name;
    std::string got;
    const char* want;
  } roles[] = {
      {"good", TNGood("ok"), "\x1b[38;2;80;220;120mok\x1b[0m"},
      {"bad", TNBad("ok"), "\x1b[38;2;240;90;90mok\x1b[0m"},
      {"warn", TNWarnText("ok"), "\x1b[38;2;235;180;60mok\x1b[0m"},
      {"accent", TNAccent("ok"), "\x1b[38;2;247;147;26mok\x1b[0m"},
      {"muted", TNMuted("ok"), "\x1b[38;2;140;140;150mok\x1b[0m"},
  };
  for (const auto& role : roles) EXPECT_EQ(role.got, role.want) << role.name;
}

TEST(TermStyle, AutoDetectFollowsTheTerminalAndNoColor) {
  // The decision itself, with standard output really on a pseudo-terminal or really on a file:
  // colour only for a terminal, and only while NO_COLOR is absent or empty (a value of any kind,
  // even "0", turns it off).
  ColorScope restore(false);
  const char* saved = getenv("NO_COLOR");
  // The value is copied because the setenv and unsetenv calls below may invalidate the pointer
  // getenv returned.
  const std::optional<std::string> savedValue =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  int master = -1, terminal = -1;
  // Only the terminal end serves as standard output in the terminal cases; the master end is held
  // open and closed with the others at the end.
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  TNTempDir dir;
  // A regular file in a temporary directory stands as standard output for the non-terminal cases.
  int file = open(dir.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  struct {
    const char* name;
    bool onTerminal;
    std::optional<std::string> noColor;  // nothing: unset
    bool wantColour;
  } cases[] = {
      {"terminal, NO_COLOR unset", true, std::nullopt, true},
      {"terminal, NO_COLOR empty", true, "", true},
      {"terminal, NO_COLOR=1", true, "1", false},
      {"terminal, NO_COLOR=0", true, "0", false},
      {"terminal, NO_COLOR blank", true, " ", false},
      {"file, NO_COLOR unset", false, std::nullopt, false},
      {"file, NO_COLOR empty", false, "", false},
      {"file, NO_COLOR=1", false, "1", false},
  };
  for (const auto& c : cases) {
    if (c.noColor) {
      // Overwrite is on, so each case replaces the value the previous case left.
      setenv("NO_COLOR", c.noColor->c_str(), 1);
    } else {
      unsetenv("NO_COLOR");
    }
    // The flag starts opposite to the wanted value, so a decision left unmade shows.
    TNTermSetColorEnabled(!c.wantColour);
    bool sawTerminal = false;
    {
      // The braces end the redirect's lifetime right after the decision, before any expectation is
      // checked.
      TNStdoutRedirect redirect(c.onTerminal ? terminal : file);
      sawTerminal = TNTermAutoDetect();
    }
    // The return value says whether standard output was a terminal, independently of NO_COLOR.
    EXPECT_EQ(sawTerminal, c.onTerminal) << c.name;
    EXPECT_EQ(TNTermColorEnabled(), c.wantColour) << c.name;
  }
  // NO_COLOR is put back as it was before the test, set to the saved text or removed.
  if (savedValue) {
    setenv("NO_COLOR", savedValue->c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
  close(file);
  close(terminal);
  close(master);
}

TEST(TermFormat, Amounts) {
  struct {
    uint64_t bits;
    const char* want;
  } cases[] = {
      {0, "0.0000 0000 TNL"},
      {1, "0.0000 0001 TNL"},
      {99'999'999, "0.9999 9999 TNL"},
      {100'000'000, "1.0000 0000 TNL"},
      {2'500'000'000, "25.0000 0000 TNL"},
      {99'900'000'000, "999.0000 0000 TNL"},
      {100'000'000'000, "1,000.0000 0000 TNL"},
      {123'456'789'012, "1,234.5678 9012 TNL"},
      {100'000'000'000'000, "1,000,000.0000 0000 TNL"},
      {2'100'000'000'000'000, "21,000,000.0000 0000 TNL"},
      {std::numeric_limits<uint64_t>::max(), "184,467,440,737.0955 1615 TNL"},
  };
  for (const auto& c : cases) EXPECT_EQ(TNFormatAmount(c.bits), c.want) << c.bits;
}

TEST(TermFormat, SignedAmounts) {
  struct {
    int64_t bits;
    const char* want;
  } cases[] = {
      {0, "+0.0000 0000 TNL"},
      {1, "+0.0000 0001 TNL"},
      {-150'000'000, "-1.5000 0000 TNL"},
      {std::numeric_limits<int64_t>::max(), "+92,233,720,368.5477 5807 TNL"},
      {std::numeric_limits<int64_t>::min(), "-92,233,720,368.5477 5808 TNL"},
  };
  for (const auto& c : cases) EXPECT_EQ(TNFormatSignedAmount(c.bits), c.want) << c.bits;
}

TEST(TermFormat, RelativeTimeBoundaries) {
  // A fixed now lets each case give its age directly; TNRelativeTimeAt receives now minus that
  // age.
  const int64_t now = 1'700'000'000;
  struct {
    int64_t age;
    const char* want;
  } cases[] = {
      {-1'000'000, "just now"},  // the future
      {0, "just now"},
      {1, "just now"},
      {2, "2s ago"},
      {89, "89s ago"},
      {90, "2m ago"},
      {149, "2m ago"},
      {150, "3m ago"},  // halves go up
      {5'399, "90m ago"},
      {5'400, "2h ago"},
      {129'599, "36h ago"},
      {129'600, "2d ago"},
      {86'400 * 365, "365d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(TNRelativeTimeAt(now - c.age, now), c.want) << c.age;

  // Timestamps from a confused daemon must not overflow the arithmetic.
  EXPECT_EQ(TNRelativeTimeAt(std::numeric_limits<int64_t>::min(), now), "106751991186977d ago");
  // INT64_MAX as a time lies in the future of any real clock, so it is "just now" against the
  // fixed now and, next, against the current clock.
  EXPECT_EQ(TNRelativeTimeAt(std::numeric_limits<int64_t>::max(), now), "just now");
  EXPECT_EQ(TNRelativeTime(std::numeric_limits<int64_t>::max()), "just now");
}

TEST(TermFormat, VisibleWidth) {
  // Colour is on so the painted cases really contain escape sequences to skip.
  ColorScope on(true);
  struct {
    const char* name;
    std::string text;
    size_t want;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "Height", 6},
      {"painted", TNPaintBold("Height", 200, 200, 210), 6},
      {"role and reset", TNGood("✔") + " done" + TNReset(), 6},
      {"box drawing and ellipsis count one", "┌─…✔", 4},
      {"non-BMP counts two UTF-16 units", "⛓\xF0\x9F\x98\x80", 3},
      {"escape swallows up to m", "a\x1b[38;2;1;2;3mb", 2},
      {"unterminated escape hides the rest", "ab\x1b[1xyz", 2},
  };
  // The unterminated case shows that an escape with no "m" hides every character after it.
  for (const auto& c : cases) EXPECT_EQ(TNVisibleWidth(c.text), c.want) << c.name;
}

TEST(TermFormat, ShortHash) {
  std::string hash = "000000a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccdd";
  struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"16 characters unchanged", "0123456789abcdef", "0123456789abcdef"},
      {"17 characters shortened", "0123456789abcdefg", "01234567…9abcdefg"},
      {"full hash", hash, "000000a1…aabbccdd"},
      {"multibyte characters are not cut", "ééééééééXéééééééé", "éééééééé…éééééééé"},
  };
  for (const auto& c : cases) EXPECT_EQ(TNShortHash(c.text), c.want) << c.name;
  // The shortened hash is 8 + 1 + 8 = 17 cells wide, the ellipsis counting one.
  EXPECT_EQ(TNVisibleWidth(TNShortHash(hash)), 17u);
}

// Text from the daemon is printed only after every control character is replaced: no sequence a
// terminal would act on survives, while ordinary text, em dashes and other characters stay.
TEST(TermFormat, PrintableTextReplacesEveryControlCharacter) {
  // Each replaced character becomes the three-byte UTF-8 form of U+FFFD.
  const std::string r = "\uFFFD";
  struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", "wallet is locked — run: tarnel-cli unlock",
       "wallet is locked — run: tarnel-cli unlock"},
      {"empty", "", ""},
      {"escape sequence", "\x1b[2Jcleared", r + "[2Jcleared"},
      {"window title", "\x1b]0;owned\x07", r + "]0;owned" + r},
      {"line feed and carriage return", "a\nb\rc", "a" + r + "b" + r + "c"},
      {"tab and NUL", std::string("a\tb\0c", 5), "a" + r + "b" + r + "c"},
      {"DEL", "a\x7f", "a" + r},
      {"C1 controls as UTF-8", "\xc2\x80x\xc2\x9b[2J\xc2\x9f", r + "x" + r + "[2J" + r},
      {"first character after C1 kept", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      {"stray 8-bit CSI byte",
       "\x9b"
       "31m",
       r + "31m"},
      {"truncated sequence", "ok\xe2\x80", "ok" + r + r},
      {"characters beyond the BMP kept", "\xf0\x9f\x94\x92", "\xf0\x9f\x94\x92"},
  };
  // Every case compares whole strings, so a kept control character or an extra replacement both
  // fail.
  for (const auto& c : cases) EXPECT_EQ(TNPrintableText(c.text), c.want) << c.name;
}
