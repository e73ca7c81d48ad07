// Boxed tables drawn with Unicode box-drawing characters, for every tabular output of tarnel-cli
// (status, balance, addresses, mempool, blocks, history, dashboard panels). Cells arrive already
// styled (term.h); this file only measures, pads and frames them. Printing is the caller's.
#pragma once

#include <set>
#include <string>
#include <vector>

using TNTableRow = std::vector<std::string>;

// The whole table as one string ending in a line feed (with colour on, the reset of the bottom
// border follows that line feed). Each column is as wide as its widest header or cell, measured
// with TNVisibleWidth; cells are never cut. Only the first headers.size() cells of a row are drawn
// and missing cells are empty. Columns in `rightAligned` (0-based) are padded on the left. Borders
// are dim, headers bold in (200, 200, 210); cells keep their own colours.
std::string TNRenderTable(const std::vector<std::string>& headers,
                          const std::vector<TNTableRow>& rows,
                          const std::set<size_t>& rightAligned = {});
