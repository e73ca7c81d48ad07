#include "rpc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/json_writer.h"
#include "platform/log.h"
#include "rpc_testkit.h"
#include "socket_testkit.h"
#include "testkit.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ThreadSanitizer slows everything several times; time limits in assertions widen with it.
constexpr int kSlowdown = TNTestThreadSanitizer ? 5 : 1;

TNRPCServerOptions shortTimeouts() {
  TNRPCServerOptions options;
  options.ioTimeout = 1s;
  options.requestDeadline = 2s;
  return options;
}

// The body of an HTTP refusal, as the JSON writer writes it (every solidus escaped).
std::string errorBody(int code, const std::string& message) {
  std::string escaped;
  for (char c : message) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + escaped + "\"}}";
}

std::string rawPost(const std::string& headers, const std::string& body) {
  return "POST / HTTP/1.1\r\n" + headers + "\r\n" + body;
}

const std::string kEcho = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"value":"hi"}})";
const std::string kEchoReply = R"({"id":1,"jsonrpc":"2.0","result":{"value":"hi"}})";
const std::string k401 =
    "missing or invalid auth token \u2014 pass the contents of <datadir>/token as "
    "'Authorization: Bearer <token>'";

std::vector<std::string> logLines(const std::filesystem::path& path) {
  TNLogFlush();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(RPCServer, HTTPRefusalsAndAcceptedForms) {
  TNTestRPCServer t;
  const std::string& token = t.tokenHex;
  std::string length = "Content-Length: " + std::to_string(kEcho.size()) + "\r\n";
  std::string auth = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
  } cases[] = {
      {"GET", "GET / HTTP/1.1\r\n" + length + auth + "\r\n" + kEcho,
       "HTTP/1.1 405 Method Not Allowed", errorBody(405, "only POST is supported")},
      {"two-part request line", "POST /\r\n" + length + auth + "\r\n" + kEcho,
       "HTTP/1.1 405 Method Not Allowed", errorBody(405, "only POST is supported")},
      {"lower-case post", "post / HTTP/1.1\r\n" + length + auth + "\r\n" + kEcho,
       "HTTP/1.1 405 Method Not Allowed", errorBody(405, "only POST is supported")},
      {"empty request line", "\r\n" + length + auth + "\r\n" + kEcho,
       "HTTP/1.1 405 Method Not Allowed", errorBody(405, "only POST is supported")},
      {"headers not UTF-8", "POST / HTTP/1.1\r\nX: \xff\r\n" + length + auth + "\r\n" + kEcho,
       "HTTP/1.1 400 Bad Request", errorBody(400, "malformed headers")},
      {"no content-length", rawPost(auth, kEcho), "HTTP/1.1 413 Payload Too Large",
       errorBody(413, "body must be 1 byte \u2013 1 MiB")},
      {"content-length 0", rawPost("Content-Length: 0\r\n" + auth, ""),
       "HTTP/1.1 413 Payload Too Large", errorBody(413, "body must be 1 byte \u2013 1 MiB")},
      {"content-length -5", rawPost("Content-Length: -5\r\n" + auth, kEcho),
       "HTTP/1.1 413 Payload Too Large", errorBody(413, "body must be 1 byte \u2013 1 MiB")},
      {"content-length 1048577", rawPost("Content-Length: 1048577\r\n" + auth, ""),
       "HTTP/1.1 413 Payload Too Large", errorBody(413, "body must be 1 byte \u2013 1 MiB")},
      {"content-length not a number", rawPost("Content-Length: abc\r\n" + auth, kEcho),
       "HTTP/1.1 413 Payload Too Large", errorBody(413, "body must be 1 byte \u2013 1 MiB")},
      {"blank before the colon",
       rawPost("Content-Length : " + std::to_string(kEcho.size()) + "\r\n" + auth, kEcho),
       "HTTP/1.1 413 Payload Too Large", errorBody(413, "body must be 1 byte \u2013 1 MiB")},
      {"no token", rawPost(length, kEcho), "HTTP/1.1 401 Unauthorized", errorBody(401, k401)},
      {"lower-case bearer", rawPost(length + "Authorization: bearer " + token + "\r\n", kEcho),
       "HTTP/1.1 401 Unauthorized", errorBody(401, k401)},
      {"two blanks after Bearer",
       rawPost(length + "Authorization: Bearer  " + token + "\r\n", kEcho),
       "HTTP/1.1 401 Unauthorized", errorBody(401, k401)},
      {"wrong token",
       rawPost(length + "Authorization: Bearer " + std::string(64, 'a') + "\r\n", kEcho),
       "HTTP/1.1 401 Unauthorized", errorBody(401, k401)},
      {"token cut short",
       rawPost(length + "Authorization: Bearer " + token.substr(1) + "\r\n", kEcho),
       "HTTP/1.1 401 Unauthorized", errorBody(401, k401)},
      {"mixed-case names",
       rawPost("content-LENGTH: " + std::to_string(kEcho.size()) + "\r\nAUTHORIZATION: Bearer " +
                   token + "\r\n",
               kEcho),
       "HTTP/1.1 200 OK", kEchoReply},
      {"trailing blanks after the token",
       rawPost(length + "Authorization: Bearer " + token + " \t \r\n", kEcho), "HTTP/1.1 200 OK",
       kEchoReply},
      {"a later field replaces an earlier one",
       rawPost("Content-Length: 1\r\n" + length + auth, kEcho), "HTTP/1.1 200 OK", kEchoReply},
      {"any target", "POST /any/path?x=1 HTTP/1.0\r\n" + length + auth + "\r\n" + kEcho,
       "HTTP/1.1 200 OK", kEchoReply},
      {"asterisk target", "POST * HTTP/1.1\r\n" + length + auth + "\r\n" + kEcho, "HTTP/1.1 200 OK",
       kEchoReply},
      {"bytes beyond the length with the headers are ignored",
       rawPost(length + auth, kEcho + "trailing junk"), "HTTP/1.1 200 OK", kEchoReply},
      {"JSON-RPC errors travel as 200", t.post("[1]"), "HTTP/1.1 200 OK",
       R"({"error":{"code":-32700,"message":"parse error: body must be a JSON object"},)"
       R"("id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    TNTestHTTPReply reply = TNTestExchange(t.port, c.request);
    EXPECT_EQ(reply.statusLine, c.statusLine) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(reply.headers, "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.body.size()) + "\r\nConnection: close")
        << c.name;
  }
  // Only the requests that reached JSON-RPC processing count.
  EXPECT_EQ(t.dispatcher->requestsServed(), 7u);
}

TEST(RPCServer, BodyOfExactlyOneMiBIsAccepted) {
  TNTestRPCServer t;
  std::string body = R"({"method":"echo","params":{"value":"x"}})";
  body.append(1048576 - body.size(), ' ');  // JSON allows trailing white space
  TNTestHTTPReply reply = TNTestExchange(t.port, t.post(body));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"id":null,"jsonrpc":"2.0","result":{"value":"x"}})");
}

