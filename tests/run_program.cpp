/*
 * Runs a built program as a child process with pipes for its standard input, output and error. It
 * writes the input and collects both outputs in one poll loop until both outputs reach end of file
 * or the time-out kills the child, and then it reaps the child for its exit status. It also picks
 * a loopback port by binding to port 0 and reading the port back.
 */
#include "run_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Removes every inherited entry whose name appears in changes, then adds back only the changes
// that carry a value. For example, with changes {HOME: "/x", NO_COLOR: nothing}, the old HOME is
// replaced by HOME=/x and NO_COLOR disappears.
std::vector<std::string> mergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry; entry++) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (changes.count(name) == 0) merged.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) merged.push_back(name + "=" + *value);
  }
  return merged;
}

}  // namespace

TNProgramResult TNRunProgram(const std::filesystem::path& program, const TNProgramRun& run) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argumentTexts{program.string()};
  argumentTexts.insert(argumentTexts.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of argumentTexts, so that vector must stay unchanged until
  // execve.
  for (std::string& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts = mergedEnvironment(run.environment);
  std::vector<char*> envp;
  for (std::string& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string directory = run.workingDirectory.string();

  // A child that exits before reading all its input must not take the test down with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // All pipe ends close on exec, and dup2 in the child gives copies on 0, 1 and 2 without that
  // flag, so only those copies reach the program.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
    // Exit status 127 marks a child that could not change directory or could not exec the program.
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  int inWrite = in[1], outRead = out[0], errRead = err[0];
  // Non-blocking writes keep a large input from stalling the loop while the child waits for its
  // full output pipe to be drained.
  fcntl(inWrite, F_SETFL, O_NONBLOCK);

  TNProgramResult result;
  size_t inputWritten = 0;
  // With no input, standard input is closed at once so the child reads end of file.
  if (run.input.empty()) closeIfOpen(inWrite);
  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  while (outRead >= 0 || errRead >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    // poll ignores entries whose fd is -1, so pipes that are already closed drop out of the wait.
    pollfd fds[3] = {{outRead, POLLIN, 0}, {errRead, POLLIN, 0}, {inWrite, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    for (int i = 0; i < 2; i++) {
      int& fd = i == 0 ? outRead : errRead;
      if (fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A read of 0 bytes (end of file) or any error other than EINTR closes that output pipe,
      // which eventually ends the loop.
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeIfOpen(fd);
      }
    }
    if (inWrite >= 0 && fds[2].revents != 0) {
      ssize_t wrote =
          write(inWrite, run.input.data() + inputWritten, run.input.size() - inputWritten);
      if (wrote > 0) inputWritten += static_cast<size_t>(wrote);
      // A child that stopped reading (EPIPE) just does not get the rest.
      if (wrote < 0 && errno != EAGAIN && errno != EINTR) closeIfOpen(inWrite);
      // Once every byte has been written, standard input is closed so the child sees end of file.
      if (inputWritten == run.input.size()) closeIfOpen(inWrite);
    }
  }
  closeIfOpen(inWrite);
  closeIfOpen(outRead);
  closeIfOpen(errRead);
  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  // status stays -1 after a time-out or when the child ended by a signal.
  if (!result.timedOut && WIFEXITED(waitStatus)) result.status = WEXITSTATUS(waitStatus);
  return result;
}

// The kernel assigns the port when binding to port 0. The socket is then closed, so another
// process may take the port before the caller uses it.
uint16_t TNFreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  close(fd);
  return ntohs(address.sin_port);
}
