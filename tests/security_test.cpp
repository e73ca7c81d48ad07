// End-to-end tests of what Tarnel defends against, each from the position of the attacker it
// names (docs/SECURITY.md lists them): another local user who takes the RPC port while the daemon
// is down, or who plants links, or who can write into a careless data directory; a process that
// reads the daemon's memory after the fact; a local flood without the token; a hostile body from
// the token's holder; a terminal left suspended at a prompt; a README example copied as it is.
// Everything runs the real tarneld and tarnel-cli; tests that need another user skip without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/hash.h"
#include "core/secret.h"
#include "daemon_testkit.h"
#include "platform/json_writer.h"
#include "run_program.h"
#include "socket_testkit.h"
#include "terminal_session.h"
#include "testkit.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The uid the tests give away files and sockets to when they run as root.
constexpr uid_t kStranger = 65534;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string randomHex(size_t bytes) { return TNHexFromData(*TNRandomBytes(bytes)); }

// A data directory as the daemon makes it (0700, with a 0600 token and tarnel.conf naming `port`),
// without starting one.
void makeDataDir(const std::filesystem::path& data, const std::string& token, uint16_t port) {
  TNMakePrivateDirectory(data);
  TNWritePrivateFile(data / "token", token + "\n");
  TNWritePrivateFile(data / "tarnel.conf", "rpcport=" + std::to_string(port) + "\n");
}

TNProgramResult runClient(const std::filesystem::path& data, std::vector<std::string> arguments,
                          const std::string& input = "") {
  TNProgramRun run;
  run.arguments = std::move(arguments);
  run.environment = {{"TARNEL_DATADIR", data.string()},
                     {"HOME", data.parent_path().string()},
                     {"NO_COLOR", std::nullopt}};
  run.input = input;
  run.timeout = 30s;
  return TNRunProgram(TNTestBinary("tarnel-cli"), run);
}

// A listener on 127.0.0.1:port run by another user (kStranger) in a child process: it accepts
// every connection and passes on, through a pipe, every byte a client sends it. Only root can
// make one.
class StrangersListener {
 public:
  explicit StrangersListener(uint16_t port) {
    int ready[2];
    if (::pipe2(_capture, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    ::fcntl(_capture[0], F_SETPIPE_SZ, 1 << 20);
    _pid = ::fork();
    if (_pid < 0) std::abort();
    if (_pid == 0) {
      // Only system calls from here on: the test process has other threads.
      ::close(_capture[0]);
      ::close(ready[0]);
      if (::setresgid(kStranger, kStranger, kStranger) != 0 ||
          ::setresuid(kStranger, kStranger, kStranger) != 0) {
        ::_exit(2);
      }
      serve(port, ready[1], _capture[1]);
    }
    ::close(_capture[1]);
    ::close(ready[1]);
    char verdict = 0;
    _listening = ::read(ready[0], &verdict, 1) == 1 && verdict == 'y';
    ::close(ready[0]);
  }
  ~StrangersListener() {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    ::close(_capture[0]);
  }
  bool listening() const { return _listening; }
  // Every byte clients have sent so far.
  std::string captured() {
    char buffer[65536];
    pollfd ready{_capture[0], POLLIN, 0};
    while (::poll(&ready, 1, 200) == 1) {
      ssize_t got = ::read(_capture[0], buffer, sizeof buffer);
      if (got <= 0) break;
      _captured.append(buffer, static_cast<size_t>(got));
    }
    return _captured;
  }

 private:
  [[noreturn]] static void serve(uint16_t port, int ready, int capture) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, 16) == 0;
    char verdict = ok ? 'y' : 'n';
    (void)!::write(ready, &verdict, 1);
    if (!ok) ::_exit(1);
    for (;;) {
      int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      char buffer[4096];
      pollfd incoming{connection, POLLIN, 0};
      // Whatever arrives within a moment: a client that sends nothing is not waited for long.
      while (::poll(&incoming, 1, 300) == 1) {
        ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        (void)!::write(capture, buffer, static_cast<size_t>(got));
      }
      ::close(connection);
    }
  }

  pid_t _pid = -1;
  int _capture[2] = {-1, -1};
  bool _listening = false;
  std::string _captured;
};

