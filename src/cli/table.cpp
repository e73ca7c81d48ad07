/*
 * Lays out a boxed table in two passes: first each column's width becomes the largest visible
 * width among its header and its cells, then the top border, header row, separator, body rows and
 * bottom border are appended to one string using those widths. Padding is measured with
 * TNVisibleWidth, so colour sequences inside cells take no room.
 */
#include "cli/table.h"

#include <algorithm>

#include "cli/term.h"

namespace {

std::string repeat(std::string_view piece, size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (size_t i = 0; i < count; i++) text += piece;
  return text;
}

std::string borderLine(const std::vector<size_t>& widths, std::string_view left,
                       std::string_view middle, std::string_view right) {
  std::string line(left);
  for (size_t i = 0; i < widths.size(); i++) {
    // Each column gets two more dashes than its width, for the single space printed on either side
    // of the cell: width 5 gives seven dashes.
    line += repeat("─", widths[i] + 2);
    line += i + 1 < widths.size() ? middle : right;
  }
  return line + "\n";
}

std::string fill(const std::string& text, size_t width, bool alignRight) {
  size_t visible = TNVisibleWidth(text);
  // Text at or beyond the width comes back whole; the widths TNRenderTable passes are column
  // maxima, so no cell is ever cut.
  if (width <= visible) return text;
  std::string blanks(width - visible, ' ');
  return alignRight ? blanks + text : text + blanks;
}

}  // namespace

std::string TNRenderTable(const std::vector<std::string>& headers,
                          const std::vector<TNTableRow>& rows,
                          const std::set<size_t>& rightAligned) {
  std::vector<size_t> widths;
  for (size_t i = 0; i < headers.size(); i++) {
    size_t width = TNVisibleWidth(headers[i]);
    for (const TNTableRow& row : rows) {
      // Cells past the header count are never measured, so a long extra cell cannot widen any
      // column.
      if (row.size() > i) width = std::max(width, TNVisibleWidth(row[i]));
    }
    widths.push_back(width);
  }

  const std::string dim = TNDim(), reset = TNReset();
  const std::string bar = dim + "│" + reset;
  auto isRight = [&](size_t column) { return rightAligned.count(column) > 0; };

  std::string table = dim + borderLine(widths, "┌", "┬", "┐") + reset;
  table += bar;
  for (size_t i = 0; i < headers.size(); i++) {
    // Padding is added before bolding, so the blanks sit inside the bold span, ahead of its reset.
    table += " " + TNPaintBold(fill(headers[i], widths[i], isRight(i)), 200, 200, 210) + " " + bar;
  }
  table += "\n";
  table += dim + borderLine(widths, "├", "┼", "┤") + reset;
  // A named empty string lets a missing cell bind to the same reference type as a present one.
  static const std::string kEmpty;
  for (const TNTableRow& row : rows) {
    table += bar;
    for (size_t i = 0; i < headers.size(); i++) {
      const std::string& cell = i < row.size() ? row[i] : kEmpty;
      table += " " + fill(cell, widths[i], isRight(i)) + " " + bar;
    }
    table += "\n";
  }
  // The reset follows this border's line feed, so with colour on the string ends in it.
  table += dim + borderLine(widths, "└", "┴", "┘") + reset;
  return table;
}