TEST(RPCServer, HeaderBlockMustEndWithinEightKiB) {
  TNTestRPCServer t(shortTimeouts());
  // Pad one header so that the blank line ends exactly at byte 8,192.
  std::string request = t.post(kEcho, "X-Pad: \r\n");
  size_t headerEnd = request.find("\r\n\r\n") + 4;
  request.insert(request.find("X-Pad: ") + 7, std::string(8192 - headerEnd, 'p'));
  ASSERT_EQ(request.find("\r\n\r\n") + 4, 8192u);
  TNTestHTTPReply reply = TNTestExchange(t.port, request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kEchoReply);

  // One byte more and the blank line no longer fits.
  request.insert(request.find("X-Pad: ") + 7, "p");
  reply = TNTestExchange(t.port, request);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(reply.body, errorBody(431, "headers exceed 8 KiB"));

  // 8,192 bytes without the blank line, then silence: closed unanswered once the stall time-out
  // ends.
  int fd = TNTestConnect(t.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(TNTestSendAll(fd, "POST / HTTP/1.1\r\nX: " + std::string(8192 - 20, 'p')));
  Clock::time_point start = Clock::now();
  TNTestReadResult read = TNTestReadUntilClosed(fd, 10s);
  ::close(fd);
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.bytes, "");
  EXPECT_GE(Clock::now() - start, 900ms);
}

