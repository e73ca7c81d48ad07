#include "cli/wallet_commands.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/call.h"
#include "cli/command_support.h"
#include "cli/options.h"
#include "cli/table.h"
#include "cli/term.h"
#include "core/secret.h"
#include "platform/text.h"

namespace {

constexpr uint64_t kBitsPerCoin = 100'000'000;
constexpr uint64_t kMaxWholeCoins = 21'000'000;

// The prompt's state as its signal handlers see it: written before the handlers are installed and
// while they are (the flags and the buffer pointer atomically for them), only read by them.
struct termios promptSavedAttributes;  // the terminal as it was: put back when the prompt is left
struct termios promptQuietAttributes;  // the same with echo off: put back after a suspend
volatile sig_atomic_t promptEchoChanged = 0;
char* volatile promptBuffer = nullptr;  // the line read so far, wiped if a signal ends the process
volatile size_t promptBufferSize = 0;
char promptText[256];  // the prompt, written again when the program is continued
volatile size_t promptTextLength = 0;

void writeToTerminal(const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT at the prompt: the terminal back as it was, the secret typed
// so far wiped, then the process ends by the signal. SIGQUIT ends it as Ctrl-C does, since its
// own default would write a core file of a process that holds a passphrase.
extern "C" void restoreTerminalAndDie(int signal) {
  if (promptEchoChanged) tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptSavedAttributes);
  if (char* buffer = promptBuffer) {
    for (size_t i = 0; i < promptBufferSize; i++) static_cast<volatile char*>(buffer)[i] = 0;
  }
  writeToTerminal("\n", 1);
  if (signal == SIGQUIT) signal = SIGINT;
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Ctrl-Z at the prompt: the shell gets its terminal back with echo on (and the half-typed line
// discarded, so it never reaches the shell), then the process stops as it would have. When it is
// continued, echo goes off again before the next byte is read.
extern "C" void suspendAtPrompt(int) {
  const int savedErrno = errno;
  if (promptEchoChanged) tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptSavedAttributes);
  writeToTerminal("\n", 1);  // the shell's report of the stop then starts on a line of its own
  struct sigaction stop {};
  struct sigaction ours {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &ours);
  sigset_t suspend;
  sigset_t before;
  sigemptyset(&suspend);
  sigaddset(&suspend, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &suspend, &before);
  raise(SIGTSTP);  // stops here until continued
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  if (promptEchoChanged) tcsetattr(STDIN_FILENO, TCSANOW, &promptQuietAttributes);
  errno = savedErrno;
}

// Continued after any stop (Ctrl-Z, or a SIGSTOP after which the shell may have reset the modes):
// echo off again, and the prompt shown again, since the user is to type the whole line anew.
extern "C" void continueAtPrompt(int) {
  const int savedErrno = errno;
  if (promptEchoChanged) tcsetattr(STDIN_FILENO, TCSANOW, &promptQuietAttributes);
  writeToTerminal(promptText, promptTextLength);
  errno = savedErrno;
}

// Handlers for the signals that end, stop or continue a process from the terminal, restored on
// destruction. Every one of them is blocked while any of them runs, except that the continue
// handler may run inside the suspend handler: a continue signal held pending there would be
// discarded by the stop the suspend handler raises, and echo would stay on.
class PromptSignalGuard {
 public:
  PromptSignalGuard() {
    sigset_t all;
    sigemptyset(&all);
    for (const Entry& entry : kEntries) sigaddset(&all, entry.signal);
    for (size_t i = 0; i < kCount; i++) {
      struct sigaction action {};
      action.sa_handler = kEntries[i].handler;
      action.sa_mask = all;
      if (kEntries[i].signal == SIGTSTP) sigdelset(&action.sa_mask, SIGCONT);
      // The continue handler must not hold up the reading.
      if (kEntries[i].signal == SIGCONT) action.sa_flags = SA_RESTART;
      sigaction(kEntries[i].signal, &action, &_saved[i]);
    }
  }
  ~PromptSignalGuard() {
    for (size_t i = 0; i < kCount; i++) sigaction(kEntries[i].signal, &_saved[i], nullptr);
  }

 private:
  struct Entry {
    int signal;
    void (*handler)(int);
  };
  static constexpr Entry kEntries[] = {
      {SIGINT, restoreTerminalAndDie}, {SIGTERM, restoreTerminalAndDie},
      {SIGHUP, restoreTerminalAndDie}, {SIGQUIT, restoreTerminalAndDie},
      {SIGTSTP, suspendAtPrompt},      {SIGCONT, continueAtPrompt},
  };
  static constexpr size_t kCount = sizeof kEntries / sizeof kEntries[0];
  struct sigaction _saved[kCount];
};

bool isASCIIDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Value of "--name <value>" in the arguments from `start` on: the last one with a value counts.
std::optional<int64_t> optionValue(const TNCLIArguments& arguments, size_t start,
                                   std::string_view name) {
  std::optional<int64_t> value;
  for (size_t i = start; i < arguments.size(); i++) {
    if (arguments[i] == name && i + 1 < arguments.size()) value = TNLenientInt64(arguments[++i]);
  }
  return value;
}

}  // namespace

std::optional<std::string> TNCLIReadPassphrase(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);

