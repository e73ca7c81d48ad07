// The node's settings (data directory, RPC port, log level, miner threads, notification commands)
// and the tarnel.conf file they come from, written with defaults on first run. Made once by the
// daemon entry and handed to the node. The client reads only the rpcport line itself (cli/), with
// its own rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

inline constexpr char TNNodeErrorDomain[] = "Tarnel.Node";
inline constexpr uint16_t TNDefaultRPCPort = 8465;
// More search threads than this would only be a typo: each one is a thread per mined block.
inline constexpr unsigned TNMaxMinerThreads = 1024;

// The exact text of a freshly written tarnel.conf.
extern const char TNDefaultConfigText[];

class TNNodeConfig {
 public:
  // Reads <dataDir>/tarnel.conf, first writing the default file (and making the directory, 0700)
  // when there is none. portOverride >= 1 replaces the file's port and must be 1024..65535; below 1
  // means no override. Nothing, with a "Tarnel.Node" error, for a bad rpcport or rpcbind line or a
  // bad override, for a data directory or tarnel.conf that is not the user's alone (another
  // owner, or group or other permission bits: TNPrivacyProblem's message), and for a file that is
  // there but cannot be read ("cannot read <path>: <reason>"; the user's settings must not silently
  // give way to the defaults). Failing to create the directory or write the default file is not an
  // error: the defaults stand.
  [[nodiscard]] static std::optional<TNNodeConfig> configWithDataDir(
      const std::filesystem::path& dataDir, int32_t portOverride, TNError* error = nullptr);

  // True only in the run that created tarnel.conf.
  bool firstRun() const { return _firstRun; }
  uint16_t rpcPort() const { return _rpcPort; }
  const std::filesystem::path& dataDir() const { return _dataDir; }
  // As written in the file, unchecked; TNLogLevelFromString interprets it.
  const std::string& logLevel() const { return _logLevel; }
  // Worker threads of one nonce search: the file's minerthreads when it is a whole number from 1
  // to TNMaxMinerThreads, otherwise one per online processor.
  unsigned minerThreads() const { return _minerThreads; }
  // The blocknotify and walletnotify lines exactly as written after the "=" (the last one of each
  // counts); empty when there is none. They are shell commands run with the daemon's rights.
  const std::string& blockNotify() const { return _blockNotify; }
  const std::string& walletNotify() const { return _walletNotify; }

  void setRpcPort(uint16_t port) { _rpcPort = port; }
  void setDataDir(std::filesystem::path dataDir) { _dataDir = std::move(dataDir); }
  void setLogLevel(std::string level) { _logLevel = std::move(level); }
  void setMinerThreads(unsigned threads) { _minerThreads = threads; }
  void setBlockNotify(std::string command) { _blockNotify = std::move(command); }
  void setWalletNotify(std::string command) { _walletNotify = std::move(command); }

 private:
  bool _firstRun = false;
  uint16_t _rpcPort = TNDefaultRPCPort;
  std::filesystem::path _dataDir;
  std::string _logLevel = "info";
  unsigned _minerThreads = 1;
  std::string _blockNotify;
  std::string _walletNotify;
};
