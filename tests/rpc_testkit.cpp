/*
 * Builds a test fixture around a dispatcher that runs on its own serial state queue, registers a
 * fixed set of methods on it, and, when asked, starts a server over that dispatcher. The methods
 * report back through the fixture's atomic fields (which queue ran them, how many overlapped or
 * waited together), so tests read those fields after sending requests. The server gets the fixed
 * token, and post() sends the same token in hex.
 */
#include "rpc_testkit.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/hash.h"
#include "socket_testkit.h"
#include "testkit.h"

using nlohmann::json;
using namespace std::chrono_literals;

TNTestRPCServer::TNTestRPCServer(TNRPCServerOptions options, bool start)
    : stateQueue(std::make_shared<TNSerialQueue>("tarnel.state")),
      dispatcher(std::make_shared<TNRPCDispatcher>(stateQueue)) {
  // A fixed token, so every test knows it in advance; tokenHex is the hex form that post() puts in
  // each request.
  TNBytes token = TNTestHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  tokenHex = TNHexFromData(token);

  TNRPCDispatcher& methods = *dispatcher;
  methods.registerMethod(
      "echo", {"value", "other"},
      [](const json& params, TNError*) -> std::optional<json> { return params; });
  methods.registerMethod("fail", {}, [](const json&, TNError* error) -> std::optional<json> {
    TNFail(error, "Tarnel.Wallet", "wallet is locked \u2014 run: tarnel-cli unlock");
    return std::nullopt;
  });
  methods.registerMethod("nothing", {},
                         [](const json&, TNError*) -> std::optional<json> { return std::nullopt; });
  methods.registerMethod("throws", {"x"}, [](const json& params, TNError*) -> std::optional<json> {
    return params.at("x").get<std::string>();  // throws for a missing or non-string x
  });
  methods.registerMethod("binary", {}, [](const json&, TNError*) -> std::optional<json> {
    return json{{"raw", json::binary({1, 2})}};
  });
  // "whereami" and "whereami-own" share one body but are registered differently, so their answers
  // show whether the dispatcher ran each one on the state queue.
  methods.registerMethod("whereami", {}, [this](const json&, TNError*) -> std::optional<json> {
    return stateQueue->isCurrent() ? "state" : "elsewhere";
  });
  methods.registerOffQueueMethod("whereami-own", {},
                                 [this](const json&, TNError*) -> std::optional<json> {
                                   return stateQueue->isCurrent() ? "state" : "elsewhere";
                                 });
  methods.registerMethod("slow", {}, [this](const json&, TNError*) -> std::optional<json> {
    // fetch_add returns the count from before the increment, so a nonzero value means another
    // "slow" call was already running; the 30 ms sleep widens the window in which such an overlap
    // can happen.
    if (slowRunning.fetch_add(1) != 0) slowOverlaps++;
    std::this_thread::sleep_for(30ms);
    slowRunning.fetch_sub(1);
    return true;
  });
  methods.registerOffQueueMethod("meet", {}, [this](const json&, TNError*) -> std::optional<json> {
    // Each caller counts itself and then waits, for at most 5 s, until meetWanted callers have
    // arrived. It returns true only when the calls really ran at the same time.
    meetArrived++;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (meetArrived.load() < meetWanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return meetArrived.load() >= meetWanted;
  });
  methods.registerOffQueueMethod("hold", {}, [this](const json&, TNError*) -> std::optional<json> {
    int now = ++holding;
    // Raises mostHolding to now unless it is already at least as high. On failure,
    // compare_exchange_weak reloads most and the loop tries again. For example, with most 2 and
    // now 3 it stores 3, and with most 4 it stores nothing.
    for (int most = mostHolding.load();
         now > most && !mostHolding.compare_exchange_weak(most, now);) {
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!holdReleased.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    holding--;
    return holdReleased.load();
  });
  methods.registerOffQueueMethod(
      "big", {"delay_ms"}, [](const json& params, TNError*) -> std::optional<json> {
        std::this_thread::sleep_for(std::chrono::milliseconds(params.value("delay_ms", 0)));
        // A 1,048,576-byte string of 'b', sent after an optional delay_ms pause.
        return std::string(1 << 20, 'b');
      });
  if (start) {
    // Port 0 is passed here, and the real port is read back once the server has started.
    server = TNRPCServer::create(0, token, dispatcher, options);
    TNError error;
    if (!server->startWithError(&error)) std::abort();
    port = server->port();
  }
}

TNTestRPCServer::~TNTestRPCServer() {
  // server is null when the fixture was built with start false, so it is only stopped when it
  // exists.
  if (server) server->stop();
}

std::string TNTestRPCServer::post(const std::string& body, const std::string& extraHeaders) const {
  return TNTestPost(body, tokenHex, extraHeaders);
}