// Resident-set figures of another process, in KiB, from /proc/<pid>/status.
size_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// How often `needle` occurs in the readable memory of process `pid`; nothing when its memory
// cannot be read at all.
std::optional<size_t> occurrencesInMemory(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) {
    if (mem >= 0) ::close(mem);
    return std::nullopt;
  }
  size_t found = 0;
  bool readAny = false;
  std::vector<char> chunk(1 << 20);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    if (permissions.empty() || permissions[0] != 'r' || line.find("[vvar") != std::string::npos) {
      continue;
    }
    uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    std::string carry;  // the end of the previous chunk, so a match across chunks is seen
    for (uint64_t at = start; at < end;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
      ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      readAny = true;
      std::string window = carry + std::string(chunk.data(), static_cast<size_t>(got));
      for (size_t hit = window.find(needle); hit != std::string::npos;
           hit = window.find(needle, hit + 1)) {
        found++;
      }
      carry = window.substr(window.size() - std::min(window.size(), needle.size() - 1));
      at += static_cast<uint64_t>(got);
    }
  }
  ::close(mem);
  if (!readAny) return std::nullopt;
  return found;
}

std::unique_ptr<TNTestDaemon> startDaemon(const std::filesystem::path& data) {
  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon = TNTestDaemon::start({.dataDir = data}, &failure);
  EXPECT_TRUE(daemon) << failure;
  return daemon;
}

// `tarnel-cli unlock` on a data directory of its own under `dir`, for a terminal session: it asks
// for the passphrase before it talks to any daemon.
TNProgramRun unlockPromptRun(const TNTempDir& dir) {
  const std::filesystem::path data = dir.path() / "data";
  makeDataDir(data, randomHex(32), TNFreeLoopbackPort());
  TNProgramRun run;
  run.arguments = {"unlock"};
  run.environment = {{"TARNEL_DATADIR", data.string()}, {"NO_COLOR", std::nullopt}};
  return run;
}

// Whether the session's terminal has echo off within 5 s.
bool echoTurnsOff(TNTerminalSession& session) {
  for (int i = 0; i < 500; i++) {
    if ((session.attributes().c_lflag & ECHO) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

// Hole 1. Attacker: another local user who binds the daemon's port while tarneld is down. No
// client command may hand such a listener the token or a passphrase; each refuses with the port.
TEST(Security, ClientSendsNothingToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a listener as another user";
  TNTempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const uint16_t port = TNFreeLoopbackPort();
  const std::string token = randomHex(32);
  makeDataDir(data, token, port);
  StrangersListener stranger(port);
  ASSERT_TRUE(stranger.listening());

  const std::string passphrase = "stranger-must-not-see-" + randomHex(8);
  const std::string twice = passphrase + "\n" + passphrase + "\n";
  const std::string address = "B" + std::string(33, '1');
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"status"}, ""},
      {{"newwallet"}, twice},
      {{"unlock"}, twice},
      {{"lock"}, ""},
      {{"balance"}, ""},
      {{"address"}, ""},
      {{"address", "new"}, ""},
      {{"send", address, "1.5"}, ""},
      {{"history"}, ""},
      {{"mine", "1"}, ""},
      {{"mine", "start"}, ""},
      {{"mempool"}, ""},
      {{"block", "0"}, ""},
      {{"tx", std::string(64, 'a')}, ""},
      {{"peers"}, ""},
      {{"export", dir.file("b").string()}, ""},
      {{"import", dir.file("b").string(), "--force"}, ""},
      {{"stop"}, ""},
  };
  const std::string refusal = "\u2716 127.0.0.1:" + std::to_string(port) + " is held by uid " +
                              std::to_string(kStranger) +
                              ", not by your tarneld \u2014 nothing was sent; stop that program, "
                              "or move Tarnel to a free port (rpcport= in tarnel.conf)\n";
  for (const auto& [arguments, input] : commands) {
    TNProgramResult result = runClient(data, arguments, input);
    EXPECT_EQ(result.status, 1) << arguments[0];
    EXPECT_TRUE(result.err.ends_with(refusal)) << arguments[0] << ": " << result.err;
  }
  const std::string captured = stranger.captured();
  EXPECT_EQ(captured.find(token), std::string::npos) << "the token reached the stranger";
  EXPECT_EQ(captured.find(passphrase), std::string::npos) << "a passphrase reached the stranger";
  EXPECT_EQ(captured, "") << "not a byte of any request is sent";
}

