// Abuse of tarneld's RPC door, against the real daemon on loopback: crowds of idle and trickling
// connections, a burst past the rate bucket, malformed and oversize requests, wrong tokens, a
// client that leaves mid-body, a stop while a long generate call or the miner runs, and the short
// methods beside more long generate calls than there are connection threads. Every loop
// is bounded in count and time. The server-level versions of these live in src/rpc/server_test.cpp;
// here the whole daemon (its limits, threads and descriptors) is what is judged.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon_testkit.h"
#include "socket_testkit.h"
#include "testkit.h"

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSlowdown = TNTestAddressSanitizer || TNTestThreadSanitizer ? 5 : 1;

const std::string kStatus = R"({"jsonrpc":"2.0","id":1,"method":"getstatus"})";

// Threads and open descriptors of another process, from /proc.
size_t threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// The soft limit of open descriptors of another process, from /proc; 0 when unreadable.
rlim_t softFileLimitOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft;
    fields >> soft;
    return soft == "unlimited" ? RLIM_INFINITY : std::stoull(soft);
  }
  return 0;
}

size_t descriptorsOf(pid_t pid) {
  size_t count = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') count++;
  }
  ::closedir(dir);
  return count;
}

std::string errorBody(int code, const std::string& message) {
  return json({{"error", {{"code", code}, {"message", message}}}}).dump();
}

std::unique_ptr<TNTestDaemon> startDaemon(const TNTempDir& dir) {
  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon =
      TNTestDaemon::start({.dataDir = dir.path() / "data"}, &failure);
  EXPECT_TRUE(daemon) << failure;
  return daemon;
}

}  // namespace

