// How tarnel-cli reads its command line and finds the daemon: option parsing (options may stand
// anywhere), home-directory and tilde expansion, the
// default data directory and the rpcport lines of tarnel.conf. Used by the entry (entry.h) and by
// commands that take paths or numbers. The settings themselves live in call.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command line with the client's own options taken out.
struct TNCLIOptions {
  std::optional<std::string> dataDir;   // from --datadir=, tilde already expanded
  std::optional<int64_t> portOverride;  // the last --port=, not yet range-checked
  bool noColor = false;                 // --no-color was given
  bool json = false;                    // --json was given
  std::vector<std::string> positional;  // everything else, in order: command and its arguments
};

// Walks the arguments after the program name. Each is taken as UTF-8 (malformed text becomes "").
// "--datadir=", "--no-color", "--json" and "--port=" are recognised anywhere; a later --port=
// replaces an earlier one. Other options ("--timeout", "--force", ...) stay positional for the
// commands.
TNCLIOptions TNCLIParseArguments(const std::vector<std::string>& arguments);

// $HOME when set and non-empty, else the account's home directory from the password database.
std::string TNCLIHomeDirectory();
// A leading "~" becomes the home directory and "~name" that user's home directory (left as it is
// when there is no such user). Anything else is returned unchanged.
std::string TNCLIExpandTilde(std::string_view path);
// TARNEL_DATADIR when set and non-empty, taken literally; else ~/.tarnel.
std::string TNCLIDefaultDataDir();

// The port after applying every "rpcport=" line of a tarnel.conf text: lines are trimmed of blanks
// and tabs, each valid value (1024..65535) replaces the previous one, invalid ones are skipped
// silently and no other key is read. `port` is returned when no line applies.
uint16_t TNCLIPortFromConfig(std::string_view configText, uint16_t port);
// The same over <dataDir>/tarnel.conf; a missing, unreadable or non-UTF-8 file changes nothing.
uint16_t TNCLIPortFromConfigFile(const std::string& dataDir, uint16_t port);

// A whole regular file of at most 1 MiB as bytes; nothing when it cannot be opened or read, is not
// a regular file or is larger.
std::optional<std::string> TNCLIReadFile(const std::string& path);
