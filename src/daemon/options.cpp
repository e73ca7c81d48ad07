/*
 * Turns the daemon's command line into options and settles the data directory.
 * TNDaemonParseArguments reads each argument in order, expands a leading ~ in --datadir through
 * TNDaemonExpandTilde and checks --port through parsePort. TNDaemonDataDir then picks the option,
 * the environment value or ~/.tarnel and makes the result absolute. Both home lookups go through
 * homeOf.
 */
#include "daemon/options.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

const char TNDaemonHelpText[] =
    "Usage: tarneld [--datadir=PATH] [--port=N]\n"
    "\n"
    "Runs the Tarnel node: the chain, the miner, the wallet and the JSON-RPC server on\n"
    "127.0.0.1. It runs until stopped with Ctrl-C, SIGTERM or `tarnel-cli stop`.\n"
    "\n"
    "Options:\n"
    "  --datadir=PATH  data directory (default: $TARNEL_DATADIR when set, else ~/.tarnel)\n"
    "  --port=N        RPC port for this run (1024-65535) instead of rpcport in tarnel.conf\n"
    "  --help          show this help and exit\n"
    "  --version       print the version and exit\n";

namespace {

std::optional<std::string> homeOf(const std::string& user) {
  // For the current user, HOME wins when it is set and non-empty; otherwise, and for any named
  // user, the password database answers.
  if (user.empty()) {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf can return -1 when there is no fixed bound, and 16,384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  int result = user.empty()
                   ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                   : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (result != 0 || !found || !entry.pw_dir || !*entry.pw_dir) return std::nullopt;
  return std::string(entry.pw_dir);
}

// Digits only, so that "--port=80x" is refused rather than read as 80. Large values saturate and
// are then refused by the configuration with the same message.
std::optional<int32_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping at each step keeps the value from overflowing: "99999999999" ends at INT32_MAX.
    value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  // 0 would read as "no override" further on; a user who typed it meant a port.
  if (value < 1) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

std::optional<TNDaemonOptions> TNDaemonParseArguments(const std::vector<std::string>& arguments,
                                                      std::string* error) {
  TNDaemonOptions options;
  for (const std::string& argument : arguments) {
    // --help and --version end parsing where they stand, so "--help --bogus" shows help while
    // "--bogus --help" is an error.
    if (argument == "--help" || argument == "-h") {
      options.action = TNDaemonOptions::Action::help;
      return options;
    }
    if (argument == "--version") {
      options.action = TNDaemonOptions::Action::version;
      return options;
    }
    if (argument.starts_with("--datadir=")) {
      std::string path = argument.substr(10);
      if (path.empty()) {
        *error = "--datadir needs a path";
        return std::nullopt;
      }
      // A later --datadir or --port replaces an earlier one.
      options.dataDir = TNDaemonExpandTilde(path);
      continue;
    }
    if (argument.starts_with("--port=")) {
      std::optional<int32_t> port = parsePort(std::string_view(argument).substr(7));
      if (!port) {
        *error = "--port must be 1024\u201365535";
        return std::nullopt;
      }
      options.portOverride = *port;
      continue;
    }
    *error = "unknown option '" + argument + "' (see tarneld --help)";
    return std::nullopt;
  }
  return options;
}

std::string TNDaemonExpandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  // "~alice/x" gives user "alice" and rest "/x". "~" alone gives an empty user, which homeOf
  // treats as the current user, and an empty rest.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home = homeOf(user);
  // An unknown user or a failed lookup leaves the path untouched, tilde and all.
  if (!home) return path;
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  // "~/x" under a home of "/" must not become "//x".
  if (*home == "/" && !rest.empty()) return rest;
  return *home + rest;
}

std::optional<std::filesystem::path> TNDaemonDataDir(const std::optional<std::string>& option,
                                                     const char* environmentValue,
                                                     std::string* error) {
  std::filesystem::path path;
  // The precedence is --datadir, then a non-empty environment value, then the home directory.
  if (option) {
    path = *option;
  } else if (environmentValue && *environmentValue) {
    path = environmentValue;
  } else {
    std::optional<std::string> home = homeOf("");
    if (!home) {
      *error = "cannot find the home directory \u2014 pass --datadir=PATH";
      return std::nullopt;
    }
    path = std::filesystem::path(*home) / ".tarnel";
  }
  // The banner and the log name the directory; an absolute path is one the client can be given
  // from anywhere.
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  // When absolute() fails, the path is returned as it was, possibly still relative.
  return failed ? path : absolute;
}
