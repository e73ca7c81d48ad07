// Running the built programs from end-to-end tests: start one with arguments, an environment, a
// working directory and standard input, and collect its output and exit status; and finding a
// loopback port with nothing listening on it. Daemon lifecycles (start, wait ready, stop) build on
// this but live with the tests that need them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct TNProgramRun {
  std::vector<std::string> arguments;  // after the program name
  // Changes to the test's own environment: a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> environment;
  std::string input;                          // written to standard input, which is then closed
  std::filesystem::path workingDirectory;     // empty: the test's own
  std::chrono::milliseconds timeout{30'000};  // the program is killed after this long
};

struct TNProgramResult {
  int status = -1;  // exit status; -1 when it ended by a signal or was killed on time-out
  bool timedOut = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs the program to its end (or the time-out). Aborts the test process when it cannot start it.
TNProgramResult TNRunProgram(const std::filesystem::path& program, const TNProgramRun& run);

// A port on 127.0.0.1 that was free a moment ago: bound to port 0, read back, closed.
uint16_t TNFreeLoopbackPort();

#ifdef TARNEL_BIN_DIR
// A program built by this tree, in build/bin.
inline std::filesystem::path TNTestBinary(const std::string& name) {
  return std::filesystem::path(TARNEL_BIN_DIR) / name;
}
#endif