// Requests with and without the token draw on buckets of their own: a stranger who spends the
// strangers' bucket gets 429 from then on, while the owner's requests still pass, up to the
// owner's own burst.
TEST(RPCServer, TheRequestAfterTheBurstIsRateLimited) {
  TNRPCServerOptions options;
  options.rateRefillPerSecond = 0;  // the bursts alone decide
  options.strangerRateRefillPerSecond = 0;
  options.rateBurst = 50;
  TNTestRPCServer t(options);
  const std::string limited = errorBody(429, "rate limit exceeded \u2014 slow down");
  std::string guess = TNTestPost(kEcho, std::string(64, '0'));
  for (int i = 1; i <= 400; i++) {
    TNTestHTTPReply reply = TNTestExchange(t.port, guess);
    ASSERT_EQ(reply.status, 401) << "request " << i;
  }
  TNTestHTTPReply reply = TNTestExchange(t.port, guess);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(reply.body, limited);
  EXPECT_EQ(TNTestExchange(t.port, TNTestPost(kEcho, "")).status, 429) << "no token at all";

  for (int i = 1; i <= 50; i++) {
    ASSERT_EQ(TNTestExchange(t.port, t.post(kEcho)).status, 200) << "owner's request " << i;
  }
  reply = TNTestExchange(t.port, t.post(kEcho));
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(reply.body, limited);
  // Refusals before the buckets (size) do not touch them; they are still answered.
  EXPECT_EQ(TNTestExchange(t.port, rawPost("", "")).status, 413);
  EXPECT_EQ(t.dispatcher->requestsServed(), 50u);
}

TEST(RPCServer, BucketRefillsAtTwoHundredPerSecond) {
  TNTestRPCServer t;
  std::string guess = TNTestPost(kEcho, std::string(64, '0'));
  Clock::time_point start = Clock::now();
  int passed = 0;
  while (TNTestExchange(t.port, guess).status == 401) passed++;
  double burstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(passed, 400);
  EXPECT_LE(passed, 400 + static_cast<int>(200 * burstSeconds) + 1);

  // Everything after the refused request counts toward the refill, the sleep's overshoot included.
  start = Clock::now();
  std::this_thread::sleep_for(500ms);
  int refilled = 0;
  while (TNTestExchange(t.port, guess).status == 401) refilled++;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(refilled, 100);
  EXPECT_LE(refilled, static_cast<int>(200 * seconds) + 2);
}

TEST(RPCServer, ABodyThatEndsEarlyGetsNoAnswer) {
  TNTestRPCServer t(shortTimeouts());
  // The client closes its side after part of the body.
  int fd = TNTestConnect(t.port);
  ASSERT_GE(fd, 0);
  std::string request = t.post(kEcho);
  ASSERT_TRUE(TNTestSendAll(fd, request.substr(0, request.size() - 5)));
  ::shutdown(fd, SHUT_WR);
  TNTestReadResult read = TNTestReadUntilClosed(fd, 5s);
  ::close(fd);
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.bytes, "");

  // A body that grows past its announced length in a later read is dropped too.
  fd = TNTestConnect(t.port);
  ASSERT_GE(fd, 0);
  size_t bodyStart = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(TNTestSendAll(fd, request.substr(0, bodyStart)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(TNTestSendAll(fd, request.substr(bodyStart) + "extra"));
  read = TNTestReadUntilClosed(fd, 5s);
  ::close(fd);
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.bytes, "");
  EXPECT_EQ(t.dispatcher->requestsServed(), 0u);
}

TEST(RPCServer, ASlowClientDoesNotHoldUpAnother) {
  TNTestRPCServer t;
  std::string request = t.post(kEcho);
  int slow = TNTestConnect(t.port);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(TNTestSendAll(slow, request.substr(0, 20)));
  // The second client is served in full while the first one is stalled mid-request.
  EXPECT_EQ(TNTestExchange(t.port, request, 5s).body, kEchoReply);
  std::thread other([&] { EXPECT_EQ(TNTestExchange(t.port, request, 5s).body, kEchoReply); });
  for (size_t at = 20; at < request.size(); at += 40) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(TNTestSendAll(slow, request.substr(at, 40)));
  }
  other.join();
  TNTestReadResult read = TNTestReadUntilClosed(slow, 5s);
  ::close(slow);
  EXPECT_EQ(TNTestParseReply(read.bytes).body, kEchoReply);
}

