/*
 * Tests of TNCLICall and TNCLICallWithSpinner against a real HTTP peer on loopback rather than a
 * mock, so the bytes curl sends and the way it ends a transfer are what is checked. OneShotServer
 * accepts one connection on its own thread, records the request and answers with fixed bytes. The
 * CallTest fixture points TNCLIDataDir at a temp directory with a valid token and restores both
 * globals afterwards. Each test sets TNCLIPort to its server's port before calling, then reads
 * server.request() or wasContacted(), which join the serving thread first so the recorded state is
 * final.
 */
#include "cli/call.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cli/term.h"
#include "platform/json_writer.h"
#include "run_program.h"
#include "terminal_session.h"
#include "testkit.h"

namespace {

// Exactly 64 characters, the length readToken accepts after trimming; TokenRules builds its 63-
// and 65-character cases from it.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Content-Length is taken from the body so curl reads exactly that much and then sees the close;
// the reason phrase is arbitrary because the client does not look at the status line.
std::string httpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A real HTTP peer on a free loopback port that answers one request with fixed bytes: it reads
// the headers and the Content-Length body, waits `delay`, writes `reply` and closes. An empty
// reply closes without answering.
class OneShotServer {
 public:
  // `delay` is slept after the whole request has been read, so the client is left waiting for its
  // answer, which is what the spinner tests need.
  explicit OneShotServer(std::string reply,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : _reply(std::move(reply)), _delay(delay) {
    _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value-initialisation leaves sin_port at 0, so bind takes a port the kernel chooses;
    // getsockname below reads back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(_listener, 16), 0);
    getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
    // The thread starts only once the socket is listening and _port is set, so a client connecting
    // right after construction waits in the backlog.
    _thread = std::thread([this] { serve(); });
  }
  // Joining through request() before closing the listener keeps serve from polling a closed
  // descriptor.
  ~OneShotServer() {
    request();
    close(_listener);
  }
  uint16_t port() const { return _port; }
  // Everything the client sent, once the exchange is over.
  std::string request() {
    if (_thread.joinable()) {
      _stop = true;
      _thread.join();
    }
    return _request;
  }
  // Used to prove a refused call sent nothing; the join orders serve's write of _contacted before
  // this read.
  bool wasContacted() {
    request();
    return _contacted;
  }

 private:
  // Polls with a 20 ms timeout so a set _stop is noticed while nobody has connected.
  void serve() {
    int connection = -1;
    while (!_stop && connection < 0) {
      pollfd ready{_listener, POLLIN, 0};
      if (poll(&ready, 1, 20) == 1) connection = accept(_listener, nullptr, nullptr);
    }
    if (connection < 0) return;
    _contacted = true;
    size_t headerEnd = std::string::npos;
    size_t wanted = std::string::npos;
    char buffer[4096];
    // Reads until the header and the declared body have arrived; e.g. headers ending at offset 150
    // with "Content-Length: 30" give wanted = 150 + 4 + 30 = 184. Without the field the body
    // length is taken as 0; end of stream or an error stops early.
    while (wanted == std::string::npos || _request.size() < wanted) {
      ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      _request.append(buffer, static_cast<size_t>(got));
      if (headerEnd == std::string::npos &&
          (headerEnd = _request.find("\r\n\r\n")) != std::string::npos) {
        size_t field = _request.find("Content-Length: ");
        size_t length = field == std::string::npos ? 0 : std::stoul(_request.substr(field + 16));
        wanted = headerEnd + 4 + length;
      }
    }
    std::this_thread::sleep_for(_delay);
    // An empty reply closes without answering, the dropped-connection case. MSG_NOSIGNAL makes a
    // send to a client that already gave up (as after the oversize cap) return an error instead of
    // raising SIGPIPE in the test process.
    if (!_reply.empty()) send(connection, _reply.data(), _reply.size(), MSG_NOSIGNAL);
    close(connection);
  }

  std::string _reply;
  std::chrono::milliseconds _delay;
  int _listener = -1;
  uint16_t _port = 0;
  // Atomic because the test thread writes it while serve reads it.
  std::atomic<bool> _stop{false};
  bool _contacted = false;
  std::string _request;
  std::thread _thread;
};

// Points the client settings at a temp data directory holding `token`, and a port.
class CallTest : public ::testing::Test {
 protected:
  // Colour is switched off so spinner frames and marks are compared as plain text without escape
  // sequences. The token is written with a trailing line feed, which readToken trims.
  void SetUp() override {
    _savedDir = TNCLIDataDir;
    _savedPort = TNCLIPort;
    _savedColor = TNTermColorEnabled();
    TNTermSetColorEnabled(false);
    TNCLIDataDir = _dir.path().string();
    writeToken(kToken + "\n");
  }
  void TearDown() override {
    TNCLIDataDir = _savedDir;
    TNCLIPort = _savedPort;
    TNTermSetColorEnabled(_savedColor);
  }
  void writeToken(const std::string& text) { TNWritePrivateFile(_dir.file("token"), text); }
  std::string tokenPath() const { return _dir.file("token").string(); }

