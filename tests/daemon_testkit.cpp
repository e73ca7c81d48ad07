/*
 * Runs the daemon as a child process for tests and talks to it over loopback JSON-RPC. start and
 * runToExit first snapshot the data directory with DataDirState. launch then picks a port, builds
 * the arguments and spawns the program with its output sent to files in a private temp directory.
 * start polls through waitUntilAnswering until the token file is complete and getstatus answers.
 * When the chosen port turned out to be taken, it restores the directory and tries again, up to
 * five times. call, result and errorMessage wrap one HTTP exchange and record gtest failures,
 * logEvents polls the daemon's JSON log, and the destructor kills and reaps a child still running.
 */
#include "daemon_testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/json_writer.h"
#include "run_program.h"
#include "socket_testkit.h"

// The test process's own environment, copied into the child's by environmentWith.
extern char** environ;

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A missing file reads as empty; waitUntilAnswering relies on this while the token does not exist
// yet.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// mkdtemp fills in the XXXXXX in place in the string's buffer; a failure aborts the whole test
// binary.
std::filesystem::path makeOutputDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-daemon-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Every inherited variable named in changes is dropped; a value then adds name=value, while
// nullopt leaves the variable unset in the child.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; entry++) {
    std::string text = *entry;
    // An entry without '=' gives npos, so the whole entry counts as the name.
    std::string name = text.substr(0, text.find('='));
    if (changes.count(name) == 0) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// Starts the program with standard output and error sent to files; -1 on failure.