TEST(RPCServer, OnQueueMethodsRunOneAtATimeOwnThreadMethodsTogether) {
  TNTestRPCServer t;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; i++) {
    clients.emplace_back([&] {
      TNTestHTTPReply reply = TNTestExchange(t.port, t.post(R"({"method":"slow"})"));
      EXPECT_EQ(reply.body, R"({"id":null,"jsonrpc":"2.0","result":true})");
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(t.slowOverlaps.load(), 0);

  // Each "meet" call waits for the other: both succeed only if they run at the same time.
  std::string meet = t.post(R"({"method":"meet","id":"m"})");
  std::thread first([&] {
    EXPECT_EQ(TNTestExchange(t.port, meet).body, R"({"id":"m","jsonrpc":"2.0","result":true})");
  });
  EXPECT_EQ(TNTestExchange(t.port, meet).body, R"({"id":"m","jsonrpc":"2.0","result":true})");
  first.join();

  EXPECT_EQ(TNTestExchange(t.port, t.post(R"({"method":"whereami"})")).body,
            R"({"id":null,"jsonrpc":"2.0","result":"state"})");
  EXPECT_EQ(TNTestExchange(t.port, t.post(R"({"method":"whereami-own"})")).body,
            R"({"id":null,"jsonrpc":"2.0","result":"elsewhere"})");
}

// Long own-thread calls beyond every connection thread: they run at most maxLongCallThreads at a
// time on their own lane and wait there holding no connection thread, so short methods are still
// answered on every connection thread meanwhile, and every long call is answered in the end.
TEST(RPCServer, LongCallsCannotTakeEveryConnectionThread) {
  TNRPCServerOptions options;
  options.maxConnectionThreads = 4;
  options.maxLongCallThreads = 2;
  TNTestRPCServer t(options);
  const std::string held = R"({"id":null,"jsonrpc":"2.0","result":true})";
  std::vector<std::thread> longCalls;
  for (int i = 0; i < 10; i++) {
    longCalls.emplace_back(
        [&] { EXPECT_EQ(TNTestExchange(t.port, t.post(R"({"method":"hold"})"), 60s).body, held); });
  }
  Clock::time_point deadline = Clock::now() + 10s * kSlowdown;
  while (t.dispatcher->requestsServed() < 10 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(t.dispatcher->requestsServed(), 10u);
  // More short calls at once than there are connection threads, while all ten long ones wait.
  std::vector<std::thread> shortCalls;
  for (int i = 0; i < 8; i++) {
    shortCalls.emplace_back(
        [&] { EXPECT_EQ(TNTestExchange(t.port, t.post(kEcho), 10s).body, kEchoReply); });
  }
  for (std::thread& call : shortCalls) call.join();
  EXPECT_EQ(t.holding.load(), 2);
  t.holdReleased = true;
  for (std::thread& call : longCalls) call.join();
  EXPECT_EQ(t.mostHolding.load(), 2);
}

TEST(RPCServer, AClientThatLeavesBeforeTheReplyDoesNotEndTheProcess) {
  TNTestRPCServer t;
  // The reply (4 MiB, after 50 ms) meets a connection the client has closed or reset: the write
  // fails quietly, with no SIGPIPE, and the server goes on.
  std::string request = t.post(R"({"method":"big","params":{"delay_ms":50,"mib":4}})");
  for (bool abortive : {false, true}) {
    for (int i = 0; i < 3; i++) {
      int fd = TNTestConnect(t.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(TNTestSendAll(fd, request));
      if (abortive) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(fd);
    }
  }
  // Refusals written to a departed client too.
  for (int i = 0; i < 3; i++) {
    int fd = TNTestConnect(t.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TNTestSendAll(fd, "GET / HTTP/1.1\r\n\r\n"));
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(TNTestExchange(t.port, t.post(kEcho)).body, kEchoReply);
}

TEST(RPCServer, NonLoopbackPeersAreRefusedAndLogged) {
  TNTempDir dir;
  TNLogSetup(dir.file("tarneld.log"), TNLogLevelDebug, false);
  TNTestRPCServer t;
  int fd = TNTestConnect(t.port, "127.0.0.2");
  if (fd < 0) GTEST_SKIP() << "this system cannot bind 127.0.0.2";
  TNTestReadResult read = TNTestReadUntilClosed(fd, 5s);
  ::close(fd);
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.bytes, "");
  std::vector<std::string> lines = logLines(dir.file("tarneld.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find(",\"ts\":")),
            R"({"bind":"127.0.0.1","level":"info","msg":"rpc listening","port":)" +
                std::to_string(t.port));
  EXPECT_NE(lines[1].find(R"({"level":"warn","msg":"rejected non-loopback connection","ts":)"),
            std::string::npos);
}

TEST(RPCServer, StartFailsOnABusyPortAndStopClosesTheListener) {
  TNTestRPCServer t;
  auto second = TNRPCServer::create(t.port, TNBytes(32, 1), t.dispatcher);
  TNError error;
  EXPECT_FALSE(second->startWithError(&error));
  EXPECT_EQ(error.domain, "Tarnel.RPC");
  EXPECT_EQ(error.code, EADDRINUSE);
  EXPECT_EQ(error.message, "cannot bind 127.0.0.1:" + std::to_string(t.port) +
                               " (is another tarneld running?): " + std::strerror(EADDRINUSE));
  second->stop();  // never started: nothing to do

  // A request already accepted is served to the end after stop; new connections are refused.
  int inFlight = TNTestConnect(t.port);
  ASSERT_GE(inFlight, 0);
  std::string request = t.post(kEcho);
  ASSERT_TRUE(TNTestSendAll(inFlight, request.substr(0, 30)));
  std::this_thread::sleep_for(100ms);
  t.server->stop();
  t.server->stop();
  EXPECT_LT(TNTestConnect(t.port), 0);
  ASSERT_TRUE(TNTestSendAll(inFlight, request.substr(30)));
  TNTestReadResult read = TNTestReadUntilClosed(inFlight, 5s);
  ::close(inFlight);
  EXPECT_EQ(TNTestParseReply(read.bytes).body, kEchoReply);
}

TEST(RPCServer, DestroyingTheServerWhileConnectionsAreOpenIsClean) {
  auto t = std::make_unique<TNTestRPCServer>();
  std::vector<int> fds;
  for (int i = 0; i < 10; i++) {
    int fd = TNTestConnect(t->port);
    ASSERT_GE(fd, 0);
    TNTestSendAll(fd, "POST / HTTP/1.1\r\n");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  t.reset();
  for (int fd : fds) {
    EXPECT_TRUE(TNTestReadUntilClosed(fd, 5s).closed);
    ::close(fd);
  }
}

// Idle and trickling clients hold no worker thread: a normal request is still answered at once,
// the thread count stays bounded, and the trickling ones are cut off at the request deadline.
TEST(RPCServer, IdleAndTricklingConnectionsDoNotLockOthersOut) {
  if (!TNTestRaiseFileLimit(4096)) GTEST_SKIP() << "cannot open enough descriptors";
  TNRPCServerOptions options;
  options.ioTimeout = 3s;
  options.requestDeadline = 4s;
  // A flood of 700 connects overflows a backlog of 16 whenever the listener thread is not
  // scheduled, and each dropped handshake waits a second before retrying; that measures the
  // kernel, not the server.
  options.listenBacklog = 1024;
  TNTestRPCServer t(options);
  size_t threadsBefore = TNTestThreadCount();

  std::vector<int> idle, trickling;
  for (int i = 0; i < 500; i++) {
    int fd = TNTestConnect(t.port);
    ASSERT_GE(fd, 0) << "idle connection " << i;
    idle.push_back(fd);
  }
  Clock::time_point trickleStart = Clock::now();
  for (int i = 0; i < 200; i++) {
    int fd = TNTestConnect(t.port);
    ASSERT_GE(fd, 0) << "trickling connection " << i;
    trickling.push_back(fd);
  }

  // One header byte per connection every 500 ms: never a stall, never a complete request.
  std::atomic<bool> trickle{true};
  std::thread trickler([&] {
    std::string request = "POST / HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
    for (size_t at = 0; trickle.load() && at < request.size(); at++) {
      for (int fd : trickling) TNTestSendAll(fd, request.substr(at, 1));
      for (int i = 0; i < 50 && trickle.load(); i++) std::this_thread::sleep_for(10ms);
    }
  });

  for (int i = 0; i < 5; i++) {
    Clock::time_point start = Clock::now();
    TNTestHTTPReply reply = TNTestExchange(t.port, t.post(kEcho), 5s);
    EXPECT_EQ(reply.body, kEchoReply);
    EXPECT_LT(Clock::now() - start, 1s * kSlowdown) << "request " << i;
    EXPECT_LE(TNTestThreadCount(), threadsBefore + 64 + 1);  // + the trickler
    std::this_thread::sleep_for(300ms);
  }

  // Every trickling connection is closed, unanswered, at the request deadline.
  for (int fd : trickling) {
    TNTestReadResult read = TNTestReadUntilClosed(fd, 10s);
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(read.bytes, "");
  }
  Clock::duration trickledFor = Clock::now() - trickleStart;
  trickle = false;
  trickler.join();
  EXPECT_GE(trickledFor, 3900ms);
  EXPECT_LT(trickledFor, 4s + 2s * kSlowdown);
  // The idle ones were closed at the stall time-out, earlier still.
  for (int fd : idle) EXPECT_TRUE(TNTestReadUntilClosed(fd, 1s).closed);
  for (int fd : idle) ::close(fd);
  for (int fd : trickling) ::close(fd);
  EXPECT_LE(TNTestThreadCount(), threadsBefore + 64 + 1);  // + the trickler
}

TEST(RPCServer, AtTheConnectionCapTheQuietestConnectionMakesRoom) {
  TNRPCServerOptions options;
  options.maxOpenConnections = 4;
  TNTestRPCServer t(options);
  std::vector<int> idle;
  for (int i = 0; i < 4; i++) {
    int fd = TNTestConnect(t.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The fifth client is served; the earliest idle one (accepted first, quiet longest) is closed
  // unanswered to make room, and the other three stay open.
  EXPECT_EQ(TNTestExchange(t.port, t.post(kEcho), 5s).body, kEchoReply);
  TNTestReadResult first = TNTestReadUntilClosed(idle[0], 5s);
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.bytes, "");
  for (size_t i = 1; i < idle.size(); i++) {
    EXPECT_FALSE(TNTestReadUntilClosed(idle[i], 200ms).closed) << "idle connection " << i;
  }
  for (int fd : idle) ::close(fd);
}

TEST(RPCServer, SocketsHeldByRunningRequestsCountTowardTheCap) {
  TNRPCServerOptions options;
  options.maxOpenConnections = 2;
  TNTestRPCServer t(options);
  t.meetWanted = 3;
  // Two requests wait (up to 5 s) for a third caller of "meet" that the cap keeps out: it is only
  // accepted once they have given up and closed their sockets, and then finds the other two there.
  const std::string meet = R"({"jsonrpc":"2.0","id":1,"method":"meet"})";
  const std::string unmet = R"({"id":1,"jsonrpc":"2.0","result":false})";
  const std::string met = R"({"id":1,"jsonrpc":"2.0","result":true})";
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; i++) {
    waiting.emplace_back([&] { EXPECT_EQ(TNTestExchange(t.port, t.post(meet), 20s).body, unmet); });
  }
  Clock::time_point deadline = Clock::now() + 5s;
  while (t.meetArrived.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(t.meetArrived.load(), 2);
  EXPECT_EQ(TNTestExchange(t.port, t.post(meet), 20s).body, met);
  for (std::thread& thread : waiting) thread.join();
  EXPECT_EQ(t.meetArrived.load(), 3);
}