// Hole 2. Attacker: someone who can write into the directory a backup goes to and plants a link
// at the name the export used to write through. What the link leads to stays byte for byte as it
// was, a missing target is not created, and the backup is the wallet, owner-only.
TEST(Security, ExportNeverWritesThroughAPlantedLink) {
  TNTempDir dir;
  std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir.path() / "data");
  ASSERT_TRUE(daemon);
  daemon->result("walletcreate", {{"passphrase", "planted links " + randomHex(4)}});
  const std::string wallet = readAll(dir.path() / "data" / "wallet.dat");

  const std::filesystem::path backups = dir.path() / "backups";
  TNMakePrivateDirectory(backups);
  const std::filesystem::path victim = dir.file("victim.txt");
  std::ofstream(victim) << "the user's own file, not a wallet";
  const std::filesystem::path missing = dir.file("created-by-the-link");
  struct {
    const char* name;
    std::filesystem::path target;
  } cases[] = {{"link to an existing file", victim}, {"link to a missing path", missing}};
  for (const auto& c : cases) {
    const std::filesystem::path backup = backups / (std::string(c.name) + ".dat");
    std::filesystem::path planted = backup;
    planted += ".tmp";
    std::filesystem::create_symlink(c.target, planted);
    json answer = daemon->result("walletexport", {{"path", backup.string()}});
    EXPECT_EQ(answer["exported"], backup.string()) << c.name;
    EXPECT_EQ(readAll(victim), "the user's own file, not a wallet") << c.name;
    EXPECT_FALSE(std::filesystem::exists(missing)) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(planted)) << c.name << ": the link is left alone";
    EXPECT_FALSE(std::filesystem::is_symlink(backup)) << c.name;
    EXPECT_EQ(readAll(backup), wallet) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(backup.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << c.name;
  }
  EXPECT_EQ(daemon->stop().status, 0);
}

// Hole 3. Attacker: another local user who can write into (or read) a data directory or file
// that is open to others, or who owns it. The daemon refuses to start on it and the client refuses
// to send from it, each with the path and the command that fixes it; nothing is rewritten.
TEST(Security, DaemonAndClientRefuseWhatOthersCouldHaveWritten) {
  const std::string me = std::to_string(::geteuid());
  struct Case {
    const char* name;
    const char* file;  // "" for the directory itself
    mode_t mode;       // 0: keep the mode, give the path to kStranger instead (root only)
    bool client;       // the client reads it too
  } cases[] = {
      {"world-writable directory", "", 0777, true},
      {"directory others may enter", "", 0711, true},
      {"directory of another user", "", 0, true},
      {"world-writable token", "token", 0666, true},
      {"readable token", "token", 0644, true},
      {"token of another user", "token", 0, true},
      {"group-writable tarnel.conf", "tarnel.conf", 0620, true},
      {"readable wallet.dat", "wallet.dat", 0644, false},
      {"writable mining_address", "mining_address", 0602, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode == 0 && ::geteuid() != 0) continue;  // only root can give a path away
    TNTempDir dir;
    const std::filesystem::path data = dir.path() / "data";
    const uint16_t port = TNFreeLoopbackPort();
    // A token of zeros: what a stranger who could write it would choose.
    makeDataDir(data, std::string(64, '0'), port);
    if (std::string(c.file) == "wallet.dat") TNWritePrivateFile(data / c.file, "{}");
    if (std::string(c.file) == "mining_address") TNWritePrivateFile(data / c.file, "B1\n");
    const std::filesystem::path path = c.file[0] ? data / c.file : data;
    const bool directory = c.file[0] == '\0';
    const std::string named = (directory ? "data directory " : "") + path.string();
    std::string message;
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      message = named + " is open to other users (mode " + mode + ") \u2014 run: chmod " +
                (directory ? "700 " : "600 ") + path.string();
    } else {
      ASSERT_EQ(::chown(path.c_str(), kStranger, static_cast<gid_t>(-1)), 0);
      message = named + " belongs to uid " + std::to_string(kStranger) + ", not to you (uid " + me +
                ") \u2014 run as root: chown " + me + " " + path.string();
    }
    const std::string before = directory ? "" : readAll(path);

    TNDaemonExit daemon = TNTestDaemon::runToExit({.dataDir = data, .port = port}, 10s);
    EXPECT_FALSE(daemon.timedOut) << "the daemon started on it";
    EXPECT_EQ(daemon.status, 1);
    EXPECT_TRUE(daemon.err.ends_with("tarneld: " + message + "\n")) << daemon.err;
    if (!directory) {
      EXPECT_EQ(readAll(path), before);
    }
    if (!c.client) continue;

    TNProgramResult client = runClient(data, {"status"});
    EXPECT_EQ(client.status, 1);
    EXPECT_EQ(client.err, "\u2716 " + message + "\n");
  }
}

