// The command line of tarneld and where its data directory is: --datadir=PATH (else TARNEL_DATADIR
// when set and non-empty, else ~/.tarnel, the client's rule), --port=N, --help, --version. Used by
// the daemon's main.cpp; what the node does with them belongs to node/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

inline constexpr char TNDaemonVersion[] = "1.0.0";
extern const char TNDaemonHelpText[];

struct TNDaemonOptions {
  enum class Action { run, help, version };
  Action action = Action::run;
  std::optional<std::string> dataDir;  // from --datadir=, with a leading tilde expanded
  int32_t portOverride = 0;            // 0: none; otherwise at least 1, checked by the config
};

// The arguments after the program name, in order; --help and --version end the reading. Nothing,
// with a one-line *error, for an unknown option, an empty --datadir= or a --port= that is not a
// positive decimal number ("--port must be 1024–65535").
std::optional<TNDaemonOptions> TNDaemonParseArguments(const std::vector<std::string>& arguments,
                                                      std::string* error);

// "~" and "~/x" become the home directory ($HOME, else the password database), "~name/x" that
// user's; anything else, or a tilde whose home cannot be found, is returned unchanged.
std::string TNDaemonExpandTilde(const std::string& path);

// The data directory to use, made absolute against the working directory: the option when given,
// else `environmentValue` (TARNEL_DATADIR, taken literally) when non-null and non-empty, else
// <home>/.tarnel. Nothing, with *error, when no home directory can be found.
std::optional<std::filesystem::path> TNDaemonDataDir(const std::optional<std::string>& option,
                                                     const char* environmentValue,
                                                     std::string* error);
