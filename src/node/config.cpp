#include "node/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "node/nonce_search.h"
#include "platform/file_io.h"
#include "platform/text.h"
#include "storage/atomic_file.h"

const char TNDefaultConfigText[] =
    "# Tarnel configuration \u2014 created automatically on first run.\n"
    "# The node is local-only: rpcbind values other than 127.0.0.1 are refused.\n"
    "rpcbind=127.0.0.1\n"
    "rpcport=8465\n"
    "# loglevel: debug | info | warn | error\n"
    "loglevel=info\n";

namespace {

// A configuration is a handful of lines; a file this large is not one and is read as unreadable.
constexpr size_t kConfigFileReadLimit = 16 * 1024 * 1024;

bool fail(TNError* error, std::string message) {
  return TNFail(error, TNNodeErrorDomain, std::move(message));
}

// mkdir -p where every directory made here is owner-only, whatever the umask. Failures are left
// for the file write to run into. A new directory's name is flushed into its parent, or a power
// loss could take the whole data directory, with every block and the wallet, along with it.
void makeOwnerOnlyDirectories(const std::filesystem::path& directory) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : directory) {
    std::filesystem::path parent = prefix;
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);
      TNSyncDirectory(parent);
    }
  }
}

// The file's text; the empty text when it is missing, no regular file, larger than any
// configuration or not UTF-8. Nothing, with the refusal in *error, when another user could have
// written it, or when it is there but cannot be read: starting on the defaults would silently drop
// the user's settings (a different port, say).
std::optional<std::string> readConfigText(const std::filesystem::path& path, TNError* error) {
  TNFileRead<std::string> read =
      TNReadRegularFile(path, kConfigFileReadLimit, TNFileOwnership::userOnly);
  if (read.status == TNFileReadStatus::notPrivate) {
    fail(error, read.problem);
    return std::nullopt;
  }
  // A data directory that could not be made is reported by the start's next step, more plainly.
  if (read.status == TNFileReadStatus::failed && read.savedErrno != ENOTDIR) {
    fail(error, "cannot read " + path.string() + ": " + std::strerror(read.savedErrno));
    return std::nullopt;
  }
  if (!read.ok() || !TNIsValidUTF8(read.contents)) return "";
  return std::move(read.contents);
}

// Applies one line to the config; false (with the error) ends the reading.
bool applyLine(std::string_view line, TNNodeConfig& config, TNError* error) {
  line = TNTrimBlanks(line);
  if (line.empty() || line.front() == '#') return true;
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return true;
  std::string_view key = line.substr(0, equals);
  std::string_view value = line.substr(equals + 1);
  if (key == "rpcport") {
    int32_t port = TNLenientInt32(value);
    if (port < 1024 || port > 65535) {
      return fail(
          error, "tarnel.conf: rpcport must be 1024\u201365535 (got '" + std::string(value) + "')");
    }
    config.setRpcPort(static_cast<uint16_t>(port));
  } else if (key == "loglevel") {
    config.setLogLevel(std::string(value));
  } else if (key == "minerthreads") {
    // Not worth refusing to start over: a value that is not a usable count keeps the default.
    std::string_view count = TNTrimBlanks(value);
    int32_t threads = TNLenientInt32(count);
    bool whole = !count.empty() && count.find_first_not_of("0123456789") == std::string_view::npos;
    config.setMinerThreads(whole && threads >= 1 &&
                                   static_cast<unsigned>(threads) <= TNMaxMinerThreads
                               ? static_cast<unsigned>(threads)
                               : TNDefaultMinerThreads());
  } else if (key == "blocknotify") {
    config.setBlockNotify(std::string(value));
  } else if (key == "walletnotify") {
    config.setWalletNotify(std::string(value));
  } else if (key == "rpcbind") {
    // Accepted values change nothing: the server binds 127.0.0.1 whatever is written.
    if (value != "127.0.0.1" && value != "localhost") {
      return fail(error, "tarnel.conf: rpcbind=" + std::string(value) +
                             " refused \u2014 Tarnel is local-only and will only ever bind "
                             "127.0.0.1. Remove or fix the rpcbind line.");
    }
  }
  return true;
}

}  // namespace

std::optional<TNNodeConfig> TNNodeConfig::configWithDataDir(const std::filesystem::path& dataDir,
                                                            int32_t portOverride, TNError* error) {
  TNNodeConfig config;
  config.setDataDir(dataDir);
  config.setMinerThreads(TNDefaultMinerThreads());
  std::filesystem::path path = dataDir / "tarnel.conf";

  // The directory holds the token, the wallet and the file that chooses the port and where coins
  // are mined to: if another user can write into it, none of them can be trusted. Nothing is
  // written into such a directory either.
  if (std::optional<std::string> problem =
          TNPrivacyProblem(dataDir, TNPrivateKind::dataDirectory)) {
    fail(error, *problem);
    return std::nullopt;
  }
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) {
    config._firstRun = true;
    makeOwnerOnlyDirectories(dataDir);
    std::string_view text = TNDefaultConfigText;
    // A failed write leaves no file; the read below then finds nothing and the defaults stand.
    (void)TNReplaceFileAtomically(path, TNBytesFromString(text));
    ::chmod(path.c_str(), 0600);
  }

  std::optional<std::string> text = readConfigText(path, error);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  for (;;) {
    size_t end = rest.find('\n');
    if (!applyLine(rest.substr(0, end), config, error)) return std::nullopt;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  if (portOverride >= 1) {
    if (portOverride < 1024 || portOverride > 65535) {
      fail(error, "--port must be 1024\u201365535");
      return std::nullopt;
    }
    config.setRpcPort(static_cast<uint16_t>(portOverride));
  }
  return config;
}