// 1,000 idle and 200 trickling connections, against a daemon started with the usual soft limit of
// 1,024 descriptors: the daemon raises its own limit, keeps answering normal requests within a
// second, keeps its threads bounded, and gives every descriptor back when the crowd leaves.
TEST(RPCDoor, CrowdsOfIdleAndTricklingConnections) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096) {
    GTEST_SKIP() << "the hard limit of descriptors is below 4096";
  }
  TNTempDir dir;
  std::unique_ptr<TNTestDaemon> daemon;
  {
    rlimit login = saved;
    login.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &login), 0);
    daemon = startDaemon(dir);  // inherits the lowered limit
    ASSERT_TRUE(TNTestRaiseFileLimit(std::max<size_t>(saved.rlim_cur, 4096)));
  }
  ASSERT_TRUE(daemon);
  const pid_t pid = daemon->pid();
  const rlim_t wanted =
      saved.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(saved.rlim_max, 8192);
  EXPECT_EQ(softFileLimitOf(pid), wanted);
  const size_t threadsBefore = threadsOf(pid);
  const size_t descriptorsBefore = descriptorsOf(pid);
  ASSERT_GT(threadsBefore, 0u);
  // The daemon makes itself undumpable: only root may list its descriptors.
  if (descriptorsBefore == 0) GTEST_SKIP() << "counting the daemon's descriptors needs root";

  // The listen backlog holds only 16 connections; a client that connects faster than the daemon
  // accepts has its handshake dropped and retried a second later. So the crowd arrives in groups
  // of 8, each let in only once the daemon holds all but a few of the earlier connections (the
  // quiet count may have included a descriptor of its own in passing): never more than 16 wait
  // in the backlog, which keeps the test short without sparing the daemon.
  std::vector<int> idle, trickling;
  auto gather = [&](std::vector<int>& crowd, int count) {
    for (int i = 0; i < count; i++) {
      int fd = TNTestConnect(daemon->port());
      ASSERT_GE(fd, 0) << "connection " << i;
      crowd.push_back(fd);
      if (crowd.size() % 8 != 0 && i + 1 < count) continue;
      const size_t open = idle.size() + trickling.size();
      Clock::time_point deadline = Clock::now() + 5s * kSlowdown;
      while (descriptorsOf(pid) + 4 < descriptorsBefore + open) {
        if (Clock::now() > deadline) {
          ADD_FAILURE() << "the daemon holds " << descriptorsOf(pid) << " descriptors, "
                        << descriptorsBefore << " before " << open << " connections";
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
  };
  gather(idle, 1000);
  gather(trickling, 200);

  // One header byte per connection every two seconds: never a complete request.
  std::atomic<bool> trickle{true};
  std::thread trickler([&] {
    std::string request = "POST / HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
    for (size_t at = 0; trickle.load() && at < request.size(); at++) {
      for (int fd : trickling) TNTestSendAll(fd, request.substr(at, 1));
      for (int i = 0; i < 200 && trickle.load(); i++) std::this_thread::sleep_for(10ms);
    }
  });

  // Normal requests while the crowd stays. Each must be answered; the typical one (the median of
  // seven, spread over three seconds) within a second. A daemon whose workers the crowd held
  // would answer none of them in time; a busy machine delays a few, not most.
  std::vector<Clock::duration> latencies;
  size_t mostThreads = 0, mostDescriptors = 0;
  for (int i = 0; i < 7; i++) {
    Clock::time_point start = Clock::now();
    TNTestHTTPReply reply =
        TNTestExchange(daemon->port(), TNTestPost(kStatus, daemon->token()), 5s * kSlowdown);
    latencies.push_back(Clock::now() - start);
    EXPECT_EQ(reply.status, 200) << "request " << i;
    mostThreads = std::max(mostThreads, threadsOf(pid));
    mostDescriptors = std::max(mostDescriptors, descriptorsOf(pid));
    std::this_thread::sleep_for(400ms);
  }
  trickle = false;
  trickler.join();
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies[latencies.size() / 2], 1s * kSlowdown)
      << "median of " << latencies.size() << " requests; slowest took "
      << std::chrono::duration<double>(latencies.back()).count() << " s";
  // At most the pool of connection threads (64) above the quiet count, plus a few for the work
  // queues; one descriptor per open connection and a handful more.
  EXPECT_LE(mostThreads, threadsBefore + 64 + 8);
  EXPECT_LE(mostDescriptors, descriptorsBefore + 1200 + 16);

  for (int fd : idle) ::close(fd);
  for (int fd : trickling) ::close(fd);
  Clock::time_point deadline = Clock::now() + 20s;
  while (descriptorsOf(pid) > descriptorsBefore + 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(descriptorsOf(pid), descriptorsBefore + 4) << "descriptors given back";
  EXPECT_LE(threadsOf(pid), threadsBefore + 64 + 8);
  EXPECT_EQ(daemon->stop().status, 0);
}

// 2,000 requests as fast as one client can send them: the bucket's 400 plus what refilled at
// 200 per second while they ran pass, every other one gets 429, and the daemon stays up.
TEST(RPCDoor, ABurstPassesOnlyTheBucketsShare) {
  TNTempDir dir;
  std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir);
  ASSERT_TRUE(daemon);
  std::this_thread::sleep_for(2100ms);  // the start-up's own calls are refilled: a full bucket
  const std::string request = TNTestPost(kStatus, daemon->token());
  int passed = 0, limited = 0, other = 0;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 2000; i++) {
    TNTestHTTPReply reply = TNTestExchange(daemon->port(), request);
    if (reply.status == 200) {
      passed++;
    } else if (reply.status == 429) {
      limited++;
      EXPECT_EQ(json::parse(reply.body, nullptr, false),
                json::parse(errorBody(429, "rate limit exceeded \u2014 slow down")));
    } else {
      other++;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(passed + limited, 2000);
  EXPECT_GE(passed, 400);
  EXPECT_LE(passed, 400 + static_cast<int>(seconds * 200.0) + 1) << "over " << seconds << " s";
  EXPECT_GT(limited, 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(daemon->result("getstatus")["height"], 0) << "the daemon is still up";
  EXPECT_EQ(daemon->stop().status, 0);
}

// Requests no client should send: each gets its refusal (or, where the client is gone, none),
// and the daemon answers the next good request.
TEST(RPCDoor, MalformedOversizeAndUnauthorisedRequests) {
  TNTempDir dir;
  std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir);
  ASSERT_TRUE(daemon);
  const std::string token = daemon->token();
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string unauthorised =
      errorBody(401,
                "missing or invalid auth token \u2014 pass the contents of <datadir>/token as "
                "'Authorization: Bearer <token>'");
  auto post = [](const std::string& headers, const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
  };
  auto sized = [&](const std::string& auth, const std::string& body) {
    return post(auth + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", sized("", kStatus), 401},
      {"wrong token", sized("Authorization: Bearer " + std::string(64, 'f') + "\r\n", kStatus),
       401},
      {"token in upper case", sized("Authorization: Bearer " + upper + "\r\n", kStatus), 401},
      {"lower-case scheme", sized("Authorization: bearer " + token + "\r\n", kStatus), 401},
      {"two blanks", sized("Authorization: Bearer  " + token + "\r\n", kStatus), 401},
      {"token one digit short",
       sized("Authorization: Bearer " + token.substr(0, 63) + "\r\n", kStatus), 401},
      {"body over 1 MiB",
       post("Authorization: Bearer " + token + "\r\nContent-Length: 1048577\r\n", ""), 413},
      {"no length", post("Authorization: Bearer " + token + "\r\n", kStatus), 413},
      {"negative length", post("Content-Length: -5\r\n", kStatus), 413},
      {"headers over 8 KiB", "POST / HTTP/1.1\r\nX-Big: " + std::string(9000, 'h') + "\r\n\r\n",
       431},
      {"not POST", "GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405},
      {"request line of one word", "POST\r\nContent-Length: 2\r\n\r\n{}", 405},
      {"garbage request line", std::string("\x01\x02\x03\r\n\r\n"), 405},
      {"headers not UTF-8", "POST / HTTP/1.1\r\nX: \xff\xfe\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"body not JSON", sized("Authorization: Bearer " + token + "\r\n", "{not json"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNTestHTTPReply reply = TNTestExchange(daemon->port(), c.request);
    EXPECT_EQ(reply.status, c.status) << reply.statusLine << " " << reply.body;
    if (c.status == 401) {
      EXPECT_EQ(json::parse(reply.body, nullptr, false), json::parse(unauthorised));
    }
  }

  // A client that sends half its body and leaves gets nothing, and costs the daemon nothing.
  for (int i = 0; i < 20; i++) {
    int fd = TNTestConnect(daemon->port());
    ASSERT_GE(fd, 0);
    std::string request = sized("Authorization: Bearer " + token + "\r\n", kStatus);
    TNTestSendAll(fd, request.substr(0, request.size() - 10));
    ::close(fd);
  }
  // A client that closes before reading its answer does not end the daemon (no SIGPIPE).
  for (int i = 0; i < 20; i++) {
    int fd = TNTestConnect(daemon->port());
    ASSERT_GE(fd, 0);
    TNTestSendAll(fd, TNTestPost(kStatus, token));
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  EXPECT_EQ(daemon->result("getstatus")["height"], 0);
  EXPECT_EQ(daemon->stop().status, 0);
}

// A stop from another connection while the node mines: a long generate call (10,000 blocks, far
// more than it can finish) on its own connection, or the continuous miner. The daemon exits
// cleanly without waiting for the work, the generate connection gets its answer or is closed, and
// the restart finds every block it stored, linked from genesis to the tip, none rejected.
TEST(RPCDoor, StopWhileTheNodeMines) {
  struct Case {
    std::string name;
    bool generate;  // false: the continuous miner
  } cases[] = {{"long generate", true}, {"continuous miner", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNTempDir dir;
    std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir);
    ASSERT_TRUE(daemon);
    daemon->result("walletcreate", {{"passphrase", "door test passphrase"}});
    std::atomic<bool> generateReturned{false};
    json generateReply;
    std::thread generator;
    if (c.generate) {
      generator = std::thread([&] {
        generateReply = daemon->call("generate", {{"blocks", 10000}}, 120s);
        generateReturned = true;
      });
    } else {
      daemon->result("minerstart");
    }
    // Mining is under way once blocks arrive.
    int seen = 0;
    for (Clock::time_point deadline = Clock::now() + 30s * kSlowdown;
         seen < 3 && Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      seen = daemon->result("getstatus")["height"].get<int>();
    }
    // No early return from here to the join: the generate thread must be joined first.
    EXPECT_GE(seen, 3) << "no blocks were mined";
    EXPECT_FALSE(generateReturned) << "generate ended before the stop: " << generateReply.dump();

    EXPECT_EQ(daemon->result("stop"), json({{"stopping", true}}));
    TNDaemonExit exit = daemon->waitForExit(10s * kSlowdown);
    EXPECT_FALSE(exit.timedOut) << "the daemon still runs";
    EXPECT_EQ(exit.status, 0) << exit.err;
    if (exit.timedOut) daemon->signal(SIGKILL);  // so that the generate call ends too
    if (generator.joinable()) {
      generator.join();
      // Either the node's refusal to go on, or no answer at all (the connection closed).
      if (!generateReply.is_null()) {
        EXPECT_EQ(generateReply["error"]["message"], "node is shutting down")
            << generateReply.dump();
      }
    }
    if (exit.timedOut || seen < 3) continue;

    std::unique_ptr<TNTestDaemon> again = startDaemon(dir);
    ASSERT_TRUE(again);
    json status = again->result("getstatus");
    const int height = status["height"].get<int>();
    EXPECT_GE(height, seen) << "blocks seen before the stop were lost";
    // Every stored block loaded, and they form one chain.
    std::vector<json> loaded = again->logEvents("chain loaded", 2);  // the first start's and this
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1]["blocks_loaded"], height);
    EXPECT_EQ(loaded[1]["blocks_rejected"], 0);
    EXPECT_TRUE(again->logEvents("stored block rejected on reload").empty());
    EXPECT_TRUE(again->logEvents("blocks.dat had a corrupt tail \u2014 truncated").empty());
    std::string next = status["besthash"];
    for (int h = height; h >= 1; h--) {
      json block = again->result("getblock", {{"height", h}});
      ASSERT_EQ(block["hash"], next) << "height " << h;
      next = block["prev"];
    }
    EXPECT_EQ(again->result("getblock", {{"height", 0}})["hash"], next);
    EXPECT_EQ(again->stop().status, 0);
  }
}

// 70 generate calls of 10,000 blocks each, more than the 64 connection threads: getstatus,
// minerstop and stop are still each answered within a second, the daemon exits cleanly, and every
// generate call gets the node's refusal to go on or no answer at all.
TEST(RPCDoor, ShortMethodsAnsweredBesideSeventyLongGenerateCalls) {
  TNTempDir dir;
  std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir);
  ASSERT_TRUE(daemon);
  daemon->result("walletcreate", {{"passphrase", "door test passphrase"}});
  const uint64_t servedBefore = daemon->result("getstatus")["requests"].get<uint64_t>();
  constexpr int kLongCalls = 70;
  std::vector<json> replies(kLongCalls);
  std::vector<std::thread> generators;
  for (int i = 0; i < kLongCalls; i++) {
    generators.emplace_back([&, i] {
      replies[i] = daemon->call("generate", {{"blocks", 10000}}, 120s);
    });
  }
  // Every generate call has reached the daemon once the count of requests served includes them
  // (and the getstatus calls that watch it).
  uint64_t served = 0;
  for (Clock::time_point deadline = Clock::now() + 30s * kSlowdown;
       served < servedBefore + kLongCalls + 1 && Clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    json status = daemon->call("getstatus", json::object(), 10s);
    if (status.contains("result")) served = status["result"]["requests"].get<uint64_t>() - 1;
  }
  EXPECT_GE(served, servedBefore + kLongCalls) << "not every generate call arrived";

  const auto limit = std::chrono::milliseconds(1000 * kSlowdown);
  for (const std::string method : {"getstatus", "minerstop", "getstatus", "stop"}) {
    Clock::time_point asked = Clock::now();
    json reply = daemon->call(method, json::object(), limit);
    EXPECT_TRUE(reply.contains("result"))
        << method << " got no answer within " << limit.count() << " ms: " << reply.dump();
    // A slow answer is still an answer: stop must have arrived before the exit is awaited.
    if (!reply.contains("result") && method == "stop") daemon->call(method);
    EXPECT_LT(Clock::now() - asked, limit) << method;
  }
  TNDaemonExit exit = daemon->waitForExit(20s * kSlowdown);
  EXPECT_FALSE(exit.timedOut) << "the daemon still runs";
  EXPECT_EQ(exit.status, 0) << exit.err;
  if (exit.timedOut) daemon->signal(SIGKILL);  // so that the generate calls end too
  for (std::thread& generator : generators) generator.join();
  for (const json& reply : replies) {
    if (!reply.is_null()) {
      EXPECT_EQ(reply["error"]["message"], "node is shutting down") << reply.dump();
    }
  }
}