// Hole 4. Attacker: anything that reads the daemon's memory later (a core file, a debugger, a
// swap image). After walletunlock and walletlock the passphrase is nowhere in it, and the daemon
// allows no core file. Reading another process's memory needs root once the daemon has made
// itself undumpable; without root, that the test cannot read it is itself the check.
TEST(Security, DaemonMemoryHoldsNoPassphraseAfterUnlockAndLock) {
  // An AddressSanitizer daemon maps terabytes of shadow memory: a scan of every readable page
  // outlasts the test's time limit and tells nothing the plain build does not.
  if (TNTestAddressSanitizer) GTEST_SKIP() << "the memory scan runs in the plain build";
  TNTempDir dir;
  std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir.path() / "data");
  ASSERT_TRUE(daemon);
  const std::string passphrase = "memory-scan-" + randomHex(16);
  daemon->result("walletcreate", {{"passphrase", passphrase}});
  daemon->result("walletlock");
  daemon->result("walletunlock", {{"passphrase", passphrase}, {"timeout", 60}});
  daemon->result("walletlock");

  std::ifstream limits("/proc/" + std::to_string(daemon->pid()) + "/limits");
  std::string coreLine;
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) == 0) coreLine = line;
  }
  std::istringstream coreFields(coreLine.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  coreFields >> soft >> hard;
  EXPECT_EQ(soft, "0") << coreLine;
  EXPECT_EQ(hard, "0") << coreLine;

  std::optional<size_t> found = occurrencesInMemory(daemon->pid(), passphrase);
  if (::geteuid() != 0) {
    EXPECT_FALSE(found.has_value()) << "another process of the same user read the daemon's memory";
  } else {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, 0u) << "copies of the passphrase left in the daemon's memory";
    // The scan does see the heap: the token the daemon keeps is found there.
    EXPECT_GT(occurrencesInMemory(daemon->pid(), daemon->token()).value_or(0), 0u);
  }
  EXPECT_EQ(daemon->stop().status, 0);
}

// Hole 5. Attacker: whoever looks at the screen after a passphrase prompt was suspended with
// Ctrl-Z and brought back with fg. Echo is off again before the user types on, and what is typed
// then does not appear. (The test's program is not under a job-control shell, so the terminal's
// Ctrl-Z does not actually stop it; the continue signal a shell's fg sends is sent by hand.)
TEST(Security, PromptKeepsEchoOffAcrossSuspendAndResume) {
  TNTempDir dir;
  TNTerminalSession session(TNTestBinary("tarnel-cli"), unlockPromptRun(dir));
  ASSERT_TRUE(session.waitFor("Passphrase: "));
  auto echoOff = [&] { return echoTurnsOff(session); };
  ASSERT_TRUE(echoOff());
  session.type("before-suspend");
  session.type("\x1a");  // Ctrl-Z: the client gives the line back to the shell
  ASSERT_TRUE(session.waitFor("Passphrase: \r\n", 5s)) << session.output();
  session.signal(SIGCONT);  // fg
  ASSERT_TRUE(session.waitFor("Passphrase: \r\nPassphrase: ", 5s)) << session.output();
  EXPECT_TRUE(echoOff()) << "echo came back on after the suspend";
  session.type("typed-after-fg\r");
  EXPECT_EQ(session.waitForExit(), 1);
  EXPECT_EQ(session.output().find("typed-after-fg"), std::string::npos) << session.output();
  EXPECT_EQ(session.output().find("before-suspend"), std::string::npos) << session.output();
  EXPECT_EQ(session.attributes().c_lflag & ECHO, static_cast<tcflag_t>(ECHO));
}