  TNTempDir _dir;

 private:
  std::string _savedDir;
  uint16_t _savedPort = 0;
  bool _savedColor = false;
};

// Everything after the first blank line; empty when the headers never ended.
std::string bodyOf(const std::string& request) {
  size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

}  // namespace

// Checks the wire form: the empty "Expect:" header removes curl's own, no cookie is sent, and the
// body is TNJSONWrite's output, with keys in sorted order and "/" written as "\/".
TEST_F(CallTest, RequestBytes) {
  OneShotServer server(httpReply(200, R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})"));
  TNCLIPort = server.port();
  TNError error;
  auto result = TNCLICall("walletexport", nlohmann::json{{"path", "/tmp/backup"}}, &error);
  ASSERT_TRUE(result.has_value()) << error.message;
  EXPECT_EQ(*result, (nlohmann::json{{"ok", true}}));

  std::string request = server.request();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST / HTTP/1.1");
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nAuthorization: Bearer " + kToken + "\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  EXPECT_EQ(request.find("Cookie"), std::string::npos);
  std::string body = bodyOf(request);
  EXPECT_EQ(
      body,
      R"({"id":1,"jsonrpc":"2.0","method":"walletexport","params":{"path":"\/tmp\/backup"}})");
}

TEST_F(CallTest, NoParamsSendsEmptyObject) {
  OneShotServer server(httpReply(200, R"({"result":7})"));
  TNCLIPort = server.port();
  auto result = TNCLICall("getbalance", std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  // Compared after parsing, so key order and escaping do not matter here, only that an absent
  // params became an empty object.
  auto sent = TNJSONParse(bodyOf(server.request()));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (nlohmann::json{{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "getbalance"},
                                   {"params", nlohmann::json::object()}}));
}

// The status code never changes the outcome: a 500 with a JSON-RPC error still yields rpc/4, a 401
// with plain text yields cli/3. An `error` counts only when it is an object, and only an absent
// `result` becomes an empty object; a null result comes back as null.
TEST_F(CallTest, Replies) {
  struct {
    const char* name;
    std::string reply;
    std::optional<nlohmann::json> want;  // nothing: expect the error below
    const char* domain;
    int64_t code;
    std::string message;
  } cases[] = {
      {"result", httpReply(200, R"({"result":{"a":1}})"), nlohmann::json{{"a", 1}}, "", 0, ""},
      {"null result", httpReply(200, R"({"result":null})"), nlohmann::json(), "", 0, ""},
      {"no result member", httpReply(200, R"({"id":1})"), nlohmann::json::object(), "", 0, ""},
      {"null error ignored", httpReply(200, R"({"error":null,"result":3})"), nlohmann::json(3), "",
       0, ""},
      {"string error ignored", httpReply(200, R"({"error":"x","result":3})"), nlohmann::json(3), "",
       0, ""},
      {"error message",
       httpReply(
           200,
           R"({"error":{"code":-32000,"message":"wallet is locked — run: tarnel-cli unlock"}})"),
       std::nullopt, "rpc", 4, "wallet is locked — run: tarnel-cli unlock"},
      {"error without text", httpReply(200, R"({"error":{"code":-32000,"message":5}})"),
       std::nullopt, "rpc", 4, "RPC error"},
      {"error status with JSON-RPC body", httpReply(500, R"({"error":{"message":"boom"}})"),
       std::nullopt, "rpc", 4, "boom"},
      {"error status with plain body", httpReply(401, "unauthorized"), std::nullopt, "cli", 3,
       "daemon returned an unreadable response"},
      {"array", httpReply(200, "[1,2]"), std::nullopt, "cli", 3,
       "daemon returned an unreadable response"},
      {"empty body", httpReply(200, ""), std::nullopt, "cli", 3,
       "daemon returned an unreadable response"},
      {"trailing garbage", httpReply(200, R"({"result":1}x)"), std::nullopt, "cli", 3,
       "daemon returned an unreadable response"},
  };
  for (const auto& c : cases) {
    // A fresh server per case, since each answers a single request.
    OneShotServer server(c.reply);
    TNCLIPort = server.port();
    TNError error;
    auto result = TNCLICall("getstatus", std::nullopt, &error);
    if (c.want) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << error.message;
      EXPECT_EQ(*result, *c.want) << c.name;
    } else {
      EXPECT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(error.domain, c.domain) << c.name;
      EXPECT_EQ(error.code, c.code) << c.name;
      EXPECT_EQ(error.message, c.message) << c.name;
    }
  }
}

TEST_F(CallTest, UnreachableDaemon) {
  const std::string cannotReach = " — start it with:  tarneld";
  // Refused: nothing listens.
  TNCLIPort = TNFreeLoopbackPort();
  TNError error;
  // The free port has no listener, so the connection is refused before anything is written.
  EXPECT_FALSE(TNCLICall("getstatus", std::nullopt, &error).has_value());
  EXPECT_EQ(error.domain, "cli");
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.message,
            "cannot reach tarneld on 127.0.0.1:" + std::to_string(TNCLIPort) + cannotReach);

