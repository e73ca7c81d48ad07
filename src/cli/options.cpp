/*
 * Turns raw arguments and the environment into client settings. TNCLIParseArguments pulls out the
 * four client options wherever they stand and expands a tilde in --datadir= through
 * TNCLIExpandTilde. That expansion uses TNCLIHomeDirectory or the password database.
 * TNCLIDefaultDataDir and TNCLIPortFromConfigFile supply the values the entry applies before and
 * after the command line. TNCLIReadFile is the size-capped, regular-file-only reader behind the
 * config lookup.
 */
#include "cli/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file_io.h"
#include "platform/text.h"

namespace {

// The client reads only the token and tarnel.conf, both a few dozen bytes.
constexpr size_t kMaxReadableFile = 1 << 20;

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> homeOfUser(const std::string& name) {
  // getpwnam_r writes the entry's strings into this caller-owned buffer. A nonzero result, a
  // missing entry or a null directory gives nothing, and TNCLIExpandTilde then returns the path
  // unexpanded.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

TNCLIOptions TNCLIParseArguments(const std::vector<std::string>& arguments) {
  TNCLIOptions options;
  for (const std::string& raw : arguments) {
    // Malformed UTF-8 is replaced by "" before matching, so it is never taken for an option and
    // reaches the command as an empty positional.
    const std::string argument = TNIsValidUTF8(raw) ? raw : std::string();
    std::string_view view = argument;
    if (startsWith(view, "--datadir=")) {
      // 10 is the length of "--datadir="; an empty value still sets dataDir, to "".
      options.dataDir = TNCLIExpandTilde(view.substr(10));
    } else if (view == "--no-color") {
      options.noColor = true;
    } else if (view == "--json") {
      options.json = true;
    } else if (startsWith(view, "--port=")) {
      // 7 is the length of "--port="; the value is stored unchecked and only range-checked later
      // by TNCLIMain.
      options.portOverride = TNLenientInt64(view.substr(7));
    } else {
      options.positional.push_back(argument);
    }
  }
  return options;
}

std::string TNCLIHomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // Used only when $HOME is unset or empty: the real user id's account, with "/" as the last
  // resort.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

std::string TNCLIExpandTilde(std::string_view path) {
  if (!startsWith(path, "~")) return std::string(path);
  // Worked example: "~root/x" finds the slash at 5, so user is "root" and rest is "/x". "~" has no
  // slash, so user and rest are both empty and the current home is used.
  size_t slash = path.find('/');
  std::string_view user = path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
  std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash);
  std::optional<std::string> home =
      user.empty() ? std::optional(TNCLIHomeDirectory()) : homeOfUser(std::string(user));
  if (!home) return std::string(path);
  // "~/x" under a home of "/" must not become "//x".
  if (!home->empty() && home->back() == '/' && !rest.empty()) home->pop_back();
  return *home + std::string(rest);
}

std::string TNCLIDefaultDataDir() {
  const char* fromEnvironment = std::getenv("TARNEL_DATADIR");
  if (fromEnvironment && fromEnvironment[0] != '\0') return fromEnvironment;
  std::string home = TNCLIHomeDirectory();
  // A home of "/" thus gives "/.tarnel", not "//.tarnel".
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/.tarnel";
}

uint16_t TNCLIPortFromConfig(std::string_view configText, uint16_t port) {
  while (!configText.empty()) {
    size_t end = configText.find('\n');
    std::string_view line = TNTrimBlanks(configText.substr(0, end));
    // When no line feed remains, the whole rest is consumed, which ends the loop after a last line
    // without one.
    configText.remove_prefix(end == std::string_view::npos ? configText.size() : end + 1);
    // A blank before the equals sign fails this prefix test, so "rpcport =9000" is ignored.
    if (!startsWith(line, "rpcport=")) continue;
    int64_t value = TNLenientInt64(line.substr(8));
    if (value >= 1024 && value <= 65535) port = static_cast<uint16_t>(value);
  }
  return port;
}

uint16_t TNCLIPortFromConfigFile(const std::string& dataDir, uint16_t port) {
  std::optional<std::string> text = TNCLIReadFile(dataDir + "/tarnel.conf");
  // The file must be valid UTF-8 as a whole; one bad byte anywhere makes it count as absent.
  if (!text || !TNIsValidUTF8(*text)) return port;
  return TNCLIPortFromConfig(*text, port);
}

std::optional<std::string> TNCLIReadFile(const std::string& path) {
  // Only regular files: a FIFO or device in place of the token would otherwise block or stream.
  TNFileRead<std::string> read = TNReadRegularFile(path, kMaxReadableFile);
  if (!read.ok()) return std::nullopt;
  return std::move(read.contents);
}
