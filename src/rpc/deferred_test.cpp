// Deferred methods: a handler that answers later, from another thread, holds no connection thread
// meanwhile, and every request gets exactly one response whatever the handler does with its reply.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "rpc/dispatcher.h"
#include "rpc_testkit.h"
#include "socket_testkit.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Replies parked by the "park" method until the test answers them.
struct Parked {
  std::mutex mutex;
  std::vector<std::pair<json, TNRPCReply>> replies;  // the params and the reply

  size_t count() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
  // Waits (up to 10 s) until `wanted` replies are parked.
  bool await(size_t wanted) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count() < wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return count() >= wanted;
  }
  std::vector<std::pair<json, TNRPCReply>> take() {
    std::lock_guard lock(mutex);
    return std::move(replies);
  }
};

void registerParking(TNRPCDispatcher& dispatcher, Parked& parked) {
  dispatcher.registerDeferredMethod("park", {"n"}, [&parked](const json& params, TNRPCReply reply) {
    std::lock_guard lock(parked.mutex);
    parked.replies.emplace_back(params, std::move(reply));
  });
  dispatcher.registerDeferredMethod(
      "now", {}, [](const json&, TNRPCReply reply) { reply(json("at once"), TNError{}); });
  dispatcher.registerDeferredMethod("twice", {}, [](const json&, TNRPCReply reply) {
    reply(json(1), TNError{});
    reply(json(2), TNError{});
  });
  dispatcher.registerDeferredMethod("refuse", {}, [](const json&, TNRPCReply reply) {
    reply(std::nullopt, TNError{"Tarnel.Node", 1, "'timeout' must be 1\u20133600 seconds"});
  });
  dispatcher.registerDeferredMethod("drop", {}, [](const json&, TNRPCReply) {});
  dispatcher.registerDeferredMethod(
      "throws", {}, [](const json&, TNRPCReply) { throw std::runtime_error("slip"); });
}

std::string request(const std::string& method, int id, const json& params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

}  // namespace

TEST(RPCDeferred, EveryRequestGetsExactlyOneResponse) {
  TNTestRPCServer t({}, /*start=*/false);
  Parked parked;
  registerParking(*t.dispatcher, parked);
  const std::string internal = R"({"error":{"code":-32000,"message":"internal error"},"id":1,)"
                               R"("jsonrpc":"2.0"})";
  struct {
    const char* method;
    std::string want;
  } cases[] = {
      {"now", R"({"id":1,"jsonrpc":"2.0","result":"at once"})"},
      {"twice", R"({"id":1,"jsonrpc":"2.0","result":1})"},
      {"refuse", R"({"error":{"code":-32000,"message":"'timeout' must be 1–3600 seconds"},"id":1,)"
                 R"("jsonrpc":"2.0"})"},
      {"drop", internal},
      {"throws", internal},
  };
  for (const auto& c : cases) {
    std::vector<std::string> responses;
    t.dispatcher->processRequest(request(c.method, 1),
                                 [&](std::string response) { responses.push_back(response); });
    ASSERT_EQ(responses.size(), 1u) << c.method;
    EXPECT_EQ(responses[0], c.want) << c.method;
  }
  // Parameter names are checked before the handler sees the request.
  EXPECT_EQ(t.dispatcher->processRequestBody(request("park", 3, {{"m", 1}})),
            R"({"error":{"code":-32602,"message":"invalid params: unexpected parameter 'm'"},)"
            R"("id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(parked.count(), 0u);
}

TEST(RPCDeferred, AnAnswerFromAnotherThreadReachesTheWaitingCaller) {
  TNTestRPCServer t({}, /*start=*/false);
  Parked parked;
  registerParking(*t.dispatcher, parked);
  std::thread answerer([&] {
    ASSERT_TRUE(parked.await(1));
    for (auto& [params, reply] : parked.take()) reply(json{{"n", params["n"]}}, TNError{});
  });
  EXPECT_EQ(t.dispatcher->processRequestBody(request("park", 9, {{"n", 5}})),
            R"({"id":9,"jsonrpc":"2.0","result":{"n":5}})");
  answerer.join();
  EXPECT_EQ(t.dispatcher->requestsServed(), 1u);
}

TEST(RPCDeferred, ParkedRequestsHoldNoConnectionThread) {
  constexpr int kParked = 200;
  TNRPCServerOptions options;
  options.maxConnectionThreads = 4;  // far fewer threads than parked requests
  options.maxOpenConnections = 1024;
  ASSERT_TRUE(TNTestRaiseFileLimit(4 * kParked)) << "cannot open enough descriptors";
  TNTestRPCServer t(options);
  Parked parked;
  registerParking(*t.dispatcher, parked);

  std::vector<int> sockets;
  for (int i = 0; i < kParked; i++) {
    int fd = TNTestConnect(t.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TNTestSendAll(fd, t.post(request("park", i, {{"n", i}}))));
    sockets.push_back(fd);
    // A pause lets the listener accept before its backlog of 16 overflows, which would make the
    // system retry the next connection a second later.
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(parked.await(kParked));

  // Other calls go through the four threads as if nothing were parked.
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(TNTestExchange(t.port, t.post(request("echo", i, {{"value", i}})), 5s).body,
              R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{"value":)" +
                  std::to_string(i) + "}}");
  }

  // Answered from this thread, each parked request gets its own answer, and only once.
  for (auto& [params, reply] : parked.take()) {
    reply(json{{"n", params["n"]}}, TNError{});
    reply(json("again"), TNError{});
  }
  for (int i = 0; i < kParked; i++) {
    TNTestReadResult read = TNTestReadUntilClosed(sockets[i], 10s);
    ::close(sockets[i]);
    EXPECT_TRUE(read.closed) << i;
    EXPECT_EQ(TNTestParseReply(read.bytes).body, R"({"id":)" + std::to_string(i) +
                                                     R"(,"jsonrpc":"2.0","result":{"n":)" +
                                                     std::to_string(i) + "}}")
        << i;
  }
}