  char buffer[1024];
  promptTextLength = 0;
  std::memcpy(promptText, prompt.data(), std::min(prompt.size(), sizeof promptText));
  promptBuffer = buffer;
  promptBufferSize = sizeof buffer;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  promptTextLength = std::min(prompt.size(), sizeof promptText);

  PromptSignalGuard guard;
  struct termios attributes {};
  bool echoChanged = false;
  if (tcgetattr(STDIN_FILENO, &attributes) == 0) {
    promptSavedAttributes = attributes;
    attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    promptQuietAttributes = attributes;
    // Armed before echo goes off: a Ctrl-C typed the moment it does must still find the saved
    // modes (putting back unchanged modes is harmless).
    std::atomic_signal_fence(std::memory_order_seq_cst);
    promptEchoChanged = 1;
    echoChanged = tcsetattr(STDIN_FILENO, TCSAFLUSH, &attributes) == 0;
    promptEchoChanged = echoChanged;
  }

  // Byte by byte from the descriptor, so no copy of the secret is left in a stdio buffer and the
  // rest of piped input stays for the next prompt.
  size_t length = 0;
  bool endOfInput = false;
  while (length < sizeof buffer - 1) {
    ssize_t got = read(STDIN_FILENO, buffer + length, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      endOfInput = true;
      break;
    }
    if (buffer[length++] == '\n') break;
  }

  std::optional<std::string> passphrase;
  if (!(endOfInput && length == 0)) {
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) length--;
    std::string_view line(buffer, length);
    passphrase = TNIsValidUTF8(line) ? std::string(line) : std::string();
  }
  TNSecureZero(buffer, sizeof buffer);

  if (echoChanged) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptSavedAttributes);
    promptEchoChanged = 0;
  }
  promptBuffer = nullptr;
  promptTextLength = 0;
  std::fputs("\n", stderr);
  return passphrase;
}

std::optional<uint64_t> TNCLIParseAmount(std::string_view text) {
  if (text.empty() || text.size() > 24) return std::nullopt;
  size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  if (fraction.find('.') != std::string_view::npos) return std::nullopt;
  if (whole.empty() || !isASCIIDigits(whole)) return std::nullopt;
  if (fraction.size() > 8 || !isASCIIDigits(fraction)) return std::nullopt;

  uint64_t coins = 0;
  for (char c : whole) {
    coins = coins * 10 + static_cast<uint64_t>(c - '0');
    if (coins > kMaxWholeCoins) return std::nullopt;  // also keeps the sum far from overflow
  }
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; i++) {
    bits = bits * 10 + (i < fraction.size() ? static_cast<uint64_t>(fraction[i] - '0') : 0);
  }
  return coins * kBitsPerCoin + bits;
}

std::string TNCLIAbsolutePath(std::string_view argument) {
  std::string path = TNCLIExpandTilde(argument);
  if (!path.empty() && path.front() == '/') return path;
  std::error_code failure;
  std::string directory = std::filesystem::current_path(failure).string();
  if (failure) return path;  // the daemon refuses it with its own message
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory + path;
}

int TNCLINewWallet(const TNCLIArguments&) {
  std::optional<std::string> first = TNCLIReadPassphrase("Choose a passphrase (min 8 chars): ");
  if (!first || TNUTF16Length(*first) < 8) {
    if (first) TNSecureZero(first->data(), first->size());
    TNCLIPrintFailure("passphrase must be at least 8 characters");
    return 1;
  }
  std::optional<std::string> second = TNCLIReadPassphrase("Confirm passphrase: ");
  bool same = second && *second == *first;
  if (second) TNSecureZero(second->data(), second->size());
  if (!same) {
    TNSecureZero(first->data(), first->size());
    TNCLIPrintFailure("passphrases do not match — nothing was created");
    return 1;
  }
  TNError error;
  nlohmann::json params = {{"passphrase", *first}};
  TNSecureZero(first->data(), first->size());
  auto result =
      TNCLICallWithSpinner("walletcreate", params, "deriving keys (600k PBKDF2 rounds)…", &error);
  if (!result) {
    TNCLIPrintError(error);
    return 1;
  }
  if (TNCLIPrintedAsJSON(*result)) return 0;
  TNCLIPrintSuccess("wallet created and unlocked (auto-locks after 5 minutes)");
  TNCLIWriteOut("  first address: " + TNAccent(TNCLIText(TNCLIMember(*result, "address"))) + "\n");
  TNCLIWriteOut("  " + TNMuted("back it up: tarnel-cli export ~/tarnel-wallet.backup") + "\n");
  return 0;
}