  // Dropped: the connection closes before any answer, or in the middle of one.
  for (std::string reply :
       {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"res")}) {
    // The empty reply closes before any answer; the other promises 100 bytes of body and sends far
    // fewer. Both fall under the unreachable message.
    OneShotServer server(reply);
    TNCLIPort = server.port();
    TNError dropped;
    EXPECT_FALSE(TNCLICall("getstatus", std::nullopt, &dropped).has_value());
    EXPECT_EQ(dropped.code, 2);
    EXPECT_EQ(dropped.message,
              "cannot reach tarneld on 127.0.0.1:" + std::to_string(server.port()) + cannotReach);
  }

  // Any other transport failure carries the transport's own words.
  OneShotServer garbage("this is not HTTP\r\n\r\n");
  TNCLIPort = garbage.port();
  TNError other;
  EXPECT_FALSE(TNCLICall("getstatus", std::nullopt, &other).has_value());
  EXPECT_EQ(other.domain, "cli");
  EXPECT_EQ(other.code, 2);
  EXPECT_FALSE(other.message.empty());
  EXPECT_EQ(other.message.find("cannot reach"), std::string::npos);
}

// wasContacted must match `accepted`, proving a bad token is refused before any connection is
// made. "not UTF-8" is 63 characters plus byte 0xFF, 64 bytes in all, so only the UTF-8 check can
// reject it; "63 and a line feed" trims to 63.
TEST_F(CallTest, TokenRules) {
  const std::string refused =
      "no auth token at " + tokenPath() + " — is tarneld running? Start it with:  tarneld";
  struct {
    const char* name;
    std::optional<std::string> file;  // nothing: no token file
    bool accepted;
  } cases[] = {
      {"exact", kToken, true},
      {"trailing line feed", kToken + "\n", true},
      {"blanks, tabs and CRLF around", " \t" + kToken + " \r\n", true},
      {"63 characters", kToken.substr(1), false},
      {"65 characters", kToken + "0", false},
      {"63 and a line feed", kToken.substr(1) + "\n", false},
      {"empty", "", false},
      {"missing", std::nullopt, false},
      {"not UTF-8", kToken.substr(1) + "\xff", false},
      {"line break inside", kToken.substr(0, 31) + "\r\nX: 1" + kToken.substr(36), false},
  };
  for (const auto& c : cases) {
    // Removed before every case so the "missing" case does not see the previous case's file.
    std::filesystem::remove(_dir.file("token"));
    if (c.file) writeToken(*c.file);
    OneShotServer server(httpReply(200, R"({"result":1})"));
    TNCLIPort = server.port();
    TNError error;
    auto result = TNCLICall("getstatus", std::nullopt, &error);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    EXPECT_EQ(server.wasContacted(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(error.domain, "cli") << c.name;
      EXPECT_EQ(error.code, 1) << c.name;
      EXPECT_EQ(error.message, refused) << c.name;
    } else {
      EXPECT_NE(server.request().find("Bearer " + kToken + "\r\n"), std::string::npos) << c.name;
    }
  }
}

// Whatever the other end sends is printed by some command; no terminal control may survive in a
// message, a result value or a member name.
TEST_F(CallTest, ServerTextArrivesWithoutControlCharacters) {
  // U+FFFD is what TNPrintableText puts in place of each control character, as the expectations
  // show: ESC, BEL and the C1 character U+009B each become one of it, while the printable
  // characters between them stay.
  const std::string r = "\uFFFD";
  OneShotServer failing(httpReply(
      200, R"({"error":{"code":-32000,"message":"locked\u001b]0;owned\u0007\u001b[2J\u009b1m"}})"));
  TNCLIPort = failing.port();
  TNError error;
  EXPECT_FALSE(TNCLICall("getstatus", std::nullopt, &error).has_value());
  EXPECT_EQ(error.message, "locked" + r + "]0;owned" + r + r + "[2J" + r + "1m");

  // The control characters sit in a string value, in a member name ("k\r") and inside an array
  // element, so makePrintable must rename keys and walk arrays; the number and the dash in "fine —
  // ok" pass unchanged.
  OneShotServer answering(httpReply(
      200,
      R"({"result":{"address":"B\u001b[31m","list":[{"k\r":"x\ny"}],"n":5,"ok":"fine — ok"}})"));
  TNCLIPort = answering.port();
  std::optional<nlohmann::json> result = TNCLICall("getstatus", std::nullopt, &error);
  ASSERT_TRUE(result.has_value()) << error.message;
  EXPECT_EQ(*result, (nlohmann::json{{"address", "B" + r + "[31m"},
                                     {"list", {{{"k" + r, "x" + r + "y"}}}},
                                     {"n", 5},
                                     {"ok", "fine — ok"}}));
}

// A reply larger than any the daemon gives is refused once the cap is passed; the client does not
// hold (or print) what a stranger keeps sending.
TEST_F(CallTest, OversizeReplyIsRefusedUnread) {
  // 17 MiB passes the 16 MiB cap, so appendBody stops the transfer; the result is cli/3 even
  // though the body would have been an rpc error, because none of it is parsed.
  std::string huge = R"({"error":{"message":")" + std::string(17 << 20, 'a') + R"("}})";
  OneShotServer server(httpReply(200, huge));
  TNCLIPort = server.port();
  TNError error;
  EXPECT_FALSE(TNCLICall("getstatus", std::nullopt, &error).has_value());
  EXPECT_EQ(error.domain, "cli");
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(error.message, "daemon returned an unreadable response (larger than 16 MiB)");

  // Just below the cap is still read whole.
  std::string big = R"({"result":")" + std::string((16 << 20) - 64, 'b') + R"("})";
  OneShotServer near(httpReply(200, big));
  TNCLIPort = near.port();
  std::optional<nlohmann::json> result = TNCLICall("getstatus", std::nullopt, &error);
  ASSERT_TRUE(result.has_value()) << error.message;
  EXPECT_EQ(result->get_ref<const std::string&>().size(), (16u << 20) - 64);
}

// A data directory, token or tarnel.conf that another user could have written (choosing the token
// or the port the token goes to) is refused with the fix before anything is sent.
TEST_F(CallTest, RefusesADataDirectoryOthersCanReach) {
  const std::string dir = _dir.path().string();
  const std::string token = tokenPath();
  const std::string conf = _dir.file("tarnel.conf").string();
  // tarnel.conf must exist for its mode to be checked; the port it names does not matter because
  // TNCLIPort is set directly.
  TNWritePrivateFile(conf, "rpcport=9000\n");
  struct {
    const char* name;
    std::string path;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"directory 0777", dir, 0777,
       "data directory " + dir + " is open to other users (mode 0777) \u2014 run: chmod 700 " +
           dir},
      {"directory 0711", dir, 0711,
       "data directory " + dir + " is open to other users (mode 0711) \u2014 run: chmod 700 " +
           dir},
      {"token 0644", token, 0644,
       token + " is open to other users (mode 0644) \u2014 run: chmod 600 " + token},
      {"tarnel.conf 0666", conf, 0666,
       conf + " is open to other users (mode 0666) \u2014 run: chmod 600 " + conf},
  };
  for (const auto& c : cases) {
    // Each case opens one path and restores it, so the next case sees only its own fault; 0711 is
    // refused although others get only the execute bit.
    const mode_t restore = c.path == dir ? 0700 : 0600;
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    OneShotServer server(httpReply(200, R"({"result":1})"));
    TNCLIPort = server.port();
    TNError error;
    EXPECT_FALSE(TNCLICall("getstatus", std::nullopt, &error).has_value()) << c.name;
    EXPECT_FALSE(server.wasContacted()) << c.name;
    EXPECT_EQ(error.domain, "cli") << c.name;
    EXPECT_EQ(error.code, 1) << c.name;
    EXPECT_EQ(error.message, c.want) << c.name;
    ASSERT_EQ(::chmod(c.path.c_str(), restore), 0);
  }
  // With every mode restored the same call succeeds, showing the refusals came from the modes
  // alone.
  OneShotServer server(httpReply(200, R"({"result":1})"));
  TNCLIPort = server.port();
  EXPECT_TRUE(TNCLICall("getstatus", std::nullopt).has_value()) << "0700 and 0600 are used";
}

TEST_F(CallTest, SpinnerDrawsNothingWithoutTerminal) {
  // 400 ms is longer than three 120 ms waits, so the spinner loop would draw if output were a
  // terminal; a regular file is not, so not even the erase sequence may appear.
  OneShotServer server(httpReply(200, R"({"result":"done"})"), std::chrono::milliseconds(400));
  TNCLIPort = server.port();
  TNTempDir outDir;
  int fd = open(outDir.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::optional<nlohmann::json> result;
  {
    TNStdoutRedirect redirect(fd);
    result = TNCLICallWithSpinner("generate", nlohmann::json{{"blocks", 1}}, "mining 1 block…");
  }
  close(fd);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "done");
  EXPECT_EQ(std::filesystem::file_size(outDir.file("out")), 0u);
}

TEST_F(CallTest, SpinnerOnTerminalDrawsFramesThenErases) {
  int master = -1, slave = -1;
  // The slave end is a terminal to isatty, so frames are drawn; drain reads the master side until
  // 50 ms pass without output.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto drain = [&] {
    std::string text;
    char buffer[4096];
    pollfd ready{master, POLLIN, 0};
    while (poll(&ready, 1, 50) == 1) {
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  };

  // 500 ms holds the call for at least four waits, so the first two frames are certain to appear
  // in order, each as "\r", frame, space, label, space.
  OneShotServer slow(httpReply(200, R"({"result":1})"), std::chrono::milliseconds(500));
  TNCLIPort = slow.port();
  std::optional<nlohmann::json> result;
  {
    TNStdoutRedirect redirect(slave);
    result = TNCLICallWithSpinner("generate", std::nullopt, "mining 1 block…");
  }
  std::string drawn = drain();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(drawn.rfind("\r⠋ mining 1 block… \r⠙ mining 1 block… ", 0), 0u) << drawn;
  EXPECT_TRUE(drawn.ends_with("\r\x1b[K")) << drawn;

  // A failure comes back through the spinner unchanged, and the line is still erased.
  TNCLIPort = TNFreeLoopbackPort();
  TNError error;
  {
    TNStdoutRedirect redirect(slave);
    result = TNCLICallWithSpinner("generate", std::nullopt, "x", &error);
  }
  drawn = drain();
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.message.rfind("cannot reach tarneld on 127.0.0.1:", 0), 0u);
  EXPECT_TRUE(drawn.ends_with("\r\x1b[K")) << drawn;
  close(slave);
  close(master);
}
