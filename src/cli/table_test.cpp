/*
 * Checks TNRenderTable byte for byte: first with colour off, over layouts with missing and extra
 * cells, right alignment, empty headers, no headers and multi-byte cells; then with colour on,
 * where escape sequences must add no visible width. ColorScope sets the process-wide colour flag
 * for one test and puts the earlier value back when the test ends, so each test sees the flag it
 * needs, whatever ran before it.
 */
#include "cli/table.h"

#include <gtest/gtest.h>

#include "cli/term.h"

namespace {

// Restoring in the destructor puts the flag back even when a failed ASSERT leaves the test early.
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

TEST(Table, PlainLayouts) {
  ColorScope off(false);
  struct {
    const char* name;
    std::vector<std::string> headers;
    std::vector<TNTableRow> rows;
    std::set<size_t> right;
    // The whole expected output, ending in the bottom border's line feed; with colour off no reset
    // follows it.
    std::string want;
  } cases[] = {
      {"field and value",
       {"Field", "Value"},
       {{"Height", "42"}},
       {},
       "┌────────┬───────┐\n"
       "│ Field  │ Value │\n"
       "├────────┼───────┤\n"
       "│ Height │ 42    │\n"
       "└────────┴───────┘\n"},
      {"no rows",
       {"Txid", "Size"},
       {},
       {},
       "┌──────┬──────┐\n"
       "│ Txid │ Size │\n"
       "├──────┼──────┤\n"
       "└──────┴──────┘\n"},
      {"missing cells are blank, extra cells ignored",
       {"A", "B", "C"},
       {{"x"}, {"1", "2", "3", "a much longer ignored cell"}},
       {},
       "┌───┬───┬───┐\n"
       "│ A │ B │ C │\n"
       "├───┼───┼───┤\n"
       "│ x │   │   │\n"
       "│ 1 │ 2 │ 3 │\n"
       "└───┴───┴───┘\n"},
      {"right-aligned header and cells",
       {"Balance", "Amount"},
       {{"Confirmed", "1.0000 0000 TNL"}, {"Pending", "+0.5"}},
       {1},
       "┌───────────┬─────────────────┐\n"
       "│ Balance   │          Amount │\n"
       "├───────────┼─────────────────┤\n"
       "│ Confirmed │ 1.0000 0000 TNL │\n"
       "│ Pending   │            +0.5 │\n"
       "└───────────┴─────────────────┘\n"},
      {"empty header widened by cells, zero width column",
       {"", "Detail", ""},
       {{"in", "coinbase", ""}},
       {2},
       "┌────┬──────────┬──┐\n"
       "│    │ Detail   │  │\n"
       "├────┼──────────┼──┤\n"
       "│ in │ coinbase │  │\n"
       "└────┴──────────┴──┘\n"},
      {"no headers", {}, {{"ignored"}}, {}, "┌\n│\n├\n│\n└\n"},
      {"cells never cut, multi-byte counts one",
       {"H"},
       {{"…✔─"}},
       {},
       "┌─────┐\n"
       "│ H   │\n"
       "├─────┤\n"
       "│ …✔─ │\n"
       "└─────┘\n"},
  };
  // Each case is reported by name, so a failing layout is identified without counting cases.
  for (const auto& c : cases) {
    EXPECT_EQ(TNRenderTable(c.headers, c.rows, c.right), c.want) << c.name;
  }
}

TEST(Table, ColourOnBordersDimHeadersBoldCellsPaddedByVisibleWidth) {
  ColorScope on(true);
  const std::string dim = "\x1b[2m", reset = "\x1b[0m", bar = dim + "│" + reset;
  const std::string bold = "\x1b[1m\x1b[38;2;200;200;210m";
  // TNGood wraps "ok" in a colour sequence and a reset: many bytes but a visible width of two. The
  // Name column is five wide because of "plain", so "ok" gets three trailing blanks.
  std::string coloured = TNGood("ok");
  // Column 1 is right-aligned and two wide because of "10", so "N" and "7" each get one blank on
  // the left.
  std::string table = TNRenderTable({"Name", "N"}, {{coloured, "7"}, {"plain", "10"}}, {1});
  // Each border has a column's width plus two dashes: seven for Name, four for N.
  std::string want = dim + "┌───────┬────┐\n" + reset +                                //
                     bar + " " + bold + "Name " + reset + " " + bar +                  //
                     " " + bold + " N" + reset + " " + bar + "\n" +                    //
                     dim + "├───────┼────┤\n" + reset +                                //
                     bar + " " + coloured + "   " + " " + bar + "  7 " + bar + "\n" +  //
                     bar + " plain " + bar + " 10 " + bar + "\n" +                     //
                     dim + "└───────┴────┘\n" + reset;
  EXPECT_EQ(table, want);
  // Callers that split at line feeds get the final reset as a piece of its own.
  EXPECT_EQ(table.substr(table.rfind('\n') + 1), reset);
  // Every line is as wide on screen as the top border.
  size_t start = 0;
  std::vector<size_t> widths;
  // Only text ending in a line feed is measured, so the six lines are counted and the trailing
  // reset after the last line feed is left out.
  while (true) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) break;
    widths.push_back(TNVisibleWidth(table.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(widths.size(), 6u);
  // A cell whose escape sequences were counted as width would make its line wider than the border
  // and fail here.
  for (size_t width : widths) EXPECT_EQ(width, widths.front());
}