int TNCLIUnlock(const TNCLIArguments& arguments) {
  int64_t timeout = optionValue(arguments, 0, "--timeout").value_or(300);
  std::string passphrase = TNCLIReadPassphrase("Passphrase: ").value_or("");
  // A negative value travels as its two's-complement unsigned form; the daemon clamps it.
  nlohmann::json params = {{"passphrase", passphrase}, {"timeout", static_cast<uint64_t>(timeout)}};
  TNSecureZero(passphrase.data(), passphrase.size());
  TNError error;
  auto result = TNCLICallWithSpinner("walletunlock", params, "unlocking…", &error);
  if (!result) {
    TNCLIPrintError(error);
    return 1;
  }
  if (TNCLIPrintedAsJSON(*result)) return 0;
  TNCLIPrintSuccess("wallet unlocked for " + TNCLIText(TNCLIMember(*result, "timeout")) +
                    " seconds");
  return 0;
}

int TNCLILock(const TNCLIArguments&) {
  TNError error;
  auto result = TNCLICall("walletlock", std::nullopt, &error);
  if (!result) {
    TNCLIPrintError(error);
    return 1;
  }
  if (TNCLIPrintedAsJSON(*result)) return 0;
  TNCLIPrintSuccess("wallet locked");
  return 0;
}

int TNCLIBalance(const TNCLIArguments&) {
  TNError error;
  auto result = TNCLICall("getbalance", std::nullopt, &error);
  if (!result) {
    TNCLIPrintError(error);
    return 1;
  }
  if (TNCLIPrintedAsJSON(*result)) return 0;
  uint64_t confirmed = TNCLIUInt(TNCLIMember(*result, "confirmed"));
  int64_t pending = TNCLIInt(TNCLIMember(*result, "pending"));
  uint64_t immature = TNCLIUInt(TNCLIMember(*result, "immature"));
  std::vector<TNTableRow> rows = {{"Confirmed", TNAccent(TNFormatAmount(confirmed))}};
  if (pending != 0) {
    std::string text = TNFormatSignedAmount(pending);
    rows.push_back({"Pending", pending < 0 ? TNWarnText(text) : TNGood(text)});
  }
  if (immature != 0) rows.push_back({"Immature", TNMuted(TNFormatAmount(immature))});
  TNCLIWriteOut(TNRenderTable({"Balance", "Amount"}, rows, {1}));
  if (immature != 0) {
    TNCLIWriteOut(TNMuted("  immature = freshly mined coinbase; spendable after 10 confirmations") +
                  "\n");
  }
  return 0;
}

int TNCLIAddress(const TNCLIArguments& arguments) {
  TNError error;
  if (!arguments.empty() && arguments[0] == "new") {
    auto result = TNCLICall("getnewaddress", std::nullopt, &error);
    if (!result) {
      TNCLIPrintError(error);
      return 1;
    }
    if (TNCLIPrintedAsJSON(*result)) return 0;
    TNCLIPrintSuccess("new receive address");
    TNCLIWriteOut("  " + TNAccent(TNCLIText(TNCLIMember(*result, "address"))) + "  " +
                  TNMuted(TNCLIText(TNCLIMember(*result, "path"))) + "\n");
    return 0;
  }
  auto result = TNCLICall("listaddresses", std::nullopt, &error);
  if (!result) {
    TNCLIPrintError(error);
    return 1;
  }
  if (TNCLIPrintedAsJSON(*result)) return 0;
  std::vector<TNTableRow> rows;
  for (const nlohmann::json& key : TNCLIList(*result)) {
    rows.push_back({TNAccent(TNCLIText(TNCLIMember(key, "address"))),
                    TNCLIText(TNCLIMember(key, "path")),
                    TNCLIFlag(TNCLIMember(key, "change")) ? TNMuted("change") : "receive"});
  }
  TNCLIWriteOut(TNRenderTable({"Address", "Path", "Type"}, rows));
  TNCLIWriteOut(TNMuted("  tarnel-cli address new — generate a fresh one") + "\n");
  return 0;
}

