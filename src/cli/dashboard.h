// The live full-screen dashboard of tarnel-cli: one frame of chain, miner, wallet, recent blocks
// and the best-paying pooled transactions about every 0.7 s, until q, Q or Ctrl-C. Owns the
// terminal while it runs (alternate screen, hidden cursor, raw input) and always gives it back.
// The data comes from the RPC calls of call.h; the layout uses term.h and table.h.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/wallet_commands.h"
#include "core/error.h"

// "999 H/s", "1.0 kH/s", "2.50 MH/s": the unit is chosen before the value is rounded.
std::string TNCLIHashRateText(double hashesPerSecond);

// One whole frame as written to the terminal: home position, each line followed by erase-to-end
// and CR LF, then erase-to-end-of-screen. `status` nothing shows `error`'s message instead of the
// view (the recent blocks and pool are then not shown).
std::string TNCLIDashboardFrame(const std::optional<nlohmann::json>& status, const TNError& error,
                                const nlohmann::json& recentBlocks, const nlohmann::json& pool);

// Needs standard output to be a terminal (else a failure line and status 1). Returns 0 when the
// user quits with q, Q or Ctrl-C, or when a terminating signal (SIGINT, SIGTERM, SIGHUP) arrives;
// the screen, cursor and input modes are restored on every one of these paths. When standard input
// reaches end of file the dashboard stops reading it and keeps redrawing every 0.7 s; it then ends
// on a signal.
int TNCLIDashboard(const TNCLIArguments& arguments);
