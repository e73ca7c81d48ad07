/*
 * Checks the dashboard's pure parts without a terminal: TNCLIHashRateText at its unit boundaries,
 * and TNCLIDashboardFrame for the unreachable, full, idle-and-locked and coloured cases. Each
 * frame test first pins the colour flag through ColorScope. It then splits the frame into plain
 * lines with linesOf and compares them whole or by position. The status helper builds the JSON the
 * frame reads, with a tip time of now so the tip age renders as just now.
 */
#include "cli/dashboard.h"

#include <gtest/gtest.h>

#include <ctime>

#include "cli/term.h"

namespace {

// Sets the global colour flag for one test and puts the previous value back on destruction, so no
// test leaks its colour setting into the next.
class ColorScope {
 public:
  explicit ColorScope(bool enabled) : _saved(TNTermColorEnabled()) {
    TNTermSetColorEnabled(enabled);
  }
  ~ColorScope() { TNTermSetColorEnabled(_saved); }

 private:
  bool _saved;
};

// The frame's lines without the frame's own control sequences.
std::vector<std::string> linesOf(std::string frame) {
  EXPECT_TRUE(frame.starts_with("\x1b[H"));
  EXPECT_TRUE(frame.ends_with("\x1b[K\r\n\x1b[J"));
  // Drops the 3-byte home sequence in front and the 3-byte erase-to-end-of-screen at the back.
  // Every line, the last included, is then ended by erase-to-end and CR LF, so that one terminator
  // splits them all.
  frame = frame.substr(3, frame.size() - 6);
  std::vector<std::string> lines;
  const std::string end = "\x1b[K\r\n";
  for (size_t at = 0; at < frame.size();) {
    size_t next = frame.find(end, at);
    lines.push_back(frame.substr(at, next - at));
    at = next + end.size();
  }
  return lines;
}

nlohmann::json status(bool running, bool unlocked) {
  return {{"height", 42},
          {"difficulty", 1.5},
          {"tiptime", static_cast<int64_t>(std::time(nullptr))},
          {"mempool", {{"count", 12}, {"bytes", 3000}}},
          {"miner", {{"running", running}, {"hashrate", 2'500'000.0}}},
          {"wallet",
           {{"exists", true}, {"unlocked", unlocked}, {"balance", {{"confirmed", 250'000'000}}}}}};
}

}  // namespace

// The 999.4 and 999'999.9 cases show that the unit is picked from the unrounded rate: the latter
// stays in kH/s and only then rounds up to 1000.0.
TEST(Dashboard, HashRateUnits) {
  struct {
    double rate;
    const char* want;
  } cases[] = {
      {0, "0 H/s"},
      {999, "999 H/s"},
      {999.4, "999 H/s"},
      {1000, "1.0 kH/s"},
      {999'999.9, "1000.0 kH/s"},
      {1'000'000, "1.00 MH/s"},
      {2'500'000, "2.50 MH/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(TNCLIHashRateText(c.rate), c.want) << c.rate;
}

TEST(Dashboard, UnreachableFrame) {
  ColorScope off(false);
  TNError error{"cli", 2, "cannot reach tarneld on 127.0.0.1:8465 — start it with:  tarneld"};
  EXPECT_EQ(linesOf(TNCLIDashboardFrame(std::nullopt, error, nullptr, nullptr)),
            (std::vector<std::string>{"", "  ⛓ Tarnel dashboard  press q to quit", "",
                                      "  " + error.message}));
  // An error with an empty message falls back to a generic unreachable line.
  EXPECT_EQ(linesOf(TNCLIDashboardFrame(std::nullopt, TNError{}, nullptr, nullptr)).back(),
            "  daemon unreachable");
}

TEST(Dashboard, FullFrame) {
  ColorScope off(false);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  nlohmann::json recent = nlohmann::json::array();
  recent.push_back({{"height", 42},
                    {"hash", std::string(64, 'a')},
                    {"txcount", 3},
                    {"size", 612},
                    {"time", now}});
  nlohmann::json pool = nlohmann::json::array();
  // Twelve pooled transactions go in, but the expected frame lists only the first five. Each txid
  // is cut to its first eight and last eight characters around an ellipsis, and the 10.25 feerate
  // shows with one decimal.
  for (int i = 0; i < 12; i++) {
    pool.push_back({{"txid", std::string(63, 'c') + std::to_string(i % 10)},
                    {"size", 250},
                    {"feerate", 10.25}});
  }
  std::vector<std::string> lines =
      linesOf(TNCLIDashboardFrame(status(true, true), TNError{}, recent, pool));
  // A confirmed balance of 250,000,000 shows as 2.5000 0000 TNL, with eight decimals grouped by
  // four. A rate of 2,500,000 H/s shows as 2.50 MH/s, and the 64-character hash is shortened like
  // the txids.
  std::vector<std::string> want = {
      "",
      "  ⛓ Tarnel dashboard  press q to quit",
      "",
      "  height 42    difficulty 1.50    tip just now    mempool 12 tx",
      "  miner 2.50 MH/s    balance 2.5000 0000 TNL",
      "",
      "  Recent blocks",
      "  ┌────────┬───────────────────┬──────┬───────┬──────────┐",
      "  │ Height │ Hash              │  Txs │  Size │ Age      │",
      "  ├────────┼───────────────────┼──────┼───────┼──────────┤",
      "  │     42 │ aaaaaaaa…aaaaaaaa │ 3 tx │ 612 B │ just now │",
      "  └────────┴───────────────────┴──────┴───────┴──────────┘",
      "  Mempool (top by feerate)",
      "  ┌───────────────────┬───────┬──────────┐",
      "  │ Txid              │  Size │  Feerate │",
      "  ├───────────────────┼───────┼──────────┤",
  };
  for (int i = 0; i < 5; i++) {
    want.push_back("  │ cccccccc…ccccccc" + std::to_string(i) + " │ 250 B │ 10.2 b/B │");
  }
  want.push_back("  └───────────────────┴───────┴──────────┘");
  EXPECT_EQ(lines, want);
}

TEST(Dashboard, IdleLockedEmptyPool) {
  ColorScope off(false);
  std::vector<std::string> lines = linesOf(
      TNCLIDashboardFrame(status(false, false), TNError{}, nlohmann::json::array(), nullptr));
  // A stopped miner prints idle with no rate, and a locked wallet hides its balance.
  EXPECT_EQ(lines[4], "  miner idle    balance (locked)");
  // An empty recent-blocks table and no mempool section at all.
  EXPECT_EQ(lines.size(), 11u);
  // With no rows the recent-blocks columns shrink to their header widths plus one space each side.
  EXPECT_EQ(lines.back(), "  └────────┴──────┴─────┴──────┴─────┘");
}

TEST(Dashboard, ColourOnEveryTableFollowedByABlankLookingLine) {
  ColorScope on(true);
  nlohmann::json pool = {{{"txid", "t"}, {"size", 1}, {"feerate", 1.0}}};
  std::vector<std::string> lines =
      linesOf(TNCLIDashboardFrame(status(true, true), TNError{}, nlohmann::json::array(), pool));
  size_t resets = 0;
  // With colour on, the line after each table is two spaces and a reset code, which looks blank on
  // screen. That gives two here: one after the empty recent-blocks table and one after the
  // single-row pool.
  for (const std::string& line : lines) resets += line == "  \x1b[0m";
  EXPECT_EQ(resets, 2u);
}
