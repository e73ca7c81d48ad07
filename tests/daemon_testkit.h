// The real tarneld for end-to-end tests: start build/bin/tarneld on a data directory and a free
// loopback port, wait until it answers, speak JSON-RPC to it over raw HTTP with the token from its
// token file, stop it and wait for its exit, and read what it wrote (standard output, standard
// error, tarneld.log). A daemon still running when its object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// What a finished daemon left: its exit status (-1 when a signal ended it) and its output.
struct TNDaemonExit {
  int status = -1;
  bool timedOut = false;
  std::string out;
  std::string err;
};

class TNTestDaemon {
 public:
  struct Launch {
    std::filesystem::path dataDir{};
    uint16_t port = 0;                          // 0: a free one is chosen
    std::vector<std::string> extraArguments{};  // after --datadir= and --port=
    bool passDataDir = true;  // false: no --datadir= (environment or home decides)
    // Changes to the environment: a value sets the variable, nothing removes it.
    std::map<std::string, std::optional<std::string>> environment{};
    // How often start() looks for the first answer; benchmarks of the start-up shorten it.
    std::chrono::microseconds pollInterval = std::chrono::milliseconds(20);
    // false: start() returns at the first answer, even "tarneld is loading the chain …".
    bool waitUntilLoaded = true;
    // How long start() waits for that answer: long-chain fixtures take longer to load.
    std::chrono::seconds startTimeout = std::chrono::seconds(15);
  };

  // Starts the daemon and waits (up to launch.startTimeout) until getstatus answers (with its result, unless
  // waitUntilLoaded is false). Null, with the reason in
  // *failure (its exit status and standard error when it ended), when it does not come up.
  // When the port was chosen here (port 0) and another process took it before the daemon could
  // bind it, the data directory is put back as it was and the start is made again on a new port.
  static std::unique_ptr<TNTestDaemon> start(const Launch& launch, std::string* failure = nullptr);
  // Runs the daemon to its end, for starts that must fail (or --help, --version); a port chosen
  // here and lost is handled as in start().
  static TNDaemonExit runToExit(const Launch& launch,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Kills a daemon still running.
  ~TNTestDaemon();
  TNTestDaemon(const TNTestDaemon&) = delete;
  TNTestDaemon& operator=(const TNTestDaemon&) = delete;

  uint16_t port() const { return _port; }
  pid_t pid() const { return _pid; }
  const std::filesystem::path& dataDir() const { return _dataDir; }
  const std::string& token() const { return _token; }

  // One JSON-RPC call; the whole response object, or a null value when no HTTP 200 reply with a
  // JSON body came back.
  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The call's result; records a test failure (and returns null) when the call failed.
  nlohmann::json result(const std::string& method,
                        const nlohmann::json& params = nlohmann::json::object()) const;
  // The call's error message; records a test failure (and returns "") when the call succeeded.
  std::string errorMessage(const std::string& method,
                           const nlohmann::json& params = nlohmann::json::object()) const;

  // Sends the signal; then waitForExit.
  void signal(int signalNumber) const;
  // Waits for the process to end; the exit with its output, or timedOut when it is still running.
  TNDaemonExit waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The stop method, then waitForExit.
  TNDaemonExit stop();

  // tarneld.log as it is now.
  std::string logText() const;
  // The log lines (parsed) whose msg equals `message`. The daemon writes its log asynchronously,
  // so a line may land a moment after the call that caused it has answered: this waits up to 5 s
  // for at least `atLeast` such lines (after the daemon has exited, everything is written).
  std::vector<nlohmann::json> logEvents(const std::string& message, size_t atLeast = 0) const;

 private:
  TNTestDaemon() = default;
  bool launch(const Launch& launch);
  // Waits (up to `timeout`) until getstatus answers: nothing then; else how the daemon ended, or
  // timedOut when it still runs without answering.
  std::optional<TNDaemonExit> waitUntilAnswering(std::chrono::microseconds pollInterval,
                                                 bool untilLoaded, std::chrono::seconds timeout);
  TNDaemonExit collect(int status, bool timedOut) const;

  pid_t _pid = -1;
  bool _exited = false;
  uint16_t _port = 0;
  std::filesystem::path _dataDir;
  std::filesystem::path _outputDir;  // holds out.txt and err.txt; removed with the object
  std::string _token;
};