// Hole 5. SIGQUIT (Ctrl-\) at the prompt ends the client like Ctrl-C: the terminal restored and
// no core file of a process holding half a passphrase.
TEST(Security, QuitAtThePromptEndsLikeInterrupt) {
  TNTempDir dir;
  TNTerminalSession session(TNTestBinary("tarnel-cli"), unlockPromptRun(dir));
  ASSERT_TRUE(session.waitFor("Passphrase: "));
  echoTurnsOff(session);
  session.type("half typed\x1c");  // Ctrl-\ sends SIGQUIT
  EXPECT_EQ(session.waitForExit(), -1);
  EXPECT_EQ(session.terminatingSignal(), SIGINT);
  EXPECT_EQ(session.attributes().c_lflag & ECHO, static_cast<tcflag_t>(ECHO));
  EXPECT_EQ(session.output().find("half typed"), std::string::npos);
}

// Hole 6. Attacker: any local process without the token, sending as fast as it can. The owner's
// requests, sent meanwhile, are all answered: the stranger's refusals come out of a bucket of
// their own.
TEST(Security, TokenlessFloodLeavesTheOwnersRequestsAnswered) {
  TNTempDir dir;
  std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir.path() / "data");
  ASSERT_TRUE(daemon);
  const uint16_t port = daemon->port();
  std::atomic<bool> flooding{true};
  std::atomic<size_t> sent{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 3; i++) {
    flood.emplace_back([&] {
      const std::string request = TNTestPost(R"({"method":"getstatus"})", "");
      while (flooding) {
        int fd = TNTestConnect(port);
        if (fd < 0) continue;
        TNTestSendAll(fd, request);
        TNTestReadUntilClosed(fd, 2s);
        ::close(fd);
        sent++;
      }
    });
  }
  // Far beyond the bucket's burst and refill before the owner begins.
  while (sent < 1500) std::this_thread::sleep_for(5ms);
  int answered = 0;
  for (int i = 0; i < 50; i++) {
    json reply = daemon->call("getstatus");
    if (reply.is_object() && reply.contains("result")) answered++;
  }
  flooding = false;
  for (std::thread& thread : flood) thread.join();
  EXPECT_EQ(answered, 50) << "the owner was throttled by a stranger's flood";

  // The flood itself was throttled once its own bucket ran dry.
  TNTestHTTPReply refused = TNTestExchange(port, TNTestPost(R"({"method":"getstatus"})", ""));
  EXPECT_TRUE(refused.status == 401 || refused.status == 429) << refused.status;
  EXPECT_EQ(daemon->stop().status, 0);
}

// Hole 7. Attacker: the token's holder (or a program it runs) sending bodies built to cost the
// daemon memory: 1 MiB of nested arrays, as a body and inside an object, several at once. The
// daemon's peak resident memory grows by no more than 16 MiB over all of them, 4 MiB for each of
// the four at a time (about 3 MiB in all is what it takes; building the whole tree took 40 to
// 70 MiB for each one, or ended the daemon when the tree was copied), and it answers each with a
// parse error. Under AddressSanitizer, which holds freed memory back, the bound is four times
// that.
TEST(Security, NestedBodiesKeepTheDaemonsMemoryBounded) {
  TNTempDir dir;
  std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir.path() / "data");
  ASSERT_TRUE(daemon);
  const size_t depth = (1 << 20) / 2 - 64;
  const std::string bare = std::string(depth, '[') + std::string(depth, ']');
  const std::string prefix = R"({"jsonrpc":"2.0","id":1,"method":"getstatus","params":{"x":)";
  const size_t inner = ((1 << 20) - prefix.size() - 2) / 2;
  const std::string wrapped = prefix + std::string(inner, '[') + std::string(inner, ']') + "}}";
  ASSERT_LE(wrapped.size(), size_t{1} << 20);

  ASSERT_TRUE(daemon->call("getstatus").is_object());
  const size_t before = statusKiB(daemon->pid(), "VmHWM");
  ASSERT_GT(before, 0u);
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; i++) {
    senders.emplace_back([&, i] {
      TNTestHTTPReply reply =
          TNTestExchange(daemon->port(), TNTestPost(i % 2 ? wrapped : bare, daemon->token()), 60s);
      std::optional<json> body = TNJSONParse(reply.body);
      if (reply.status == 200 && body && (*body)["error"]["code"] == -32700) refused++;
    });
    if (i % 4 == 3) {
      for (std::thread& sender : senders) sender.join();
      senders.clear();
    }
  }
  const size_t after = statusKiB(daemon->pid(), "VmHWM");
  EXPECT_EQ(refused, 8);
  const size_t boundKiB = (TNTestAddressSanitizer ? 64u : 16u) * 1024;
  EXPECT_LE(after - before, boundKiB)
      << "peak resident memory went from " << before << " KiB to " << after << " KiB";
  ASSERT_TRUE(daemon->call("getstatus").is_object());
  EXPECT_EQ(daemon->stop().status, 0);
}

