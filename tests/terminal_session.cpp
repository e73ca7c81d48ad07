/*
 * Runs a program on a pseudo-terminal whose master side the test holds. The constructor forks the
 * program onto the slave side. type writes keystrokes to the master, and readSome appends what the
 * program draws to _output, which the waits and count search. tryReap records the exit once; waits
 * that see a failed read check it, then drain what is left before judging.
 */
#include "terminal_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

TNTerminalSession::TNTerminalSession(const std::filesystem::path& program,
                                     const TNProgramRun& run) {
  // All strings are built before forkpty, so the child only calls chdir, execve or _exit; argv and
  // envp point into these vectors, which stay unchanged until exec.
  std::vector<std::string> argumentTexts{program.string()};
  argumentTexts.insert(argumentTexts.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts;
  for (char** entry = environ; *entry; entry++) {
    std::string text = *entry;
    // Inherited variables named in run.environment are dropped, and a named entry without a value
    // is not re-added, which unsets it: HOME without a value plus TERM=dumb removes HOME and
    // replaces TERM.
    if (run.environment.count(text.substr(0, text.find('='))) == 0) {
      environmentTexts.push_back(text);
    }
  }
  for (const auto& [name, value] : run.environment) {
    if (value) environmentTexts.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string directory = run.workingDirectory.string();

  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 80;
  _pid = forkpty(&_master, nullptr, nullptr, &size);
  if (_pid < 0) std::abort();
  if (_pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

TNTerminalSession::~TNTerminalSession() {
  if (!_exited) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  close(_master);
}

bool TNTerminalSession::readSome(std::chrono::milliseconds timeout) {
  pollfd ready{_master, POLLIN, 0};
  int count = poll(&ready, 1, static_cast<int>(timeout.count()));
  if (count <= 0) return false;
  char buffer[4096];
  ssize_t got = read(_master, buffer, sizeof buffer);
  if (got <= 0) return false;  // EIO once the program has closed the terminal
  _output.append(buffer, static_cast<size_t>(got));
  return true;
}

template <typename Done>
bool TNTerminalSession::readUntil(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Slices of at most 100 ms let an ended program be noticed well before the deadline; once it
    // is reaped, output still buffered in the terminal is drained and done gets a last check.
    if (!readSome(std::min(left, std::chrono::milliseconds(100)))) {
      if (_exited || tryReap()) {
        while (readSome(std::chrono::milliseconds(50))) {
        }
        return done();
      }
    }
  }
  return true;
}

bool TNTerminalSession::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return readUntil([&] { return _output.find(text) != std::string::npos; }, timeout);
}

bool TNTerminalSession::waitForCount(const std::string& text, size_t times,
                                     std::chrono::milliseconds timeout) {
  return readUntil([&] { return count(text) >= times; }, timeout);
}

size_t TNTerminalSession::count(const std::string& text) const {
  size_t found = 0;
  // The search resumes after each match, so overlaps are skipped: "aa" in "aaaa" counts 2.
  for (size_t at = _output.find(text); at != std::string::npos;
       at = _output.find(text, at + text.size())) {
    found++;
  }
  return found;
}

void TNTerminalSession::type(const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t wrote = write(_master, bytes.data() + written, bytes.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    written += static_cast<size_t>(wrote);
  }
}

void TNTerminalSession::signal(int number) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (!_exited) kill(_pid, number);
}

struct termios TNTerminalSession::attributes() const {
  struct termios modes {};
  // Master and slave share one set of modes, so this shows what the program set through the slave;
  // on failure the modes stay zeroed.
  tcgetattr(_master, &modes);
  return modes;
}

bool TNTerminalSession::tryReap() {
  if (_exited) return true;
  int status = 0;
  if (waitpid(_pid, &status, WNOHANG) != _pid) return false;
  _exited = true;
  _signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

std::optional<int> TNTerminalSession::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Keep draining, or a program blocked on a full terminal buffer would never end.
  while (!tryReap()) {
    readSome(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  while (readSome(std::chrono::milliseconds(50))) {
  }
  return _status;
}

TNStdoutRedirect::TNStdoutRedirect(int fd) {
  // Flushing first sends output buffered for the old target there; the destructor's flush does the
  // same for fd before restoring.
  std::fflush(stdout);
  _saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
}

TNStdoutRedirect::~TNStdoutRedirect() {
  std::fflush(stdout);
  dup2(_saved, STDOUT_FILENO);
  close(_saved);
}
