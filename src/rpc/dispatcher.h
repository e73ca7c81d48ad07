// TNRPCDispatcher: the JSON-RPC 2.0 layer of the daemon's door. It holds the method registry and
// turns one request body into one response body: envelope checks, parameter names, running the
// handler on the state queue or the caller's thread. The two halves can also be called apart
// (prepareCall, then runCall), so a caller can tell a long off-queue call from a short one before
// giving it a thread. No sockets and no HTTP: the loopback listener that feeds it lives in
// rpc/server.h, and what the methods do lives in node/rpc_methods. Fuzz targets and tests drive it
// with bodies directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/work_queue.h"

// A method handler: receives the params object (never null: {} when absent) and returns the result,
// or nothing with *error filled (nothing without an error is reported as "internal error").
using TNRPCHandler =
    std::function<std::optional<nlohmann::json>(const nlohmann::json& params, TNError* error)>;

// One registered method.
class TNRPCMethod {
 public:
  bool offQueue() const { return _offQueue; }
  const std::set<std::string>& allowedKeys() const { return _allowedKeys; }
  const TNRPCHandler& handler() const { return _handler; }
  void setOffQueue(bool offQueue) { _offQueue = offQueue; }
  void setAllowedKeys(std::set<std::string> keys) { _allowedKeys = std::move(keys); }
  void setHandler(TNRPCHandler handler) { _handler = std::move(handler); }

 private:
  bool _offQueue = false;  // true: runs on the connection's thread; false: on the state queue
  std::set<std::string> _allowedKeys;
  TNRPCHandler _handler;
};

// A request body after the envelope and parameter checks: either already answered (the checks
// refused it) or bound to its method, ready to run.
struct TNRPCPreparedCall {
  std::optional<std::string> response;        // the error response when the checks refused the body
  std::shared_ptr<const TNRPCMethod> method;  // null when answered
  nlohmann::json id;
  nlohmann::json params;

  // True when the handler runs on the caller's thread, possibly for minutes (generate).
  bool offQueue() const { return !response && method && method->offQueue(); }
};

class TNRPCDispatcher {
 public:
  // A dispatcher with no methods whose on-queue handlers run on `stateQueue`.
  explicit TNRPCDispatcher(std::shared_ptr<TNSerialQueue> stateQueue);
  TNRPCDispatcher(const TNRPCDispatcher&) = delete;
  TNRPCDispatcher& operator=(const TNRPCDispatcher&) = delete;

  // Registers (or replaces) a method whose handler runs on the state queue. Any thread, any time.
  void registerMethod(const std::string& name, const std::vector<std::string>& allowedKeys,
                      TNRPCHandler handler);
  // The same for a handler that runs on the caller's own thread (a connection task) and must
  // itself enter the state queue for anything that touches node state.
  void registerOffQueueMethod(const std::string& name, const std::vector<std::string>& allowedKeys,
                              TNRPCHandler handler);

  // One request body in, the response body out (always sent with status 200). Runs on the calling
  // thread; on-queue handlers are run synchronously on the state queue, so it must not be called
  // from the state queue. Every call counts as one request served.
  std::string processRequestBody(std::string_view body);
  // The first half of processRequestBody: parses and checks the body and looks its method up.
  // Counts as one request served. Any thread.
  TNRPCPreparedCall prepareCall(std::string_view body);
  // The second half: the response body for a prepared call (its refusal when it was answered),
  // running the handler as processRequestBody would. Not from the state queue.
  std::string runCall(TNRPCPreparedCall call);

  // Requests that reached JSON-RPC processing (calls of processRequestBody). Any thread.
  uint64_t requestsServed() const { return _served.load(); }

 private:
  void storeMethod(const std::string& name, const std::vector<std::string>& allowedKeys,
                   TNRPCHandler handler, bool offQueue);
  std::shared_ptr<const TNRPCMethod> methodNamed(const std::string& name);

  const std::shared_ptr<TNSerialQueue> _stateQueue;
  std::mutex _methodsMutex;
  std::map<std::string, std::shared_ptr<const TNRPCMethod>> _methods;
  std::atomic<uint64_t> _served{0};
};