pid_t spawnDaemon(const std::vector<std::string>& arguments,
                  const std::map<std::string, std::optional<std::string>>& environment,
                  const std::filesystem::path& outputDir) {
  std::filesystem::path program = TNTestBinary("tarneld");
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The pointers point into argv's strings, which stay unchanged until posix_spawn has copied
  // them; the trailing null ends the list as exec requires.
  std::vector<char*> argvPointers;
  for (std::string& argument : argv) argvPointers.push_back(argument.data());
  argvPointers.push_back(nullptr);
  std::vector<std::string> envp = environmentWith(environment);
  std::vector<char*> envPointers;
  for (std::string& entry : envp) envPointers.push_back(entry.data());
  envPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads end of file at once, so the daemon never waits on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both output files are truncated per start and read back whole by collect.
  posix_spawn_file_actions_addopen(&actions, 1, (outputDir / "out.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (outputDir / "err.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The test process may block or ignore signals; the daemon must start with the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags the mask and default set above are ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argvPointers.data(),
                             envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns an error number instead of setting errno; -1 is what launch tests for.
  return failed == 0 ? pid : -1;
}

// Order matters: --datadir, then the chosen port, then the test's extra arguments, which therefore
// come last.
std::vector<std::string> argumentsFor(const TNTestDaemon::Launch& launch, uint16_t port) {
  std::vector<std::string> arguments;
  if (launch.passDataDir) arguments.push_back("--datadir=" + launch.dataDir.string());
  if (port != 0) arguments.push_back("--port=" + std::to_string(port));
  arguments.insert(arguments.end(), launch.extraArguments.begin(), launch.extraArguments.end());
  return arguments;
}

// A start on a port chosen here is made again, on another port, when someone else took the port
// between its choice and the daemon's bind; it almost never happens twice.
constexpr int kStartAttempts = 5;

// What a data directory held before a start: a copy of it, or the fact that it did not exist.
// A start that lost its port has already changed the directory (a first run writes the
// configuration and the token, every start appends to the log and may cut a damaged block log);
// the directory is put back as it was before the start is made again, so the test sees one start.
class DataDirState {
 public:
  // Only a start whose port the testkit chooses can be retried, and only an existing directory
  // needs copying; a directory that did not exist is restored by removal.
  explicit DataDirState(const TNTestDaemon::Launch& launch)
      : _dataDir(launch.dataDir), _kept(launch.port == 0 && !launch.dataDir.empty()) {
    if (!_kept) return;  // a port given by the test is never changed: nothing to keep
    std::error_code error;
    _existed = std::filesystem::exists(_dataDir, error);
    if (!_existed) return;
    _copyDir = makeOutputDir();
    std::filesystem::copy(
        _dataDir, _copyDir / "data",
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        error);
    // A partial copy sets error, and restore then refuses, so no retry runs on a half-restored
    // directory.
    _copied = !error;
  }
  ~DataDirState() {
    std::error_code ignored;
    if (!_copyDir.empty()) std::filesystem::remove_all(_copyDir, ignored);
  }
  DataDirState(const DataDirState&) = delete;
  DataDirState& operator=(const DataDirState&) = delete;

  // Puts the directory back; false when it cannot (the start is then not made again).
  bool restore() const {
    // A kept directory that did not exist needs only the removal of whatever the failed start
    // created.
    if (!_kept || (_existed && !_copied)) return false;
    std::error_code error;
    std::filesystem::remove_all(_dataDir, error);
    if (error) return false;
    if (!_existed) return true;
    std::filesystem::copy(
        _copyDir / "data", _dataDir,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        error);
    return !error;
  }

 private:
  std::filesystem::path _dataDir;
  std::filesystem::path _copyDir;
  bool _kept = false;
  bool _existed = false;
  bool _copied = false;
};

// True when the daemon ended because the port chosen for it was taken, and the data directory is
// back as it was before the start.
bool lostThePort(const TNDaemonExit& exit, uint16_t port, const DataDirState& before) {
  const std::string bindFailure = "cannot bind 127.0.0.1:" + std::to_string(port) +
                                  " (is another tarneld running?): Address already in use";
  // The && order makes restore run only when the exit really was this bind failure on this port.
  return exit.status == 1 && exit.err.find(bindFailure) != std::string::npos && before.restore();
}

// Waits for the child; nothing when it is still running at the deadline.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Death by signal reports -1, since it carries no exit status.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::unique_ptr<TNTestDaemon> TNTestDaemon::start(const Launch& launch, std::string* failure) {
  DataDirState before(launch);
  for (int attempt = 1;; attempt++) {
    std::unique_ptr<TNTestDaemon> daemon(new TNTestDaemon);
    if (!daemon->launch(launch)) {
      if (failure) *failure = "tarneld could not be spawned";
      return nullptr;
    }
    std::optional<TNDaemonExit> ended =
        daemon->waitUntilAnswering(launch.pollInterval, launch.waitUntilLoaded,
                                   launch.startTimeout);
    // nullopt means the daemon answered; it is handed back running.
    if (!ended) return daemon;
    // On a timeout the daemon is dropped here, and its destructor kills and reaps the child.
    if (ended->timedOut) {
      if (failure) {
        *failure = "tarneld did not answer within " +
                   std::to_string(launch.startTimeout.count()) + " s";
      }
      return nullptr;
    }
    // Each retry builds a new TNTestDaemon whose launch picks a fresh free port, since launch.port
    // is 0; restore has already run inside lostThePort.
    if (attempt < kStartAttempts && lostThePort(*ended, daemon->_port, before)) continue;
    if (failure) {
      *failure = "tarneld exited with " + std::to_string(ended->status) + ": " + ended->err;
    }
    return nullptr;
  }
}

// Each round checks for an early exit first, then reads the token, then probes getstatus with a 2
// s limit, sleeping pollInterval between rounds until the deadline.
std::optional<TNDaemonExit> TNTestDaemon::waitUntilAnswering(std::chrono::microseconds pollInterval,
                                                             bool untilLoaded,
                                                             std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<int> status = waitChild(_pid, 0ms)) {
      _exited = true;
      return collect(*status, false);
    }
    if (_token.empty()) {
      std::string text = readFile(_dataDir / "token");
      // Only a complete 65-byte file is taken, so a token caught half-written is read again next
      // round.
      if (text.size() == 65) _token = text.substr(0, 64);
    }
    if (!_token.empty()) {
      json reply = call("getstatus", json::object(), 2s);
      // An error reply shows the server is up; it counts only when the caller does not insist on a
      // loaded chain.
      bool answered = reply.is_object() &&
                      (reply.contains("result") || (!untilLoaded && reply.contains("error")));
      if (answered) return std::nullopt;
    }
    std::this_thread::sleep_for(pollInterval);
  }
  TNDaemonExit silent;
  silent.timedOut = true;
  return silent;
}

// A spawn failure returns a default TNDaemonExit; on a timeout the child is still running, and the
// local daemon's destructor kills it.
TNDaemonExit TNTestDaemon::runToExit(const Launch& launch, std::chrono::milliseconds timeout) {
  DataDirState before(launch);
  for (int attempt = 1;; attempt++) {
    TNTestDaemon daemon;
    if (!daemon.launch(launch)) return {};
    TNDaemonExit exit = daemon.waitForExit(timeout);
    if (attempt < kStartAttempts && lostThePort(exit, daemon._port, before)) continue;
    return exit;
  }
}

