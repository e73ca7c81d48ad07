#include "cli/dashboard.h"

#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cli/call.h"
#include "cli/command_support.h"
#include "cli/table.h"
#include "cli/term.h"
#include "platform/file_io.h"

namespace {

constexpr const char* kEnterScreen = "\x1b[?1049h\x1b[?25l";
constexpr const char* kLeaveScreen = "\x1b[?25h\x1b[?1049l";
constexpr long kWaitMicroseconds = 700'000;
constexpr size_t kPoolRows = 5;

volatile sig_atomic_t windowResized = 0;  // set on SIGWINCH; layout does not depend on it yet
volatile sig_atomic_t quitRequested = 0;

extern "C" void noteWindowResize(int) { windowResized = 1; }
extern "C" void noteQuit(int) { quitRequested = 1; }

void appendLine(std::string& frame, const std::string& line) { frame += line + "\x1b[K\r\n"; }

// Each non-empty piece of a rendered table becomes an indented line. With colour on the piece
// after the last line feed is the lone reset sequence, which thus shows as a blank line.
void appendTable(std::string& frame, const std::string& table) {
  size_t start = 0;
  while (start <= table.size()) {
    size_t end = std::min(table.find('\n', start), table.size());
    if (end > start) appendLine(frame, "  " + table.substr(start, end - start));
    start = end + 1;
  }
}

void writeToTerminal(std::string_view text) {
  std::fflush(stdout);
  // A failure means the terminal is gone; the loop still ends on q or a signal.
  [[maybe_unused]] bool written = TNWriteAll(STDOUT_FILENO, text);
}

// Installs the dashboard's signal handlers and puts the previous ones back on destruction.
class SignalScope {
 public:
  SignalScope() {
    install(SIGWINCH, noteWindowResize, &_savedWinch);
    for (size_t i = 0; i < kCount; i++) install(kQuitSignals[i], noteQuit, &_saved[i]);
  }
  ~SignalScope() {
    sigaction(SIGWINCH, &_savedWinch, nullptr);
    for (size_t i = 0; i < kCount; i++) sigaction(kQuitSignals[i], &_saved[i], nullptr);
  }

 private:
  static void install(int signal, void (*handler)(int), struct sigaction* saved) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the wait for input must wake up so a quit signal is noticed at once.
    sigaction(signal, &action, saved);
  }
  static constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  static constexpr size_t kCount = sizeof kQuitSignals / sizeof kQuitSignals[0];
  struct sigaction _saved[kCount];
  struct sigaction _savedWinch;
};

enum class Wait { timeout, redraw, quit, endOfInput };

// Waits up to 0.7 s for a key on standard input (or just sleeps when it is not watched).
Wait waitForKey(bool watchInput) {
  fd_set readable;
  FD_ZERO(&readable);
  if (watchInput) FD_SET(STDIN_FILENO, &readable);
  timeval timeout{0, kWaitMicroseconds};
  int ready = select(watchInput ? STDIN_FILENO + 1 : 0, &readable, nullptr, nullptr, &timeout);
  if (quitRequested) return Wait::quit;
  if (ready <= 0) return Wait::timeout;  // time-out, or interrupted by a signal
  unsigned char key = 0;
  ssize_t got = read(STDIN_FILENO, &key, 1);
  if (got == 0) return Wait::endOfInput;
  if (got == 1 && (key == 'q' || key == 'Q' || key == 3)) return Wait::quit;
  return Wait::redraw;
}

}  // namespace

std::string TNCLIHashRateText(double rate) {
  if (rate >= 1'000'000) return TNCLIFormat("%.2f MH/s", rate / 1'000'000);
  if (rate >= 1'000) return TNCLIFormat("%.1f kH/s", rate / 1'000);
  return TNCLIFormat("%.0f H/s", rate);
}

