// A TNRPCDispatcher with a tiny method registry, and a started TNRPCServer over it on a free
// loopback port, for the dispatcher and server tests. The methods exercise the registry's paths
// (state queue, own thread, errors, results that cannot be written), not any node behaviour.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/work_queue.h"
#include "rpc/server.h"

struct TNTestRPCServer {
  // Registers the test methods; makes and starts the server unless `start` is false (then
  // `server` is null and only the dispatcher is there).
  explicit TNTestRPCServer(TNRPCServerOptions options = {}, bool start = true);
  ~TNTestRPCServer();

  // A whole POST carrying `body` with the right token.
  std::string post(const std::string& body, const std::string& extraHeaders = "") const;

  std::shared_ptr<TNSerialQueue> stateQueue;
  std::shared_ptr<TNRPCDispatcher> dispatcher;
  std::shared_ptr<TNRPCServer> server;
  std::string tokenHex;
  uint16_t port = 0;

  // Set by the "slow" method, which runs on the state queue.
  std::atomic<int> slowRunning{0};
  std::atomic<int> slowOverlaps{0};
  // Callers of "meet" (own thread) wait here until `meetWanted` of them have arrived.
  std::atomic<int> meetArrived{0};
  int meetWanted = 2;
  // Callers of "hold" (own thread) wait until `holdReleased` is set (at most 30 s); `holding`
  // counts those waiting, `mostHolding` the most that ever waited at once.
  std::atomic<bool> holdReleased{false};
  std::atomic<int> holding{0};
  std::atomic<int> mostHolding{0};
};