int TNCLISend(const TNCLIArguments& arguments) {
  if (arguments.size() < 2) {
    TNCLIPrintFailure("usage: tarnel-cli send <address> <amount-in-TNL> [--feerate bits/byte]");
    return 2;
  }
  std::optional<uint64_t> amount = TNCLIParseAmount(arguments[1]);
  if (!amount) {
    TNCLIPrintFailure("'" + arguments[1] +
                      "' is not a valid amount — use TNL with up to 8 decimals, e.g. 1.5 or "
                      "0.00025");
    return 2;
  }
  nlohmann::json params = {{"address", arguments[0]}, {"amount", *amount}};
  if (auto feeRate = optionValue(arguments, 2, "--feerate")) params["feerate"] = *feeRate;
  TNError error;
  auto result = TNCLICall("sendtoaddress", params, &error);
  if (!result) {
    TNCLIPrintError(error);
    return 1;
  }
  if (TNCLIPrintedAsJSON(*result)) return 0;
  TNCLIPrintSuccess("sent " + TNFormatAmount(*amount) + " to " + arguments[0]);
  TNCLIWriteOut("  txid: " + TNAccent(TNCLIText(TNCLIMember(*result, "txid"))) +
                "\n  fee:  " + TNFormatAmount(TNCLIUInt(TNCLIMember(*result, "fee"))) + "\n");
  TNCLIWriteOut("  " + TNMuted("it will confirm in the next mined block — tarnel-cli mine") + "\n");
  return 0;
}

int TNCLIHistory(const TNCLIArguments&) {
  TNError error;
  auto result = TNCLICall("history", nlohmann::json{{"limit", 50}}, &error);
  if (!result) {
    TNCLIPrintError(error);
    return 1;
  }
  if (TNCLIPrintedAsJSON(*result)) return 0;
  const nlohmann::json& entries = TNCLIList(*result);
  if (entries.empty()) {
    TNCLIWriteOut(TNMuted("no wallet transactions yet — mine some blocks!") + "\n");
    return 0;
  }
  std::vector<TNTableRow> rows;
  for (const nlohmann::json& entry : entries) {
    int64_t delta = TNCLIInt(TNCLIMember(entry, "delta"));
    int64_t confirmations = TNCLIInt(TNCLIMember(entry, "confirmations"));
    std::string amount = TNFormatSignedAmount(delta);
    rows.push_back({TNRelativeTime(TNCLIInt(TNCLIMember(entry, "time"))),
                    TNCLIText(TNCLIMember(entry, "category")),
                    delta < 0 ? TNBad(amount) : TNGood(amount),
                    TNShortHash(TNCLIText(TNCLIMember(entry, "txid"))),
                    confirmations >= 1 ? std::to_string(confirmations) : TNWarnText("0")});
  }
  TNCLIWriteOut(TNRenderTable({"When", "Type", "Amount", "Txid", "Conf"}, rows, {2, 4}));
  return 0;
}

int TNCLIExport(const TNCLIArguments& arguments) {
  if (arguments.empty()) {
    TNCLIPrintFailure("usage: tarnel-cli export <file>");
    return 2;
  }
  TNError error;
  auto result =
      TNCLICall("walletexport", nlohmann::json{{"path", TNCLIAbsolutePath(arguments[0])}}, &error);
  if (!result) {
    TNCLIPrintError(error);
    return 1;
  }
  if (TNCLIPrintedAsJSON(*result)) return 0;
  TNCLIPrintSuccess("encrypted wallet backup written to " +
                    TNCLIText(TNCLIMember(*result, "exported")));
  TNCLIWriteOut("  " + TNMuted("the backup is AES-256-GCM encrypted with your passphrase") + "\n");
  return 0;
}

int TNCLIImport(const TNCLIArguments& arguments) {
  if (arguments.empty()) {
    TNCLIPrintFailure("usage: tarnel-cli import <file> [--force]");
    return 2;
  }
  bool force = false;
  for (const std::string& argument : arguments) force = force || argument == "--force";
  TNError error;
  nlohmann::json params = {{"path", TNCLIAbsolutePath(arguments[0])}, {"force", force}};
  auto result = TNCLICall("walletimport", params, &error);
  if (!result) {
    TNCLIPrintError(error);
    return 1;
  }
  if (TNCLIPrintedAsJSON(*result)) return 0;
  TNCLIPrintSuccess("wallet imported");
  TNCLIWriteOut("  " + TNMuted("unlock it with the backup's passphrase: tarnel-cli unlock") + "\n");
  return 0;
}