// Hole 8. Attacker: any local user reading other processes' command lines (ps, /proc/<pid>/
// cmdline). The README's curl example, run as it is written against a real daemon, works, and no
// program it starts carries the token in its arguments; the curl lines of docs/rpc.md take the
// token and passphrases the same way.
TEST(Security, ReadmeCurlExampleKeepsTheTokenOutOfEveryCommandLine) {
  if (std::system("command -v strace >/dev/null 2>&1 && command -v curl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs strace and curl";
  }
  const std::string readme = readAll(std::filesystem::path(TARNEL_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("### JSON-RPC");
  ASSERT_NE(section, std::string::npos);
  const size_t open = readme.find("```\n", section);
  const size_t close = readme.find("```\n", open + 4);
  ASSERT_NE(close, std::string::npos);
  std::string script = readme.substr(open + 4, close - open - 4);
  ASSERT_NE(script.find("curl"), std::string::npos) << script;

  TNTempDir home;
  std::unique_ptr<TNTestDaemon> daemon = startDaemon(home.path() / ".tarnel");
  ASSERT_TRUE(daemon);
  for (size_t at = script.find("8465"); at != std::string::npos; at = script.find("8465", at)) {
    script.replace(at, 4, std::to_string(daemon->port()));
  }
  TNWritePrivateFile(home.file("example.sh"), script);
  TNProgramRun run;
  run.arguments = {"-f", "-qq",
                   "-s", "4096",
                   "-e", "trace=execve",
                   "-o", home.file("trace").string(),
                   "sh", home.file("example.sh").string()};
  run.environment = {{"HOME", home.path().string()}};
  TNProgramResult result = TNRunProgram("/usr/bin/strace", run);
  ASSERT_EQ(result.status, 0) << result.err;
  std::optional<json> answer = TNJSONParse(result.out);
  ASSERT_TRUE(answer && answer->contains("result")) << result.out;
  EXPECT_EQ((*answer)["result"]["height"], 0);
  const std::string trace = readAll(home.file("trace"));
  EXPECT_NE(trace.find("curl"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(daemon->token()), std::string::npos)
      << "the token appears in a command line:\n"
      << trace;
  EXPECT_EQ(daemon->stop().status, 0);

  // The reference's curl lines do the same: the header from the file, passphrases from standard
  // input, neither ever in an argument.
  std::istringstream reference(
      readAll(std::filesystem::path(TARNEL_SOURCE_DIR) / "docs" / "rpc.md"));
  int curls = 0;
  for (std::string line; std::getline(reference, line);) {
    if (line.find_first_not_of(' ') == std::string::npos ||
        line.compare(line.find_first_not_of(' '), 5, "curl ") != 0) {
      continue;  // prose and other commands
    }
    curls++;
    EXPECT_NE(line.find(R"(-H @"$HOME/.tarnel/rpc-header")"), std::string::npos) << line;
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"passphrase\":\""), std::string::npos) << line;
  }
  EXPECT_GT(curls, 20);
}