std::string TNCLIDashboardFrame(const std::optional<nlohmann::json>& status, const TNError& error,
                                const nlohmann::json& recentBlocks, const nlohmann::json& pool) {
  std::string frame = "\x1b[H";
  appendLine(frame, "");
  appendLine(frame, "  " + TNPaintBold("⛓ Tarnel dashboard", 247, 147, 26) + "  " +
                        TNMuted("press q to quit"));
  appendLine(frame, "");
  if (!status) {
    appendLine(frame, "  " + TNBad(error.message.empty() ? "daemon unreachable" : error.message));
    return frame + "\x1b[J";
  }

  const nlohmann::json& miner = TNCLIMember(*status, "miner");
  const nlohmann::json& wallet = TNCLIMember(*status, "wallet");
  appendLine(frame, "  " + TNMuted("height") + " " +
                        TNPaintBold(TNCLIText(TNCLIMember(*status, "height")), 220, 220, 230) +
                        "    " + TNMuted("difficulty") + " " +
                        TNCLIFormat("%.2f", TNCLIDouble(TNCLIMember(*status, "difficulty"))) +
                        "    " + TNMuted("tip") + " " +
                        TNRelativeTime(TNCLIInt(TNCLIMember(*status, "tiptime"))) + "    " +
                        TNMuted("mempool") + " " +
                        TNCLIText(TNCLIMember(TNCLIMember(*status, "mempool"), "count")) + " tx");
  std::string minerText =
      TNCLIFlag(TNCLIMember(miner, "running"))
          ? TNGood(TNCLIHashRateText(TNCLIDouble(TNCLIMember(miner, "hashrate"))))
          : TNMuted("idle");
  std::string balanceText =
      TNCLIFlag(TNCLIMember(wallet, "unlocked"))
          ? TNAccent(
                TNFormatAmount(TNCLIUInt(TNCLIMember(TNCLIMember(wallet, "balance"), "confirmed"))))
          : TNMuted("(locked)");
  appendLine(frame, "  " + TNMuted("miner") + " " + minerText + "    " + TNMuted("balance") + " " +
                        balanceText);
  appendLine(frame, "");
  appendLine(frame, "  " + TNPaintBold("Recent blocks", 200, 200, 210));

  std::vector<TNTableRow> blocks;
  for (const nlohmann::json& block : TNCLIList(recentBlocks)) {
    blocks.push_back({TNCLIText(TNCLIMember(block, "height")),
                      TNShortHash(TNCLIText(TNCLIMember(block, "hash"))),
                      TNCLIText(TNCLIMember(block, "txcount")) + " tx",
                      TNCLIText(TNCLIMember(block, "size")) + " B",
                      TNRelativeTime(TNCLIInt(TNCLIMember(block, "time")))});
  }
  appendTable(frame, TNRenderTable({"Height", "Hash", "Txs", "Size", "Age"}, blocks, {0, 2, 3}));

  const nlohmann::json& entries = TNCLIList(pool);
  if (!entries.empty()) {
    appendLine(frame, "  " + TNPaintBold("Mempool (top by feerate)", 200, 200, 210));
    std::vector<TNTableRow> rows;
    for (size_t i = 0; i < entries.size() && i < kPoolRows; i++) {
      rows.push_back({TNShortHash(TNCLIText(TNCLIMember(entries[i], "txid"))),
                      TNCLIText(TNCLIMember(entries[i], "size")) + " B",
                      TNCLIFormat("%.1f b/B", TNCLIDouble(TNCLIMember(entries[i], "feerate")))});
    }
    appendTable(frame, TNRenderTable({"Txid", "Size", "Feerate"}, rows, {1, 2}));
  }
  return frame + "\x1b[J";
}

int TNCLIDashboard(const TNCLIArguments&) {
  if (!isatty(STDOUT_FILENO)) {
    TNCLIPrintFailure("dashboard needs a terminal (stdout is not a TTY)");
    return 1;
  }
  // The handlers go in first, so a signal can never end the process with raw modes set.
  quitRequested = 0;
  SignalScope signals;
  // Raw input: keys arrive one by one without echo, and Ctrl-C arrives as the byte 3 instead of
  // killing the process with the screen still switched.
  struct termios saved {};
  const bool haveAttributes = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (haveAttributes) {
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  }
  writeToTerminal(kEnterScreen);

  bool watchInput = true;
  while (!quitRequested) {
    TNError error;
    std::optional<nlohmann::json> status = TNCLICall("getstatus", std::nullopt, &error);
    nlohmann::json recent, pool;
    if (status) {
      recent = TNCLICall("getrecentblocks", nlohmann::json{{"count", 8}}).value_or(nullptr);
      pool = TNCLICall("getmempool", std::nullopt).value_or(nullptr);
    }
    if (quitRequested) break;
    writeToTerminal(TNCLIDashboardFrame(status, error, recent, pool));

    Wait wait = waitForKey(watchInput);
    if (wait == Wait::quit) break;
    // At end of input every wait would return at once; plain sleeps keep the pace.
    if (wait == Wait::endOfInput) watchInput = false;
  }

  writeToTerminal(kLeaveScreen);
  if (haveAttributes) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return 0;
}
