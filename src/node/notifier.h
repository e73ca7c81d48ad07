// TNNotifier: runs the node's notification commands (the blocknotify and walletnotify lines of
// tarnel.conf) through /bin/sh -c in the data directory, one at a time on its own serial queue
// ("tarnel.notify"), each stopped after a time limit. When a command is due (a new tip, a wallet
// transaction) is the node's business (notifications.cpp); this file only runs commands.
//
// The commands run with the daemon's user and rights: whoever can write tarnel.conf can run
// programs as that user. They get the daemon's environment, /dev/null as standard input and the
// daemon's standard output and error; no other descriptor of the daemon stays open in them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/work_queue.h"

// How long a notification command may run before it is killed.
inline constexpr std::chrono::milliseconds TNNotifyTimeLimit{60000};

// How one command ended.
struct TNNotifyOutcome {
  // The exit status; 128 + the signal's number when a signal ended it (as shells report it);
  // 127 when it could not be started.
  int status = 0;
  bool timedOut = false;  // killed, with its process group, at the time limit
  bool succeeded() const { return status == 0 && !timedOut; }
};

// The command with every "%s" replaced by `argument`. Only hex (block hashes, txids) is ever
// passed, so the result needs no shell quoting.
std::string TNNotifyCommand(std::string_view commandTemplate, std::string_view argument);

class TNNotifier {
 public:
  explicit TNNotifier(std::filesystem::path workingDirectory,
                      std::chrono::milliseconds timeLimit = TNNotifyTimeLimit);
  // Kills a command still running and drops the ones not yet started.
  ~TNNotifier();
  TNNotifier(const TNNotifier&) = delete;
  TNNotifier& operator=(const TNNotifier&) = delete;

  // Queues TNNotifyCommand(commandTemplate, argument) behind the commands queued before it and
  // returns at once; nothing for an empty template. A command that fails or is killed is logged
  // at warn ("notify command failed", with `command` and `status`). Any thread.
  void notify(std::string_view commandTemplate, std::string_view argument);

  // Waits until every command queued before the call has ended. Not from the notifier's queue.
  void waitUntilIdle() {
    _queue.sync([] {});
  }

  // Runs one command to its end or the time limit, on the calling thread: /bin/sh -c in
  // `workingDirectory`, in a process group of its own, which is killed whole at the limit or once
  // `abandon` becomes true.
  static TNNotifyOutcome runCommand(const std::string& command,
                                    const std::filesystem::path& workingDirectory,
                                    std::chrono::milliseconds timeLimit,
                                    const std::atomic<bool>& abandon);

 private:
  const std::filesystem::path _workingDirectory;
  const std::chrono::milliseconds _timeLimit;
  // Shared with the queued tasks, which may outlive a notifier destroyed from one of them.
  const std::shared_ptr<std::atomic<bool>> _closing = std::make_shared<std::atomic<bool>>(false);
  TNSerialQueue _queue{"tarnel.notify"};
};
