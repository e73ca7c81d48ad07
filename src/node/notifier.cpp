/*
 * Runs notification commands as /bin/sh -c, each in a process group of its own, and waits on each
 * until it ends. notify expands the template at once and queues one task on the serial queue. That
 * task checks the shared closing flag, then calls runCommand on the queue's thread and logs any
 * outcome that is not a success. runCommand polls waitpid with a growing pause until the shell
 * ends, the deadline passes or the flag is set; in the last two cases it kills the whole group and
 * reaps the shell before returning.
 */
#include "node/notifier.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/log.h"

// posix_spawn is given the daemon's own environment block, so commands see the daemon's variables.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How often a running command is looked at: soon at first (most commands are quick), then at most
// every 20 ms while it runs on.
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
// The pause doubles from the first poll (1, 2, 4, 8, 16 ms) and then stays at 20 ms; runCommand
// also cuts it to the time left before the deadline.
constexpr auto kLongestPoll = std::chrono::milliseconds(20);
// This is the status a shell gives for a command it cannot find, so a spawn failure and a missing
// program report the same number.
constexpr int kCannotStart = 127;

// Folds a waitpid status into one number: an exit code as is, a signal as 128 plus its number
// (SIGKILL, 9, gives 137), and any other status as 127.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return kCannotStart;
}

// Starts /bin/sh -c command as the leader of a new process group; -1 when it cannot be started.
pid_t spawnShell(const std::string& command, const std::filesystem::path& workingDirectory) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // When the directory cannot be entered, the spawn fails or the child exits with 127; either way
  // the outcome's status is 127.
  posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  // The block log, the wallet file and client sockets are the daemon's alone.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child's own pid its process-group id, which the kill(-pid) in runCommand
  // relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The command starts with no blocked signals, and every signal gets its default action, so a
  // signal the daemon ignores is not ignored in the command.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string text = command;
  // posix_spawn takes mutable char pointers, hence the local copies instead of pointers into the
  // caller's string.
  char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns an error number rather than setting errno, so any nonzero result becomes
  // -1.
  return failed == 0 ? pid : -1;
}

}  // namespace

std::string TNNotifyCommand(std::string_view commandTemplate, std::string_view argument) {
  std::string command;
  for (size_t at = 0; at < commandTemplate.size();) {
    // The scan goes left to right, and inserted text is never scanned again. For "%%s", the first
    // '%' is copied and the following "%s" is replaced, giving "%ab12". A trailing lone "%" is
    // copied, because substr yields only "%".
    if (commandTemplate.substr(at, 2) == "%s") {
      command += argument;
      at += 2;
    } else {
      command += commandTemplate[at++];
    }
  }
  return command;
}

TNNotifier::TNNotifier(std::filesystem::path workingDirectory, std::chrono::milliseconds timeLimit)
    : _workingDirectory(std::move(workingDirectory)), _timeLimit(timeLimit) {}

TNNotifier::~TNNotifier() { _closing->store(true); }

void TNNotifier::notify(std::string_view commandTemplate, std::string_view argument) {
  if (commandTemplate.empty()) return;
  // The task copies the directory and limit and shares the closing flag instead of capturing this,
  // so it never touches the notifier's members after the notifier is gone.
  _queue.async([command = TNNotifyCommand(commandTemplate, argument), closing = _closing,
                directory = _workingDirectory, limit = _timeLimit] {
    // Once the notifier is closing, tasks still waiting in the queue end here without starting
    // their command.
    if (closing->load()) return;
    TNNotifyOutcome outcome = runCommand(command, directory, limit, *closing);
    if (outcome.succeeded()) return;
    nlohmann::json fields = {{"command", command}, {"status", outcome.status}};
    if (outcome.timedOut) fields["timed_out"] = true;
    TNLog(TNLogLevelWarn, "notify command failed", fields);
  });
}

TNNotifyOutcome TNNotifier::runCommand(const std::string& command,
                                       const std::filesystem::path& workingDirectory,
                                       std::chrono::milliseconds timeLimit,
                                       const std::atomic<bool>& abandon) {
  pid_t pid = spawnShell(command, workingDirectory);
  if (pid < 0) return {kCannotStart, false};
  const Clock::time_point deadline = Clock::now() + timeLimit;
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPoll);
  for (;;) {
    int waitStatus = 0;
    // With WNOHANG, waitpid returns 0 while the shell is still running, and the loop then goes on.
    pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
    if (done == pid) return {statusOf(waitStatus), false};
    // EINTR is not a failure; the next pass simply polls again.
    if (done < 0 && errno != EINTR) return {kCannotStart, false};
    Clock::time_point now = Clock::now();
    if (now >= deadline || abandon.load()) break;
    // The pause is capped at the time left, so the deadline is not overshot by a whole pause.
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(kLongestPoll));
  }
  // The whole group: a shell's children (a pipeline, a sleep) must not outlive it.
  ::kill(-pid, SIGKILL);
  int waitStatus = 0;
  // Blocking wait after the kill, retried on EINTR, so the shell is reaped and leaves no zombie.
  while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  // timedOut is also true when the command was ended because `abandon` was set.
  return {statusOf(waitStatus), true};
}
