/*
 * Tests the notifier against a real /bin/sh in temporary directories. They cover template
 * expansion, exit and signal statuses, the working directory and standard input, closed
 * descriptors, killing a whole process group at the limit, serial ordering with warn logging for
 * failures, and destruction while a command runs. The run helper calls runCommand directly with a
 * flag that is never set, so only the time limit can end a command there.
 */
#include "node/notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The default 10 s limit is far above what these commands need, so a timeout here would mean a
// hang.
TNNotifyOutcome run(const std::string& command, const std::filesystem::path& directory,
                    std::chrono::milliseconds limit = 10s) {
  std::atomic<bool> abandon{false};
  return TNNotifier::runCommand(command, directory, limit, abandon);
}

// Ended: no such process, or a zombie that waits for whoever inherited it to reap it.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // The state letter follows the ") " that closes the command name; rfind finds the last ')',
  // because the name itself may contain parentheses. An unreadable stat file gives an empty
  // string, and the function answers false.
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

}  // namespace

TEST(Notifier, PercentSIsReplacedByTheArgument) {
  struct {
    const char* commandTemplate;
    const char* want;
  } cases[] = {
      {"echo %s", "echo ab12"},
      {"a %s b %s", "a ab12 b ab12"},
      {"no placeholder", "no placeholder"},
      {"%%s", "%ab12"},
      {"%d %", "%d %"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TNNotifyCommand(c.commandTemplate, "ab12"), c.want) << c.commandTemplate;
  }
}

TEST(Notifier, RunsThroughTheShellInTheDirectoryWithNothingToRead) {
  TNTempDir dir;
  struct {
    const char* command;
    int wantStatus;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
      {"/nonexistent/program", 127},
      {"pwd > where.txt; cat > input.txt", 0},
  };
  for (const auto& c : cases) {
    TNNotifyOutcome outcome = run(c.command, dir.path());
    EXPECT_EQ(outcome.status, c.wantStatus) << c.command;
    EXPECT_FALSE(outcome.timedOut) << c.command;
  }
  // canonical resolves symlinks in the temporary path, which pwd in the shell would already have
  // resolved.
  EXPECT_EQ(readAll(dir.file("where.txt")), std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(readAll(dir.file("input.txt")), "");
  // A working directory that does not exist makes the command unable to start, and that is
  // reported as 127.
  EXPECT_EQ(run("true", dir.path() / "missing").status, 127);
}

TEST(Notifier, TheDaemonsDescriptorsStayClosed) {
  TNTempDir dir;
  // Without O_CLOEXEC this descriptor would survive exec; only the closefrom in the spawn keeps it
  // out of the command.
  int secret = ::open(dir.file("secret").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
  // The descriptor must be above standard error, the range the spawn closes.
  ASSERT_GE(secret, 3);
  // $$ is the shell, so the listing shows the shell's descriptors and not those of ls.
  EXPECT_EQ(run("ls /proc/$$/fd > fds.txt", dir.path()).status, 0);
  ::close(secret);
  std::istringstream listed(readAll(dir.file("fds.txt")));
  std::vector<std::string> descriptors;
  for (std::string line; std::getline(listed, line);) descriptors.push_back(line);
  EXPECT_GE(descriptors.size(), 3u);  // standard input, output and error at least
  for (const std::string& fd : descriptors) {
    EXPECT_NE(fd, std::to_string(secret)) << "the test's own descriptor leaked into the command";
  }
}

TEST(Notifier, AHangingCommandIsKilledWithItsChildrenAtTheLimit) {
  TNTempDir dir;
  auto started = std::chrono::steady_clock::now();
  // The background sleep is in the shell's process group; `wait` keeps the shell alive until the
  // 300 ms limit kills the group.
  TNNotifyOutcome outcome = run("sleep 30 & echo $! > child.pid; wait", dir.path(), 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(outcome.timedOut);
  // The shell was ended by SIGKILL, 9, so the status is 137.
  EXPECT_EQ(outcome.status, 128 + SIGKILL);
  EXPECT_FALSE(outcome.succeeded());
  EXPECT_LT(took, 20s);  // nowhere near the 30 s the command asked for
  pid_t child = std::stoi(readAll(dir.file("child.pid")));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The child may take a moment to disappear after the group kill, so this polls for up to 10 s.
  while (!processGone(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(processGone(child)) << "the shell's child outlived it";
}

TEST(Notifier, QueuedCommandsRunOneAtATimeInOrderAndFailuresAreLogged) {
  TNTempDir dir;
  TNLogSetup(dir.file("tarneld.log"), TNLogLevelDebug, false);
  {
    TNNotifier notifier(dir.path(), 300ms);
    // Each command checks that no other one is running: the lock file would be there.
    const std::string guarded =
        "test ! -e busy || echo overlap >> order.txt; touch busy; sleep 0.05; echo %s >> "
        "order.txt; rm busy";
    for (const char* argument : {"aa", "bb", "cc"}) notifier.notify(guarded, argument);
    notifier.notify("exit 5", "dd");
    // The 300 ms limit kills this command, so the test does not wait the 30 s.
    notifier.notify("sleep 30", "ee");
    // An empty template queues nothing, so "ff" yields neither a run nor a log line.
    notifier.notify("", "ff");
    notifier.waitUntilIdle();
    EXPECT_EQ(readAll(dir.file("order.txt")), "aa\nbb\ncc\n");
  }
  // The notifier has been destroyed at the end of the block; flushing makes the warn lines
  // readable in the file.
  TNLogFlush();
  std::istringstream lines(readAll(dir.file("tarneld.log")));
  std::vector<nlohmann::json> failures;
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json event = nlohmann::json::parse(line);
    if (event["msg"] == "notify command failed") failures.push_back(event);
  }
  // Exactly two failures: "exit 5" with status 5, and the killed "sleep 30" with 137 and
  // timed_out; the three successes log nothing.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["level"], "warn");
  EXPECT_EQ(failures[0]["command"], "exit 5");
  EXPECT_EQ(failures[0]["status"], 5);
  EXPECT_FALSE(failures[0].contains("timed_out"));
  EXPECT_EQ(failures[1]["command"], "sleep 30");
  EXPECT_EQ(failures[1]["status"], 128 + SIGKILL);
  EXPECT_EQ(failures[1]["timed_out"], true);
}

TEST(Notifier, DestroyingItKillsTheRunningCommandAndDropsTheRest) {
  TNTempDir dir;
  auto started = std::chrono::steady_clock::now();
  {
    // With a 60 s limit, only destroying the notifier can end the sleep within the 20 s this test
    // allows.
    TNNotifier notifier(dir.path());  // the real 60 s limit
    notifier.notify("echo started > started.txt; sleep 30", "");
    notifier.notify("touch never.txt", "");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // This waits until the first command is actually running, so the destruction lands mid-command
    // and not before the start.
    while (!std::filesystem::exists(dir.file("started.txt")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The second command was still queued at destruction, so it must have been dropped without
  // running.
  EXPECT_FALSE(std::filesystem::exists(dir.file("never.txt")));
}