bool TNTestDaemon::launch(const Launch& launch) {
  _dataDir = launch.dataDir;
  // A port chosen here is free only when chosen; another process can take it before the daemon
  // binds, which is the race start retries.
  _port = launch.port != 0 ? launch.port : TNFreeLoopbackPort();
  _outputDir = makeOutputDir();
  _pid = spawnDaemon(argumentsFor(launch, _port), launch.environment, _outputDir);
  return _pid > 0;
}

// SIGKILL and waitpid together leave no running or unreaped child behind a failed test.
TNTestDaemon::~TNTestDaemon() {
  if (_pid > 0 && !_exited) {
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
  }
  std::error_code ignored;
  if (!_outputDir.empty()) std::filesystem::remove_all(_outputDir, ignored);
}

// The request id is always 1; any non-200 status or unparsable body yields null, which result and
// errorMessage report.
json TNTestDaemon::call(const std::string& method, const json& params,
                        std::chrono::milliseconds timeout) const {
  json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  std::string body = TNJSONWrite(request).value_or("");
  TNTestHTTPReply reply = TNTestExchange(_port, TNTestPost(body, _token), timeout);
  if (reply.status != 200) return nullptr;
  return TNJSONParse(reply.body).value_or(nullptr);
}

json TNTestDaemon::result(const std::string& method, const json& params) const {
  json reply = call(method, params);
  if (!reply.is_object() || !reply.contains("result")) {
    ADD_FAILURE() << method << " " << params.dump() << " failed: " << reply.dump();
    return nullptr;
  }
  return reply["result"];
}

// Tool failures are expected to carry code -32000; the message defaults to empty when the error
// has none.
std::string TNTestDaemon::errorMessage(const std::string& method, const json& params) const {
  json reply = call(method, params);
  if (!reply.is_object() || !reply.contains("error")) {
    ADD_FAILURE() << method << " " << params.dump() << " did not fail: " << reply.dump();
    return "";
  }
  EXPECT_EQ(reply["error"]["code"], -32000) << method << " " << params.dump();
  return reply["error"].value("message", "");
}

void TNTestDaemon::signal(int signalNumber) const {
  // A reaped pid may already belong to another process, so no signal is sent after the exit has
  // been collected.
  if (_pid > 0 && !_exited) ::kill(_pid, signalNumber);
}

TNDaemonExit TNTestDaemon::waitForExit(std::chrono::milliseconds timeout) {
  // Once reaped, the status is not kept, so a second wait reports -1 with the output files read
  // again.
  if (_pid <= 0 || _exited) return collect(-1, false);
  std::optional<int> status = waitChild(_pid, timeout);
  // On a timeout _exited stays false, so the destructor still kills the child.
  if (!status) return collect(-1, true);
  _exited = true;
  return collect(*status, false);
}

TNDaemonExit TNTestDaemon::stop() {
  json answer = result("stop");
  EXPECT_EQ(answer, json({{"stopping", true}}));
  return waitForExit();
}

// Reads both files at whatever point it is called, so output taken on a timeout may be partial.
TNDaemonExit TNTestDaemon::collect(int status, bool timedOut) const {
  TNDaemonExit exit;
  exit.status = status;
  exit.timedOut = timedOut;
  exit.out = readFile(_outputDir / "out.txt");
  exit.err = readFile(_outputDir / "err.txt");
  return exit;
}

std::string TNTestDaemon::logText() const { return readFile(_dataDir / "tarneld.log"); }

// Rereads and parses the whole log each round, keeping objects whose msg matches exactly; it
// returns once atLeast are found or after five seconds with whatever it has.
std::vector<json> TNTestDaemon::logEvents(const std::string& message, size_t atLeast) const {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::vector<json> events;
    std::istringstream lines(logText());
    std::string line;
    while (std::getline(lines, line)) {
      std::optional<json> event = TNJSONParse(line);
      if (event && event->is_object() && event->value("msg", "") == message) {
        events.push_back(*event);
      }
    }
    if (events.size() >= atLeast || std::chrono::steady_clock::now() >= deadline) return events;
    std::this_thread::sleep_for(10ms);
  }
}
