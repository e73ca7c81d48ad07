// A program run under a pseudo-terminal, for tests of what only a terminal shows: prompts that
// turn echo off, spinners, the full-screen dashboard. The test plays the user: it reads what the
// program drew, types keys, and inspects the terminal's modes during and after the run. Also the
// redirection of the test process's own standard output, for code under test in this process that
// looks at it (a terminal or not) or writes to it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "run_program.h"

class TNTerminalSession {
 public:
  // Starts the program on a new 80x24 terminal (standard input, output and error all on it).
  // Aborts the test process when it cannot.
  TNTerminalSession(const std::filesystem::path& program, const TNProgramRun& run);
  ~TNTerminalSession();  // kills the program if it still runs
  TNTerminalSession(const TNTerminalSession&) = delete;
  TNTerminalSession& operator=(const TNTerminalSession&) = delete;

  // Reads until the output so far contains `text`; false on time-out or when the program ended
  // without it.
  bool waitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));
  // Reads until the output so far holds `text` at least `times` times (overlaps not counted);
  // false on time-out or when the program ended with fewer.
  bool waitForCount(const std::string& text, size_t times,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));
  // How often `text` stands in the output so far (overlaps not counted).
  size_t count(const std::string& text) const;
  // Everything the program has drawn so far.
  const std::string& output() const { return _output; }
  // Types the bytes as if from the keyboard.
  void type(const std::string& bytes);
  // Sends the signal to the program.
  void signal(int number);
  // The terminal's current modes (as the program last set them).
  struct termios attributes() const;
  // Waits for the program to end, collecting the rest of its output. The exit status, -1 when it
  // ended by a signal, nothing on time-out.
  std::optional<int> waitForExit(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));
  // The signal that ended the program, 0 if none (valid after waitForExit).
  int terminatingSignal() const { return _signal; }

 private:
  bool readSome(std::chrono::milliseconds timeout);
  // Reads until `done` holds for the output so far, the deadline passes or the program has ended.
  template <typename Done>
  bool readUntil(Done done, std::chrono::milliseconds timeout);
  bool tryReap();  // true once the program has ended (its status is then recorded)

  int _master = -1;
  pid_t _pid = -1;
  bool _exited = false;
  int _signal = 0;
  int _status = -1;
  std::string _output;
};

// Standard output of this process sent to `fd` for one scope (and put back after it), flushing
// stdio on both edges.
class TNStdoutRedirect {
 public:
  explicit TNStdoutRedirect(int fd);
  ~TNStdoutRedirect();
  TNStdoutRedirect(const TNStdoutRedirect&) = delete;
  TNStdoutRedirect& operator=(const TNStdoutRedirect&) = delete;

 private:
  int _saved = -1;
};
