// The tarnel-cli process entry: start-up (colour, data directory, port), the dispatch table of
// commands, and the help and version screens. main.cpp only calls TNCLIMain. The commands live in
// wallet_commands.h, chain_commands.h, tool_commands.h and dashboard.h; the RPC call and the
// settings in call.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* TNCLIVersion = "1.0.0";

struct TNCLIHelpRow {
  std::string_view usage;
  std::string_view description;
};

struct TNCLIHelpGroup {
  std::string_view title;
  std::vector<TNCLIHelpRow> rows;
};

// The commands the help screen lists, in groups and in order. lock, help and version work but are
// not listed.
const std::vector<TNCLIHelpGroup>& TNCLIHelpGroups();

// The whole help screen as printed, styled according to the colour flag.
std::string TNCLIHelpText();

// Runs one command line and returns the exit status: 0 success, 1 the daemon failed or was
// unreachable or a local failure, 2 a usage error.
int TNCLIMain(int argc, const char* const* argv);
