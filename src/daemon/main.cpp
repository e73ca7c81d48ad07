// tarneld: reads its command line, builds the configuration, starts the node and waits until it
// stops (the RPC method stop, Ctrl-C or SIGTERM). Everything the daemon does lives in the node
// library (node/); this file only drives it.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/options.h"
#include "node/config.h"
#include "node/node.h"
#include "platform/log.h"

namespace {

// Ends the process without running static destructors: a nonce search of the miner may still be
// finishing its last batch on another thread, and library clean-up at exit must not pull the
// hash functions out from under it. Everything worth keeping is on disk by now; the log and the
// standard streams are flushed first.
[[noreturn]] void finish(int status) {
  TNLogFlush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A failed start is one line on standard error and exit status 1. The log lines still queued are
// echoed first, so that this line is the last one the user sees.
[[noreturn]] void failStart(const std::string& message) {
  TNLogFlush();
  std::fprintf(stderr, "tarneld: %s\n", message.c_str());
  finish(1);
}

// Every RPC connection holds a descriptor while its request arrives, and the block log, the wallet
// and the snapshots need a few more. A login's usual soft limit of 1,024 would let a thousand idle
// local clients close the door, so the soft limit is raised towards the hard one, up to a number
// well beyond what one user's clients open. Best effort: when it fails the old limit still serves.
void raiseDescriptorLimit() {
  constexpr rlim_t kWanted = 8192;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(limit.rlim_max, kWanted);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The daemon holds the wallet's session key, seed and private keys while unlocked, and for a moment
// each passphrase it is sent. A core file would write them to disk, and another process of the
// same user could read them through ptrace or /proc/<pid>/mem: both are closed before anything
// secret is read. Best effort: a platform without the call keeps only the core limit.
void keepSecretsInProcess() {
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
#ifdef __linux__
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

// Interrupts are taken by one thread with sigwait, so the node is never touched from a signal
// handler. A signal that arrives while the node is still starting is held until the start has
// finished; a second one during start-up ends the process at once.
class SignalWatcher {
 public:
  static sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  // Must run before any other thread exists, so that every thread inherits the blocked mask.
  void install() {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this] { watch(); }).detach();
  }

  // The node is started: deliver a held signal now, and later ones as they come.
  void nodeStarted(const std::shared_ptr<TNNode>& node) {
    bool stopNow;
    {
      std::lock_guard lock(_mutex);
      _node = node;
      stopNow = _pending;
    }
    if (stopNow) node->requestStop();
  }

 private:
  void watch() {
    sigset_t set = stopSignals();
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      std::shared_ptr<TNNode> node;
      {
        std::lock_guard lock(_mutex);
        node = _node;
        if (!node) {
          if (_pending) failStart("interrupted during start-up");
          _pending = true;
          continue;
        }
      }
      node->requestStop();
    }
  }

  std::mutex _mutex;
  std::shared_ptr<TNNode> _node;
  bool _pending = false;
};

// Two glibc settings for a long-running daemon. Arenas: glibc allows eight per core. One per core
// made the threads that serve calls share an arena with the start-up reload, which leaves it full
// of scattered holes, and a third of a getrecentblocks call then went to cache misses in malloc;
// eight in all give them clean arenas of their own for a few hundred KiB. Mapping threshold: the
// size from which a block is mapped on its own, returned whole when freed, rises to the largest
// such block freed so far, so after the first UTXO snapshot every later one (megabytes on a long
// chain) would come from an arena and stay there. A fixed 1 MiB keeps them mapped.
void tuneMalloc() {
  ::mallopt(M_ARENA_MAX, 8);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  std::string problem;
  std::optional<TNDaemonOptions> options =
      TNDaemonParseArguments(std::vector<std::string>(argv + 1, argv + argc), &problem);
  if (!options) failStart(problem);
  if (options->action == TNDaemonOptions::Action::help) {
    std::fputs(TNDaemonHelpText, stdout);
    finish(0);
  }
  if (options->action == TNDaemonOptions::Action::version) {
    std::printf("tarneld %s\n", TNDaemonVersion);
    finish(0);
  }

  keepSecretsInProcess();
  raiseDescriptorLimit();
  tuneMalloc();
  static SignalWatcher signals;  // lives until the process ends; its thread never returns
  signals.install();

  std::optional<std::filesystem::path> dataDir =
      TNDaemonDataDir(options->dataDir, std::getenv("TARNEL_DATADIR"), &problem);
  if (!dataDir) failStart(problem);
  TNError error;
  std::optional<TNNodeConfig> config =
      TNNodeConfig::configWithDataDir(*dataDir, options->portOverride, &error);
  if (!config) failStart(error.message);

  std::shared_ptr<TNNode> node = TNNode::initWithConfig(std::move(*config));
  if (!node->startWithError(&error)) failStart(error.message);
  signals.nodeStarted(node);
  node->runUntilStopped();
  finish(0);
}
